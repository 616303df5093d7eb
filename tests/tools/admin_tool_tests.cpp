// checkin-admin as the organiser runs it: each case starts the built tool
// as a process and judges the files it leaves. Access files we make or fill
// are read back three ways -- our engine, mdbtools and the npm package
// mdb-reader -- and must give the same values; CSV survives a trip through
// either kind of database unchanged; a bad CSV line changes nothing and is
// named; `check` finds damage we cause on purpose and passes Access's own
// files. The same commands on a PostgreSQL server run when the test server
// is named in CHECKIN_PG_URI (scripts/pg-test-server.sh), one fresh
// database per case; no output may ever show its password.
#include "jet/database.h"
#include "jet/export.h"
#include "jet/journal.h"
#include "jet/writer.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// mdbtools is the independent reader these cases are judged by, and the
// test setup installs it: missing, the case fails rather than pass unjudged.
#define REQUIRE_MDBTOOLS()                                                                                     \
    do {                                                                                                      \
        if (QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty())                           \
            QFAIL("mdb-export fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test installiert es)");   \
    } while (0)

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

        REQUIRE_MDBTOOLS();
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
        QTest::newRow("mdb index key byte flipped") << "mdb" << "flip index" << "Index '";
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
        else if (damage == u"flip index")
            bytes[firstPage([&](int n) { return at(n, 0) == 0x04 && at(n, 4) == (owner & 0xFF); }) * page + 0x1E2] ^= 0x01;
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

    // Names beyond Latin-1 imported into an Access file: the check, which
    // recomputes every index key as Access does, passes, and mdbtools reads
    // the names.
    void importedNamesBeyondLatin1CheckClean()
    {
        const QString file = path("x.mdb");
        QVERIFY(write(path("in.csv"),
                      QStringLiteral("TeilnehmerNr;NachName;Vorname;Ruderverein\r\n"
                                     "1;Dvořák;Antonín;RV Praha\r\n2;Łukasiewicz;Jan;AZS\r\n"
                                     "3;Žák;Petr;RV Brno\r\n4;Şahin;Ayşe;Galatasaray\r\n"
                                     "5;Nguyễn;Văn An;Hà Nội\r\n6;Παπαδόπουλος;Γιώργος;Ναυτικός Όμιλος\r\n"
                                     "7;Иванов;Сергей;Спартак\r\n8;山田;太郎;東京\r\n9;Dvorak;Antonin;RV\r\n")
                          .toUtf8()));
        const Run imported = admin({"import", file, path("in.csv")});
        QVERIFY2(imported.code == 0, qPrintable(imported.err));
        const Run r = admin({"check", file});
        QVERIFY2(r.code == 0 && r.out.contains(QStringLiteral("kein Problem")), qPrintable(r.out + r.err));
        REQUIRE_MDBTOOLS();
        const Run theirs = runProgram(QStringLiteral("mdb-export"), {file, "Teilnehmer"});
        QCOMPARE(theirs.code, 0);
        for (const char* name : {"Dvořák", "Łukasiewicz", "Žák", "Şahin", "Nguyễn", "Παπαδόπουλος", "Иванов", "山田"})
            QVERIFY2(theirs.out.contains(QString::fromUtf8(name)), name);
    }

    // import reads the file a megabyte at a time: a character cut by the
    // end of a piece, a bad byte or a Windows-1252 letter in a later piece
    // come out as in a short file, the line counted across the pieces.
    void importReadsAcrossPieces_data()
    {
        QTest::addColumn<QByteArray>("name");  // the bytes from the cut on
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("windows1252");
        QTest::newRow("UTF-8 letter cut in two") << QByteArray("\xC3\xBCller") << QString() << false;
        QTest::newRow("Windows-1252 letter") << QByteArray("\xFCller") << QString() << true;
        // ü is 81 in code page 850 ("CSV (MS-DOS)"), where 1252 has no character.
        QTest::newRow("code page 850 letter") << QByteArray("\x81ller") << QString() << false;
        QTest::newRow("neither") << QByteArray("\xFC\xF6\x81ller")
                                 << QStringLiteral("die Datei ist kein gültiges UTF-8") << false;
    }

    void importReadsAcrossPieces()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, error);
        QFETCH(bool, windows1252);
        // Blank lines (skipped) up to one byte before the first megabyte ends.
        const QByteArray head = "TeilnehmerNr;NachName\r\n", row = "12;M";
        const qsizetype blank = (1048575 - head.size() - row.size()) / 2;
        const QByteArray csv = head + QByteArray("\r\n").repeated(blank) + row;
        QCOMPARE(csv.size(), 1048575);
        QVERIFY(write(path("lang.csv"), csv + name + "\r\n"));
        const QString file = path("lang.mdb");
        const Run r = admin({"import", file, path("lang.csv")});
        if (!error.isEmpty()) {
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains(QStringLiteral("Zeile %1: ").arg(blank + 2) + error), qPrintable(r.err));
            QVERIFY(!QFile::exists(file));
            return;
        }
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out.contains(QStringLiteral("Windows-1252")), windows1252);
        QVERIFY(admin({"check", file}).code == 0);
        REQUIRE_MDBTOOLS();
        const Run theirs = runProgram(QStringLiteral("mdb-export"), {file, "Teilnehmer"});
        QCOMPARE(theirs.code, 0);
        QCOMPARE(theirs.out.count(QLatin1Char('\n')), 2);
        QVERIFY2(theirs.out.contains(QStringLiteral("\"Müller\"")), qPrintable(theirs.out));
    }

    // import adds to desk files another program made, one per generation
    // (Access 2000-2003, 2007, 2010): check passes, mdb-export reads the new
    // rows and mdb-reader the whole table as we do; a number the file
    // already has refuses the whole list.
    void importIntoDeskFiles_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("Access 2003") << "deskV2003.mdb";
        QTest::newRow("Access 2007") << "deskV2007.accdb";
        QTest::newRow("Access 2010") << "deskV2010.accdb";
    }
    void importIntoDeskFiles()
    {
        QFETCH(QString, fixture);
        const QString original = QStringLiteral(CHECKIN_FIXTURES "/desk/") + fixture;
        if (!QFile::exists(original))
            QSKIP("Die Access-Testdateien fehlen (../shared/fixtures/desk).");
        REQUIRE_MDBTOOLS();
        const QString file = path(fixture);
        QVERIFY(QFile::copy(original, file));
        QVERIFY(write(path("dup.csv"), QStringLiteral("TeilnehmerNr;NachName;Vorname;Ruderverein\r\n"
                                                      "9001;Neu;Nina;RV\r\n1;Doppelt;Dora;RV\r\n")
                                           .toUtf8()));
        const Run dup = admin({"import", file, path("dup.csv")});
        QCOMPARE(dup.code, 1);
        QCOMPARE(contents(file), contents(original));

        QVERIFY(write(path("in.csv"), QStringLiteral("TeilnehmerNr;NachName;Vorname;Ruderverein\r\n"
                                                     "9001;Müller-Lüdenscheidt;Jürgen;RC Überlingen\r\n"
                                                     "9002;Dvořák;Antonín;RV Praha\r\n9003;山田;太郎;東京\r\n")
                                          .toUtf8()));
        const Run imported = admin({"import", file, path("in.csv")});
        QVERIFY2(imported.code == 0, qPrintable(imported.err));
        const Run r = admin({"check", file});
        QVERIFY2(r.code == 0 && r.out.contains(QStringLiteral("kein Problem")), qPrintable(r.out + r.err));
        const Run theirs = runProgram(QStringLiteral("mdb-export"), {"-H", "-Q", "-d", "|", file, "Teilnehmer"});
        QCOMPARE(theirs.code, 0);
        QStringList lines = theirs.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 403);
        for (const char* row : {"9001|Jürgen|Müller-Lüdenscheidt|RC Überlingen|0||0||", "9002|Antonín|Dvořák|RV Praha|0||0||",
                                "9003|太郎|山田|東京|0||0||"})
            QVERIFY2(lines.filter(QString::fromUtf8(row)).size() == 1, row);

        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty() || !QFile::exists(QStringLiteral(MDB_READER_DIR)))
            QSKIP("node oder das npm-Paket mdb-reader fehlt (scripts/install-deps.sh test installiert es "
                  "nach build/node-modules)");
        const Run ours = admin({"dump", file, "Teilnehmer"});
        QCOMPARE(ours.code, 0);
        const Run js = runProgram(node, {READ_MDB_SCRIPT, MDB_READER_DIR, file, "Teilnehmer"});
        QVERIFY2(js.code == 0, qPrintable(js.err));
        QCOMPARE(js.out, ours.out);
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

    // An Access file cut short is refused whole by every command that reads
    // it: exit 1 at once with the engine's message, no list on standard
    // output, no export file, nothing imported into it.
    void truncatedAccessFileRefused_data()
    {
        QTest::addColumn<qint64>("cut");  // bytes kept; negative: that many less than the whole
        QTest::newRow("mid-page at the end") << qint64(-2048);
        QTest::newRow("100000 bytes") << qint64(100000);
        QTest::newRow("70000 bytes") << qint64(70000);
        QTest::newRow("24 whole pages") << qint64(24 * 4096);
        QTest::newRow("17 whole pages") << qint64(17 * 4096);
    }
    void truncatedAccessFileRefused()
    {
        QFETCH(qint64, cut);
        const QString file = path("kurz.mdb");
        QCOMPARE(admin({"create-demo", file, "--rows", "2000"}).code, 0);
        QByteArray bytes = contents(file);
        bytes.truncate(cut < 0 ? bytes.size() + cut : cut);
        QVERIFY(write(file, bytes));
        auto db = jet::Database::open(QFile::encodeName(file).toStdString());
        QVERIFY2(!db.ok(), "the engine must refuse the file at open");
        QVERIFY2(db.status().code() == jet::Status::Code::Corruption, db.status().message().c_str());
        const QString engine = QString::fromStdString(db.status().detail());  // what is wrong, said once
        QVERIFY(write(path("neu.csv"), "TeilnehmerNr;NachName\r\n90001;Neu\r\n"));

        const QList<QStringList> commands = {{"dump", file},
                                             {"dump", file, "Teilnehmer"},
                                             {"export", file, path("aus.csv")},
                                             {"import", file, path("neu.csv")}};
        for (const QStringList& args : commands) {
            QElapsedTimer t;
            t.start();
            const Run r = admin(args);
            QVERIFY2(t.elapsed() < 10000, qPrintable(args.join(' ')));
            QVERIFY2(r.code == 1, qPrintable(args.join(' ') + ": " + r.err));
            QVERIFY2(r.err.contains(engine) && r.err.count(QStringLiteral("beschädigt")) == 1,
                     qPrintable(args.join(' ') + ": " + r.err));
            QVERIFY2(r.out.isEmpty(), qPrintable(args.join(' ') + ": " + r.out.left(200)));
        }
        QVERIFY(!QFile::exists(path("aus.csv")));
        QCOMPARE(contents(file), bytes);
        const Run checked = admin({"check", file});
        QCOMPARE(checked.code, 1);
        QVERIFY2(checked.out.count(QStringLiteral("PROBLEM: ")) == 1 && checked.out.contains(engine),
                 qPrintable(checked.out));  // the damage counted once
    }

    // A write cut off at a fixed step leaves its journal beside the file.
    // check reports it in one line, naming the rows undoing would take
    // away; dump and export refuse; none of them touches file or journal.
    // The next writer that opens the file undoes it, and the check passes.
    void readersLeaveACutOffWriteAlone()
    {
        const QString file = path("halb.mdb");
        QCOMPARE(admin({"create-demo", file, "--rows", "2000"}).code, 0);
        const std::string native = QFile::encodeName(file).toStdString();
        const auto insert = [](const std::string& at) {
            auto w = jet::Writer::open(at);
            std::vector<jet::Row> rows;
            for (std::int32_t n = 90001; n <= 90050; ++n)
                rows.push_back({n, u"Vorname", u"Nachname", u"RV", false, std::monostate{}, false, std::monostate{},
                                jet::Money{250000}});
            return w.ok() && (*w)->insert("Teilnehmer", rows).ok();
        };
        // The steps of the same insert on a copy; the cut comes where every
        // page is written and the journal not yet emptied.
        QVERIFY(QFile::copy(file, path("probe.mdb")));
        jet::journal::setFaultPlan({});
        QVERIFY(insert(QFile::encodeName(path("probe.mdb")).toStdString()));
        const long steps = jet::journal::operationCount();
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            jet::journal::setFaultPlan({0, 0, false, steps - 3, jet::journal::FaultPlan::Lost::Nothing});
            insert(native);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 77, "the write should have been cut off");
        const QString journalPath = file + QStringLiteral("-journal");
        const QByteArray bytes = contents(file), journal = contents(journalPath);
        QVERIFY(!journal.isEmpty());

        const Run checked = admin({"check", file});
        QCOMPARE(checked.code, 1);
        const QStringList problems = checked.out.split(u'\n').filter(QStringLiteral("PROBLEM:"));
        QVERIFY2(problems.size() == 1 && problems[0].contains(QStringLiteral("unterbrochen")) &&
                     problems[0].contains(QStringLiteral("wieder 2000 statt 2050 Zeilen")),
                 qPrintable(checked.out));
        for (const QStringList& args : QList<QStringList>{
                 {"dump", file}, {"dump", file, "Teilnehmer"}, {"export", file, path("aus.csv")}}) {
            const Run r = admin(args);
            QVERIFY2(r.code == 1 && r.err.contains(QStringLiteral("unterbrochen")) && r.out.isEmpty(),
                     qPrintable(args.join(' ') + ": " + r.err + r.out.left(200)));
        }
        QVERIFY(!QFile::exists(path("aus.csv")));
        QCOMPARE(contents(file), bytes);
        QCOMPARE(contents(journalPath), journal);

        QVERIFY(jet::Writer::open(native).ok());
        QVERIFY(!QFile::exists(journalPath));
        const Run after = admin({"check", file});
        QVERIFY2(after.code == 0 && after.out.contains(QStringLiteral("(2000 Teilnehmer)")), qPrintable(after.out));
    }

    // The import killed at a random moment (fixed seed), again and again,
    // every other time writing new pages out before its commit. After a
    // kill that left a write to undo, check says so and changes nothing;
    // the next writer that opens the file puts it right. Then the check
    // passes and the file holds all of the import or none of it, as
    // mdb-export confirms.
    void killedImportLeavesBeforeOrAfter()
    {
        REQUIRE_MDBTOOLS();
        const QString file = path("abbruch.mdb");
        QCOMPARE(admin({"create-demo", file, "--rows", "2000"}).code, 0);
        QByteArray csv = "TeilnehmerNr;NachName;Vorname;GesamtBetrag\r\n";
        for (int i = 0; i < 1500; ++i)
            csv += QByteArray::number(50000 + i) + ";Abbruch;Nr" + QByteArray::number(i) + ";12,50\r\n";
        QVERIFY(write(path("viele.csv"), csv));
        std::uint32_t seed = 20261212;
        int rows = 2000, kills = 0, completed = 0, interrupted = 0;
        for (int round = 0; round < 16; ++round) {
            seed = seed * 1103515245u + 12345u;
            QProcess p;
            if (round % 2) {  // writing new pages out early, as a long import does
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert(QStringLiteral("CHECKIN_SPILL_PAGES"), QStringLiteral("4"));
                p.setProcessEnvironment(env);
            }
            p.start(QStringLiteral(ADMIN_EXE), {"import", file, path("viele.csv")});
            QVERIFY(p.waitForStarted());
            if (!p.waitForFinished(int(seed >> 16) % 450)) {
                p.kill();  // SIGKILL: no handler, no clean-up
                p.waitForFinished();
                ++kills;
            }
            if (QFile::exists(file + QStringLiteral("-journal"))) {
                const QByteArray bytes = contents(file);
                const Run pending = admin({"check", file});
                QVERIFY2(pending.code == 0 || pending.out.contains(QStringLiteral("unterbrochen")),
                         qPrintable(pending.out));
                QCOMPARE(contents(file), bytes);
                interrupted += pending.code != 0;
                QVERIFY(jet::Writer::open(QFile::encodeName(file).toStdString()).ok());
            }
            const Run checked = admin({"check", file});
            QVERIFY2(checked.code == 0, qPrintable(checked.out + checked.err));
            const Run theirs = runProgram(QStringLiteral("mdb-export"), {file, "Teilnehmer"});
            QCOMPARE(theirs.code, 0);
            const int now = int(theirs.out.count(QLatin1Char('\n'))) - 1;
            QVERIFY2(now == rows || now == rows + 1500,
                     qPrintable(QStringLiteral("%1 Zeilen nach %2").arg(now).arg(rows)));
            if (now != rows)
                ++completed;
            rows = now;
            if (rows > 2000) {  // the numbers are taken now: start again from the demo
                QFile::remove(file);
                QCOMPARE(admin({"create-demo", file, "--rows", "2000"}).code, 0);
                rows = 2000;
            }
        }
        QVERIFY2(kills > 0, "no import was interrupted");
        qInfo("%d Abbrüche, %d davon zurückzunehmen, %d vollständige Importe", kills, interrupted, completed);
    }

    // A pipe under a database's name: every command says so at once
    // instead of waiting for a writer that never comes.
    void pipeIsNoDatabase()
    {
        const QString fifo = path("rohr.mdb");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        for (const QStringList& args : QList<QStringList>{{"check", fifo}, {"dump", fifo}}) {
            QElapsedTimer t;
            t.start();
            const Run r = admin(args);
            QVERIFY2(t.elapsed() < 10000, qPrintable(args.join(' ')));
            QCOMPARE(r.code, 1);
            QVERIFY2((r.out + r.err).contains(QStringLiteral("keine gewöhnliche Datei")) ||
                         (r.out + r.err).contains(QStringLiteral("keine Access-Datenbank")),
                     qPrintable(r.out + r.err));
        }
        QFile::remove(fifo);
    }
};

