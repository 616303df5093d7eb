// What only Access files need beyond the shared suite: the desk's writes
// read back by mdbtools (an independent reader) value for value, two
// processes on one file, where the engine's own locks decide, and a post
// while another program holds the file's lock too long. Started as
// `store-tests --jet-desk ...` the binary plays the second desk or that
// other program.
#include "jet_files.h"
#include "support.h"

#include "store/store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>

#include <cstdio>
#include <optional>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace store;

namespace storetest {

namespace {

sqlite::Row participant(int nr, const QString& vorname, const QString& nachname, bool in = false,
                        bool paid = false)
{
    sqlite::Row r{};
    r[TeilnehmerNr] = std::int32_t(nr);
    r[Vorname] = vorname;
    r[NachName] = nachname;
    r[Ruderverein] = QStringLiteral("RV Münster");
    r[Checkin] = in;
    if (in)
        r[Checkindate] = DateTime{45000.25};
    r[Bezahlt] = paid;
    r[GesamtBetrag] = Currency{nr * 12345};
    return r;
}

using storetest::errorOf;

// mdb-export's view of the table, one line per participant, sorted by
// number: "nr,vorname,nachname,verein,checkin,checkindate,bezahlt,bezahltam,betrag".
QStringList exported(const QString& file)
{
    QProcess p;
    p.start(QStringLiteral("mdb-export"),
            {"-H", "-Q", "-d", "|", "-T", "%Y-%m-%d %H:%M:%S", file, "Teilnehmer"});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {QStringLiteral("mdb-export failed: ") + QString::fromLocal8Bit(p.readAllStandardError())};
    QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    std::sort(lines.begin(), lines.end(), [](const QString& a, const QString& b) {
        return a.section('|', 0, 0).toInt() < b.section('|', 0, 0).toInt();
    });
    return lines;
}

QString line(int nr, const QString& vorname, const QString& nachname, bool in, const char* inDate, bool paid,
             const char* paidDate)
{
    return QStringLiteral("%1|%2|%3|RV Münster|%4|%5|%6|%7|%8")
        .arg(nr)
        .arg(vorname, nachname)
        .arg(in ? 1 : 0)
        .arg(QLatin1String(inDate))
        .arg(paid ? 1 : 0)
        .arg(QLatin1String(paidDate))
        .arg(QStringLiteral("%1.%2").arg(nr * 12345 / 10000).arg(nr * 12345 % 10000, 4, 10, QLatin1Char('0')));
}

struct Desk {
    Connection db;
    ParticipantList list{db};
    explicit Desk(const QString& file)
    {
        db.database = file;
        db.open();
        list.open();
    }
    bool go(int nr) { return list.locate(QStringLiteral("Teilnehmernr"), QString::number(nr)); }
    void set(int nr, Column flag, Column stamp, bool on, DateTime when)
    {
        if (!go(nr))
            throw StoreError(QStringLiteral("Teilnehmer %1 fehlt").arg(nr));
        list.beginEdit();
        list.assign(flag, on);
        list.assign(stamp, when);
        list.post();
    }
};

}  // namespace

class JetTests : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString file_;

