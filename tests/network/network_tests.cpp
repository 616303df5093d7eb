// The desk when the database is not simply there: an import running into
// the same Access file beside readers, a share (an sshfs mount of an sshd
// of our own on 127.0.0.1) that is cut, stalled and mounted again, and a
// PostgreSQL server stopped and started during a session. Each case counts
// what was lost or written twice, and how long the desk's calls took.
//
// The share cases need FUSE, sshd and sshfs and skip, saying which is
// missing, where a machine has none (containers often lack /dev/fuse).
#include "desk/desk.h"
#include "desk/controller.h"
#include "desk/record.h"
#include "store/store.h"

#include "jet/database.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

using namespace store;
using namespace desk;

namespace {

QString admin(const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    p.start(QStringLiteral(ADMIN_EXE), args);
    p.waitForFinished(120000);
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

int total(const std::vector<CountRow>& rows)
{
    int n = 0;
    for (const CountRow& r : rows)
        n += r.anzahl;
    return n;
}

// Participants by number with their check-in flag, as mdb-export reads the
// file (an independent reader), or an error text in `error`.
std::map<int, QString> exported(const QString& db, QString& error)
{
    QProcess p;
    p.start(QStringLiteral("mdb-export"), {"-H", "-Q", "-d", "|", db, "Teilnehmer"});
    p.waitForFinished(60000);
    std::map<int, QString> out;
    if (p.exitCode() != 0) {
        error = QString::fromLocal8Bit(p.readAllStandardError());
        return out;
    }
    // Columns as create-demo makes them: number first, checkin fifth.
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split('|');
        if (f.size() < 9)
            continue;
        out[f[0].toInt()] = QString::fromUtf8(f[4]);
    }
    return out;
}

// The first participant of an export not checked in yet (0: none).
int firstNotArrived(const std::map<int, QString>& rows)
{
    for (const auto& [n, flag] : rows)
        if (flag == QLatin1String("0") && n > 0)
            return n;
    return 0;
}

// --- a reader beside an import ----------------------------------------------

class ImportBesideReaders : public QObject {
    Q_OBJECT
private slots:
    // Every list and count a desk reads while an import runs into the same
    // file holds all of it or none: opening gives a list and counts of one
    // state, an open desk's counts jump from before to after, and a read
    // that cannot wait is Busy, never a part.
    void readersSeeBeforeOrAfter()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("regatta.mdb"));
        int code = 0;
        const QString made = admin({"create-demo", db, "--rows", "2000"}, &code);
        QVERIFY2(code == 0, qPrintable(made));
        constexpr int before = 2000, added = 8000;
        const QString csv = dir.filePath(QStringLiteral("nachmeldungen.csv"));
        {
            QFile f(csv);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray text = "TeilnehmerNr;NachName;Vorname;Ruderverein;GesamtBetrag\n";
            for (int i = 0; i < added; ++i)
                text += QByteArray::number(100000 + i) + ";Nachmelder" + QByteArray::number(i % 977) +
                        ";Vera;RC Spät;25,00\n";
            f.write(text);
        }
        auto open = openJetBackend(db);
        // A slow reader: the engine's scan with a pause now and then, as a
        // desk on a loaded machine or a slow disk reads.
        auto engine = jet::Database::open(QFile::encodeName(db).toStdString());
        QVERIFY(engine.ok());
        (*engine)->setReadWait(std::chrono::milliseconds(100));
        QCOMPARE(int(open->openList(ParticipantList::kStatement).keys.size()), before);
        QCOMPARE(total(open->count(CountQuery::kStatement)), before);

        QProcess import;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CHECKIN_SPILL_PAGES"), QStringLiteral("16"));  // pages go out early
        import.setProcessEnvironment(env);
        import.start(QStringLiteral(ADMIN_EXE), {"import", db, csv});
        QVERIFY(import.waitForStarted());

