// checkin-admin as the organiser runs it: each case starts the built tool
// as a process and judges the files it leaves. Access files we make or fill
// are read back three ways -- our engine, mdbtools and the npm package
// mdb-reader -- and must give the same values; CSV survives a trip through
// either kind of database unchanged; a bad CSV line changes nothing and is
// named; `check` finds damage we cause on purpose and passes Access's own
// files.
#include "jet/database.h"
#include "jet/export.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sstream>

namespace {

struct Run {
    int code = -1;
    QString out, err;
};

Run runProgram(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {-1, {}, QStringLiteral("Zeitüberschreitung")};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

Run admin(const QStringList& args) { return runProgram(QStringLiteral(ADMIN_EXE), args); }

QByteArray contents(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The table as our engine reads it, in the CSV form mdb-export is pinned to.
QString ourCsv(const QString& file, const char* table = "Teilnehmer")
{
    auto db = jet::Database::open(QFile::encodeName(file).toStdString());
    if (!db.ok())
        return QString::fromStdString("FEHLER " + db.status().message());
    auto def = (*db)->table(table);
    if (!def.ok())
        return QString::fromStdString("FEHLER " + def.status().message());
    std::ostringstream out;
    const jet::Status s = jet::writeCsv(**db, *def, out);
    return s.ok() ? QString::fromStdString(out.str()) : QString::fromStdString("FEHLER " + s.message());
}

// Participants with what spreadsheets hold: separators and quotes in text,
// a line break, umlauts, ß, non-Latin letters, a 50-character name, the
// largest number, German amounts and dates, and a row of empty fields.
const QByteArray kAwkwardCsv =
    "TeilnehmerNr;NachName;Vorname;Ruderverein;GesamtBetrag;checkin;checkindate;bezahlt;bezahltam\r\n"
    "101;\"O'Neill, \"\"Jr.\"\"\";Zo\xC3\xAB;\"Verein; mit Semikolon\";\"1.234,56\";ja;15.06.2024 08:30:15;"
    "nein;\r\n"
    "102;M\xC3\xBCller-L\xC3\xBC" "denscheidt-Gro\xC3\x9F" "kreutz-Schulte-D\xC3\xB6inghaus;Hans-Peter;"
    "Ruderclub Germania D\xC3\xBCsseldorf 1904;25,5;0;;x;14.06.2024\r\n"
    "103;Stra\xC3\x9F" "e;\"Anna\nLena\";\xCE\xA9 \xE2\x89\x88 \xE2\x88\x9A;0,01;1;2024-06-15 07:00:00;1;"
    "2024-06-01 23:59:59\r\n"
    "2147483647;Leer;;;;;;;\r\n";

}  // namespace

class AdminToolTests : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString path(const QString& name) const { return dir_->filePath(name); }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("no command") << QStringList{} << 2 << "Aufruf";
        QTest::newRow("help lists every command") << QStringList{"--help"} << 0 << "check DB";
        QTest::newRow("unknown command") << QStringList{"create-mdb", "x.mdb"} << 2 << "unbekannter Befehl";
        QTest::newRow("command help") << QStringList{"import", "--help"} << 0 << "ganz oder gar nicht";
        QTest::newRow("check without file") << QStringList{"check"} << 2 << "Aufruf";
        QTest::newRow("dump without file") << QStringList{"dump"} << 2 << "Aufruf";
        QTest::newRow("import without CSV") << QStringList{"import", "x.mdb"} << 2 << "Aufruf";
        QTest::newRow("demo without file") << QStringList{"create-demo", "--rows", "5"} << 2 << "Aufruf";
        QTest::newRow("demo negative rows") << QStringList{"create-demo", "x.mdb", "--rows", "-1"} << 2
                                            << "--rows";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        QDir::setCurrent(dir_->path());
        const Run r = admin(args);
        QCOMPARE(r.code, code);
        QVERIFY2((r.out + r.err).contains(says), qPrintable(r.out + r.err));
        QVERIFY(QDir(dir_->path()).isEmpty());
    }

