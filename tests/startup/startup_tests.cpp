// Start-up: which configuration file and which database the desk picks,
// the INI quirks desks rely on, and the exit codes of the real program.
#include "store/config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace {

void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class StartupTests : public QObject {
    Q_OBJECT

private slots:
    void configFileName_data()
    {
        QTest::addColumn<QString>("exe");
        QTest::addColumn<QString>("ini");
        QTest::newRow("plain") << "/opt/desk/Checkin" << "/opt/desk/Checkin.ini";
        QTest::newRow("extension") << "/opt/desk/Checkin.exe" << "/opt/desk/Checkin.ini";
        QTest::newRow("two dots") << "/opt/desk/checkin.alt.exe" << "/opt/desk/checkin.alt.ini";
        QTest::newRow("dot in folder only") << "/opt/my.desk/Checkin" << "/opt/my.desk/Checkin.ini";
        QTest::newRow("windows path") << "C:\\Progs.x\\Checkin.exe" << "C:\\Progs.x\\Checkin.ini";
        QTest::newRow("windows folder dot") << "C:\\Progs.x\\Checkin" << "C:\\Progs.x\\Checkin.ini";
        QTest::newRow("drive only") << "C:Checkin" << "C:Checkin.ini";
        QTest::newRow("trailing dot") << "/opt/desk/Checkin." << "/opt/desk/Checkin.ini";
    }
    void configFileName()
    {
        QFETCH(QString, exe);
        QFETCH(QString, ini);
        QCOMPARE(store::configFileName(exe), ini);
    }

    void readProfileString_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("value");
        const QString none = QStringLiteral("<none>");
        QTest::newRow("plain") << QByteArray("[db]\nmain=/data/a.mdb\n") << "/data/a.mdb";
        QTest::newRow("capitals") << QByteArray("[DB]\nMAIN=/data/a.mdb\n") << "/data/a.mdb";
        QTest::newRow("blanks") << QByteArray("  [ db ]  \n  main  =   /data/a.mdb  \n") << "/data/a.mdb";
        QTest::newRow("crlf") << QByteArray("[db]\r\nmain=/data/a.mdb\r\n") << "/data/a.mdb";
        QTest::newRow("double quotes") << QByteArray("[db]\nmain=\" /data/a b.mdb \"\n") << " /data/a b.mdb ";
        QTest::newRow("single quotes") << QByteArray("[db]\nmain='/data/a.mdb'\n") << "/data/a.mdb";
        QTest::newRow("one quote only") << QByteArray("[db]\nmain=\"/data/a.mdb\n") << "\"/data/a.mdb";
        QTest::newRow("mixed quotes stay") << QByteArray("[db]\nmain=\"/data/a.mdb'\n") << "\"/data/a.mdb'";
        QTest::newRow("only one pair removed") << QByteArray("[db]\nmain=\"\"x\"\"\n") << "\"x\"";
        QTest::newRow("first entry wins") << QByteArray("[db]\nmain=one\nmain=two\n") << "one";
        QTest::newRow("other section") << QByteArray("[other]\nmain=x\n[db]\nfoo=y\n") << none;
        QTest::newRow("key in wrong section") << QByteArray("[dbx]\nmain=x\n") << none;
        QTest::newRow("empty value") << QByteArray("[db]\nmain=\n") << "";
        QTest::newRow("empty file") << QByteArray() << none;
        QTest::newRow("no newline at end") << QByteArray("[db]\nmain=x.mdb") << "x.mdb";
        QTest::newRow("utf8 bom and umlaut") << QByteArray("\xEF\xBB\xBF[db]\nmain=/daten/Grüße.mdb\n")
                                             << QString::fromUtf8("/daten/Grüße.mdb");
        QTest::newRow("ansi umlaut") << QByteArray("[db]\nmain=/daten/Gr\xFC\xDF" "e.mdb\n")
                                     << QString::fromUtf8("/daten/Grüße.mdb");
        QTest::newRow("binary junk") << QByteArray("\x00\x01\xFF[\x00]\n=\n[db\nmain=x\n", 20) << "x";
        // Notepad's "Unicode" save, with its byte order mark.
        const auto utf16 = [](const QString& text, bool littleEndian) {
            QByteArray b = littleEndian ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
            for (QChar c : text) {
                const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
                b.append(littleEndian ? lo : hi).append(littleEndian ? hi : lo);
            }
            return b;
        };
        QTest::newRow("utf16 le") << utf16("[db]\r\nmain=C:\\Regatta Müritz\\a.mdb\r\n", true)
                                  << "C:\\Regatta Müritz\\a.mdb";
        QTest::newRow("utf16 be") << utf16("[db]\nmain=/daten/Grüße.mdb\n", false) << "/daten/Grüße.mdb";
        QTest::newRow("cut at 2047") << QByteArray("[db]\nmain=" + QByteArray(5000, 'a') + "\n")
                                     << QString(2047, u'a');
    }
    void readProfileString()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, value);
        QTemporaryDir dir;
        const QString ini = dir.filePath("Checkin.ini");
        write(ini, content);
        QCOMPARE(store::readProfileString(ini, "db", "main", "<none>"), value);
    }

    void readProfileStringMissingOrFolder()
    {
        QTemporaryDir dir;
        QCOMPARE(store::readProfileString(dir.filePath("nope.ini"), "db", "main", "d"), QString("d"));
        QCOMPARE(store::readProfileString(dir.path(), "db", "main", "d"), QString("d"));
    }

    void hugeIniIsReadInBoundedTime()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath("Checkin.ini");
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray junk(1 << 20, 'x');  // one line of 1 MiB, many times
        for (int i = 0; i < 64; ++i)
            f.write(junk);
        f.write("\n[db]\nmain=found\n");
        f.close();
        QElapsedTimer t;
        t.start();
        QCOMPARE(store::readProfileString(ini, "db", "main"), QString("found"));
        QVERIFY2(t.elapsed() < 10000, "a 64 MiB INI must not take ages");
    }

    // Which file is chosen: configured, fallback in the working directory, or none.
    void chooseDatabase_data()
    {
        QTest::addColumn<QString>("configured");  // value written to the INI, "" = no INI
        QTest::addColumn<bool>("fallbackInCwd");
        QTest::addColumn<QString>("expected");    // relative to the working directory
        QTest::newRow("configured wins") << "conf.db" << true << "conf.db";
        QTest::newRow("configured only") << "conf.db" << false << "conf.db";
        QTest::newRow("missing configured falls back") << "gone.db" << true << "quenk2013.mdb";
        QTest::newRow("folder falls back") << "afolder" << true << "quenk2013.mdb";
        QTest::newRow("no ini, fallback") << "" << true << "quenk2013.mdb";
        QTest::newRow("nothing at all") << "" << false << "";
        QTest::newRow("missing, no fallback") << "gone.db" << false << "";
        // A server address is no file; both of libpq's spellings are one.
        QTest::newRow("server") << "postgresql://desk@host/regatta" << true << "postgresql://desk@host/regatta";
        QTest::newRow("server, short spelling") << "Postgres://desk@host/regatta" << false
                                                << "Postgres://desk@host/regatta";
    }
    void chooseDatabase()
    {
        QFETCH(QString, configured);
        QFETCH(bool, fallbackInCwd);
        QFETCH(QString, expected);
        QTemporaryDir exeDir, cwd;
        const QString exe = exeDir.filePath("Checkin");
        if (!configured.isEmpty())
            write(exeDir.filePath("Checkin.ini"), "[db]\nmain=" + configured.toUtf8() + "\n");
        write(cwd.filePath("conf.db"), "x");
        QVERIFY(QDir(cwd.path()).mkdir("afolder"));
        if (fallbackInCwd)
            write(cwd.filePath("quenk2013.mdb"), "x");
        // The fallback beside the executable must not count.
        write(exeDir.filePath("quenk2013.mdb"), "x");
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        const QString chosen = store::chooseDatabase(exe);
        QDir::setCurrent(old);
        QCOMPARE(chosen, expected);
    }

    // What the desk opens and says first, where a configuration exists but
    // names nothing usable.
    void chooseDatabaseFor_data()
    {
        QTest::addColumn<QByteArray>("ini");  // "-": no INI at all; "/": the INI is a folder
        QTest::addColumn<bool>("fallbackInCwd");
        QTest::addColumn<QString>("path");    // chosen, relative to the working directory
        QTest::addColumn<QString>("problem"); // part of the box's text, "" = no box
        QTest::addColumn<QString>("notice");  // part of the status line's note
        QTest::addColumn<bool>("silent");
        QTest::newRow("no ini, nothing") << QByteArray("-") << false << "" << "" << "" << true;
        QTest::newRow("no ini, fallback") << QByteArray("-") << true << "quenk2013.mdb" << "" << "" << false;
        QTest::newRow("empty entry") << QByteArray("[db]\nmain=\n") << false << "" << "keine Datenbank eingetragen"
                                     << "" << false;
        QTest::newRow("no db section") << QByteArray("[desk]\nname=A\n") << false << ""
                                       << "keine Datenbank eingetragen" << "" << false;
        QTest::newRow("binary") << QByteArray("\x00\x01\x02\xFF\xFE\x00", 6) << false << ""
                                << "keine Datenbank eingetragen" << "" << false;
        QTest::newRow("ini is a folder") << QByteArray("/") << false << "" << "kann nicht gelesen werden" << ""
                                         << false;
        // Not there (yet): the desk keeps trying the path itself.
        QTest::newRow("missing, no fallback") << QByteArray("[db]\nmain=gone.db\n") << false << "gone.db" << ""
                                              << "" << false;
        QTest::newRow("missing, fallback said") << QByteArray("[db]\nmain=gone.db\n") << true << "quenk2013.mdb"
                                                << "" << "gone.db" << false;
        QTest::newRow("empty entry, fallback said") << QByteArray("[db]\nmain=\n") << true << "quenk2013.mdb" << ""
                                                    << "keine Datenbank eingetragen" << false;
        QTest::newRow("configured") << QByteArray("[db]\nmain=conf.db\n") << true << "conf.db" << "" << "" << false;
    }
    void chooseDatabaseFor()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, fallbackInCwd);
        QFETCH(QString, path);
        QFETCH(QString, problem);
        QFETCH(QString, notice);
        QFETCH(bool, silent);
        QTemporaryDir exeDir, cwd;
        if (ini == "/")
            QVERIFY(QDir(exeDir.path()).mkdir("Checkin.ini"));
        else if (ini != "-")
            write(exeDir.filePath("Checkin.ini"), ini);
        write(cwd.filePath("conf.db"), "x");
        if (fallbackInCwd)
            write(cwd.filePath("quenk2013.mdb"), "x");
        const QString old = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        const store::DatabaseChoice c = store::chooseDatabaseFor(exeDir.filePath("Checkin"));
        QDir::setCurrent(old);
        QCOMPARE(c.path, path);
        QCOMPARE(c.silent, silent);
        QVERIFY2(problem.isEmpty() ? c.problem.isEmpty() : c.problem.contains(problem), qPrintable(c.problem));
        QVERIFY2(notice.isEmpty() ? c.notice.isEmpty() : c.notice.contains(notice), qPrintable(c.notice));
        // Every box names the configuration file it is about.
        if (!problem.isEmpty())
            QVERIFY(c.problem.contains(QDir::toNativeSeparators(exeDir.filePath("Checkin.ini"))));
    }

    // The real program, as a process.
    void silentEndWithoutDatabase()
    {
        QTemporaryDir exeDir, cwd;
        const QString exe = exeDir.filePath("Checkin");
        QVERIFY(QFile::copy(CHECKIN_EXE, exe));
        write(exeDir.filePath("quenk2013.mdb"), "beside the executable does not count");
        QProcess p;
        p.setWorkingDirectory(cwd.path());
        p.start(exe, {});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    // Where a configuration exists, the desk never ends without a word: it
    // shows its box and then the empty desk, and keeps running.
    void unusableEntryKeepsTheDesk_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::newRow("empty entry") << QByteArray("[db]\r\nmain=\r\n");
        QTest::newRow("folder named .mdb") << QByteArray("[db]\nmain=@/x.mdb\n");
        QTest::newRow("symlink loop") << QByteArray("[db]\nmain=@/loop.mdb\n");
    }
    void unusableEntryKeepsTheDesk()
    {
        QFETCH(QByteArray, ini);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("x.mdb"));
        QVERIFY(QFile::link(dir.filePath("loop.mdb"), dir.filePath("loop.mdb")));
        const QString exe = dir.filePath("Checkin");
        QVERIFY(QFile::copy(CHECKIN_EXE, exe));
        write(dir.filePath("Checkin.ini"), ini.replace("@", QFile::encodeName(dir.path())));
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(exe, {});
        QVERIFY(p.waitForStarted());
        QVERIFY2(!p.waitForFinished(2500), "the desk must say why and stay, not end silently");
        for (int i = 0; i < 20 && p.state() != QProcess::NotRunning; ++i) {
            ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
            p.waitForFinished(1000);
        }
        QCOMPARE(p.state(), QProcess::NotRunning);
        QCOMPARE(p.exitCode(), 0);
    }

    void closingEndsWithZeroAndWritesNothing()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath("desk.sqlite");
        QCOMPARE(QProcess::execute(ADMIN_EXE, {"create-demo", db, "--rows", "30"}), 0);
        const QString exe = dir.filePath("Checkin");
        QVERIFY(QFile::copy(CHECKIN_EXE, exe));
        const QByteArray ini = "[DB]\nMain = \"" + db.toUtf8() + "\"\n";
        write(dir.filePath("Checkin.ini"), ini);
        const QByteArray before = fileBytes(db);

        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(exe, {});
        QVERIFY(p.waitForStarted());
        QVERIFY2(!p.waitForFinished(3000), "the desk must keep running with a database");
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(fileBytes(dir.filePath("Checkin.ini")), ini);
        QCOMPARE(fileBytes(db), before);
    }

    // Two desks on one database on this machine would share one record (a
    // Ctrl+Z in the second took back the first's check-in): the second says
    // so in a box and ends with 2, without its window; the first works on.
    // Once the first has ended, even killed, the database opens again.
    void secondDeskOnOneDatabaseIsRefused()
    {
        QTemporaryDir dir, records;
        const QString db = dir.filePath("desk.sqlite");
        QCOMPARE(QProcess::execute(ADMIN_EXE, {"create-demo", db, "--rows", "30"}), 0);
        const QString exe = dir.filePath("Checkin");
        QVERIFY(QFile::copy(CHECKIN_EXE, exe));
        write(dir.filePath("Checkin.ini"), "[db]\nmain=" + db.toUtf8() + "\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", records.path());
        const auto start = [&](QProcess& p) {
            p.setProcessEnvironment(env);
            p.setWorkingDirectory(dir.path());
            p.start(exe, {});
            return p.waitForStarted();
        };
        const auto end = [](QProcess& p, int signal) {
            ::kill(static_cast<pid_t>(p.processId()), signal);
            return p.waitForFinished(30000);
        };

        QProcess first;
        QVERIFY(start(first));
        // Its hold on the record is a lock file beside it, taken at start.
        QDir folder(records.filePath("Checkin"));
        for (int i = 0; i < 600 && folder.entryList({"*.lock"}, QDir::Files).isEmpty(); ++i)
            first.waitForFinished(50);
        QCOMPARE(folder.entryList({"*.lock"}, QDir::Files).size(), 1);

        QProcess second;
        QVERIFY(start(second));
        QVERIFY2(!second.waitForFinished(3000), "the box must wait for the volunteer");
        QVERIFY(end(second, SIGTERM));  // closes the box, as its OK would
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 2);
        QCOMPARE(first.state(), QProcess::Running);

        QVERIFY(end(first, SIGKILL));
        QProcess third;
        QVERIFY(start(third));
        QVERIFY2(!third.waitForFinished(3000), "the desk must open once the other one is gone");
        QVERIFY(end(third, SIGTERM));
        QCOMPARE(third.exitCode(), 0);
    }

    // An INI naming a FIFO: the desk shows its error box instead of waiting
    // in open() for a writer that never comes, so it still answers the
    // signals that close its box and then its window.
    void fifoAsDatabaseNeverBlocks()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath("regatta.mdb");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString exe = dir.filePath("Checkin");
        QVERIFY(QFile::copy(CHECKIN_EXE, exe));
        write(dir.filePath("Checkin.ini"), "[db]\nmain=" + fifo.toUtf8() + "\n");

        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(exe, {});
        QVERIFY(p.waitForStarted());
        QVERIFY2(!p.waitForFinished(2000), "the desk must keep running after its error box");
        for (int i = 0; i < 20 && p.state() != QProcess::NotRunning; ++i) {
            ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
            p.waitForFinished(1000);
        }
        QCOMPARE(p.state(), QProcess::NotRunning);
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    // Without its database layer the desk cannot be built: fatal box, exit 1.
    // A qt.conf beside the executable hides the SQL drivers but keeps the
    // platform plugins.
    void fatalWithoutDatabaseLayer()
    {
        QTemporaryDir dir;
        const QString exe = dir.filePath("checkin.alt");
        QVERIFY(QFile::copy(CHECKIN_EXE, exe));
        const QString plugins = dir.filePath("plugins");
        QVERIFY(QDir().mkpath(plugins));
        const QString system = QLibraryInfo::path(QLibraryInfo::PluginsPath);
        QVERIFY(QFile::link(system + "/platforms", plugins + "/platforms"));
        write(dir.filePath("qt.conf"), "[Paths]\nPlugins=" + plugins.toUtf8() + "\n");
        write(dir.filePath("quenk2013.mdb"), "x");

        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(exe, {});
        QVERIFY(p.waitForStarted());
        // The box waits for its OK; closing it (here by SIGTERM) ends with 1.
        QVERIFY2(!p.waitForFinished(3000), "the fatal box must wait for the user");
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
    }
};

QTEST_GUILESS_MAIN(StartupTests)
#include "startup_tests.moc"
