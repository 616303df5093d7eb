// Why a store call failed, as each backend tells it: engine statuses,
// SQLite result codes and PostgreSQL states each map to one reason and its
// German message; files that are no regular file are refused at once, by
// both file backends, before anything could block on them.
#include "support.h"

#include "store/errors.h"
#include "store/store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>

using namespace store;

Q_DECLARE_METATYPE(store::Reason)

namespace {

// The error a call throws; Reason::Other with an empty message when none.
StoreError failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const StoreError& e) {
        return e;
    }
    return StoreError(QString());
}

}  // namespace

class ReasonTests : public QObject {
    Q_OBJECT

private slots:
    void backendFailures_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("code");  // status name, result code, SQLSTATE
        QTest::addColumn<QString>("detail");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("message");
        const QString file = QStringLiteral("/daten/regatta.mdb");
        const QString busy = QStringLiteral(
            "Die Datenbank ist gerade von einem anderen Platz gesperrt; bitte gleich noch einmal versuchen.");

        QTest::newRow("jet busy") << "jet" << "Busy" << "Die Datei ist von einem anderen Programm gesperrt."
                                  << Reason::Busy << busy;
        QTest::newRow("jet read-only")
            << "jet" << "ReadOnly" << "Das Laufwerk ist schreibgeschützt." << Reason::ReadOnly
            << "Die Access-Datenbank ist schreibgeschützt; es kann nichts gespeichert werden. Das Laufwerk ist "
               "schreibgeschützt.";
        QTest::newRow("jet damaged")
            << "jet" << "Corruption" << "Seite 40 fehlt" << Reason::Damaged
            << "Die Datenbankdatei '/daten/regatta.mdb' ist beschädigt: Seite 40 fehlt. Bitte mit "
               "'checkin-admin check /daten/regatta.mdb' prüfen.";
        QTest::newRow("jet out of memory")
            << "jet" << "OutOfMemory" << "" << Reason::Other
            << "Zu wenig Arbeitsspeicher für die Datenbankdatei '/daten/regatta.mdb'; die Datei selbst ist "
               "dadurch nicht beschädigt.";
        QTest::newRow("jet interrupted write")
            << "jet" << "Interrupted" << "In der Datenbankdatei wurde ein Schreibvorgang unterbrochen."
            << Reason::ReadOnly << "In der Datenbankdatei wurde ein Schreibvorgang unterbrochen.";
        QTest::newRow("jet i/o") << "jet" << "IOError" << "Lesefehler: Eingabe-/Ausgabefehler" << Reason::IO
                                 << "Lese- oder Schreibfehler bei der Datenbankdatei '/daten/regatta.mdb'. "
                                    "Lesefehler: Eingabe-/Ausgabefehler";
        QTest::newRow("jet not supported")
            << "jet" << "NotSupported" << "Die Datei '/daten/regatta.mdb' ist keine Access-Datenbank."
            << Reason::NotSupported << "Die Datei '/daten/regatta.mdb' ist keine Access-Datenbank.";
        QTest::newRow("jet invalid")
            << "jet" << "InvalidArgument" << "Die Tabelle 'Teilnehmer' gibt es in der Datenbank nicht."
            << Reason::Invalid << "Die Tabelle 'Teilnehmer' gibt es in der Datenbank nicht.";

        auto sqlite = [&](const char* name, int code, const char* detail, Reason reason, const QString& message) {
            QTest::newRow(name) << "sqlite" << QString::number(code) << detail << reason << message;
        };
        sqlite("sqlite busy", SQLITE_BUSY, "database is locked", Reason::Busy, busy);
        sqlite("sqlite busy timeout", SQLITE_BUSY_TIMEOUT, "database is locked", Reason::Busy, busy);
        sqlite("sqlite locked", SQLITE_LOCKED, "database table is locked", Reason::Busy, busy);
        sqlite("sqlite read-only", SQLITE_READONLY_DBMOVED, "attempt to write a readonly database", Reason::ReadOnly,
               "Die Datenbank ist schreibgeschützt; es kann nichts gespeichert werden.");
        sqlite("sqlite corrupt", SQLITE_CORRUPT, "database disk image is malformed", Reason::Damaged,
               "Die Datenbankdatei '/daten/regatta.mdb' ist beschädigt. Bitte mit 'checkin-admin check "
               "/daten/regatta.mdb' prüfen.");
        sqlite("sqlite i/o", SQLITE_IOERR_READ, "disk I/O error", Reason::IO,
               "Lese- oder Schreibfehler bei der Datenbankdatei '/daten/regatta.mdb'.");
        sqlite("sqlite full", SQLITE_FULL, "database or disk is full", Reason::IO, "Der Datenträger ist voll.");
        sqlite("sqlite not a database", SQLITE_NOTADB, "file is not a database", Reason::NotSupported,
               "Die Datei '/daten/regatta.mdb' ist keine SQLite-Datenbank.");
        sqlite("sqlite no table", SQLITE_ERROR, "no such table: Teilnehmer", Reason::Invalid,
               "Die Tabelle 'Teilnehmer' gibt es in der Datenbank nicht.");
        sqlite("sqlite other", SQLITE_ERROR, "near \"x\": syntax error", Reason::Other,
               "Datenbankfehler: near \"x\": syntax error");