    // create-demo and import make Access files; three readers agree on them.
    void accessFilesAgreeWithOtherReaders_data()
    {
        QTest::addColumn<QStringList>("prepare");
        QTest::addColumn<bool>("withCsv");
        QTest::addColumn<int>("rows");
        QTest::newRow("demo over many pages") << QStringList{"create-demo", "x.mdb", "--rows", "1500"} << false
                                              << 1500;
        QTest::newRow("import into a new file") << QStringList{} << true << 4;
        QTest::newRow("import beside demo rows") << QStringList{"create-demo", "x.mdb", "--rows", "30"} << true
                                                 << 34;
    }
    void accessFilesAgreeWithOtherReaders()
    {
        QFETCH(QStringList, prepare);
        QFETCH(bool, withCsv);
        QFETCH(int, rows);
        const QString file = path("x.mdb");
        if (!prepare.isEmpty()) {
            prepare.replace(1, file);
            const Run r = admin(prepare);
            QVERIFY2(r.code == 0, qPrintable(r.err));
        }
        if (withCsv) {
            QVERIFY(write(path("in.csv"), kAwkwardCsv));
            const Run r = admin({"import", file, path("in.csv")});
            QVERIFY2(r.code == 0, qPrintable(r.err));
        }
        const QString ours = ourCsv(file);
        QCOMPARE(ours.count(QStringLiteral("\r\n")), rows + 1);  // with the header
        if (withCsv) {
            for (const char* row : {"101,\"Zoë\",\"O'Neill, \"\"Jr.\"\"\",\"Verein; mit Semikolon\",1,"
                                    "\"2024-06-15 08:30:15\",0,,1234.5600\r\n",
                                    "103,\"Anna\nLena\",\"Straße\",\"Ω ≈ √\",1,\"2024-06-15 07:00:00\",1,"
                                    "\"2024-06-01 23:59:59\",0.0100\r\n",
                                    "2147483647,,\"Leer\",,0,,0,,\r\n"})
                QVERIFY2(ours.contains(QString::fromUtf8(row)), row);
        }

        if (QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty())
            QSKIP("mdb-export fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test)");
        const Run theirs = runProgram(QStringLiteral("mdb-export"),
                                      {"-D", "%Y-%m-%d %H:%M:%S", "-T", "%Y-%m-%d %H:%M:%S", "-b", "hex", file,
                                       "Teilnehmer"});
        QCOMPARE(theirs.code, 0);
        QCOMPARE(theirs.out, QString(ours).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        const Run schema = runProgram(QStringLiteral("mdb-schema"), {"--indexes", file, "postgres"});
        QCOMPARE(schema.code, 0);
        for (const char* part : {"CREATE TABLE IF NOT EXISTS \"teilnehmer\"", "\"ruderverein\"\t\t\tVARCHAR (80)",
                                 "ADD CONSTRAINT \"teilnehmer_pkey\" PRIMARY KEY (\"teilnehmernr\")",
                                 "CREATE INDEX \"teilnehmer_nachname_idx\" ON \"teilnehmer\" (\"nachname\", "
                                 "\"vorname\")"})
            QVERIFY2(schema.out.contains(QString::fromUtf8(part)), part);

        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty() || !QFile::exists(QStringLiteral(MDB_READER_DIR)))
            QSKIP("node oder das npm-Paket mdb-reader fehlt (scripts/install-deps.sh test installiert es "
                  "nach build/node-modules)");
        const Run js = runProgram(node, {READ_MDB_SCRIPT, MDB_READER_DIR, file, "Teilnehmer"});
        QVERIFY2(js.code == 0, qPrintable(js.err));
        QCOMPARE(js.out, ours);
    }

    // The demo list is the same people in both kinds of file; neither kind
    // overwrites, and .accdb, which our writer cannot make, is refused.
    void demoIsTheSameInBothKinds()
    {
        QCOMPARE(admin({"create-demo", path("d.mdb"), "--rows", "800"}).code, 0);
        QCOMPARE(admin({"create-demo", path("d.sqlite"), "--rows", "800"}).code, 0);
        QCOMPARE(admin({"export", path("d.mdb"), path("m.csv")}).code, 0);
        QCOMPARE(admin({"export", path("d.sqlite"), path("s.csv")}).code, 0);
        const QByteArray list = contents(path("m.csv"));
        QCOMPARE(list, contents(path("s.csv")));
        for (const char* expected : {"Müller-Lüdenscheidt", "Strauß", "Anna-Lena", "Düsseldorf", ",-1,20"})
            QVERIFY2(list.contains(expected), expected);

        const QByteArray before = contents(path("d.mdb"));
        const Run again = admin({"create-demo", path("d.mdb"), "--rows", "5"});
        QCOMPARE(again.code, 1);
        QVERIFY(again.err.contains(QStringLiteral("nicht überschrieben")));
        QCOMPARE(contents(path("d.mdb")), before);
        const Run accdb = admin({"create-demo", path("d.accdb")});
        QCOMPARE(accdb.code, 1);
        QVERIFY(accdb.err.contains(QStringLiteral(".accdb")));
        QVERIFY(!QFile::exists(path("d.accdb")));
    }

