// What the organiser gets out of checkin-admin and how it behaves on a
// terminal: the .xlsx workbook read back by an independent reader
// (openpyxl) against the CSV export of the same database, the --excel CSV
// round trip, German number and date forms on import, the report's
// figures against SQL of our own and one page looked at as a picture,
// Ctrl+C in the middle of an import, progress only on a terminal, and the
// manual pages `make install` puts in place. Each case runs on an Access
// file and an SQLite file, and on a PostgreSQL server when CHECKIN_PG_URI
// names one (a fresh database per case).
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QMetaMethod>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <csignal>
#include <memory>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
    int code = -1;
    QString out, err;
};

// `fileLimit` > 0: every file the program writes stops growing at that
// many bytes (writes beyond fail as on a full disk, with EFBIG).
Run runProgram(const QString& program, const QStringList& args, rlim_t fileLimit = 0)
{
    QProcess p;
    if (fileLimit > 0)
        p.setChildProcessModifier([fileLimit] {
            ::signal(SIGXFSZ, SIG_IGN);  // a failing write, not a killed process
            const struct rlimit limit = {fileLimit, fileLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {-1, {}, QStringLiteral("Zeitüberschreitung")};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

Run admin(const QStringList& args, rlim_t fileLimit = 0)
{
    return runProgram(QStringLiteral(ADMIN_EXE), args, fileLimit);
}

// Ctrl+C for a child still running; true once it has ended, false when it
// did not end within a minute. A child that already ended has process id 0,
// and kill(0) would interrupt this test's whole process group (ctest and
// the tests beside it).
bool interrupt(QProcess& p)
{
    if (p.state() != QProcess::NotRunning && p.processId() > 0)
        ::kill(pid_t(p.processId()), SIGINT);
    return p.state() == QProcess::NotRunning || p.waitForFinished(60000);
}

// Runs checkin-admin with CHECKIN_PAUSE_AT=step, presses Ctrl+C once it
// says it waits there; its exit code (-1 for none) and standard error.
std::pair<int, QString> interruptedAt(int step, const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CHECKIN_PAUSE_AT"), QString::number(step));
    p.setProcessEnvironment(env);
    p.setReadChannel(QProcess::StandardError);
    p.start(QStringLiteral(ADMIN_EXE), args);
    if (!p.waitForStarted())
        return {-1, QStringLiteral("startet nicht")};
    QByteArray err;
    const QByteArray marker = "Pause bei Schritt " + QByteArray::number(step);
    while (!err.contains(marker) && p.state() != QProcess::NotRunning && p.waitForReadyRead(60000))
        err += p.readAllStandardError();
    if (err.contains(marker))
        interrupt(p);
    else
        p.waitForFinished(60000);
    err += p.readAllStandardError();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(err)};
}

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

// Statements against a server address; empty when all ran, else the error.
// `rows` (when given) gets the first column of the last statement's rows.
QString runSql(const QString& uri, const QStringList& statements, QStringList* rows = nullptr)
{
    static int serial = 0;
    const QString name = QStringLiteral("organiser-%1").arg(++serial);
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
            while (rows && failure.isEmpty() && q.next())
                *rows << q.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return failure;
}

// Rows of one SQL statement on an SQLite file, fields joined by '|'.
QStringList sqliteRows(const QString& file, const QString& sql)
{
    sqlite3* db = nullptr;
    QStringList rows;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {QStringLiteral("FEHLER beim Öffnen")};
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &s, nullptr) != SQLITE_OK) {
        rows << QStringLiteral("FEHLER ") + QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        while (sqlite3_step(s) == SQLITE_ROW) {
            QStringList fields;
            for (int i = 0; i < sqlite3_column_count(s); ++i)
                fields << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
            rows << fields.join(u'|');
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

QString euros(qint64 tenThousandths)
{
    return QLocale(QLocale::German, QLocale::Germany).toString(double(tenThousandths) / 10000.0, 'f', 2) +
           QStringLiteral(" €");
}
QString count(qint64 n) { return QLocale(QLocale::German, QLocale::Germany).toString(n); }

// The PDF's text with runs of blanks made one, and without the line each
// page starts with (file name, date, page number).
QString pdfText(const QString& pdf)
{
    const Run r = runProgram(QStringLiteral("pdftotext"), {"-layout", pdf, "-"});
    QStringList lines;
    for (QString line : r.out.split(u'\n')) {
        line = line.simplified();
        if (!line.isEmpty() && !line.startsWith(QLatin1String("Meldestand ")))
            lines << line;
    }
    return lines.join(u'\n');
}

// Participants with what spreadsheets hold: separators and quotes, a line
// break, a formula start, an amount with three decimals, a large amount,
// dates with seconds and milliseconds, a row of empty fields.
const QByteArray kAwkwardCsv =
    "TeilnehmerNr;NachName;Vorname;Ruderverein;GesamtBetrag;checkin;checkindate;bezahlt;bezahltam\r\n"
    "901;\"O'Neill, \"\"Jr.\"\"\";Zo\xC3\xAB;\"Verein; mit Semikolon\";\"1.234,56\";ja;15.06.2024 08:30:15;"
    "nein;\r\n"
    "902;=1+2;Hans-Peter;Ruderclub Germania D\xC3\xBCsseldorf 1904;0,125;0;;x;14.06.2024\r\n"
    "903;Stra\xC3\x9F" "e;\"Anna\nLena\";\xCE\xA9 \xE2\x89\x88 \xE2\x88\x9A;1.000.000;1;2024-06-15T07:00:00.250;1;"
    "2024-06-01 23:59:59\r\n"
    "904;-Minus;;;-12,5;;;;\r\n"
    "2147483647;Leer;;;;;;;\r\n";

}  // namespace

class OrganiserTests : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString server_;
    QStringList made_;  // databases made on the server, dropped after the case
    QString path(const QString& name) const { return dir_->filePath(name); }

    // A database of the kind: a file name in the case's folder, or a fresh
    // database on the server (the case skips without one).
    QString database(const QString& kind, const QString& name)
    {
        if (kind != u"pg")
            return path(name + u'.' + kind);
        if (server_.isEmpty())
            return {};
        const QString db = QStringLiteral("organiser_%1_%2_%3")
                               .arg(QCoreApplication::applicationPid())
                               .arg(QDateTime::currentMSecsSinceEpoch() % 100000000)
                               .arg(made_.size());
        const QString failure =
            runSql(server_, {QStringLiteral("CREATE DATABASE %1 TEMPLATE template0 ENCODING 'UTF8'").arg(db)});
        if (!failure.isEmpty())
            qWarning("%s", qPrintable(failure));
        made_ << db;
        QUrl url(server_);
        url.setPath(u'/' + db);
        return url.toString();
    }

    static void kinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("Access") << "mdb";
        QTest::newRow("SQLite") << "sqlite";
        QTest::newRow("PostgreSQL") << "pg";
    }

private slots:
    void initTestCase() { server_ = qEnvironmentVariable("CHECKIN_PG_URI"); }

    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void cleanup()
    {
        for (const QString& db : std::exchange(made_, {}))
            runSql(server_, {QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db)});
    }

    // Options as --name=value, each once; --version; an export's ending
    // decides its form and an unknown one writes nothing.
    void commandLineConventions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("version") << QStringList{"--version"} << 0 << "checkin-admin 0.";
        QTest::newRow("option with =") << QStringList{"create-demo", "d.sqlite", "--rows=5"} << 0 << "5 Teilnehmer";
        QTest::newRow("option twice") << QStringList{"create-demo", "d.sqlite", "--rows", "5", "--rows", "6"} << 2
                                      << "--rows ist mehrfach";
        QTest::newRow("option twice, once with =")
            << QStringList{"create-demo", "d.sqlite", "--rows=5", "--rows", "6"} << 2 << "mehrfach";
        QTest::newRow("unknown ending") << QStringList{"export", "d.sqlite", "liste.ods"} << 2 << ".xlsx";
        QTest::newRow("no ending") << QStringList{"export", "d.sqlite", "liste"} << 2 << "keine bekannte Endung";
        QTest::newRow("workbook is no CSV") << QStringList{"export", "d.sqlite", "liste.xlsx", "--excel"} << 2
                                            << "--excel";
        QTest::newRow("report ending") << QStringList{"report", "d.sqlite", "bericht.doc"} << 2 << ".pdf";
        // After -- a name starting with a dash is a name.
        QTest::newRow("-- before a file name") << QStringList{"export", "d.sqlite", "--", "-liste.csv"} << 0
                                               << "3 Teilnehmer nach ./-liste.csv";
        QTest::newRow("-- with an option before it")
            << QStringList{"create-demo", "--rows", "2", "--", "--d.sqlite"} << 0 << "2 Teilnehmer";
        QTest::newRow("option after --") << QStringList{"create-demo", "--", "x.sqlite", "--rows", "2"} << 2
                                         << "unbekanntes Argument './--rows'";
        QTest::newRow("folder as export") << QStringList{"export", "d.sqlite", "ordner.csv"} << 1
                                          << "'ordner.csv' ist ein Ordner";
        QTest::newRow("folder as report") << QStringList{"report", "d.sqlite", "ordner.pdf"} << 1
                                          << "'ordner.pdf' ist ein Ordner";
        QTest::newRow("folder as database") << QStringList{"dump", "ordner.sqlite"} << 1
                                            << "'ordner.sqlite' ist ein Ordner";
        QTest::newRow("folder as database to export")
            << QStringList{"export", "ordner.sqlite", "l.csv"} << 1 << "'ordner.sqlite' ist ein Ordner";
        QTest::newRow("folder as Access file") << QStringList{"check", "ordner.mdb"} << 1
                                               << "'ordner.mdb' ist ein Ordner";
        QTest::newRow("broken workbook given to import") << QStringList{"import", "n.sqlite", "mappe.xlsx"} << 1
                                                         << "'mappe.xlsx' ist keine lesbare .xlsx-Arbeitsmappe: das "
                                                            "Inhaltsverzeichnis der Arbeitsmappe fehlt";
        QTest::newRow("code page 850 recognised") << QStringList{"import", "n.sqlite", "dos.csv"} << 0
                                                  << "als Codepage 850";
        QTest::newRow("code page named") << QStringList{"import", "n.sqlite", "dos.csv", "--encoding=CP850"} << 0
                                         << "1 Teilnehmer aus";
        QTest::newRow("code page that cannot be") << QStringList{"import", "n.sqlite", "dos.csv", "--encoding",
                                                                 "windows-1252"}
                                                  << 1 << "Zeile 2: die Datei enthält ein Byte, das es in "
                                                          "Windows-1252 nicht gibt";
        QTest::newRow("unknown code page") << QStringList{"import", "n.sqlite", "dos.csv", "--encoding", "latin9"}
                                           << 2 << "--encoding kennt utf-8, windows-1252 und cp850";
        QTest::newRow("folder missing") << QStringList{"export", "d.sqlite", "fehlt/l.csv"} << 1
                                        << "den Ordner 'fehlt' gibt es nicht";
    }
    void commandLineConventions()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        QDir::setCurrent(dir_->path());
        for (const char* folder : {"ordner.csv", "ordner.pdf", "ordner.sqlite", "ordner.mdb"})
            QVERIFY(QDir(dir_->path()).mkdir(QString::fromLatin1(folder)));
        QVERIFY(write(path("mappe.xlsx"), QByteArray("PK\x03\x04\x14\0\0\0", 8) + QByteArray(200, '\0')));
        QVERIFY(write(path("dos.csv"), "NachName;Ruderverein\r\nM\x81ller;RV \x9A" "berlingen\r\n"));
        if (args.size() > 2 && args[0] != u"create-demo")
            QCOMPARE(admin({"create-demo", "d.sqlite", "--rows", "3"}).code, 0);
        const QStringList before = QDir(dir_->path()).entryList(QDir::Files);
        const Run r = admin(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        QVERIFY2((r.out + r.err).contains(says), qPrintable(r.out + r.err));
        if (code != 0)
            QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), before);
    }

    // The workbook holds what the database holds, typed: read back by
    // openpyxl it gives the CSV export's bytes.
    void workbookHoldsTheDatabase_data() { kinds(); }
    void workbookHoldsTheDatabase()
    {
        QFETCH(QString, kind);
        const QString python = QStringLiteral("/usr/bin/python3");
        if (runProgram(python, {"-c", "import openpyxl"}).code != 0)
            QSKIP("python3-openpyxl fehlt (scripts/install-deps.sh test)");
        const QString db = database(kind, QStringLiteral("w"));
        if (db.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        QVERIFY(write(path("in.csv"), kAwkwardCsv));
        const Run in = admin({"import", db, path("in.csv")});
        QVERIFY2(in.code == 0, qPrintable(in.err));
        QCOMPARE(admin({"export", db, path("liste.csv")}).code, 0);
        const Run out = admin({"export", db, path("liste.xlsx")});
        QVERIFY2(out.code == 0, qPrintable(out.err));
        QVERIFY(contents(path("liste.xlsx")).startsWith("PK"));  // a zip, not text
        const Run read = runProgram(python, {XLSX_TO_CSV, path("liste.xlsx")});
        QVERIFY2(read.code == 0, qPrintable(read.err));
        const qsizetype form = read.out.indexOf(QLatin1String("FORM "));
        QCOMPARE(read.out.left(form), QString::fromUtf8(contents(path("liste.csv"))));
        QCOMPARE(read.out.mid(form), QStringLiteral("FORM header Teilnehmer-Nr.,Vorname,Nachname,Verein,Betrag,"
                                                    "Angekommen,Ankunft,Bezahlt,Bezahlt am\n"
                                                    "FORM bold header True\nFORM frozen A2\nFORM filter A1:I6\n"
                                                    "FORM number n 0\nFORM amount n True\nFORM print landscape 9 1 0 True $1:$1\nFORM widths True\n"));
        // An existing workbook is left alone.
        const QByteArray before = contents(path("liste.xlsx"));
        QCOMPARE(admin({"export", db, path("liste.xlsx")}).code, 1);
        QCOMPARE(contents(path("liste.xlsx")), before);
    }

    // --excel writes what a German spreadsheet opens with a double-click,
    // and import reads it back to the same list.
    void excelCsvRoundTrip_data() { kinds(); }
    void excelCsvRoundTrip()
    {
        QFETCH(QString, kind);
        const QString a = database(kind, QStringLiteral("a"));
        if (a.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        QCOMPARE(admin({"create-demo", a, "--rows", "300"}).code, 0);
        QVERIFY(write(path("in.csv"), kAwkwardCsv));
        QCOMPARE(admin({"import", a, path("in.csv")}).code, 0);
        QCOMPARE(admin({"export", a, path("excel.csv"), "--excel"}).code, 0);
        const QByteArray excel = contents(path("excel.csv"));
        QVERIFY(excel.startsWith("\xEF\xBB\xBFTeilnehmer-Nr.;Vorname;Nachname;Verein;Betrag;Angekommen;"
                                 "Ankunft;Bezahlt;Bezahlt am\r\n"));
        for (const char* part : {"901;Zo\xC3\xAB;\"O'Neill, \"\"Jr.\"\"\";\"Verein; mit Semikolon\";1234,56;Ja;"
                                 "15.06.2024 08:30:15;Nein;\r\n",
                                 ";'=1+2;", ";0,125;Nein;;Ja;14.06.2024 00:00\r\n", ";1000000,00;Ja;15.06.2024 07:00:00,250;",
                                 ";'-Minus;;-12,50;Nein;"})
            QVERIFY2(excel.contains(part), part);
        const QString b = database(kind, QStringLiteral("b"));
        const Run in = admin({"import", b, path("excel.csv")});
        QVERIFY2(in.code == 0, qPrintable(in.err));
        QCOMPARE(admin({"export", a, path("a.csv")}).code, 0);
        QCOMPARE(admin({"export", b, path("b.csv")}).code, 0);
        QCOMPARE(contents(path("b.csv")), contents(path("a.csv")));
    }

    // German forms are read as a German reads them, or the line is refused
    // by its number; never an amount a thousand times off.
    void importReadsGermanForms_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("expect");  // in the export afterwards, or in the error
        QTest::addColumn<int>("code");
        const QByteArray amount = "NachName;GesamtBetrag\r\nA;";
        QTest::newRow("thousands dot with euro sign") << amount + "1.234 \xE2\x82\xAC" << ",A,,1234," << 0;
        // What the desk writes on a check-out: no arrival time, not 1899.
        QTest::newRow("checked out again") << QByteArray("NachName;checkin;checkindate;bezahltam\r\nA;0;30.12.1899 "
                                                         "00:00;1899-12-30T00:00:00.000")
                                           << ",,A,,,0,,0,\r\n" << 0;
        QTest::newRow("German headers of the export")
            << QByteArray("Teilnehmer-Nr.;Nachname;Verein;Betrag;Angekommen;Ankunft;Bezahlt am\r\n"
                          "7;A;RC;1,50;Ja;15.06.2026 08:30;")
            << "7,,A,RC,1.5,-1,2026-06-15T08:30:00.000,0," << 0;
        QTest::newRow("thousands dot alone") << amount + "1.234" << ",A,,1234," << 0;
        QTest::newRow("thousands dot and comma") << amount + "1.234,50" << ",A,,1234.5," << 0;
        QTest::newRow("millions") << amount + "1.000.000" << ",A,,1000000," << 0;
        QTest::newRow("English grouping") << amount + "\"1,234.50\"" << ",A,,1234.5," << 0;
        QTest::newRow("decimal point") << amount + "25.5" << ",A,,25.5," << 0;
        QTest::newRow("three decimals after zero") << amount + "0.125" << ",A,,0.1250," << 0;
        QTest::newRow("broken grouping") << amount + "12.34.5" << "Zeile 2: '12.34.5' ist kein Betrag" << 1;
        QTest::newRow("grouping of two") << amount + "1.23,50" << "Zeile 2:" << 1;
        const QByteArray date = "NachName;checkindate\r\nA;";
        QTest::newRow("two-digit year") << date + "15.06.26 08:30" << ",2026-06-15T08:30:00.000," << 0;
        QTest::newRow("unpadded") << date + "5.6.2026 8:05" << ",2026-06-05T08:05:00.000," << 0;
        QTest::newRow("short date only") << date + "1.7.26" << ",2026-07-01T00:00:00.000," << 0;
        QTest::newRow("last century") << date + "15.06.99 08:30:15" << ",1999-06-15T08:30:15.000," << 0;
        QTest::newRow("no such day") << date + "31.02.2026" << "Zeile 2: '31.02.2026' ist kein Datum" << 1;
        QTest::newRow("extra columns") << QByteArray("NachName;Bootsklasse;GesamtBetrag;Startnummer\r\nA;1x;5;7")
                                       << "Hinweis: die Spalten 'Bootsklasse', 'Startnummer' werden nicht übernommen"
                                       << 0;
        QTest::newRow("long extra column shown short")
            << "NachName;" + QByteArray(5000, 'h') + "\r\nA;b" << QString(40, u'h') + "… (5000 Zeichen)'" << 0;
        QTest::newRow("missing last name") << QByteArray("Name;Vorname\r\nA;B")
                                           << "'NachName' fehlt. Die Kopfzeile nennt die Spalten mit diesen Namen "
                                              "(Groß- und Kleinschreibung egal, Reihenfolge beliebig): TeilnehmerNr, "
                                              "Vorname, NachName"
                                           << 1;
        QTest::newRow("letter lost in Windows-1252")
            << QByteArray("NachName;Vorname\r\nMeier;Jan\r\nDvo?\xE1k;Anton") << "(Zeile 3): so sieht ein Buchstabe aus"
            << 0;
    }
    void importReadsGermanForms()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QString, expect);
        QFETCH(int, code);
        QVERIFY(write(path("in.csv"), csv + "\r\n"));
        const QString db = path("g.sqlite");
        const Run r = admin({"import", db, path("in.csv")});
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        if (code != 0) {
            QVERIFY2(r.err.contains(expect), qPrintable(r.err));
            QVERIFY(!QFile::exists(db));
            return;
        }
        const Run out = admin({"export", db, "-"});
        QVERIFY2((r.out + out.out).contains(expect), qPrintable(r.out + out.out));
    }

    // The report's figures are the database's: the SQLite file's against
    // SQL written here, the others' against the SQLite report of the same
    // demo list; the chart's bars against a grouping by quarter hour; the
    // first page rendered has its bars.
    void reportFiguresMatchSql_data() { kinds(); }
    void reportFiguresMatchSql()
    {
        QFETCH(QString, kind);
        if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            QSKIP("pdftotext fehlt (Debian-Paket poppler-utils; scripts/install-deps.sh test)");
        const QString db = database(kind, QStringLiteral("r"));
        if (db.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        const QString reference = path("ref.sqlite");
        QCOMPARE(admin({"create-demo", reference, "--rows", "400"}).code, 0);
        if (kind != u"sqlite")
            QCOMPARE(admin({"create-demo", db, "--rows", "400"}).code, 0);
        const Run ref = admin({"report", reference, path("ref.pdf")});
        QVERIFY2(ref.code == 0, qPrintable(ref.err));
        const QString text = pdfText(path("ref.pdf"));

        const QString open = "SUM(CASE WHEN bezahlt <> 0 THEN 0 ELSE GesamtBetrag END)";
        const QStringList clubs = sqliteRows(reference, "SELECT Ruderverein, COUNT(*), SUM(checkin <> 0), "
                                                        "SUM(bezahlt <> 0), " + open +
                                                            " FROM Teilnehmer GROUP BY Ruderverein");
        QVERIFY(clubs.size() > 5);
        for (const QString& row : clubs + sqliteRows(reference, "SELECT 'Summe', COUNT(*), SUM(checkin <> 0), "
                                                                "SUM(bezahlt <> 0), " + open + " FROM Teilnehmer")) {
            const QStringList f = row.split(u'|');
            const QString line = QStringList{f[0], f[1], f[2], f[3], euros(f[4].toLongLong())}.join(u' ');
            QVERIFY2(text.contains(line), qPrintable(line));
        }
        const QStringList totals = sqliteRows(reference, "SELECT COUNT(*), SUM(checkin <> 0), SUM(bezahlt <> 0), " +
                                                             open + " FROM Teilnehmer")[0]
                                       .split(u'|');
        const qint64 registered = totals[0].toLongLong(), arrived = totals[1].toLongLong();
        QVERIFY2(text.contains(QStringLiteral("%1 %2 %3").arg(count(registered), count(arrived),
                                                             count(registered - arrived))),
                 "gemeldet, angekommen, noch nicht da");
        const QStringList unpaid = sqliteRows(reference, "SELECT COUNT(*), SUM(GesamtBetrag) FROM Teilnehmer "
                                                         "WHERE checkin <> 0 AND bezahlt = 0")[0]
                                       .split(u'|');
        QVERIFY(text.contains(QStringLiteral("Summe %1 Teilnehmer %2").arg(unpaid[0], euros(unpaid[1].toLongLong()))));
        const QStringList cash = sqliteRows(reference, "SELECT COUNT(*), SUM(GesamtBetrag) FROM Teilnehmer "
                                                       "WHERE bezahlt <> 0 AND bezahltam > 0")[0]
                                     .split(u'|');
        QVERIFY(text.contains(QStringLiteral("Summe %1 %2").arg(cash[0], euros(cash[1].toLongLong()))));
        for (const QString& day : sqliteRows(reference, "SELECT strftime('%d.%m.%Y', (bezahltam - 25569) * 86400, 'unixepoch'), "
                                                        "COUNT(*), SUM(GesamtBetrag) FROM Teilnehmer WHERE bezahlt "
                                                        "<> 0 AND bezahltam > 0 GROUP BY 1 LIMIT 3")) {
            const QStringList f = day.split(u'|');
            QVERIFY2(text.contains(QStringLiteral("%1 %2 %3").arg(f[0], f[1], euros(f[2].toLongLong()))), qPrintable(day));
        }

        // The bars, one per quarter hour with arrivals, in the HTML's chart.
        QCOMPARE(admin({"report", reference, path("ref.html")}).code, 0);
        const QString html = QString::fromUtf8(contents(path("ref.html")));
        const QStringList quarters = sqliteRows(reference,
                                                "SELECT CAST(round(checkindate * 86400) AS INTEGER) / 900 % 96, "
                                                "COUNT(*) FROM Teilnehmer WHERE checkin <> 0 GROUP BY 1");
        QVERIFY(quarters.size() > 5);
        for (const QString& q : quarters) {
            const int quarter = q.section(u'|', 0, 0).toInt();
            const QString title = QStringLiteral("<title>%1:%2: %3</title>")
                                      .arg(quarter / 4, 2, 10, QLatin1Char('0'))
                                      .arg(quarter % 4 * 15, 2, 10, QLatin1Char('0'))
                                      .arg(q.section(u'|', 1, 1));
            QVERIFY2(html.contains(title), qPrintable(title));
        }

        if (kind != u"sqlite") {
            const Run r = admin({"report", db, path("r.pdf")});
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QCOMPARE(pdfText(path("r.pdf")), text);
            return;
        }
        // One page as a picture: A4 upright, and the chart's blue bars on it.
        if (QStandardPaths::findExecutable(QStringLiteral("pdftoppm")).isEmpty())
            QSKIP("pdftoppm fehlt (poppler-utils)");
        QCOMPARE(runProgram(QStringLiteral("pdftoppm"), {"-r", "40", "-f", "1", "-l", "1", "-png", path("ref.pdf"),
                                                          path("seite")})
                     .code,
                 0);
        const QStringList pngs = QDir(dir_->path()).entryList({"seite*.png"});
        QCOMPARE(pngs.size(), 1);
        const QImage page(dir_->filePath(pngs[0]));
        QVERIFY(!page.isNull());
        QVERIFY(qAbs(double(page.height()) / page.width() - 297.0 / 210.0) < 0.02);
        int blue = 0;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x) {
                const QColor c = page.pixelColor(x, y);
                blue += qAbs(c.red() - 0x2E) < 12 && qAbs(c.green() - 0x6D) < 12 && qAbs(c.blue() - 0xB4) < 12;
            }
        QVERIFY2(blue > page.width() * page.height() / 100, qPrintable(QString::number(blue)));
    }

    // Ctrl+C at several points of an import (the tool pauses at a given
    // step for it, so the moment does not depend on the machine's pace):
    // it says "abgebrochen, nichts übernommen" and the database is as
    // before, with no journal left beside it.
    void ctrlCUndoesImport_data() { kinds(); }
    void ctrlCUndoesImport()
    {
        QFETCH(QString, kind);
        const QString db = database(kind, QStringLiteral("c"));
        if (db.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        QCOMPARE(admin({"create-demo", db, "--rows", "100"}).code, 0);
        QByteArray csv = "TeilnehmerNr;NachName;Vorname;GesamtBetrag;checkin;checkindate\r\n";
        for (int i = 0; i < 12000; ++i)
            csv += QByteArray::number(100000 + i) + ";Abbruch;Nr " + QByteArray::number(i) +
                   ";12,50;nein;15.06.2026 08:30\r\n";
        QVERIFY(write(path("viele.csv"), csv));
        const auto rows = [&] {
            const Run r = admin({"export", db, "-"});
            return r.out.count(QLatin1String("\r\n")) - 1;
        };
        // The import's steps: the header and 12 000 rows checked, then the
        // rows again as they are written in batches of 10 000; so while
        // checking, before the first batch is written, with the first one
        // written, and at the last row.
        for (const int step : {100, 12100, 22500, 24000}) {
            const QByteArray bytes = kind == u"pg" ? QByteArray() : contents(db);
            const auto [code, err] = interruptedAt(step, {"import", db, path("viele.csv")});
            QVERIFY2(code == 130, qPrintable(QStringLiteral("Schritt %1: %2 %3").arg(step).arg(code).arg(err)));
            QVERIFY2(err.contains(QStringLiteral("abgebrochen, nichts übernommen")), qPrintable(err));
            if (kind != u"pg")
                QVERIFY2(contents(db) == bytes, qPrintable(QStringLiteral("nach Schritt %1 verändert").arg(step)));
            QCOMPARE(rows(), 100);
            QVERIFY(QDir(dir_->path()).entryList({"*journal*", "*-wal"}).isEmpty());
            if (kind == u"mdb")
                QCOMPARE(admin({"check", db}).code, 0);
        }
        // Into a database that did not exist: none is left behind.
        if (kind != u"pg") {
            const QString fresh = path("neu." + kind);
            const auto [code, err] = interruptedAt(22500, {"import", fresh, path("viele.csv")});
            QVERIFY2(code == 130, qPrintable(err));
            QVERIFY(QDir(dir_->path()).entryList({"neu.*"}).isEmpty());
        }
    }

    // Progress on a terminal, and nothing of it in a pipe.
    void progressOnlyOnTerminal()
    {
        QByteArray csv = "TeilnehmerNr;NachName;GesamtBetrag\r\n";
        for (int i = 0; i < 15000; ++i)
            csv += QByteArray::number(i + 1) + ";Fortschritt;12,50\r\n";
        QVERIFY(write(path("viele.csv"), csv));

        // The command on a pseudo-terminal; what it showed there.
        const auto onTerminal = [](const QByteArrayList& args, bool* ok) {
            int master = -1;
            const QByteArray exe = ADMIN_EXE;
            const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
            if (child < 0)
                return QString();
            if (child == 0) {
                // However fast this machine is, progress is due at once.
                ::setenv("CHECKIN_PROGRESS_AFTER_MS", "0", 1);
                std::vector<char*> argv{const_cast<char*>(exe.constData())};
                for (const QByteArray& a : args)
                    argv.push_back(const_cast<char*>(a.constData()));
                argv.push_back(nullptr);
                ::execv(exe.constData(), argv.data());
                ::_exit(127);
            }
            QByteArray seen;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0)
                    break;  // EIO once the child has closed the terminal
                seen.append(buf, n);
            }
            ::close(master);
            int status = 0;
            ::waitpid(child, &status, 0);
            *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            return QString::fromUtf8(seen);
        };
        bool ok = false;
        const QString text = onTerminal({"import", QFile::encodeName(path("t.sqlite")), QFile::encodeName(path("viele.csv"))}, &ok);
        QVERIFY2(ok, qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("import: \\S.* \\d+ % \\([\\d.]+ von 15\\.000 Zeilen\\)"))),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("15000 Teilnehmer aus")));
        // Once some rows are in, the line says how long is left.
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("von 15\\.000 Zeilen\\), noch etwa \\d+ (s|min)"))),
                 qPrintable(text));
        // check and report on an Access file say how far they are too.
        QCOMPARE(admin({"import", path("t.mdb"), path("viele.csv")}).code, 0);
        const QString checked = onTerminal({"check", QFile::encodeName(path("t.mdb"))}, &ok);
        QVERIFY2(ok && checked.contains(QRegularExpression(QStringLiteral("check: liest \\d+ % \\([\\d.]+ von 15\\.000 Zeilen\\)"))),
                 qPrintable(checked));
        const QString reported = onTerminal({"report", QFile::encodeName(path("t.mdb")), QFile::encodeName(path("t.pdf"))}, &ok);
        QVERIFY2(ok && reported.contains(QRegularExpression(QStringLiteral("report: liest \\d+ % \\([\\d.]+ von 15\\.000 Zeilen\\)"))),
                 qPrintable(reported));

        const Run piped = admin({"import", path("p.sqlite"), path("viele.csv")});
        QCOMPARE(piped.code, 0);
        QCOMPARE(piped.err, QString());
    }

    // A full disk (every file the tool writes stops growing at a few
    // kilobytes): the command fails with a German reason, nothing is left
    // under the name or beside it, and the next try, with room, succeeds.
    void fullDiskLeavesNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        // SQLite does not pass on the system's reason for a failed write.
        const auto row = [](const char* name, QStringList args, const char* target) {
            const QString reason = QString::fromLatin1(target).endsWith(u"sqlite")
                                       ? QStringLiteral("ist der Datenträger voll?")
                                       : QStringLiteral("die Datei wird zu groß für");
            QTest::newRow(name) << args << QString::fromLatin1(target) << reason;
        };
        row("report PDF", {"report", "d.sqlite", "bericht.pdf"}, "bericht.pdf");
        row("report HTML", {"report", "d.sqlite", "bericht.html"}, "bericht.html");
        row("export CSV", {"export", "d.sqlite", "liste.csv"}, "liste.csv");
        row("export --excel", {"export", "d.sqlite", "liste.csv", "--excel"}, "liste.csv");
        row("export workbook", {"export", "d.sqlite", "liste.xlsx"}, "liste.xlsx");
        row("create-demo Access", {"create-demo", "neu.mdb"}, "neu.mdb");
        row("create-demo SQLite", {"create-demo", "neu.sqlite"}, "neu.sqlite");
        row("import into a new Access file", {"import", "neu.mdb", "in.csv"}, "neu.mdb");
        row("import into a new SQLite file", {"import", "neu.sqlite", "in.csv"}, "neu.sqlite");
    }
    void fullDiskLeavesNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, target);
        QFETCH(QString, reason);
        QDir::setCurrent(dir_->path());
        QCOMPARE(admin({"create-demo", "d.sqlite", "--rows", "400"}).code, 0);
        QCOMPARE(admin({"export", "d.sqlite", "in.csv"}).code, 0);
        const QStringList before = QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden);
        const Run full = admin(args, 6000);
        QVERIFY2(full.code == 1, qPrintable(full.out + full.err));
        QVERIFY2(full.err.contains(reason), qPrintable(full.err));
        QVERIFY2(!full.err.contains(QStringLiteral("QPainter")) && !full.err.contains(QStringLiteral("[ERROR]")) &&
                     !full.out.contains(QStringLiteral("geschrieben")),
                 qPrintable(full.out + full.err));
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), before);
        const Run again = admin(args);
        QVERIFY2(again.code == 0, qPrintable(again.out + again.err));
        QVERIFY(QFile::exists(path(target)));
        QStringList after = QStringList(before) << target;
        after.sort();
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), after);
    }

    // Rows of only separators are skipped and counted, a row without a
    // last name is refused by its line, and every kind of database ends up
    // with the same list.
    void importSkipsEmptyRowsAlike_data() { kinds(); }
    void importSkipsEmptyRowsAlike()
    {
        QFETCH(QString, kind);
        const QString db = database(kind, QStringLiteral("e"));
        if (db.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        QVERIFY(write(path("leer.csv"), "TeilnehmerNr;NachName;Vorname;Ruderverein\r\n"
                                        "1;Abel;Anna;RC Elbe\r\n"
                                        ";;;\r\n"
                                        " ; ;\t;\r\n"
                                        "2;Bode;;\r\n"
                                        ";;\r\n"));
        const Run in = admin({"import", db, path("leer.csv")});
        QVERIFY2(in.code == 0, qPrintable(in.err));
        QVERIFY2(in.out.contains(QStringLiteral("2 Teilnehmer aus")) &&
                     in.out.contains(QStringLiteral("Hinweis: 3 Zeilen ohne Inhalt (nur Trennzeichen) wurden "
                                                    "übersprungen.")),
                 qPrintable(in.out));
        QCOMPARE(admin({"export", db, path("e.csv")}).code, 0);
        QCOMPARE(contents(path("e.csv")),
                 QByteArray("TeilnehmerNr,Vorname,NachName,Ruderverein,GesamtBetrag,checkin,checkindate,bezahlt,"
                            "bezahltam\r\n1,Anna,Abel,RC Elbe,,0,,0,\r\n2,,Bode,,,0,,0,\r\n"));

        for (const QByteArray& nameless : {QByteArray("3;;Carla;RC Elbe\r\n"), QByteArray("3; ;Carla;\r\n")}) {
            QVERIFY(write(path("ohne.csv"), "TeilnehmerNr;NachName;Vorname;Ruderverein\r\n;;;\r\n" + nameless));
            const Run refused = admin({"import", db, path("ohne.csv")});
            QCOMPARE(refused.code, 1);
            QVERIFY2(refused.err.contains(QStringLiteral("Zeile 3: der Nachname fehlt")), qPrintable(refused.err));
            QCOMPARE(admin({"export", db, path("after.csv")}).code, 0);
            QCOMPARE(contents(path("after.csv")), contents(path("e.csv")));
            QFile::remove(path("after.csv"));
        }
    }

    // dump guards formula starts in text as export does; --raw prints the
    // stored text (for an Access file, what mdb-export prints).
    void dumpGuardsFormulas_data() { kinds(); }
    void dumpGuardsFormulas()
    {
        QFETCH(QString, kind);
        const QString db = database(kind, QStringLiteral("f"));
        if (db.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        // Import takes one apostrophe off: '-Minus is stored, ''-Minus dumped.
        QVERIFY(write(path("f.csv"), "TeilnehmerNr;NachName;Vorname;GesamtBetrag\r\n1;=1+2;@x;-12,5\r\n"
                                     "2;''-Minus;Anna;1\r\n"));
        QCOMPARE(admin({"import", db, path("f.csv")}).code, 0);
        const Run guarded = admin({"dump", db, "Teilnehmer"});
        const Run raw = admin({"dump", db, "Teilnehmer", "--raw"});
        QVERIFY2(guarded.code == 0 && raw.code == 0, qPrintable(guarded.err + raw.err));
        for (const char* text : {"\"'=1+2\"", "\"'@x\"", "\"''-Minus\"", "\"Anna\""})
            QVERIFY2(guarded.out.contains(QLatin1String(text)), qPrintable(guarded.out));
        for (const char* text : {"\"=1+2\"", "\"@x\"", "\"'-Minus\"", "\"Anna\""})
            QVERIFY2(raw.out.contains(QLatin1String(text)), qPrintable(raw.out));
        // Numbers are never touched.
        QVERIFY2(!guarded.out.contains(QLatin1String("'-12")), qPrintable(guarded.out));
        if (kind == u"mdb" && !QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty()) {
            const Run theirs =
                runProgram(QStringLiteral("mdb-export"), {"-D", "%Y-%m-%d %H:%M:%S", "-b", "hex", db, "Teilnehmer"});
            QCOMPARE(QString(raw.out).replace(QLatin1String("\r\n"), QLatin1String("\n")), theirs.out);
        }
    }

    // Cash is what the desk took, from the first day anyone arrived on;
    // fees paid earlier are counted apart and marked in the list of days.
    // Arrivals over two days carry their date on the chart.
    void reportTellsCashFromAdvance()
    {
        QVERIFY(write(path("z.csv"), "NachName;GesamtBetrag;checkin;checkindate;bezahlt;bezahltam\r\n"
                                     "A;20;ja;15.06.2026 08:00;ja;15.06.2026 08:00\r\n"
                                     "B;30;ja;16.06.2026 09:30;ja;16.06.2026 09:31\r\n"
                                     "C;25;nein;;ja;01.05.2026 10:00\r\n"
                                     "D;15;ja;15.06.2026 10:15;ja;14.06.2026 18:00\r\n"));
        const QString db = path("z.sqlite");
        QCOMPARE(admin({"import", db, path("z.csv")}).code, 0);
        const Run r = admin({"report", db, path("z.html")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QString html = QString::fromUtf8(contents(path("z.html")));
        for (const char* part : {"<div>Bar kassiert<b>50,00 €</b><small>2 Zahlungen; vorab bezahlt: 40,00 €</small>",
                                 "<title>15.06. 08:00: 1</title>", "<title>16.06. 09:30: 1</title>"})
            QVERIFY2(html.contains(QString::fromUtf8(part)), part);
        const qsizetype before = html.indexOf(QStringLiteral("<h2>Vorab bezahlt je Tag"));
        QVERIFY(before > 0);
        const qsizetype cash = html.indexOf(QStringLiteral("<h2>Bar kassiert je Tag"));
        const QString atDesk = html.mid(cash, before - cash), advance = html.mid(before);
        for (const char* day : {"Mo. 15.06.2026</td><td class=\"r\">1</td><td class=\"r\">20,00 €",
                                "Di. 16.06.2026</td><td class=\"r\">1</td><td class=\"r\">30,00 €"})
            QVERIFY2(atDesk.contains(QString::fromUtf8(day)) && !advance.contains(QString::fromUtf8(day)), day);
        for (const char* day : {"Fr. 01.05.2026</td><td class=\"r\">1</td><td class=\"r\">25,00 €",
                                "So. 14.06.2026</td><td class=\"r\">1</td><td class=\"r\">15,00 €"})
            QVERIFY2(advance.contains(QString::fromUtf8(day)) && !atDesk.contains(QString::fromUtf8(day)), day);
    }

    // The parts of the list an organiser asks for, from every kind of
    // database, as CSV and as a workbook.
    void exportChoosesRows_data() { kinds(); }
    void exportChoosesRows()
    {
        QFETCH(QString, kind);
        const QString db = database(kind, QStringLiteral("s"));
        if (db.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        QVERIFY(write(path("s.csv"), "TeilnehmerNr;NachName;Ruderverein;checkin;checkindate;bezahlt\r\n"
                                     "1;A;RC Elbe;ja;15.06.2026 08:00;ja\r\n"
                                     "2;B;RC Elbe;nein;;nein\r\n"
                                     "3;C;RV Weser;ja;15.06.2026 10:00;nein\r\n"
                                     "4;D;rv weser ;ja;15.06.2026 12:30;ja\r\n"
                                     "5;E;;nein;30.12.1899 00:00;nein\r\n"));
        QCOMPARE(admin({"import", db, path("s.csv")}).code, 0);
        const QList<QPair<QStringList, QString>> cases = {
            {{}, "1 2 3 4 5"},
            {{"--not-arrived"}, "2 5"},
            {{"--not-paid"}, "2 3 5"},
            {{"--club", "RV Weser"}, "3 4"},
            {{"--club=rc elbe", "--not-paid"}, "2"},
            {{"--arrived-from", "15.06.2026 09:00"}, "3 4"},
            {{"--arrived-until", "15.06.2026 10:00"}, "1 3"},
            {{"--arrived-from", "15.06.2026 09:00", "--arrived-until", "2026-06-15T11:00:00"}, "3"},
        };
        for (const auto& [options, numbers] : cases) {
            const Run r = admin(QStringList{"export", db, "-"} + options);
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QStringList got;
            for (const QString& line : r.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts).mid(1))
                got << line.section(u',', 0, 0);
            got.sort();
            QVERIFY2(got.join(u' ') == numbers, qPrintable(options.join(u' ') + QStringLiteral(": ") + got.join(u' ')));
        }
        const Run book = admin({"export", db, path("offen.xlsx"), "--not-paid"});
        QVERIFY2(book.code == 0 && book.out.startsWith(QStringLiteral("3 Teilnehmer nach")), qPrintable(book.out + book.err));
        const Run bad = admin({"export", db, "-", "--arrived-from", "gestern"});
        QVERIFY2(bad.code == 2 && bad.err.contains(QStringLiteral("'gestern' ist keine Zeit")), qPrintable(bad.err));
    }

    // import reads a workbook's first sheet: our own export comes back as
    // it went out, and one a spreadsheet saved (shared strings, a date
    // format, Yes/No as a boolean, a second sheet) is read as shown.
    void importReadsWorkbooks_data() { kinds(); }
    void importReadsWorkbooks()
    {
        QFETCH(QString, kind);
        const QString a = database(kind, QStringLiteral("xa")), b = database(kind, QStringLiteral("xb"));
        if (a.isEmpty())
            QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
        QCOMPARE(admin({"create-demo", a, "--rows", "50"}).code, 0);
        QVERIFY(write(path("in.csv"), kAwkwardCsv));
        QCOMPARE(admin({"import", a, path("in.csv")}).code, 0);
        QCOMPARE(admin({"export", a, path("a.xlsx")}).code, 0);
        const Run in = admin({"import", b, path("a.xlsx")});
        QVERIFY2(in.code == 0 && in.out.contains(QStringLiteral("55 Teilnehmer aus")), qPrintable(in.out + in.err));
        QCOMPARE(admin({"export", a, path("a.csv")}).code, 0);
        QCOMPARE(admin({"export", b, path("b.csv")}).code, 0);
        QCOMPARE(contents(path("b.csv")), contents(path("a.csv")));

        const QString python = QStringLiteral("/usr/bin/python3");
        if (runProgram(python, {"-c", "import openpyxl"}).code != 0)
            QSKIP("python3-openpyxl fehlt (scripts/install-deps.sh test)");
        const Run made = runProgram(python, {"-c", R"(
import datetime, sys, openpyxl
book = openpyxl.Workbook()
sheet = book.active
sheet.title = "Meldungen"
sheet.append(["Teilnehmer-Nr.", "Nachname", "Vorname", "Verein", "Betrag", "Angekommen", "Ankunft"])
sheet.append([7, "Müller", "Jürgen", "RC Überlingen", 1.234, True, datetime.datetime(2026, 6, 15, 8, 30)])
sheet.append([8, "Œuvre", None, "RV", 25.5, False, None])
sheet["G2"].number_format = "dd.mm.yyyy hh:mm"
sheet["A5"].number_format = "0.00"  # a formatted cell below the list: no row
book.create_sheet("Notizen").append(["nicht", "lesen"])
book.save(sys.argv[1])
)", path("fremd.xlsx")});
        QVERIFY2(made.code == 0, qPrintable(made.err));
        const QString c = database(kind, QStringLiteral("xc"));
        const Run foreign = admin({"import", c, path("fremd.xlsx")});
        QVERIFY2(foreign.code == 0 && foreign.out.contains(QStringLiteral("2 Teilnehmer aus")) &&
                     !foreign.out.contains(QStringLiteral("übersprungen")),
                 qPrintable(foreign.out + foreign.err));
        const Run out = admin({"export", c, "-"});
        for (const char* row : {"7,Jürgen,Müller,RC Überlingen,1.2340,-1,2026-06-15T08:30:00.000,0,\r\n",
                                "8,,Œuvre,RV,25.5,0,,0,\r\n"})
            QVERIFY2(out.out.contains(QString::fromUtf8(row)), qPrintable(out.out));
    }

    // A workbook that cannot be read is refused with the reason, and no
    // database is made.
    void importRefusesBrokenWorkbooks()
    {
        const QString python = QStringLiteral("/usr/bin/python3");
        QCOMPARE(admin({"create-demo", path("d.sqlite"), "--rows", "200"}).code, 0);
        QCOMPARE(admin({"export", path("d.sqlite"), path("gut.xlsx")}).code, 0);
        const QByteArray good = contents(path("gut.xlsx"));
        QVERIFY(write(path("halb.xlsx"), good.left(good.size() / 2)));
        QByteArray flipped = good;
        for (qsizetype i = flipped.size() / 4; i < flipped.size() / 2; i += 97)
            flipped[i] = char(~flipped[i]);
        QVERIFY(write(path("kaputt.xlsx"), flipped));
        QList<QPair<QString, QString>> cases = {{"halb.xlsx", "keine lesbare .xlsx-Arbeitsmappe: das Inhaltsverzeichnis"},
                                                {"kaputt.xlsx", "Arbeitsmappe"}};
        if (runProgram(python, {"-c", "import zipfile, sys; zipfile.ZipFile(sys.argv[1], 'w').writestr('content.xml', "
                                      "'<x/>')",
                                path("tabelle.xlsx")})
                .code == 0)
            cases.append(qMakePair(QStringLiteral("tabelle.xlsx"), QStringLiteral(".ods wird nicht gelesen")));
        for (const auto& [file, says] : cases) {
            const Run r = admin({"import", path("neu.sqlite"), path(file)});
            QVERIFY2(r.code == 1 && r.err.contains(says), qPrintable(file + u' ' + r.err));
            QVERIFY(!QFile::exists(path("neu.sqlite")));
        }
    }

    // On a file system without hard links (a FAT USB stick) a finished
    // file is renamed into place instead, still never over another one.
    void writesWithoutHardLinks()
    {
        QDir::setCurrent(dir_->path());
        const auto noLinks = [](const QStringList& args) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NO_HARD_LINKS));
            // The sanitizer's runtime is not the first library then.
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(ADMIN_EXE), args);
            p.waitForFinished(120000);
            return Run{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                       QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
        };
        for (const QStringList& args : QList<QStringList>{{"create-demo", "d.sqlite", "--rows", "20"},
                                                          {"create-demo", "d.mdb", "--rows", "20"},
                                                          {"export", "d.mdb", "l.csv"},
                                                          {"export", "d.mdb", "l.xlsx"},
                                                          {"report", "d.mdb", "b.html"}}) {
            const Run r = noLinks(args);
            QVERIFY2(r.code == 0, qPrintable(args.join(u' ') + u' ' + r.out + r.err));
        }
        QStringList expected{"b.html", "d.mdb", "d.sqlite", "l.csv", "l.xlsx"};
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), expected);
        const QByteArray before = contents(path("l.csv"));
        const Run again = noLinks({"export", "d.sqlite", "l.csv"});
        QVERIFY2(again.code == 1 && again.err.contains(QStringLiteral("nicht überschrieben")), qPrintable(again.err));
        QCOMPARE(contents(path("l.csv")), before);
    }

    // Without a drawing platform Qt gives up in English and would end the
    // tool as a crash: the organiser reads in German what is missing, the
    // usual failure code, and no file.
    void reportWithoutPlatformSaysSoInGerman()
    {
        QDir::setCurrent(dir_->path());
        QCOMPARE(admin({"create-demo", "d.sqlite", "--rows", "3"}).code, 0);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("keine-solche"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ADMIN_EXE), {"report", "d.sqlite", "b.pdf"});
        QVERIFY(p.waitForFinished(120000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("Der Bericht braucht Qts Zeichenmodul")), qPrintable(err));
        // Qt's own words come only after the tool's German ones.
        QVERIFY2(err.startsWith(QStringLiteral("checkin-admin: ")), qPrintable(err));
        QVERIFY(!QFile::exists(path("b.pdf")));
    }

    // `make install` puts the programs and both manual pages in place, and
    // the pages are well-formed.
    void manualPagesInstalled()
    {
        const Run install =
            runProgram(QStringLiteral("cmake"), {"--install", BINARY_DIR, "--prefix", path("prefix")});
        QVERIFY2(install.code == 0, qPrintable(install.out + install.err));
        QVERIFY(QFile::exists(path("prefix/bin/checkin-admin")));
        QVERIFY(QFile::exists(path("prefix/bin/Checkin")));
        for (const char* page : {"checkin-admin.1", "Checkin.1"}) {
            const QString file = path(QStringLiteral("prefix/share/man/man1/") + page);
            QVERIFY2(QFile::exists(file), page);
            if (QStandardPaths::findExecutable(QStringLiteral("groff")).isEmpty())
                continue;
            const Run lint = runProgram(QStringLiteral("groff"), {"-K", "utf8", "-man", "-ww", "-z", file});
            QVERIFY2(lint.code == 0 && lint.err.isEmpty(), qPrintable(lint.err));
        }
        const QString manual = QString::fromUtf8(contents(path("prefix/share/man/man1/checkin-admin.1")));
        for (const char* part : {"create-demo", "import", "export", "report", "check", "dump", "\\-\\-version",
                                 "\\-\\-excel", "130"})
            QVERIFY2(manual.contains(QLatin1String(part)), part);
    }
};

// `--part N/M` runs every M-th test function from the N-th on (ctest runs
// the parts side by side); further arguments go to QTest as usual.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    OrganiserTests tests;
    QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == u"--part") {
        const int part = args[2].section(u'/', 0, 0).toInt(), parts = args[2].section(u'/', 1, 1).toInt();
        if (parts < 1 || part < 0 || part >= parts) {
            std::fprintf(stderr, "--part N/M mit 0 <= N < M\n");
            return 2;
        }
        args.remove(1, 2);
        const QMetaObject* meta = tests.metaObject();
        int n = 0;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            const QString name = QString::fromLatin1(m.name());
            if (m.methodType() != QMetaMethod::Slot || m.access() != QMetaMethod::Private || m.parameterCount() > 0
                || name.endsWith(u"_data") || name == u"init" || name == u"cleanup" || name == u"initTestCase"
                || name == u"cleanupTestCase")
                continue;
            if (n++ % parts == part)
                args << name;
        }
    }
    return QTest::qExec(&tests, args);
}
#include "organiser_tests.moc"