namespace {

// Statements as the test server's administrator, on the database `uri`
// names; the server's complaint, or empty.
QString runSql(const QString& uri, const QStringList& statements)
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("admin-test-%1").arg(++serial);
    QString failure;
    {
        const QUrl url(uri);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(url.host());
        db.setPort(url.port(5432));
        db.setUserName(url.userName(QUrl::FullyDecoded));
        db.setPassword(url.password(QUrl::FullyDecoded));
        db.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
        if (!db.open()) {
            failure = db.lastError().text();
        } else {
            QSqlQuery q(db);
            for (const QString& s : statements)
                if (!q.exec(s)) {
                    failure = s + QStringLiteral(": ") + q.lastError().text();
                    break;
                }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return failure;
}

// An export as records of fields (RFC 4180: quotes, doubled quotes, line
// breaks inside quotes).
std::vector<QStringList> csvRecords(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    std::vector<QStringList> records(1);
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (quoted && ch == u'"' && i + 1 < text.size() && text[i + 1] == u'"')
            field += text[++i];
        else if (ch == u'"')
            quoted = !quoted;
        else if (!quoted && ch == u',')
            records.back() << std::exchange(field, QString());
        else if (!quoted && ch == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            records.back() << std::exchange(field, QString());
            records.emplace_back();
            ++i;
        } else
            field += ch;
    }
    records.pop_back();  // after the last line break
    return records;
}

// The desk lists by surname and first name only, so namesakes may come in
// either order on a server: the same records, and the same names at every
// position.
void compareUpToNamesakes(const QByteArray& actual, const QByteArray& expected)
{
    auto a = csvRecords(actual), e = csvRecords(expected);
    QCOMPARE(a.size(), e.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        QCOMPARE(a[i].size(), 9);
        QCOMPARE(a[i].mid(1, 2), e[i].mid(1, 2));  // Vorname, NachName
    }
    std::sort(a.begin(), a.end());
    std::sort(e.begin(), e.end());
    QVERIFY(a == e);
}

}  // namespace