    void make(const Rows& rows)
    {
        file_ = dir_->filePath(QStringLiteral("teilnehmer.mdb"));
        makeJetFile(file_, rows);
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty())
            QFAIL("mdb-export fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test installiert es)");
    }

    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void deskWritesReadBackByMdbtools()
    {
        make({participant(1, "Anna", "Zander"), participant(2, "Bert", "Yilmaz", true),
              participant(3, "Clara", "Xaver"), participant(4, "Dora", "Weiß", false, true),
              participant(5, "Emil", "Vogt")});
        const QStringList before = exported(file_);
        QCOMPARE(before.size(), 5);
        QCOMPARE(before[1], line(2, "Bert", "Yilmaz", true, "2023-03-15 06:00:00", false, ""));

        Desk d(file_);
        d.set(1, Checkin, Checkindate, true, DateTime{45123.5});   // check-in
        d.set(2, Checkin, Checkindate, false, DateTime{0.0});      // check-out stores the zero date
        d.set(3, Bezahlt, Bezahltam, true, DateTime{45123.75});    // cash payment
        QVERIFY(d.go(5));
        d.list.deleteCurrent();
        QCOMPARE(d.list.rowCount(), 4);

        const QStringList expected = {
            line(1, "Anna", "Zander", true, "2023-07-16 12:00:00", false, ""),
            line(2, "Bert", "Yilmaz", false, "1899-12-30 00:00:00", false, ""),
            line(3, "Clara", "Xaver", false, "", true, "2023-07-16 18:00:00"),
            before[3],  // untouched
        };
        QCOMPARE(exported(file_), expected);
    }

    // The list's names and numbers, decoded at open beside the sort keys,
    // belong to the row each key names, nulls included: on a made file
    // and on the files of each Access generation.
    void listCarriesNamesAndNumbers_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("made here") << "";
        QTest::newRow("Access 2003") << "deskV2003.mdb";
        QTest::newRow("Access 2007") << "deskV2007.accdb";
        QTest::newRow("Access 2010") << "deskV2010.accdb";
    }
    void listCarriesNamesAndNumbers()
    {
        QFETCH(QString, fixture);
        if (fixture.isEmpty()) {
            sqlite::Row noName = participant(7, "Gero", "");
            noName[NachName] = std::monostate{};
            sqlite::Row noNumber = participant(0, "Hanna", "Öztürk");
            noNumber[TeilnehmerNr] = std::monostate{};
            make({participant(3, "Anna", "Zander"), noName, participant(5, "Bert", "Ähren"), noNumber,
                  participant(2, "Cem", "Zander")});
            QCOMPARE(exported(file_).size(), 5);
        } else {
            file_ = QStringLiteral(CHECKIN_FIXTURES "/desk/") + fixture;
            if (!QFile::exists(file_))
                QSKIP("Die Access-Testdateien fehlen (../shared/fixtures/desk).");
        }
        const std::unique_ptr<Backend> backend = openBackend(file_);
        const Backend::ListResult list = backend->openList(ParticipantList::kStatement);
        QCOMPARE(list.names.size(), list.keys.size());
        QCOMPARE(list.numbers.size(), list.keys.size());
        QVERIFY(list.keys.size() >= 5);
        for (std::size_t i = 0; i < list.keys.size(); ++i) {
            const auto row = backend->readRow(list.keys[i]);
            QVERIFY(row);
            const Value& name = (*row)[NachName];
            QCOMPARE(QString::fromStdU16String(list.names[i]), isNull(name) ? QString() : asText(name));
            const Value& number = (*row)[TeilnehmerNr];
            QCOMPARE(list.numbers[i], isNull(number) ? std::nullopt : std::optional<std::int32_t>(asInt(number)));
        }
    }

    // A desk that just checked someone in types the next number at once: on
    // a local disk its file's mark settles within moments, so the counts
    // of that keystroke are reused instead of counted again.
    void markSettlesSoonAfterOwnWrite()
    {
        make({participant(1, "Anna", "Zander"), participant(2, "Bert", "Yilmaz")});
        const QString fs = QString::fromLatin1(QStorageInfo(dir_->path()).fileSystemType());
        if (!QStringList{"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "overlay"}.contains(fs))
            QSKIP(qPrintable(QStringLiteral("Der Testordner liegt auf %1, dessen Zeitstempel grob sein können.").arg(fs)));
        Desk d(file_);
        d.set(2, Checkin, Checkindate, true, DateTime{45123.5});
        Backend& backend = *d.db.backend();
        QTRY_VERIFY_WITH_TIMEOUT(!backend.changeMark().isEmpty(), 1000);
        QCOMPARE(exported(file_)[1], line(2, "Bert", "Yilmaz", true, "2023-07-16 12:00:00", false, ""));
    }

    // The desk on copies of participant files another program made, one
    // per generation (Access 2000-2003, 2007, 2010; with primary key and
    // name index): check-in, check-out, payment and delete land as
    // mdb-export shows, and nothing else changes.
    void deskOnFilesOtherProgramsMade_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("Access 2003") << "deskV2003.mdb";
        QTest::newRow("Access 2007") << "deskV2007.accdb";
        QTest::newRow("Access 2010") << "deskV2010.accdb";
    }
    void deskOnFilesOtherProgramsMade()
    {
        QFETCH(QString, fixture);
        const QString original = QStringLiteral(CHECKIN_FIXTURES "/desk/") + fixture;
        if (!QFile::exists(original))
            QSKIP("Die Access-Testdateien fehlen (../shared/fixtures/desk).");
        file_ = dir_->filePath(fixture);
        QVERIFY(QFile::copy(original, file_));
        QVERIFY(QFile::setPermissions(file_, QFile::ReadOwner | QFile::WriteOwner));
        QStringList expected = exported(file_);
        QCOMPARE(expected.size(), 400);
        // Fields as mdb-export gives them, in the table's column order.
        enum Field { InFlag = 4, InDate, PaidFlag, PaidDate };
        const auto at = [&](int nr) {
            for (int i = 0; i < expected.size(); ++i)
                if (expected[i].section('|', 0, 0).toInt() == nr)
                    return i;
            throw StoreError(QStringLiteral("Teilnehmer %1 fehlt").arg(nr));
        };
        const auto edit = [&](int nr, std::initializer_list<std::pair<Field, const char*>> fields) {
            QStringList f = expected[at(nr)].split('|');
            for (auto [field, text] : fields)
                f[field] = QLatin1String(text);
            expected[at(nr)] = f.join('|');
        };

        Desk d(file_);
        d.set(1, Checkin, Checkindate, true, DateTime{46187.375});
        edit(1, {{InFlag, "1"}, {InDate, "2026-06-14 09:00:00"}});
        d.set(3, Checkin, Checkindate, false, DateTime{0.0});
        edit(3, {{InFlag, "0"}, {InDate, "1899-12-30 00:00:00"}});
        d.set(4, Bezahlt, Bezahltam, true, DateTime{46187.4375});
        edit(4, {{PaidFlag, "1"}, {PaidDate, "2026-06-14 10:30:00"}});
        QVERIFY(d.go(5));
        d.list.deleteCurrent();
        QCOMPARE(d.list.rowCount(), 399);
        expected.removeAt(at(5));
        QCOMPARE(exported(file_), expected);
    }

    void readOnlyFolderOpensReadOnly()
    {
#ifdef _WIN32
        QSKIP("Unter Windows schützt kein Ordnerrecht die Dateien darin vor dem Schreiben.");
#endif
        make({participant(1, "Anna", "Zander")});
        const QFile::Permissions was = QFile::permissions(dir_->path());
        QVERIFY(QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::ExeOwner));
        struct Restore {
            QString dir;
            QFile::Permissions p;
            ~Restore() { QFile::setPermissions(dir, p); }
        } restore{dir_->path(), was};
        Desk d(file_);
        QVERIFY(!d.db.backend()->writable());
        QCOMPARE(errorOf([&] { d.list.beginEdit(); }),
                 QStringLiteral("teilnehmer: Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden"));
    }

    void secondProcessConflictsAndNeverLosesUpdates()
    {
        Rows rows;
        for (int nr = 1; nr <= 120; ++nr)  // all on one or two data pages
            rows.push_back(participant(nr, QStringLiteral("V%1").arg(nr), QStringLiteral("N%1").arg(nr)));
        make(rows);
        Desk d(file_);

        // A conflicting post: the other desk paid after this desk began.
        QVERIFY(d.go(7));
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        QCOMPARE(otherDesk({"pay", file_, "7", "7", "1"}), 0);
        QCOMPARE(errorOf([&] { d.list.post(); }),
                 QStringLiteral("Der Datensatz wurde von einem anderen Platz geändert, seit die Bearbeitung "
                                "begonnen hat; die Änderung ist noch nicht gespeichert."));
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
        QVERIFY(exported(file_)[6].startsWith(QStringLiteral("7|V7|N7|RV Münster|0||1|")));  // nothing written
        d.list.post();  // seen: stored now
        QVERIFY(exported(file_)[6].startsWith(QStringLiteral("7|V7|N7|RV Münster|1||1|")));

        // Both desks post at once, to neighbouring rows on the same pages:
        // this desk checks in the even numbers, the other pays the odd ones.
        QProcess other;
        other.start(QCoreApplication::applicationFilePath(), {"--jet-desk", "pay", file_, "21", "119", "2"});
        QVERIFY(other.waitForReadyRead(20000));  // its list is open
        QCOMPARE(other.readLine().trimmed(), QByteArray("ready"));
        for (int nr = 20; nr <= 120; nr += 2)
            d.set(nr, Checkin, Checkindate, true, DateTime{45123.5});
        QVERIFY(other.waitForFinished(60000));
        QCOMPARE(other.exitCode(), 0);
        const QStringList now = exported(file_);
        QCOMPARE(now.size(), 120);
        for (int nr = 20; nr <= 120; ++nr) {
            const QString want = nr % 2 ? QStringLiteral("|RV Münster|0||1|2023-07-16 18:00:00|")
                                        : QStringLiteral("|RV Münster|1|2023-07-16 12:00:00|0||");
            QVERIFY2(now[nr - 1].contains(want), qPrintable(now[nr - 1]));
        }
    }

    // The disk fills up: a deletion fails, says the disk is full and
    // leaves the file as it was; the file is not taken for one that went
    // away (the desk would open it again and say it had been out of reach).
    void fullDiskIsNoLostFile()
    {
#ifdef _WIN32
        QSKIP("Ein kleines Dateisystem einzuhängen geht hier nicht.");
#else
        if (::geteuid() != 0)
            QSKIP("Ein kleines Dateisystem einzuhängen braucht root.");
        const QString folder = dir_->filePath(QStringLiteral("klein"));
        QVERIFY(QDir().mkpath(folder));
        if (QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=2m", "tmpfs", folder}) != 0)
            QSKIP("tmpfs lässt sich hier nicht einhängen.");
        struct Unmount {
            QString at;
            ~Unmount() { QProcess::execute(QStringLiteral("umount"), {"-l", at}); }
        } unmount{folder};
        make({participant(1, "Anna", "Zander"), participant(2, "Bert", "Yilmaz")});
        const QString file = folder + QStringLiteral("/teilnehmer.mdb");
        QVERIFY(QFile::copy(file_, file));
        const QStringList before = exported(file);
        Desk d(file);
        QVERIFY(d.go(2));
        {
            QFile fill(folder + QStringLiteral("/voll"));
            QVERIFY(fill.open(QIODevice::WriteOnly));
            while (fill.write(QByteArray(4096, 'x')) > 0 && fill.flush()) {
            }
        }
        try {
            d.list.deleteCurrent();
            QFAIL("the deletion must fail on a full disk");
        } catch (const StoreError& e) {
            QCOMPARE(e.reason(), Reason::IO);
            QVERIFY2(e.message().contains(QStringLiteral("voll")), qPrintable(e.message()));
        }
        QVERIFY(!d.db.backend()->replacedOnDisk());
        QFile::remove(folder + QStringLiteral("/voll"));
        QCOMPARE(exported(file), before);
#endif
    }

    // Another program keeps the whole file locked for longer than the
    // engine waits: the post fails as busy within seconds, stores nothing
    // and keeps the edit; pressed again after the lock is gone it stores.
    void postWhileFileIsLockedElsewhere()
    {
        make({participant(1, "Anna", "Zander"), participant(2, "Bert", "Yilmaz"), participant(3, "Clara", "Xaver")});
        const QStringList before = exported(file_);
        Desk d(file_);
        QVERIFY(d.go(3));
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        d.list.assign(Checkindate, DateTime{45123.5});

        constexpr int kHoldMs = 8000;
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), {"--jet-desk", "hold", file_, QString::number(kHoldMs)});
        QVERIFY(holder.waitForReadyRead(20000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
        QElapsedTimer t;
        t.start();
        std::optional<StoreError> failure;
        try {
            d.list.post();
        } catch (const StoreError& e) {
            failure = e;
        }
        const qint64 waited = t.elapsed();
        QVERIFY(holder.waitForFinished(30000));
        QVERIFY2(failure, "the post must fail while the file is locked");
        QVERIFY2(waited < kHoldMs - 1000, qPrintable(QString::number(waited)));
        QCOMPARE(failure->reason(), Reason::Busy);
        QVERIFY2(failure->message().startsWith(busyMessage()), qPrintable(failure->message()));
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
        QVERIFY(d.list.current().changed.test(Checkin));
        QCOMPARE(exported(file_), before);  // nothing written

        d.list.post();  // the lock is gone now
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        const QStringList after = exported(file_);
        QCOMPARE(after[2], line(3, "Clara", "Xaver", true, "2023-07-16 12:00:00", false, ""));
        QCOMPARE(after.mid(0, 2), before.mid(0, 2));
    }

private:
    static int otherDesk(const QStringList& args)
    {
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), QStringList{"--jet-desk"} + args);
        if (!p.waitForFinished(20000))
            return -1;
        if (p.exitCode() != 0)
            qWarning() << p.readAllStandardError();
        return p.exitCode();
    }
};