        int during = 0, busy = 0, longest = 0;
        std::set<int> seen;
        const auto oneState = [&](int n) {
            seen.insert(n);
            return n == before || n == before + added;
        };
        while (import.state() != QProcess::NotRunning) {
            int rows = 0;
            const auto def = (*engine)->table("Teilnehmer");
            const jet::Status scanned = def.ok() ? (*engine)->scan(*def, {0}, [&](jet::RowId, const jet::Row&) {
                if (++rows % 200 == 0)
                    QThread::usleep(1000);
                return true;
            }) : def.status();
            if (scanned.ok()) {
                QVERIFY2(oneState(rows), qPrintable(QStringLiteral("Zeilen mitten im Import: %1").arg(rows)));
                ++during;
            } else {
                QVERIFY2(scanned.code() == jet::Status::Code::Busy, scanned.message().c_str());
                ++busy;
            }
            QElapsedTimer t;
            t.start();
            try {
                const int n = total(open->count(CountQuery::kStatement));
                QVERIFY2(oneState(n), qPrintable(QStringLiteral("Zählung mitten im Import: %1").arg(n)));
                ++during;
            } catch (const StoreError& e) {
                QCOMPARE(e.reason(), Reason::Busy);
                ++busy;
            }
            longest = std::max(longest, int(t.elapsed()));
            try {
                auto fresh = openJetBackend(db);
                const auto list = fresh->openList(ParticipantList::kStatement);
                const int n = total(fresh->count(CountQuery::kStatement));
                QVERIFY2(oneState(n), qPrintable(QStringLiteral("Zählung mitten im Import: %1").arg(n)));
                QCOMPARE(int(list.keys.size()), n);
            } catch (const StoreError& e) {
                QCOMPARE(e.reason(), Reason::Busy);
                ++busy;
            }
            import.waitForFinished(20);
        }
        QCOMPARE(import.exitCode(), 0);
        qInfo("während des Imports: %d Lesungen, %d mal Busy, längste Zählung %d ms", during, busy, longest);
        QVERIFY2(during + busy > 0, "der Import war vorbei, bevor gelesen wurde");
        // An open desk's count waits only a moment for the import.
        QVERIFY2(longest < 1000, qPrintable(QString::number(longest)));

        QCOMPARE(total(open->count(CountQuery::kStatement)), before + added);
        auto after = openJetBackend(db);
        QCOMPARE(int(after->openList(ParticipantList::kStatement).keys.size()), before + added);
        const QString check = admin({"check", db}, &code);
        QVERIFY2(code == 0, qPrintable(check));
    }
};

// --- a share that drops ------------------------------------------------------

// A free TCP port on 127.0.0.1 (the kernel's choice).
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool isFuse(const QString& path)
{
    struct statfs fs {};
    return ::statfs(QFile::encodeName(path).constData(), &fs) == 0 &&
           (static_cast<unsigned long>(fs.f_type) & 0xffffffffUL) == 0x65735546UL;
}

// Processes below `parent` (children, grandchildren, ...), from /proc.
std::vector<pid_t> descendants(pid_t parent)
{
    std::vector<pid_t> out;
    std::vector<pid_t> todo{parent};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool ok = false;
            const pid_t pid = entry.toInt(&ok);
            if (!ok)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (f.size() > 1 && f[1].toInt() == p) {
                out.push_back(pid);
                todo.push_back(pid);
            }
        }
    }
    return out;
}

// An sshd of our own on a free port of 127.0.0.1, with host and user keys
// made for it, and sshfs mounts of its folder `remote`. Nothing outside the
// temporary folder is touched, but for /run/sshd, the empty folder sshd
// insists on when started as root (the ssh service makes it at boot).
class Share {
public:
    QTemporaryDir dir;
    QString remote, mount, why;  // why: the reason the share cannot be used

    Share()
    {
        remote = dir.filePath(QStringLiteral("remote"));
        mount = dir.filePath(QStringLiteral("mnt"));
        QDir().mkpath(remote);
        QDir().mkpath(mount);
        why = prepare();
    }

    ~Share()
    {
        resume();
        unmount();
        if (sshd_.state() != QProcess::NotRunning) {
            sshd_.kill();
            sshd_.waitForFinished(5000);
        }
    }

