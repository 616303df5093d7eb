// Read-only access to an SQLite file for `dump` and `check`, straight
// through the SQLite library: these commands look at any table, not only
// the participant list the store knows, and must never create or change
// the file they are asked about.
#pragma once

#include <sqlite3.h>

#include <QString>
#include <QStringList>

#include <functional>

namespace admin {

class SqliteFile {
public:
    // Opens an existing file read-only; throws StoreError (German) when it
    // is missing or cannot be opened.
    explicit SqliteFile(const QString& path);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    // True when a write was cut off and left its rollback journal: reading
    // would need that journal played back, which only a writer may do, so
    // nothing of the file can be read here.
    bool interruptedWrite();

    // User tables in the order they were created.
    QStringList tables();

    // Runs one statement; `row` sees each result row and may stop early by
    // returning false. Throws StoreError with SQLite's message, in German
    // words around it.
    void query(const QString& sql, const std::function<bool(sqlite3_stmt*)>& row);

private:
    sqlite3* db_ = nullptr;
    QString path_;
};

// An identifier in double quotes, quotes doubled: safe for any table name.
QString quotedIdentifier(const QString& name);

}  // namespace admin