int runJetTests(int argc, char** argv)
{
    JetTests tests;
    return QTest::qExec(&tests, argc, argv);
}

// The second desk: `pay <file> <from> <to> <step>` records the cash
// payment of every step-th number from..to, one post each, as fast as it can.
int runJetDesk(const QStringList& args)
{
    try {
        if (args.size() == 5 && args[0] == u"pay") {
            Desk d(args[1]);
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
            for (int nr = args[2].toInt(); nr <= args[3].toInt(); nr += std::max(1, args[4].toInt()))
                d.set(nr, Bezahlt, Bezahltam, true, DateTime{45123.75});
            return 0;
        }
        // `hold <file> <ms>`: another program holding an exclusive lock on
        // the whole file (an open-file-description lock, as the engine's).
        if (args.size() == 3 && args[0] == u"hold") {
#ifdef _WIN32
            const HANDLE h = ::CreateFileW(args[1].toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            OVERLAPPED all {};
            if (h == INVALID_HANDLE_VALUE ||
                !::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &all))
                return 3;
#else
            const int fd = ::open(QFile::encodeName(args[1]).constData(), O_RDWR | O_CLOEXEC);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0)
                return 3;
#endif
            std::fputs("locked\n", stdout);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(args[2].toInt()));
#ifdef _WIN32
            ::CloseHandle(h);
#else
            ::close(fd);
#endif
            return 0;
        }
    } catch (const StoreError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 4;
}

}  // namespace storetest

#include "jet_tests.moc"