    bool mountShare(QString* error = nullptr)
    {
        sshfs_ = std::make_unique<QProcess>();
        sshfs_->setProcessChannelMode(QProcess::MergedChannels);
        const QString user = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
        sshfs_->start(QStringLiteral("sshfs"),
                      {"-f", "-p", QString::number(port_), "-o",
                       "IdentityFile=" + dir.filePath("user") +
                           ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR",
                       user + "@127.0.0.1:" + remote, mount});
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (isFuse(mount))
                return true;
            if (sshfs_->state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        if (error)
            *error = QString::fromLocal8Bit(sshfs_->readAll());
        return false;
    }

    // The client side dies: the mount answers "not connected" until it is
    // mounted again.
    void killClient()
    {
        sshfs_->kill();
        sshfs_->waitForFinished(5000);
    }

    // The server side of the session dies (sshd's session and its sftp).
    void killSession()
    {
        for (pid_t p : descendants(pid_t(sshd_.processId())))
            ::kill(p, SIGKILL);
        sshfs_->waitForFinished(5000);
    }

    // The server stops answering without closing anything.
    void stall()
    {
        stopped_ = descendants(pid_t(sshd_.processId()));
        for (pid_t p : stopped_)
            ::kill(p, SIGSTOP);
    }
    void resume()
    {
        for (pid_t p : stopped_)
            ::kill(p, SIGCONT);
        stopped_.clear();
    }

    // Also a dead mount, which no longer says it is FUSE.
    void unmount()
    {
        for (const char* tool : {"fusermount3", "fusermount"}) {
            QProcess p;
            p.start(QString::fromLatin1(tool), {"-uz", mount});
            if (p.waitForFinished(5000) && p.exitCode() == 0)
                break;
        }
        if (sshfs_ && sshfs_->state() != QProcess::NotRunning) {
            sshfs_->kill();
            sshfs_->waitForFinished(5000);
        }
    }

private:
    QString prepare()
    {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0)
            return QStringLiteral("/dev/fuse lässt sich nicht öffnen (FUSE fehlt auf dieser Maschine)");
        ::close(fuse);
        for (const char* tool : {"sshfs", "ssh-keygen"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("%1 fehlt (scripts/install-deps.sh test installiert es)").arg(tool);
        const QString sshd = QStandardPaths::findExecutable(QStringLiteral("sshd"), {"/usr/sbin", "/usr/bin"});
        if (sshd.isEmpty())
            return QStringLiteral("sshd fehlt (Paket openssh-server)");
        if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty() &&
            QStandardPaths::findExecutable(QStringLiteral("fusermount")).isEmpty())
            return QStringLiteral("fusermount fehlt");
        if (::geteuid() == 0 && !QDir(QStringLiteral("/run/sshd")).exists() &&
            !QDir().mkpath(QStringLiteral("/run/sshd")))
            return QStringLiteral("sshd braucht als root /run/sshd, das sich nicht anlegen lässt");
        for (const char* key : {"host", "user"})
            if (QProcess::execute(QStringLiteral("ssh-keygen"),
                                  {"-q", "-t", "ed25519", "-N", "", "-f", dir.filePath(key)}) != 0)
                return QStringLiteral("ssh-keygen schlug fehl");
        QFile::copy(dir.filePath("user.pub"), dir.filePath("authorized_keys"));
        QFile config(dir.filePath("sshd_config"));
        if (!config.open(QIODevice::WriteOnly))
            return QStringLiteral("sshd_config lässt sich nicht schreiben");
        config.write(QStringLiteral("ListenAddress 127.0.0.1\nHostKey %1\nAuthorizedKeysFile %2\nPidFile %3\n"
                                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                    "StrictModes no\nPermitRootLogin prohibit-password\n"
                                    "Subsystem sftp internal-sftp\n")
                         .arg(dir.filePath("host"), dir.filePath("authorized_keys"), dir.filePath("sshd.pid"))
                         .toUtf8());
        config.close();
        port_ = freePort();
        sshd_.setProcessChannelMode(QProcess::MergedChannels);
        sshd_.start(sshd, {"-D", "-e", "-f", config.fileName(), "-p", QString::number(port_)});
        if (!sshd_.waitForStarted(5000))
            return QStringLiteral("sshd startet nicht");
        QThread::msleep(300);
        if (sshd_.state() == QProcess::NotRunning)
            return QStringLiteral("sshd endet sofort: ") + QString::fromLocal8Bit(sshd_.readAll()).trimmed();
        QString error;
        if (!mountShare(&error))
            return QStringLiteral("sshfs bindet nicht ein: ") + error.trimmed();
        return {};
    }

    QProcess sshd_;
    std::unique_ptr<QProcess> sshfs_;
    std::vector<pid_t> stopped_;
    int port_ = 0;
};

// A desk on a database as the window runs it: the list, the record, the
// desk's actions, and the window's answer to a file that must be opened
// afresh (reopen, find the participant again, write what waits).
struct DeskSession {
    Connection db;
    std::unique_ptr<ParticipantList> list;
    std::unique_ptr<DeskRecord> record;
    std::unique_ptr<Desk> desk;
    QString recordFolder;
    int reopened = 0;
    bool openFileLost = false;  // as the old file answered when it was let go
    std::vector<DeskResult> replayed;

