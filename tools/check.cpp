// `checkin-admin check DB`: reads a whole database and says plainly what is
// wrong with it, before a regatta rather than at the desk. Nothing is
// written, on any kind of database. Access files: the engine's check
// (jet/check.h) of every page, every row and where each index starts; a
// journal left by a cut-off write is reported with what undoing it would
// change, not undone. SQLite files: SQLite's own
// integrity check on a read-only connection, which cannot play back a
// journal left by a cut-off write; such a journal is reported instead.
// PostgreSQL servers: the database encoding, every table of the schema
// public counted, the column types of teilnehmer and flags holding only -1
// and 0 (the server keeps its own pages sound). All: the table Teilnehmer
// must have the columns the desk needs, which the store checks when it
// opens the list. Exit 1 when any problem is found.
#include "store/connection_text.h"
#include "tools/access_file.h"
#include "tools/cli.h"
#include "tools/command.h"
#include "tools/postgres_server.h"
#include "tools/sqlite_file.h"

#include "jet/check.h"
#include "store/platform.h"
#include "store/postgres_schema.h"
#include "store/sqlite_backend.h"
#include "store/store.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>

namespace {

class Report {
public:
    void line(const QString& text) { std::printf("%s\n", text.toUtf8().constData()); }
    void problem(const QString& text)
    {
        ++problems_;
        std::printf("PROBLEM: %s\n", text.toUtf8().constData());
    }
    int problems() const { return problems_; }
    int finish(const QString& path)
    {
        if (problems_ == 0) {
            line(QStringLiteral("In Ordnung: in '%1' wurde kein Problem gefunden.").arg(path));
            return admin::Ok;
        }
        line(QStringLiteral("%1 Problem%2 in '%3' gefunden.")
                 .arg(problems_)
                 .arg(problems_ == 1 ? QString() : QStringLiteral("e"), path));
        return admin::Failure;
    }

private:
    int problems_ = 0;
};

// The engine's checks of an Access file (jet/check.h), printed as they
// come. Returns false when the engine refused the file, whose one problem
// line says why: the desk's open would only say it again.
bool checkAccess(const QString& path, Report& report)
{
    admin::Progress progress("check", "Zeilen");
    progress.setPhase("liest", 0);
    const jet::CheckReport checked =
        jet::checkAccessFile(store::platform::fileName(path), [&](std::uint64_t done, std::uint64_t total) {
            progress.setPhase("liest", std::size_t(total));
            progress.update(std::size_t(std::min(done, total > 0 ? total : done)));
        });
    progress.done();
    for (const jet::CheckLine& l : checked.lines) {
        const QString text = QString::fromStdString(l.text);
        if (l.problem)
            report.problem(text);
        else
            report.line(text);
    }
    return !checked.refused;
}

// Returns false when the file cannot be read without writing to it, so the
// desk's open is not tried either.
bool checkSqlite(const QString& path, Report& report)
{
    try {
        admin::SqliteFile db(path);
        if (db.interruptedWrite()) {
            report.problem(QStringLiteral(
                "Ein Schreibvorgang wurde unterbrochen; sein Journal '%1-journal' liegt noch neben der Datei. "
                "Der nächste Start eines Platzes schließt ihn ab (die halbe Änderung wird zurückgenommen); "
                "bis dahin wird die Datei hier nicht weiter geprüft und nicht verändert.").arg(path));
            return false;
        }
        int pages = 0;
        db.query(QStringLiteral("PRAGMA page_count"), [&](sqlite3_stmt* st) {
            pages = sqlite3_column_int(st, 0);
            return false;
        });
        report.line(QStringLiteral("SQLite-Datei, %1 Seiten.").arg(pages));
        db.query(QStringLiteral("PRAGMA integrity_check"), [&](sqlite3_stmt* st) {
            const QString said = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            if (said != u"ok")
                report.problem(QStringLiteral("SQLite meldet: %1").arg(said));
            return true;
        });
        for (const QString& table : db.tables()) {
            qint64 rows = 0;
            db.query(QStringLiteral("SELECT count(*) FROM ") + admin::quotedIdentifier(table),
                     [&](sqlite3_stmt* st) {
                         rows = sqlite3_column_int64(st, 0);
                         return false;
                     });
            report.line(QStringLiteral("Tabelle '%1': %2 Zeilen.").arg(table).arg(rows));
        }
    } catch (const store::StoreError& e) {
        report.problem(e.message());
    }
    return true;
}

// Returns false when teilnehmer is missing or unusable, so the desk's own
// open does not report the same again.
bool checkPostgres(const QString& uri, Report& report)
{
    try {
        admin::PgServer server(uri);
        QSqlQuery q = server.query();
        server.run(q, QStringLiteral("SELECT current_setting('server_version'), pg_encoding_to_char(encoding), "
                                     "current_database() FROM pg_database WHERE datname = current_database()"));
        if (q.next()) {
            report.line(QStringLiteral("PostgreSQL-Server %1, Datenbank '%2'.")
                            .arg(q.value(0).toString(), q.value(2).toString()));
            if (q.value(1).toString() != u"UTF8")
                report.problem(QStringLiteral("Die Datenbank hat die Kodierung %1; der Check-in braucht UTF8.")
                                   .arg(q.value(1).toString()));
        }
        for (const QString& table : server.tables()) {
            try {
                server.run(q, QStringLiteral("SELECT count(*) FROM public.") + admin::quotedIdentifier(table));
                q.next();
                report.line(QStringLiteral("Tabelle '%1': %2 Zeilen.").arg(table).arg(q.value(0).toLongLong()));
            } catch (const store::StoreError& e) {
                report.problem(QStringLiteral("Tabelle '%1' kann nicht gelesen werden: %2").arg(table, e.message()));
            }
        }

        server.run(q, QStringLiteral("SELECT oid, relkind FROM pg_class WHERE oid = to_regclass('teilnehmer')"));
        if (!q.next()) {
            report.problem(QStringLiteral("Die Tabelle 'teilnehmer' gibt es in der Datenbank nicht."));
            return false;
        }
        if (q.value(1).toString() != u"r" && q.value(1).toString() != u"p") {
            report.problem(QStringLiteral("'teilnehmer' ist keine Tabelle (sondern z. B. eine Sicht); der "
                                          "Check-in braucht eine Tabelle."));
            return false;
        }
        const qlonglong oid = q.value(0).toLongLong();
        server.run(q, QStringLiteral("SELECT a.attname, t.typname, coalesce(c.collname, '') FROM pg_attribute a "
                                     "JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_collation c ON c.oid = "
                                     "a.attcollation WHERE a.attrelid = %1 AND a.attnum > 0 AND NOT a.attisdropped")
                          .arg(oid));
        QHash<QString, std::pair<QString, QString>> columns;  // name -> type, collation
        while (q.next())
            columns.insert(q.value(0).toString(), {q.value(1).toString(), q.value(2).toString()});
        bool usable = true;
        QStringList flagsToCount;
        for (int c = 0; c < store::kColumnCount; ++c) {
            const auto column = store::Column(c);
            const QString name = QString::fromLatin1(store::columnName(column)).toLower();
            const store::Kind kind = store::columnKind(column);
            if (!columns.contains(name)) {
                usable = false;
                report.problem(QStringLiteral("Der Tabelle 'teilnehmer' fehlt die Spalte '%1'.").arg(name));
                continue;
            }
            const auto& [type, collation] = columns.value(name);
            if (store::postgres::storageFor(kind, type) == store::postgres::Storage::Unreadable) {
                usable = false;
                report.problem(QStringLiteral("Die Spalte '%1' hat den Typ %2; erwartet: %3.")
                                   .arg(name, type, store::postgres::expectedTypes(kind)));
                continue;
            }
            if (kind == store::Kind::Text && collation != u"checkin_de")
                report.line(QStringLiteral("Hinweis: die Spalte '%1' sortiert nach '%2', nicht nach checkin_de; "
                                           "die Liste steht dann anders als an den anderen Plätzen.")
                                .arg(name, collation));
            if (kind == store::Kind::Flag && type != u"bool")
                flagsToCount << name;
        }
        // The arrival count groups by the stored value: 1 for yes would
        // make a group of its own.
        for (const QString& flag : flagsToCount) {
            server.run(q, QStringLiteral("SELECT count(*) FROM teilnehmer WHERE %1 NOT IN (-1, 0)").arg(flag));
            if (q.next() && q.value(0).toLongLong() > 0)
                report.problem(QStringLiteral("%1 Zeilen haben in '%2' einen anderen Wert als -1 oder 0; die "
                                              "Ankunftszählung führt sie getrennt.")
                                   .arg(q.value(0).toLongLong())
                                   .arg(flag));
        }
        return usable;
    } catch (const store::StoreError& e) {
        report.problem(e.message());
        return false;
    }
}

// What the desk itself does at start: open the list and count, on a
// connection that only reads (a writable one would finish a write left cut
// off the moment it opens). Damage the file check has already counted is
// not counted again when it keeps the list from opening.
void checkDeskTable(const QString& path, Report& report, bool damageCounted = false)
{
    try {
        store::Connection db;
        db.database = path;
        db.open(store::OpenFor::Reading);
        store::ParticipantList list(db);
        list.open();
        store::CountQuery count(db);
        count.open();
        report.line(QStringLiteral("Die Tabelle Teilnehmer passt für den Check-in (%1 Teilnehmer).")
                        .arg(list.rowCount()));
    } catch (const store::StoreError& e) {
        if (damageCounted && e.reason() == store::Reason::Damaged)
            report.line(QStringLiteral("Für den Check-in: die Tabelle Teilnehmer lässt sich wegen des oben "
                                       "genannten Schadens nicht öffnen."));
        else
            report.problem(QStringLiteral("Für den Check-in: %1").arg(e.message()));
    }
}

int run(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "Aufruf: checkin-admin check DB\n");
        return admin::Usage;
    }
    const QString path = QString::fromStdString(args[0]);
    Report report;
    if (store::isServerAddress(path)) {
        if (checkPostgres(path, report))
            checkDeskTable(path, report);
        return report.finish(store::postgres::shownAddress(path));
    }
    if (const QFileInfo info(path); !info.isFile()) {
        // A pipe or device under the name is not a database; opening it
        // could block.
        report.problem(info.isDir()    ? QStringLiteral("'%1' ist ein Ordner und keine Datenbankdatei.").arg(path)
                       : info.exists() ? QStringLiteral("'%1' ist keine gewöhnliche Datei und damit keine Datenbankdatei.").arg(path)
                                       : QStringLiteral("Die Datei '%1' gibt es nicht.").arg(path));
        return report.finish(path);
    }
    if (store::isAccessFile(path)) {
        const int before = report.problems();
        if (checkAccess(path, report))
            checkDeskTable(path, report, report.problems() > before);
    } else if (checkSqlite(path, report)) {
        checkDeskTable(path, report);
    }
    return report.finish(path);
}

const admin::Register kCheck({"check", "check DB",
                              "Liest eine Datenbankdatei ganz (jede Seite, jede Zeile), auf einem PostgreSQL-"
                              "Server jede Tabelle, und prüft die Tabelle Teilnehmer; nennt jedes Problem, Exit-Code 1 wenn es welche gibt.",
                              run});

}  // namespace