        auto pg = [&](const char* name, const char* state, Reason reason, const QString& message) {
            QTest::newRow(name) << "pg" << state << "server says no" << reason << message;
        };
        pg("pg no answer", "", Reason::IO, "Die Verbindung zum PostgreSQL-Server ist unterbrochen: server says no");
        pg("pg connection lost", "08006", Reason::IO,
           "Die Verbindung zum PostgreSQL-Server ist unterbrochen: server says no");
        pg("pg lock timeout", "55P03", Reason::Busy,
           "Der Datensatz ist gerade von einem anderen Platz gesperrt; bitte gleich noch einmal versuchen.");
        pg("pg deadlock", "40P01", Reason::Busy,
           "Der Datensatz ist gerade von einem anderen Platz gesperrt; bitte gleich noch einmal versuchen.");
        pg("pg read-only", "25006", Reason::ReadOnly,
           "Die Datenbank ist schreibgeschützt; es kann nichts gespeichert werden.");
        pg("pg disk full", "53100", Reason::IO,
           "Der PostgreSQL-Server kann die Daten nicht lesen oder schreiben: server says no");
        pg("pg damaged", "XX001", Reason::Damaged, "Die Daten auf dem PostgreSQL-Server sind beschädigt: server says no");
        pg("pg no table", "42P01", Reason::Invalid, "Datenbankfehler: server says no");
        pg("pg other", "P0001", Reason::Other, "Datenbankfehler: server says no");
    }

    void backendFailures()
    {
        QFETCH(QString, backend);
        QFETCH(QString, code);
        QFETCH(QString, detail);
        QFETCH(Reason, reason);
        QFETCH(QString, message);
        const QString file = QStringLiteral("/daten/regatta.mdb");
        std::optional<StoreError> e;
        if (backend == u"jet") {
            const std::string d = detail.toStdString();
            const std::map<QString, jet::Status> statuses = {
                {"Busy", jet::Status::busy(d)},
                {"ReadOnly", jet::Status::readOnly(d)},
                {"Corruption", jet::Status::corruption(d)},
                {"IOError", jet::Status::ioError(d)},
                {"NotSupported", jet::Status::notSupported(d)},
                {"InvalidArgument", jet::Status::invalidArgument(d)},
                {"OutOfMemory", jet::Status::outOfMemory()},
                {"Interrupted", jet::Status::interrupted(d)},
            };
            e = jetError(statuses.at(code), file);
        } else if (backend == u"sqlite") {
            e = sqliteError(code.toInt(), detail, file);
        } else {
#ifdef _WIN32
            QSKIP("Die Windows-Ausgabe kennt kein PostgreSQL.");
#endif
            e = postgresError(code, detail);
        }
        QCOMPARE(e->reason(), reason);
        QCOMPARE(e->message(), message);
    }

    // A FIFO would block the open until someone wrote to it, a device would
    // be read as if it were a database: both are refused before the open.
    void onlyRegularFilesAreOpened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo as Access file") << "fifo.mdb" << "fifo";
        QTest::newRow("fifo as SQLite file") << "fifo.sqlite" << "fifo";
        QTest::newRow("device as Access file") << "zero.accdb" << "device";
        QTest::newRow("device as SQLite file") << "zero.db" << "device";
    }

    void onlyRegularFilesAreOpened()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
#ifdef _WIN32
        QSKIP("Windows kennt weder FIFOs noch Geräte im Dateisystem.");
#else
        if (kind == u"fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
#endif
        Connection c;
        c.database = path;
        QElapsedTimer t;
        t.start();
        const StoreError e = failureOf([&] { c.open(); });
        QVERIFY2(t.elapsed() < 2000, "refused at once, not after a wait");
        QCOMPARE(e.reason(), Reason::NotSupported);
        QCOMPARE(e.message(), QStringLiteral("'%1' ist keine gewöhnliche Datei und damit keine Datenbankdatei.").arg(path));
        QVERIFY(!c.connected());
    }
};

namespace storetest {
int runReasonTests(int argc, char** argv)
{
    ReasonTests tests;
    return QTest::qExec(&tests, argc, argv);
}
}  // namespace storetest

#include "reason_tests.moc"