    DeskSession(const QString& database, const QString& folder) : recordFolder(folder)
    {
        db.database = database;
        open();
    }
    void open()
    {
        db.open();
        list = std::make_unique<ParticipantList>(db);
        list->open();
        record = std::make_unique<DeskRecord>(db.database, QStringLiteral("Netz"), recordFolder);
        desk = std::make_unique<Desk>(*list, *record);
        QObject::connect(list.get(), &ParticipantList::replacedOnDisk, [this] { reopenPending_ = true; });
    }
    // The live view's look; true when the file had to be opened afresh.
    bool look()
    {
        if (list)
            list->checkForChanges();
        if (!reopenPending_)
            return false;
        reopenPending_ = false;
        // What the window says: a share that was gone, not a replaced file.
        if (db.connected())
            openFileLost = db.backend()->openFileLost();
        desk.reset();
        record.reset();
        if (list)
            list->close();
        list.reset();
        db.close();
        try {
            open();
        } catch (const StoreError& e) {
            qInfo("neu öffnen misslingt: %s", qPrintable(e.message()));
            db.close();
            reopenPending_ = true;  // not back yet; the next look tries again
            return false;
        }
        ++reopened;
        for (auto& r : desk->replayPending())
            replayed.push_back(r);
        return true;
    }

private:
    bool reopenPending_ = false;
};

class ShareThatDrops : public QObject {
    Q_OBJECT
private slots:
    // On the file server, a copy of the database is put at its path and
    // the original moved away (a restore, a sync tool). The share makes up
    // the same inode number for the new file, so only what a write finds
    // there can tell: the check-in pressed next is never said as stored in
    // the moved-away file; the desk opens the path again and it lands in
    // the file at the path, once.
    void replacedFileOnTheShare()
    {
        Share share;
        if (!share.why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("Freigabe über sshfs nicht möglich: ") + share.why));
        const QString local = share.remote + QStringLiteral("/regatta.mdb");
        int code = 0;
        const QString made = admin({"create-demo", local, "--rows", "60"}, &code);
        QVERIFY2(code == 0, qPrintable(made));
        QString error;
        const auto original = exported(local, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const int number = firstNotArrived(original);
        QVERIFY(number > 0);
        QTemporaryDir records;
        DeskSession desk(share.mount + QStringLiteral("/regatta.mdb"), records.path());
        QVERIFY(desk.list->locate(QStringLiteral("TeilnehmerNr"), QString::number(number)));

        QVERIFY(QFile::copy(local, share.remote + QStringLiteral("/kopie.mdb")));
        QVERIFY(QFile::rename(local, share.remote + QStringLiteral("/weg.mdb")));
        QVERIFY(QFile::rename(share.remote + QStringLiteral("/kopie.mdb"), local));

        const DeskResult first = desk.desk->checkIn();
        QVERIFY2(first.kind == DeskResult::Kind::Pending, qPrintable(first.text()));
        QElapsedTimer t;
        t.start();
        while (!desk.look() && t.elapsed() < 10000)
            QThread::msleep(100);
        QCOMPARE(desk.reopened, 1);
        QVERIFY(!desk.openFileLost);  // a replaced file, not a lost share
        QCOMPARE(int(desk.replayed.size()), 1);
        QCOMPARE(desk.replayed.front().kind, DeskResult::Kind::Stored);
        desk.desk.reset();
        desk.record.reset();
        desk.list.reset();
        desk.db.close();
        share.unmount();

        // The file at the path has the check-in, and nothing else changed.
        const auto now = exported(local, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const auto& [n, flag] : original)
            QCOMPARE(now.at(n), n == number ? QStringLiteral("1") : flag);
        const QString check = admin({"check", local}, &code);
        QVERIFY2(code == 0, qPrintable(check));
    }

    void changeWaitsAndIsWrittenOnce_data()
    {
        QTest::addColumn<QString>("cut");
        QTest::newRow("sshfs beendet") << "client";
        QTest::newRow("Sitzung am Server beendet") << "session";
        QTest::newRow("Server hängt") << "stall";
    }