    void csvRoundTrip_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        for (const char* a : {"sqlite", "mdb"})
            for (const char* b : {"sqlite", "mdb"})
                QTest::addRow("%s to %s", a, b) << QString::fromLatin1(a) << QString::fromLatin1(b);
    }
    void csvRoundTrip()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        const QString a = path("a." + from), b = path("b." + to);
        QCOMPARE(admin({"create-demo", a, "--rows", "700"}).code, 0);
        QCOMPARE(admin({"export", a, path("a.csv")}).code, 0);
        const Run in = admin({"import", b, path("a.csv")});
        QVERIFY2(in.code == 0, qPrintable(in.err));
        QCOMPARE(admin({"export", b, path("b.csv")}).code, 0);
        QCOMPARE(contents(path("b.csv")), contents(path("a.csv")));
        QVERIFY(contents(path("a.csv")).startsWith("TeilnehmerNr,Vorname,NachName,Ruderverein,GesamtBetrag,"
                                                   "checkin,checkindate,bezahlt,bezahltam\r\n"));
    }

    // A bad line is named and nothing is written: not into an existing
    // file, and no new file is left behind.
    void badCsvLineChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("badAlone");  // false: bad only beside the stored rows
        const QByteArray head = "TeilnehmerNr,NachName,GesamtBetrag\n";
        QTest::newRow("bad amount") << head + "901,A,1\n902,B,zehn\n" << "Zeile 3:" << true;
        QTest::newRow("number twice in the file") << head + "901,A,1\n\n901,B,1\n" << "Zeile 4:" << true;
        QTest::newRow("number already stored") << head + "901,A,1\n1,B,1\n" << "Zeile 3:" << false;
        QTest::newRow("number missing") << head + "901,A,1\n,B,1\n" << "Zeile 3:" << true;
        QTest::newRow("number too large") << head + "901,A,1\n2147483648,B,1\n" << "Zeile 3:" << true;
        QTest::newRow("name too long") << head + "901," + QByteArray(51, 'x') + ",1\n" << "Zeile 2:" << true;
    }
    void badCsvLineChangesNothing()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, error);
        QFETCH(bool, badAlone);
        QVERIFY(write(path("bad.csv"), csv));
        if (badAlone) {
            const Run fresh = admin({"import", path("new.mdb"), path("bad.csv")});
            QCOMPARE(fresh.code, 1);
            QVERIFY2(fresh.err.contains(error), qPrintable(fresh.err));
            QVERIFY(!QFile::exists(path("new.mdb")));
        }

        QCOMPARE(admin({"create-demo", path("old.mdb"), "--rows", "20"}).code, 0);
        const QByteArray before = contents(path("old.mdb"));
        const Run old = admin({"import", path("old.mdb"), path("bad.csv")});
        QCOMPARE(old.code, 1);
        QVERIFY2(old.err.contains(error), qPrintable(old.err));
        QCOMPARE(contents(path("old.mdb")), before);
    }

    // check finds damage we cause on purpose, in German, without crashing.
    void checkReportsDamage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("report");
        QTest::newRow("mdb healthy") << "mdb" << "" << "kein Problem";
        QTest::newRow("mdb truncated") << "mdb" << "truncate" << "abgeschnitten";
        QTest::newRow("mdb data page zeroed") << "mdb" << "zero data" << "keine Datenseite der Tabelle";
        QTest::newRow("mdb index page zeroed") << "mdb" << "zero index" << "keine Indexseite";
        QTest::newRow("mdb catalog zeroed") << "mdb" << "zero catalog" << "der Katalog fehlt";
        QTest::newRow("mdb is text") << "mdb" << "text" << "keine Access-Datenbank";
        QTest::newRow("sqlite healthy") << "sqlite" << "" << "kein Problem";
        QTest::newRow("sqlite truncated") << "sqlite" << "truncate" << "beschädigt";
        QTest::newRow("sqlite page zeroed") << "sqlite" << "zero middle" << "beschädigt";
        QTest::newRow("sqlite is text") << "sqlite" << "text" << "keine SQLite-Datenbank";
    }
    void checkReportsDamage()
    {
        QFETCH(QString, kind);
        QFETCH(QString, damage);
        QFETCH(QString, report);
        const QString file = path("f." + kind);
        QCOMPARE(admin({"create-demo", file, "--rows", "600"}).code, 0);
        QByteArray bytes = contents(file);
        const int page = 4096;
        auto zero = [&](int n) { bytes.replace(n * page, page, QByteArray(page, '\0')); };
        auto firstPage = [&](auto wanted) {
            for (int n = 3; n < bytes.size() / page; ++n)
                if (wanted(n))
                    return n;
            return -1;
        };
        std::uint32_t owner = 0;
        if (kind == u"mdb") {
            auto db = jet::Database::open(QFile::encodeName(file).toStdString());
            QVERIFY(db.ok());
            owner = (*db)->table("Teilnehmer")->page;
        }
        auto at = [&](int n, int offset) { return quint8(bytes[n * page + offset]); };
        if (damage == u"truncate")
            bytes.chop(page + 100);
        else if (damage == u"zero data")
            zero(firstPage([&](int n) {
                return at(n, 0) == 0x01 && at(n, 4) == (owner & 0xFF) && at(n, 5) == ((owner >> 8) & 0xFF);
            }));
        else if (damage == u"zero index")
            zero(firstPage([&](int n) { return at(n, 0) == 0x04 && at(n, 4) == (owner & 0xFF); }));
        else if (damage == u"zero catalog")
            zero(2);
        else if (damage == u"zero middle")
            zero(int(bytes.size() / page / 2));
        else if (damage == u"text")
            bytes = "TeilnehmerNr,NachName\r\n1,Müller\r\n";
        QVERIFY(write(file, bytes));

        const Run r = admin({"check", file});
        QCOMPARE(r.code, damage.isEmpty() ? 0 : 1);
        QVERIFY2(r.out.contains(report), qPrintable(r.out + r.err));
        QCOMPARE(r.out.contains(QStringLiteral("PROBLEM:")), !damage.isEmpty());
        QCOMPARE(contents(file), bytes);  // check only reads
    }

    // Files Access made pass; they lack only the desk's table.
    void checkAcceptsAccessMadeFiles()
    {
        const QDir fixtures(QStringLiteral(CHECKIN_FIXTURES));
        const QStringList files = fixtures.entryList({"*.mdb", "*.accdb"}, QDir::Files);
        if (files.isEmpty())
            QSKIP("Die Access-Testdateien fehlen (../shared/fixtures).");
        for (const QString& name : files) {
            const Run r = admin({"check", fixtures.filePath(name)});
            QCOMPARE(r.code, 1);
            const QStringList problems = r.out.split(u'\n').filter(QStringLiteral("PROBLEM:"));
            QVERIFY2(problems.size() == 1 && problems[0].contains(QStringLiteral("'Teilnehmer' gibt es")),
                     qPrintable(name + ": " + r.out));
        }
    }

    // dump reads any SQLite table, read-only, as CSV with a header row.
    void dumpSqlite()
    {
        const QString file = path("t.sqlite");
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db,
                              "CREATE TABLE \"Liste \"\"A\"\"\" (n INTEGER, t TEXT, f REAL, b BLOB);"
                              "INSERT INTO \"Liste \"\"A\"\"\" VALUES (7, 'a,\"b\"' || char(10) || 'ü', 2.5, "
                              "x'00FF'), (NULL, NULL, NULL, NULL);"
                              "CREATE TABLE Leer (x, \"y,z\");",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
        const QByteArray before = contents(file);

        Run r = admin({"dump", file});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QStringLiteral("Liste \"A\"\nLeer\n"));
        r = admin({"dump", file, "liste \"a\""});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QStringLiteral("n,t,f,b\r\n7,\"a,\"\"b\"\"\nü\",2.5,00FF\r\n,,,\r\n"));
        r = admin({"dump", file, "Leer"});
        QCOMPARE(r.out, QStringLiteral("x,\"y,z\"\r\n"));
        QCOMPARE(admin({"dump", file, "Fehlt"}).code, 1);
        QCOMPARE(contents(file), before);
        r = admin({"dump", path("nix.sqlite")});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains(QStringLiteral("gibt es nicht")));
        QVERIFY(!QFile::exists(path("nix.sqlite")));
    }
};

QTEST_GUILESS_MAIN(AdminToolTests)
#include "admin_tool_tests.moc"