class AdminPostgresTests : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString server_, db_, dbName_, password_;
    QString path(const QString& name) const { return dir_->filePath(name); }

    // The tool against the case's database; remembers any output that
    // shows the password.
    Run admin(const QStringList& args)
    {
        const Run r = ::admin(args);
        if ((r.out + r.err).contains(password_))
            leaked_ = args.join(u' ');
        return r;
    }
    QString leaked_;

private slots:
    void initTestCase()
    {
        server_ = qEnvironmentVariable("CHECKIN_PG_URI");
        if (server_.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI nicht gesetzt; scripts/pg-test-server.sh start)");
        password_ = QUrl(server_).password(QUrl::FullyDecoded);
        QVERIFY(password_.size() >= 6);  // or finding it in output proves nothing
    }

    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        static int serial = 0;
        dbName_ = QStringLiteral("admin_%1_%2_%3")
                      .arg(QCoreApplication::applicationPid())
                      .arg(QDateTime::currentMSecsSinceEpoch() % 100000000)
                      .arg(++serial);
        const QString create = QStringLiteral("CREATE DATABASE %1 TEMPLATE template0 ENCODING 'UTF8'").arg(dbName_);
        if (!runSql(server_, {create + QStringLiteral(" STRATEGY FILE_COPY")}).isEmpty()) {
            const QString failure = runSql(server_, {create});
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        QUrl url(server_);
        url.setPath(QLatin1Char('/') + dbName_);
        db_ = url.toString();
        leaked_.clear();
    }

    void cleanup()
    {
        QVERIFY2(leaked_.isEmpty(), qPrintable(QStringLiteral("Passwort in der Ausgabe von: ") + leaked_));
        if (!dbName_.isEmpty())
            runSql(server_, {QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(dbName_)});
    }

    // The demo list on the server is the one SQLite files get; a second
    // create-demo changes nothing.
    void demoIsTheSameAsInSqlite()
    {
        Run r = admin({"create-demo", db_, "--rows", "300"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.contains(QStringLiteral("300 Teilnehmer")));
        QCOMPARE(admin({"create-demo", path("d.sqlite"), "--rows", "300"}).code, 0);
        QCOMPARE(admin({"export", db_, path("p.csv")}).code, 0);
        QCOMPARE(admin({"export", path("d.sqlite"), path("s.csv")}).code, 0);
        QCOMPARE(contents(path("p.csv")).count("\r\n"), 301);
        compareUpToNamesakes(contents(path("p.csv")), contents(path("s.csv")));
        if (QTest::currentTestFailed())
            return;

        r = admin({"create-demo", db_, "--rows", "5"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("nicht überschrieben")), qPrintable(r.err));
        QCOMPARE(admin({"export", db_, path("again.csv")}).code, 0);
        QCOMPARE(contents(path("again.csv")), contents(path("p.csv")));
    }

    // CSV survives a trip through the server unchanged, awkward values
    // included, into a new table and beside existing rows.
    void csvRoundTrip()
    {
        QVERIFY(write(path("awkward.csv"), kAwkwardCsv));
        QCOMPARE(admin({"import", path("a.sqlite"), path("awkward.csv")}).code, 0);
        QCOMPARE(admin({"create-demo", path("a.sqlite"), "--rows", "0"}).code, 1);  // exists: untouched
        Run r = admin({"import", db_, path("awkward.csv")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(admin({"export", path("a.sqlite"), path("s.csv")}).code, 0);
        QCOMPARE(admin({"export", db_, path("p.csv")}).code, 0);
        QCOMPARE(contents(path("p.csv")), contents(path("s.csv")));
        QVERIFY(contents(path("p.csv")).contains("Straße"));

        // The whole demo list back in, beside those four: every line again.
        // Its numbers 1 to 100 stay clear of theirs, as a number is taken once.
        QCOMPARE(admin({"create-demo", path("d.sqlite"), "--rows", "100"}).code, 0);
        QCOMPARE(admin({"export", path("d.sqlite"), path("d.csv")}).code, 0);
        r = admin({"import", db_, path("d.csv")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(admin({"import", path("d.sqlite"), path("awkward.csv")}).code, 0);
        QCOMPARE(admin({"export", db_, path("p2.csv")}).code, 0);
        QCOMPARE(admin({"export", path("d.sqlite"), path("s2.csv")}).code, 0);
        compareUpToNamesakes(contents(path("p2.csv")), contents(path("s2.csv")));
    }

    // A line the tool or the server refuses is named and nothing is kept:
    // no table appears, an existing one keeps its rows.
    void badLineChangesNothing_data()
    {
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("error");
        const QByteArray head = "TeilnehmerNr,NachName,GesamtBetrag\n";
        QTest::newRow("bad amount, no table yet") << QStringList{} << head + "901,A,1\n902,B,zehn\n"
                                                  << "Zeile 3:";
        QTest::newRow("bad amount beside the demo") << QStringList{"demo"} << head + "901,A,1\n902,B,zehn\n"
                                                    << "Zeile 3:";
        // A table made elsewhere, with narrower columns than ours: only the
        // server knows the line does not fit.
        const QString narrow = QStringLiteral(
            "CREATE TABLE teilnehmer (id serial PRIMARY KEY, teilnehmernr smallint, vorname text, "
            "nachname varchar(5), ruderverein text, checkin boolean, checkindate real, bezahlt integer, "
            "bezahltam numeric, gesamtbetrag numeric(8,2))");
        const QString one = QStringLiteral("INSERT INTO teilnehmer (teilnehmernr, nachname) VALUES (1, 'Alt')");
        QTest::newRow("number too large for the column") << QStringList{narrow, one}
                                                         << head + "901,A,1\n\n40000,B,2\n" << "Zeile 4:";
        QTest::newRow("name too long for the column") << QStringList{narrow, one} << head + "901,Abcdef,1\n"
                                                      << "Zeile 2:";
        // Far into the file, past the rows the server has already taken in
        // batches: the refused one is still named by its line, and those
        // before it go too.
        QByteArray many = head;
        for (int i = 1; i <= 10700; ++i)
            many += QByteArray::number(1000 + i) + (i == 10650 ? ",Abcdefgh,1\n" : ",Abc,1\n");
        QTest::newRow("name too long, deep in a long file") << QStringList{narrow, one} << many << "Zeile 10651:";
        QTest::newRow("column of a type the desk cannot read")
            << QStringList{QString(narrow).replace(QStringLiteral("gesamtbetrag numeric(8,2)"),
                                                   QStringLiteral("gesamtbetrag text")),
                           one}
            << head + "901,A,1\n" << "gesamtbetrag";
    }
    void badLineChangesNothing()
    {
        QFETCH(QStringList, setup);
        QFETCH(QByteArray, csv);
        QFETCH(QString, error);
        if (setup == QStringList{"demo"})
            QCOMPARE(admin({"create-demo", db_, "--rows", "20"}).code, 0);
        else if (!setup.isEmpty())
            QCOMPARE(runSql(db_, setup), QString());
        const Run before = admin({"dump", db_, "teilnehmer"});
        QVERIFY(write(path("bad.csv"), csv));
        const Run r = admin({"import", db_, path("bad.csv")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QStringLiteral("Unable")), qPrintable(r.err));  // no driver noise
        const Run after = admin({"dump", db_, "teilnehmer"});
        QCOMPARE(after.code, before.code);
        QCOMPARE(after.out, before.out);
        if (setup.isEmpty())
            QCOMPARE(admin({"dump", db_}).out, QString());
    }

    // dump lists the tables of the schema public (not views, not other
    // schemas) and prints one in key order, values in the SQLite dump's forms.
    void dumpListsAndPrints()
    {
        QCOMPARE(runSql(db_,
                        {"CREATE TABLE \"Liste \"\"A\"\"\" (k integer PRIMARY KEY, n bigint, t text, f double precision, "
                         "b bytea, ja boolean, d date, m numeric)",
                         "INSERT INTO \"Liste \"\"A\"\"\" VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
                         "(1, -7, E'a,\"b\"\\nü', 45458.5, '\\x00ff', true, '2024-06-15', 25.50)",
                         "CREATE TABLE leer (x integer, \"y,z\" text)",
                         "CREATE VIEW sicht AS SELECT 1 AS eins",
                         "CREATE SCHEMA anders", "CREATE TABLE anders.versteckt (x integer)"}),
                 QString());
        Run r = admin({"dump", db_});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QStringLiteral("Liste \"A\"\nleer\n"));
        r = admin({"dump", db_, "liste \"a\""});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("k,n,t,f,b,ja,d,m\r\n1,-7,\"a,\"\"b\"\"\nü\",45458.5,00FF,1,\"2024-06-15\",25.50\r\n"
                                       "2,,,,,,,\r\n"));
        r = admin({"dump", db_, "leer"});
        QCOMPARE(r.out, QStringLiteral("x,\"y,z\"\r\n"));
        for (const char* missing : {"sicht", "versteckt", "fehlt"}) {
            r = admin({"dump", db_, missing});
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains(QStringLiteral("gibt es in der Datenbank nicht")), qPrintable(r.err));
        }
    }

    // check opens the list as the desk does and names what is wrong.
    void checkReportsProblems_data()
    {
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        const QString table = QStringLiteral(
            "CREATE TABLE teilnehmer (id serial PRIMARY KEY, teilnehmernr integer, vorname text, nachname text, "
            "ruderverein text, checkin integer, checkindate float8, bezahlt integer, bezahltam float8, "
            "gesamtbetrag bigint)");
        QTest::newRow("demo") << QStringList{"demo"} << 0 << "passt für den Check-in (20 Teilnehmer)";
        QTest::newRow("no table") << QStringList{} << 1 << "'teilnehmer' gibt es in der Datenbank nicht";
        QTest::newRow("yes stored as 1")
            << QStringList{table, "INSERT INTO teilnehmer (nachname, checkin) VALUES ('A', 1), ('B', -1)"} << 1
            << "1 Zeilen haben in 'checkin' einen anderen Wert als -1 oder 0";
        QTest::newRow("column of another type")
            << QStringList{QString(table).replace(QStringLiteral("checkindate float8"),
                                                  QStringLiteral("checkindate timestamp"))}
            << 1 << "Die Spalte 'checkindate' hat den Typ timestamp";
        QTest::newRow("column missing") << QStringList{QString(table).replace(QStringLiteral(", bezahltam float8"),
                                                                               QString())}
                                        << 1 << "fehlt die Spalte 'bezahltam'";
        QTest::newRow("a view") << QStringList{"CREATE VIEW teilnehmer AS SELECT 1 AS id"} << 1 << "keine Tabelle";
        QTest::newRow("wrong password") << QStringList{"password"} << 1 << "fehlgeschlagen";
    }
    void checkReportsProblems()
    {
        QFETCH(QStringList, setup);
        QFETCH(int, code);
        QFETCH(QString, says);
        QString target = db_;
        if (setup == QStringList{"demo"}) {
            QCOMPARE(admin({"create-demo", db_, "--rows", "20"}).code, 0);
        } else if (setup == QStringList{"password"}) {
            QUrl url(db_);
            url.setPassword(password_ + QStringLiteral("-falsch"));
            target = url.toString();
        } else if (!setup.isEmpty()) {
            QCOMPARE(runSql(db_, setup), QString());
        }
        const Run r = admin({"check", target});
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains(says), qPrintable(r.out + r.err));
        QVERIFY(r.out.contains(code ? QStringLiteral("gefunden") : QStringLiteral("In Ordnung")));
    }
};

int spillAndWait(const QString& file);            // admin_file_tests.cpp
int runAdminFileTests(int argc, char** argv);  // admin_file_tests.cpp

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--spill") == 0)
        return spillAndWait(app.arguments().at(2));
    // `--part tool|files|server` runs one of the three suites (ctest runs
    // them side by side); without it all three run.
    QString part;
    if (argc >= 3 && qstrcmp(argv[1], "--part") == 0) {
        part = QString::fromLatin1(argv[2]);
        argv[2] = argv[0];  // the rest goes to QTest as usual
        argc -= 2;
        argv += 2;
    }
    AdminToolTests files;
    AdminPostgresTests server;
    int failed = 0;
    if (part.isEmpty() || part == u"tool")
        failed += QTest::qExec(&files, argc, argv);
    if (part.isEmpty() || part == u"files")
        failed += runAdminFileTests(argc, argv);
    if (part.isEmpty() || part == u"server")
        failed += QTest::qExec(&server, argc, argv);
    return failed;
}

#include "admin_tool_tests.moc"