    // A check-in on the share while it is cut stays pending, every call of
    // the desk returns within its bound, and once the share is back the
    // check-in is written exactly once; the file then reads clean.
    void changeWaitsAndIsWrittenOnce()
    {
        QFETCH(QString, cut);
        Share share;
        if (!share.why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("Freigabe über sshfs nicht möglich: ") + share.why));
        const QString local = share.remote + QStringLiteral("/regatta.mdb");
        int code = 0;
        const QString made = admin({"create-demo", local, "--rows", "200"}, &code);
        QVERIFY2(code == 0, qPrintable(made));
        QString error;
        const auto original = exported(local, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const int number = firstNotArrived(original);
        QVERIFY(number > 0);

        QTemporaryDir records;
        DeskSession desk(share.mount + QStringLiteral("/regatta.mdb"), records.path());
        QVERIFY(desk.list->locate(QStringLiteral("TeilnehmerNr"), QString::number(number)));

        int longest = 0;
        const auto timed = [&](const std::function<void()>& f) {
            QElapsedTimer t;
            t.start();
            f();
            longest = std::max(longest, int(t.elapsed()));
        };
        if (cut == QLatin1String("client"))
            share.killClient();
        else if (cut == QLatin1String("session"))
            share.killSession();
        else
            share.stall();

        DeskResult first;
        timed([&] { first = desk.desk->checkIn(); });
        QVERIFY2(first.kind == DeskResult::Kind::Pending, qPrintable(first.text()));
        for (int i = 0; i < 5; ++i) {
            timed([&] { desk.look(); });
            timed([&] {
                if (!desk.desk)
                    return;  // opening afresh failed; the desk's record keeps the change
                const auto settled = desk.desk->retryWaiting();
                QVERIFY2(settled.empty(), settled.empty() ? "" : qPrintable(settled.front().text()));
                QCOMPARE(desk.desk->waitingCount(), 1);
            });
            QThread::msleep(100);
        }
        // Bounded: a write waits 0.6 s, a read a quarter of a second.
        QVERIFY2(longest < 1500, qPrintable(QStringLiteral("längster Aufruf %1 ms").arg(longest)));

        if (cut == QLatin1String("stall")) {
            share.resume();
        } else {
            share.unmount();
            QVERIFY2(share.mountShare(&error), qPrintable(error));
        }
        bool written = false;
        QElapsedTimer back;
        back.start();
        while (!written && back.elapsed() < 15000) {
            timed([&] {
                if (desk.look()) {
                    for (const DeskResult& r : desk.replayed)
                        written = written || r.kind == DeskResult::Kind::Stored ||
                                  r.kind == DeskResult::Kind::AlreadyDone;
                    return;
                }
                if (desk.desk && desk.desk->hasWaiting()) {
                    for (const DeskResult& r : desk.desk->retryWaiting())
                        written = written || r.kind == DeskResult::Kind::Stored ||
                                  r.kind == DeskResult::Kind::AlreadyDone;
                }
            });
            QThread::msleep(100);
        }
        QVERIFY2(written, "die wartende Anmeldung wurde nicht geschrieben");
        QCOMPARE(desk.desk->pendingCount(), 0);
        qInfo("längster Aufruf %d ms, neu geöffnet %d mal", longest, desk.reopened);
        if (desk.reopened)
            QVERIFY(desk.openFileLost);
        desk.desk.reset();
        desk.record.reset();
        desk.list.reset();
        desk.db.close();
        share.unmount();

        // Exactly this participant changed, once; nothing else.
        const auto now = exported(local, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(now.size(), original.size());
        for (const auto& [n, flag] : original)
            QCOMPARE(now.at(n), n == number ? QStringLiteral("1") : flag);
        const QString check = admin({"check", local}, &code);
        QVERIFY2(code == 0, qPrintable(check));
        QFile log(records.path() + u'/' + DeskRecord::fileNameFor(desk.db.database));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(text.count(";gespeichert;") + text.count(";bereits erledigt;"), 1);
    }
};


// --- a server that restarts -----------------------------------------------------

// A throw-away server of this test's own (scripts/pg-test-server.sh), so
// stopping it disturbs no other test.
class Server {
public:
    QString uri, dir, why;
    Server()
    {
        if (!QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/15/bin/initdb")))
            why = QStringLiteral("PostgreSQL 15 fehlt (scripts/install-deps.sh test installiert es)");
        else if (!script({"start"}))
            why = QStringLiteral("der Testserver startet nicht: ") + out_;
        for (const QString& line : out_.split(u'\n')) {
            const auto value = [&](const QString& name) {
                return line.startsWith(QStringLiteral("export ") + name + u'=') ? line.section(u'=', 1).remove(u'\'')
                                                                                 : QString();
            };
            if (const QString v = value(QStringLiteral("CHECKIN_PG_URI")); !v.isEmpty())
                uri = v;
            if (const QString v = value(QStringLiteral("CHECKIN_PG_DIR")); !v.isEmpty())
                dir = v;
        }
        if (why.isEmpty() && (uri.isEmpty() || dir.isEmpty()))
            why = QStringLiteral("der Testserver nennt keine Adresse: ") + out_;
    }
    ~Server()
    {
        if (!dir.isEmpty())
            script({"stop", dir});
    }
    bool halt() { return script({"halt", dir}); }
    bool resume() { return script({"resume", dir}); }

private:
    bool script(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral("bash"), QStringList{QStringLiteral(PG_SCRIPT)} + args);
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        out_ = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
        return ok;
    }
    QString out_;
};

class ServerRestart : public QObject {
    Q_OBJECT
private slots:
    // A desk started while its server is down works on the list as it last
    // read it: 20 scans of listed participants each wait (none is "niemand
    // gefunden"); once the server is back the desk opens it on its own and
    // each is stored once, with the time of its scan.
    void startWhileServerIsDown()
    {
        Server server;
        if (!server.why.isEmpty())
            QSKIP(qPrintable(server.why));
        int code = 0;
        const QString made = admin({"create-demo", server.uri, "--rows", "80"}, &code);
        QVERIFY2(code == 0, qPrintable(made));
        QTemporaryDir records;
        desk::Controller::Settings settings;
        settings.recordFolder = records.path();
        std::vector<int> numbers;
        {
            // A day before: the desk read the list once.
            Connection db;
            db.database = server.uri;
            db.open();
            ParticipantList list(db);
            list.open();
            CountQuery query(db);
            desk::Controller desk(db, list, query, settings);
            desk.opened();
            for (int n = 1; numbers.size() < 20 && n <= 80; ++n)
                if (list.locate(QStringLiteral("TeilnehmerNr"), QString::number(n)) && !asBool(list.value(Checkin)))
                    numbers.push_back(n);
            list.close();
            db.close();
        }
        QCOMPARE(int(numbers.size()), 20);
        QVERIFY(server.halt());

        Connection db;
        db.database = server.uri;
        ParticipantList list(db);
        CountQuery query(db);
        desk::Controller desk(db, list, query, settings);
        try {
            db.open();
            QFAIL("the server should be down");
        } catch (const StoreError& e) {
            desk.openFailed(e.message(), true);
        }
        QVERIFY2(desk.view().status.contains("Liste vom"), qPrintable(desk.view().status));
        const QDateTime scannedFrom = QDateTime::currentDateTime().addSecs(-1);
        for (int n : numbers) {
            desk.scanned(QString::number(n));
            QVERIFY2(!desk.view().status.contains("niemand"), qPrintable(desk.view().status));
            QVERIFY2(desk.view().waiting.count(n), qPrintable(desk.view().status));
        }
        const QDateTime scannedUntil = QDateTime::currentDateTime().addSecs(1);
        QVERIFY(server.resume());
        QElapsedTimer t;
        t.start();
        while (!desk.view().waiting.empty() && t.elapsed() < 30000) {
            desk.tick();
            QThread::msleep(200);
        }
        QVERIFY2(desk.view().waiting.empty(), qPrintable(desk.view().status));

        Connection check;
        check.database = server.uri;
        check.open();
        ParticipantList fresh(check);
        fresh.open();
        for (int n : numbers) {
            QVERIFY(fresh.locate(QStringLiteral("TeilnehmerNr"), QString::number(n)));
            QVERIFY(asBool(fresh.value(Checkin)));
            const double days = std::get<DateTime>(fresh.value(Checkindate)).days;
            const QDateTime at = QDateTime(QDate(1899, 12, 30), QTime(0, 0)).addMSecs(qint64(days * 86400000.0 + 0.5));
            QVERIFY2(at >= scannedFrom && at <= scannedUntil, qPrintable(at.toString()));
        }
        QFile log(records.path() + u'/' + DeskRecord::fileNameFor(server.uri));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(text.count(";gespeichert;") + text.count(";bereits erledigt;"), 20);
        fresh.close();
        check.close();
        list.close();
        db.close();
    }

