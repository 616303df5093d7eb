// Read-only SQLite access for the admin tool (see sqlite_file.h).
#include "tools/sqlite_file.h"

#include "store/errors.h"
#include "store/platform.h"
#include "store/store.h"

#include <QFile>
#include <QFileInfo>

namespace admin {

using store::StoreError;

// Checks that the file exists first, because a read-only open would otherwise fail with a less
// helpful SQLite message.
SqliteFile::SqliteFile(const QString& path) : path_(path)
{
    if (!QFileInfo::exists(path))
        throw StoreError(QStringLiteral("Die Datei '%1' gibt es nicht.").arg(path));
    store::requireRegularFile(path);  // a folder is named as one
    // Read-only: never creates the file, never plays a journal back into
    // it, never moves WAL pages into it.
    const int rc = sqlite3_open_v2(store::platform::fileName(path).c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    // A failed open can still hand back a handle. Its message is preferred over the bare code
    // text. It is then closed and nulled, so the destructor's close is a no-op.
    if (rc != SQLITE_OK) {
        const QString why = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(QStringLiteral("Die Datei '%1' kann nicht geöffnet werden (SQLite: „%2“).").arg(path, why));
    }
    // A desk committing just now holds the file for a moment.
    sqlite3_busy_timeout(db_, 3000);
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

// Reports whether a write was cut off, by reading the schema once. A read-only connection that
// meets a leftover journal it may not roll back fails with SQLITE_READONLY_ROLLBACK. Any other
// failure, or success, yields false.
bool SqliteFile::interruptedWrite()
{
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema", -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    const bool hot = rc != SQLITE_ROW && sqlite3_extended_errcode(db_) == SQLITE_READONLY_ROLLBACK;
    sqlite3_finalize(st);
    return hot;
}

// Steps through every result row and hands each one to the callback. A callback returning false
// stops early, and that counts as success.
void SqliteFile::query(const QString& sql, const std::function<bool(sqlite3_stmt*)>& row)
{
    sqlite3_stmt* st = nullptr;
    const QByteArray text = sql.toUtf8();
    int rc = sqlite3_prepare_v2(db_, text.constData(), int(text.size()), &st, nullptr);
    // If prepare failed, the loop never runs and rc keeps the error, which is reported below.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW && !row(st)) {
            rc = SQLITE_DONE;
            break;
        }
    }
    sqlite3_finalize(st);
    // The extended code is checked before the primary one. A cut-off write is then reported in the
    // store's own wording, not as a generic read failure.
    if (rc != SQLITE_DONE) {
        const QString why = QString::fromUtf8(sqlite3_errmsg(db_));
        // A write left cut off: said as the store says it, once.
        if (sqlite3_extended_errcode(db_) == SQLITE_READONLY_ROLLBACK)
            throw store::sqliteError(SQLITE_READONLY_ROLLBACK, why, path_);
        if (rc == SQLITE_NOTADB)
            throw StoreError(QStringLiteral("'%1' ist keine SQLite-Datenbank (%2).").arg(path_, why));
        if (rc == SQLITE_CORRUPT)
            throw StoreError(QStringLiteral("Die Datenbank '%1' ist beschädigt (%2).").arg(path_, why));
        throw StoreError(QStringLiteral("Die Datenbank '%1' kann nicht gelesen werden (%2).").arg(path_, why));
    }
}

QStringList SqliteFile::tables()
{
    QStringList names;
    // Lists user tables in creation order. The underscore is escaped because LIKE treats it as a
    // wildcard.
    query(QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite\\_%' ESCAPE '\\' ORDER BY rowid"),
          [&](sqlite3_stmt* st) {
              names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
              return true;
          });
    return names;
}

// Doubles each embedded quote, so a"b becomes "a""b".
QString quotedIdentifier(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1String("\""), QLatin1String("\"\""))
           + QLatin1Char('"');
}

}  // namespace admin
