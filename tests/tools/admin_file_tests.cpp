// create-demo, import, export and check on SQLite files (and, where a
// case says so, Access files), run as the organiser runs them: repeatable
// demo lists, CSV that survives the trip, all-or-nothing imports, hostile
// CSV refused by line, and a journal a killed desk left behind reported
// and left alone. Started as `tools-tests --spill FILE` the binary plays
// that killed desk.
#include "store/sqlite_backend.h"
#include "store/store.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

using namespace store;
using store::sqlite::Row;

namespace {

struct Run {
    int code;
    QString out, err;
};
Run admin(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(ADMIN_EXE), args);
    if (!p.waitForFinished(60000))
        return {-1, {}, {}};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}
QByteArray contents(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
void write(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

Row person(int nr, const QString& vorname, const QString& nachname, qint64 cents = 2500)
{
    Row r{};
    r[TeilnehmerNr] = std::int32_t(nr);
    r[Vorname] = vorname;
    r[NachName] = nachname;
    r[Ruderverein] = QStringLiteral("Ruderclub Germania Düsseldorf 1904");
    r[Checkin] = false;
    r[Bezahlt] = false;
    r[GesamtBetrag] = Currency{cents * 100};
    return r;
}

// A desk: connection and list, opened.
struct Desk {
    Connection db;
    ParticipantList list{db};
    explicit Desk(const QString& connection)
    {
        db.database = connection;
        db.open();
        list.open();
    }
};

// The stored row of participant `nr`, as the desk reads it.
std::optional<Row> storedRow(const QString& connection, int nr)
{
    Desk d(connection);
    if (!d.list.locate(QStringLiteral("TeilnehmerNr"), QString::number(nr)))
        return std::nullopt;
    Row row{};
    for (int c = 0; c < kColumnCount; ++c)
        row[std::size_t(c)] = d.list.value(Column(c));
    return row;
}

}  // namespace

// create-demo, import and export, run as the organiser runs them.
class AdminFileTests : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString path(const char* name) const { return dir_->filePath(QString::fromLatin1(name)); }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void demoIsRealisticAndRepeatable()
    {
        QCOMPARE(admin({"create-demo", path("a.sqlite"), "--rows", "600"}).code, 0);
        QCOMPARE(admin({"create-demo", path("b.sqlite"), "--rows", "600"}).code, 0);
        QCOMPARE(admin({"export", path("a.sqlite"), path("a.csv")}).code, 0);
        QCOMPARE(admin({"export", path("b.sqlite"), path("b.csv")}).code, 0);
        QCOMPARE(contents(path("a.csv")), contents(path("b.csv")));

        Desk d(path("a.sqlite"));
        QCOMPARE(d.list.rowCount(), 600);
        int in = 0, paid = 0, umlauts = 0, doubleNames = 0, twins = 0;
        QString previous;
        for (int i = 0; i < d.list.rowCount(); ++i) {
            const auto row = d.list.displayRow(i);
            const QString name = asText(row[NachName]) + ',' + asText(row[Vorname]);
            in += asBool(row[Checkin]);
            paid += asBool(row[Bezahlt]);
            umlauts += name.contains(QRegularExpression("[äöüÄÖÜß]"));
            doubleNames += name.contains('-');
            twins += name == previous;
            previous = name;
            const auto fee = std::get<Currency>(row[GesamtBetrag]).tenThousandths;
            QVERIFY(fee >= 150000 && fee <= 600000);
            QCOMPARE(isNull(row[Checkindate]), !asBool(row[Checkin]));
        }
        QVERIFY(in > 100 && in < 300);
        QVERIFY(paid > 200 && paid < 450);
        QVERIFY(umlauts > 100 && doubleNames > 10 && twins > 0);

        // Never over an existing file.
        const QByteArray before = contents(path("a.sqlite"));
        const Run again = admin({"create-demo", path("a.sqlite"), "--rows", "5"});
        QCOMPARE(again.code, 1);
        QVERIFY(again.err.contains(QStringLiteral("nicht überschrieben")));
        QCOMPARE(contents(path("a.sqlite")), before);
        QCOMPARE(admin({"create-demo", path("c.sqlite"), "--rows", "zwei"}).code, 2);
        QCOMPARE(admin({"create-demo", path("c.accdb")}).code, 1);
        QVERIFY(!QFile::exists(path("c.sqlite")) && !QFile::exists(path("c.accdb")));
    }

    void csvRoundTripKeepsEveryValue()
    {
        QCOMPARE(admin({"create-demo", path("a.sqlite"), "--rows", "300"}).code, 0);
        QCOMPARE(admin({"export", path("a.sqlite"), path("a.csv")}).code, 0);
        QCOMPARE(admin({"import", path("b.sqlite"), path("a.csv")}).code, 0);
        QCOMPARE(admin({"export", path("b.sqlite"), path("b.csv")}).code, 0);
        QCOMPARE(contents(path("b.csv")), contents(path("a.csv")));
        QVERIFY(contents(path("a.csv")).startsWith(
            "TeilnehmerNr,Vorname,NachName,Ruderverein,GesamtBetrag,checkin,checkindate,bezahlt,"
            "bezahltam\r\n"));
        // export never overwrites
        QCOMPARE(admin({"export", path("b.sqlite"), path("a.csv")}).code, 1);
    }

    // Stored times are the wall clock's: on the days the clocks change a
    // check-in at 10:00 (and one in the hour that is skipped or repeated)
    // leaves export and import as it was, whatever the machine's zone.
    void clockChangeDaysKeepTheirTimes()
    {
        const QByteArray csv =
            "TeilnehmerNr,Vorname,NachName,Ruderverein,GesamtBetrag,checkin,checkindate,bezahlt,bezahltam\r\n"
            "1,Anna,Berg,RV,10,-1,2026-03-29T10:00:00.000,-1,2026-03-29T02:30:00.000\r\n"
            "2,Bert,Cordes,RV,10,-1,2026-10-25T02:30:00.000,0,\r\n";
        write(path("in.csv"), csv);
        const QByteArray zone = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        const auto restore = qScopeGuard([&] { zone.isNull() ? qunsetenv("TZ") : qputenv("TZ", zone); });
        for (const char* db : {"z.sqlite", "z.mdb"}) {
            QCOMPARE(admin({"import", path(db), path("in.csv")}).code, 0);
            QCOMPARE(admin({"export", path(db), "-"}).out.toUtf8(), csv);
        }
        QCOMPARE(storedRow(path("z.mdb"), 1)->at(Checkindate), Value(DateTime{46110 + 10.0 / 24}));
        // The forms a German spreadsheet writes, in the hour that is skipped.
        write(path("de.csv"), "NachName;TeilnehmerNr;checkin;checkindate;bezahltam\r\n"
                              "Berg;1;ja;29.03.2026 02:30;29.3.2026 02:45\r\n");
        QCOMPARE(admin({"import", path("de.sqlite"), path("de.csv")}).code, 0);
        const auto german = storedRow(path("de.sqlite"), 1);
        QCOMPARE(german->at(Checkindate), Value(DateTime{46110 + 2.5 / 24}));
        QCOMPARE(german->at(Bezahltam), Value(DateTime{46110 + 2.75 / 24}));
        QProcess mdb;
        mdb.start(QStringLiteral("mdb-export"), {"-H", "-d", "|", "-T", "%Y-%m-%d %H:%M:%S", path("z.mdb"), "Teilnehmer"});
        QVERIFY(mdb.waitForFinished(20000) && mdb.exitCode() == 0);
        const QString exported = QString::fromUtf8(mdb.readAllStandardOutput());
        QVERIFY2(exported.contains("\"2026-03-29 10:00:00\"|1|\"2026-03-29 02:30:00\"")
                     && exported.contains("\"2026-10-25 02:30:00\""),
                 qPrintable(exported));
    }

    void importReadsSpreadsheetForms()
    {
        write(path("in.csv"),
              "\xEF\xBB\xBFnachname;Vorname;GesamtBetrag;checkin;checkindate;TeilnehmerNr\r\n"
              "\"M\xC3\xBCller; Jr.\";\"Anna\r\nLena\";\"1.234,50 \xE2\x82\xAC\";ja;15.06.2024 08:30;7\r\n"
              "\"Sa\"\"id\";Omar;25,5;0;;\r\n");
        const Run run = admin({"import", path("d.sqlite"), path("in.csv")});
        QCOMPARE(run.code, 0);
        Desk d(path("d.sqlite"));
        QCOMPARE(d.list.rowCount(), 2);
        QCOMPARE(d.list.value(NachName), Value(QStringLiteral("Müller; Jr.")));
        QCOMPARE(d.list.value(Vorname), Value(QStringLiteral("Anna\r\nLena")));
        QCOMPARE(d.list.value(GesamtBetrag), Value(Currency{12345000}));
        QCOMPARE(d.list.value(Checkin), Value(true));
        QCOMPARE(d.list.value(Checkindate), Value(DateTime{45458 + 8.5 / 24}));
        d.list.next();
        QCOMPARE(d.list.value(NachName), Value(QStringLiteral("Sa\"id")));
        QCOMPARE(d.list.value(GesamtBetrag), Value(Currency{255000}));
        QVERIFY(isNull(d.list.value(TeilnehmerNr)));
    }

    void importIsAllOrNothing_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("error");
        const QByteArray head = "NachName,Vorname,GesamtBetrag,TeilnehmerNr,checkin\n";
        QTest::newRow("bad amount") << head + "A,a,1,1,0\nB,b,zehn,2,0\n" << "Zeile 3:";
        QTest::newRow("bad number") << head + "A,a,1,1,0\nB,b,1,2x,0\n" << "Zeile 3:";
        QTest::newRow("bad flag") << head + "A,a,1,1,vielleicht\n" << "Zeile 2:";
        QTest::newRow("too many fields") << head + "A,a,1,1,0\n\nC,c,1,3,0,extra\n" << "Zeile 4:";
        QTest::newRow("name too long") << head + QByteArray(51, 'x') + ",a,1,1,0\n" << "Zeile 2:";
        QTest::newRow("open quote") << head + "A,a,1,1,0\n\"B,b,1,2,0\n" << "Zeile 3:";
        QTest::newRow("column twice") << QByteArray("NachName,nachname\nA,B\n") << "Zeile 1:";
        QTest::newRow("no last name column") << QByteArray("Vorname\nA\n") << "NachName";
    }

    void importIsAllOrNothing()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, error);
        write(path("bad.csv"), csv);
        const Run fresh = admin({"import", path("new.sqlite"), path("bad.csv")});
        QCOMPARE(fresh.code, 1);
        QVERIFY2(fresh.err.contains(error), qPrintable(fresh.err));
        QVERIFY(!QFile::exists(path("new.sqlite")));

        QCOMPARE(admin({"create-demo", path("old.sqlite"), "--rows", "20"}).code, 0);
        const QByteArray before = contents(path("old.sqlite"));
        QCOMPARE(admin({"import", path("old.sqlite"), path("bad.csv")}).code, 1);
        QCOMPARE(contents(path("old.sqlite")), before);
    }

    // The organiser's tools on hostile input and on files a desk left behind.

    // A desk killed in the middle of a write leaves a hot journal. The
    // check reports it in one line, dump and export refuse, and all leave
    // file and journal byte for byte; the next desk start finishes it, and
    // the check passes then.
    void checkLeavesHotJournalAlone()
    {
        const QString db = path("hot.sqlite");
        sqlite::createTeilnehmerTable(db);
        std::vector<Row> many;
        for (int nr = 1; nr <= 3000; ++nr)
            many.push_back(person(nr, QStringLiteral("Vorname %1").arg(nr), QStringLiteral("Nachname %1").arg(nr)));
        sqlite::insertRows(db, many);
        const QByteArray committed = contents(db);

        QProcess writer;
        writer.start(QCoreApplication::applicationFilePath(), {"--spill", db});
        QVERIFY(writer.waitForReadyRead(20000));
        QCOMPARE(writer.readLine().trimmed(), QByteArray("mid"));
        writer.kill();
        QVERIFY(writer.waitForFinished(10000));
        const QByteArray file = contents(db), journal = contents(db + "-journal");
        QVERIFY(!journal.isEmpty());
        QVERIFY2(file != committed, "the writer should have spilled pages into the file");

        const Run check = admin({"check", db});
        QCOMPARE(check.code, 1);
        QCOMPARE(check.out.count(QStringLiteral("PROBLEM:")), 1);
        QVERIFY2(check.out.contains(QStringLiteral("nächste Start eines Platzes")), qPrintable(check.out));
        // dump and export only read too: they refuse rather than finish it.
        for (const QStringList& args : QList<QStringList>{{"dump", db, "Teilnehmer"}, {"export", db, path("a.csv")}}) {
            const Run r = admin(args);
            QVERIFY2(r.code == 1 && r.out.isEmpty() && r.err.contains(QStringLiteral("unterbrochen")),
                     qPrintable(args.join(' ') + ": " + r.err));
        }
        QVERIFY(!QFile::exists(path("a.csv")));
        QCOMPARE(contents(db), file);
        QCOMPARE(contents(db + "-journal"), journal);

        {
            Desk d(db);
            QCOMPARE(d.list.rowCount(), 3000);
        }
        QCOMPARE(admin({"check", db}).code, 0);
    }

    // Names a spreadsheet would run as formulas leave export with an
    // apostrophe in front and come back from import exactly as they were;
    // a negative amount stays a number.
    void csvNamesAreSafeBothWays_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("guarded");
        QTest::newRow("formula") << "=HYPERLINK(\"http://x.test\";\"Klick\")" << true;
        QTest::newRow("command") << "=cmd|' /C calc'!A0" << true;
        QTest::newRow("plus") << "+49 211 123" << true;
        QTest::newRow("minus") << "-Müller" << true;
        QTest::newRow("at") << "@SUMME(A1)" << true;
        QTest::newRow("tab") << "\tTab" << true;
        QTest::newRow("carriage return") << "\rWagenrücklauf" << true;
        QTest::newRow("apostrophe before formula") << "'=schon" << true;
        QTest::newRow("two apostrophes") << "''+zwei" << true;
        QTest::newRow("apostrophe name") << "'t Hooft" << false;
        QTest::newRow("apostrophe inside") << "O'Brien" << false;
        QTest::newRow("minus inside") << "Müller-Lüdenscheidt" << false;
        QTest::newRow("plain") << "Strauß" << false;
    }

    void csvNamesAreSafeBothWays()
    {
        QFETCH(QString, name);
        QFETCH(bool, guarded);
        const QString db = path("a.sqlite");
        sqlite::createTeilnehmerTable(db);
        Row r = person(5, name, name, -1250);
        r[Ruderverein] = name;
        sqlite::insertRows(db, {r});
        QCOMPARE(admin({"export", db, path("a.csv")}).code, 0);
        const QString csv = QString::fromUtf8(contents(path("a.csv")));
        const QString line = csv.section(QStringLiteral("\r\n"), 1);
        QVERIFY2(line.startsWith(QStringLiteral("5,")), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral(",-12.5,")), qPrintable(line));
        // Every text field starts, after an opening quote, with an
        // apostrophe exactly when it is guarded.
        const QString field = line.section(u',', 1, 1);
        const QString start = field.startsWith(u'"') ? field.mid(1) : field;
        QCOMPARE(start.startsWith(u'\'') && !name.startsWith(u'\''), guarded && !name.startsWith(u'\''));
        if (name.startsWith(u'\''))
            QCOMPARE(start.startsWith(QStringLiteral("''")), guarded);

        QCOMPARE(admin({"import", path("b.sqlite"), path("a.csv")}).code, 0);
        Desk d(path("b.sqlite"));
        QCOMPARE(d.list.value(NachName), Value(name));
        QCOMPARE(d.list.value(Vorname), Value(name));
        QCOMPARE(d.list.value(Ruderverein), Value(name));
        QCOMPARE(d.list.value(GesamtBetrag), Value(Currency{-125000}));
        QCOMPARE(admin({"export", path("b.sqlite"), path("b.csv")}).code, 0);
        QCOMPARE(contents(path("b.csv")), contents(path("a.csv")));
    }

    // Hostile files are refused whole, the line named, the message short
    // and German, the target untouched.
    void importRefusesHostileFiles_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("error");
        const QByteArray head = "NachName,Vorname,GesamtBetrag,TeilnehmerNr,checkin\n";
        QTest::newRow("NUL in a number") << head + "A,a,1,1,0\nB,b,1,100" + QByteArray(1, '\0') + "001,0\n"
                                         << "Zeile 3: die Datei enthält ein NUL-Zeichen";
        QTest::newRow("NUL in a name") << head + "M" + QByteArray(1, '\0') + "ller,a,1,1,0\n"
                                       << "Zeile 2: die Datei enthält ein NUL-Zeichen";
        QTest::newRow("UTF-16") << QByteArray("\xFF\xFEN\0a\0m\0e\0\n\0", 12) << "NUL-Zeichen";
        // 81 has no character in Windows-1252, and the umlauts FC and F6
        // are letters there, not in code page 850: neither fits.
        QTest::newRow("not UTF-8 nor a code page") << head + "A,a,1,1,0\nM\xFC\xF6\x81ller,b,1,2,0\n"
                                                    << "Zeile 3: die Datei ist kein gültiges UTF-8. Bitte";
        QTest::newRow("text after closing quote") << head + "\"Muster\"x,a,1,1,0\n"
                                                  << "Zeile 2: Text nach dem schließenden Anführungszeichen";
        QTest::newRow("number twice") << head + "A,a,1,7,0\nB,b,1,8,0\nC,c,1,7,0\n"
                                      << "Zeile 4: die Teilnehmernummer 7 steht schon in Zeile 2";
        QTest::newRow("long field cut in message") << head + "A,a," + QByteArray(100000, '9') + "x,1,0\n"
                                                   << "Zeile 2: '9999";
        QTest::newRow("long header, bad value") << "NachName,GesamtBetrag," + QByteArray(100000, 'h') + "\nA,zehn,b\n"
                                                << "Zeile 2: 'zehn' ist kein Betrag";
    }

    void importRefusesHostileFiles()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, error);
        write(path("bad.csv"), csv);
        const Run fresh = admin({"import", path("new.sqlite"), path("bad.csv")});
        QCOMPARE(fresh.code, 1);
        QVERIFY2(fresh.err.contains(error), qPrintable(fresh.err.left(300)));
        QVERIFY2(fresh.err.size() < 300, qPrintable(fresh.err.left(300)));
        QVERIFY(!QFile::exists(path("new.sqlite")));
    }

    // A Windows-1252 file (a spreadsheet's plain CSV) is read as such, and
    // the import says so; a UTF-8 file is never read that way.
    void importReadsWindows1252()
    {
        write(path("w.csv"), "NachName;Vorname;Ruderverein\r\nM\xFCller;J\xF6rg;Ruderclub \x80uro\r\n");
        const Run run = admin({"import", path("w.sqlite"), path("w.csv")});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains(QStringLiteral("Windows-1252")), qPrintable(run.out));
        Desk d(path("w.sqlite"));
        QCOMPARE(d.list.value(NachName), Value(QStringLiteral("Müller")));
        QCOMPARE(d.list.value(Vorname), Value(QStringLiteral("Jörg")));
        QCOMPARE(d.list.value(Ruderverein), Value(QStringLiteral("Ruderclub €uro")));

        write(path("u.csv"), "NachName\nM\xC3\xBCller\n");
        const Run utf8 = admin({"import", path("u.sqlite"), path("u.csv")});
        QCOMPARE(utf8.code, 0);
        QVERIFY(!utf8.out.contains(QStringLiteral("Windows-1252")));
    }

    // The number identifies a participant: a number the database holds
    // already is refused alike on SQLite and Access files, nothing stored.
    void importRefusesStoredNumberOnEveryBackend_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("sqlite") << "t.sqlite";
        QTest::newRow("access") << "t.mdb";
    }

    void importRefusesStoredNumberOnEveryBackend()
    {
        QFETCH(QString, file);
        const QString db = dir_->filePath(file);
        write(path("first.csv"), "NachName,TeilnehmerNr\nA,1\nB,2\n");
        QCOMPARE(admin({"import", db, path("first.csv")}).code, 0);
        const QByteArray before = contents(db);
        write(path("again.csv"), "NachName,TeilnehmerNr\nC,3\nD,2\n");
        const Run again = admin({"import", db, path("again.csv")});
        QCOMPARE(again.code, 1);
        QVERIFY2(again.err.contains(QStringLiteral("Zeile 3: die Teilnehmernummer 2 gibt es in der Datenbank schon")),
                 qPrintable(again.err));
        QCOMPARE(contents(db), before);
    }
};

// A desk killed in the middle of its transaction: changed pages are
// already in the file, the journal beside it is hot. Says "mid" and waits
// to be killed.
int spillAndWait(const QString& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(file).constData(), &db) != SQLITE_OK
        || sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN IMMEDIATE; "
                        "UPDATE Teilnehmer SET Ruderverein = printf('%.70c', 'x');",
                        nullptr, nullptr, nullptr) != SQLITE_OK)
        return 3;
    std::fputs("mid\n", stdout);
    std::fflush(stdout);
    QThread::sleep(60);
    return 0;
}

int runAdminFileTests(int argc, char** argv)
{
    AdminFileTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "admin_file_tests.moc"