    // A check-in pressed while the server is down waits; once the server
    // is up again the same desk, not restarted, writes it (its session
    // reconnects) and goes on working. Nothing lost, nothing twice.
    void deskReconnects()
    {
        Server server;
        if (!server.why.isEmpty())
            QSKIP(qPrintable(server.why));
        int code = 0;
        const QString made = admin({"create-demo", server.uri, "--rows", "60"}, &code);
        QVERIFY2(code == 0, qPrintable(made));
        QTemporaryDir records;
        DeskSession desk(server.uri, records.path());
        const auto arrived = [](ParticipantList& list) {
            int in = 0;
            for (int n = 1; n <= 60; ++n)
                in += list.locate(QStringLiteral("TeilnehmerNr"), QString::number(n)) && asBool(list.value(Checkin));
            return in;
        };
        const int inBefore = arrived(*desk.list);
        // Three participants not checked in yet.
        std::vector<int> numbers;
        for (int n = 1; numbers.size() < 3 && n <= 60; ++n)
            if (desk.list->locate(QStringLiteral("TeilnehmerNr"), QString::number(n)) &&
                !asBool(desk.list->value(Checkin)))
                numbers.push_back(n);
        QCOMPARE(int(numbers.size()), 3);
        const auto checkIn = [&](int n) {
            if (!desk.list->locate(QStringLiteral("TeilnehmerNr"), QString::number(n)))
                return DeskResult{};
            return desk.desk->checkIn();
        };
        QCOMPARE(checkIn(numbers[0]).kind, DeskResult::Kind::Stored);

        // Found while the server answered; pressed when it is gone.
        QVERIFY(desk.list->locate(QStringLiteral("TeilnehmerNr"), QString::number(numbers[1])));
        QVERIFY(server.halt());
        QElapsedTimer t;
        t.start();
        const DeskResult waiting = desk.desk->checkIn();
        // Kept waiting, or refused as unreachable (then pressed again below);
        // either way at once and never counted as done.
        QVERIFY2(waiting.kind == DeskResult::Kind::Pending ||
                     (waiting.kind == DeskResult::Kind::Refused && waiting.reason == Reason::IO),
                 qPrintable(waiting.text()));
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(server.resume());

        bool written = false;
        QElapsedTimer back;
        back.start();
        while (!written && back.elapsed() < 15000) {
            desk.look();
            const auto done = [](const DeskResult& r) {
                return r.kind == DeskResult::Kind::Stored || r.kind == DeskResult::Kind::AlreadyDone;
            };
            if (waiting.kind == DeskResult::Kind::Pending) {
                for (const DeskResult& r : desk.desk->retryWaiting())
                    written = written || done(r);
            } else {
                written = done(desk.desk->checkIn());
            }
            if (!written)
                QThread::msleep(200);
        }
        QVERIFY2(written, "die wartende Anmeldung wurde nach dem Neustart nicht geschrieben");
        QCOMPARE(checkIn(numbers[2]).kind, DeskResult::Kind::Stored);
        QCOMPARE(desk.desk->pendingCount(), 0);

        // Read back through a connection of its own: the three are in,
        // each stored once by the desk.
        Connection check;
        check.database = server.uri;
        check.open();
        ParticipantList list(check);
        list.open();
        QCOMPARE(arrived(list), inBefore + 3);
        for (int n : numbers) {
            QVERIFY(list.locate(QStringLiteral("TeilnehmerNr"), QString::number(n)));
            QVERIFY(asBool(list.value(Checkin)));
        }
        QFile log(records.path() + u'/' + DeskRecord::fileNameFor(server.uri));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(text.count(";gespeichert;") + text.count(";bereits erledigt;"), 3);
        list.close();
        check.close();
        desk.desk.reset();
        desk.record.reset();
        desk.list.reset();
        desk.db.close();
    }
};
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    {
        ImportBesideReaders t;
        failed |= QTest::qExec(&t, argc, argv);
    }
    {
        ShareThatDrops t;
        failed |= QTest::qExec(&t, argc, argv);
    }
    {
        ServerRestart t;
        failed |= QTest::qExec(&t, argc, argv);
    }
    return failed;
}

#include "network_tests.moc"
