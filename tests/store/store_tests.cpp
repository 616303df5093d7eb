// The participant store, tested the way the desk uses it. StoreSuite holds
// the dataset semantics and runs once per backend factory, so every backend
// must pass the same cases; SqliteTests holds what only the SQLite backend
// has: schema checks on foreign files, two processes on one file, and the
// values as they sit on disk. Started as `store-tests --other-desk ...` the
// binary plays a second desk for the two-process cases.
#include "factories.h"
#include "jet_files.h"
#include "support.h"
#include "store/connection_text.h"
#include "store/sqlite_backend.h"
#include "store/store.h"
#include "store/text_order.h"
#include "store/unicode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

using namespace store;
using store::sqlite::Row;

Q_DECLARE_METATYPE(std::vector<store::sqlite::Row>)

namespace store {
// Readable values in failure reports.
char* toString(const Value& v)
{
    return QTest::toString(isNull(v) ? QStringLiteral("<null>") : asText(v));
}
}  // namespace store

namespace {

Row person(std::optional<int> nr, const QString& vorname, std::optional<QString> nachname,
           bool checkin = false, bool bezahlt = false, qint64 cents = 2500)
{
    Row r{};
    if (nr)
        r[TeilnehmerNr] = std::int32_t(*nr);
    r[Vorname] = vorname;
    if (nachname)
        r[NachName] = *nachname;
    r[Ruderverein] = QStringLiteral("Ruderclub Germania Düsseldorf 1904");
    r[Checkin] = checkin;
    if (checkin)
        r[Checkindate] = DateTime{45000.25};
    r[Bezahlt] = bezahlt;
    if (bezahlt)
        r[Bezahltam] = DateTime{45000.5};
    r[GesamtBetrag] = Currency{cents * 100};
    return r;
}

// The participants most cases work on. Vornamen are unique except for the
// duplicate pair, so a test can name a row by its Vorname.
std::vector<Row> desk()
{
    return {
        person(312, "Gabi", "Becker"),         person(1234, "Hans", "Strauß"),
        person(12, "Emil", "Böhm"),            person(1, "Anna", "Müller"),
        person(3, "Bert", "müller"),           person(120, "Fritz", "Bohr"),
        person(2, "Anna", "Müller"),           person(4, "Carl", "Muller"),
        person(5, "Dora", "Mueller"),          person(7, "Ida", "Strausz"),
        person(8, "Jan", "*Stern"),            person(9, "Kai", "?Frage"),
        person(10, "Lea", "#Raute"),           person(11, "Max", "[Klammer"),
        person(13, "Nina", "\"Zitat"),         person(14, "Olaf", "O'Brien"),
        person(15, "Paul", "%Prozent"),        person(16, "Ute", "_Unter"),
        person(std::nullopt, "Quentin", "Zander"), person(17, "Rita", ""),
        person(18, "Sven", std::nullopt),      person(19, "Tom", " Leer"),
    };
}

using storetest::BackendFactory;
using storetest::factories;

using storetest::errorOf;

// The row of participant `nr` as a fresh connection reads it now.
std::optional<Row> storedRow(const QString& connection, int nr)
{
    auto backend = openBackend(connection);
    for (RowKey key : backend->openList(ParticipantList::kStatement).keys) {
        auto row = backend->readRow(key);
        if (row && !isNull((*row)[TeilnehmerNr]) && asInt((*row)[TeilnehmerNr]) == nr)
            return row;
    }
    return std::nullopt;
}

// The check StoreSuite runs after every write of its desks (its factory's
// `verify`), and what it found, reported when the case ends.
std::function<QString(const QString&)> checkAfterWrites;
QStringList writeProblems;

// A backend whose writes, stored or failed, are each followed by the check.
class CheckedWrites : public Backend {
public:
    CheckedWrites(std::unique_ptr<Backend> inner, QString connection)
        : inner_(std::move(inner)), connection_(std::move(connection))
    {
    }
    ListResult openList(const QString& s) override { return inner_->openList(s); }
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey k) override { return inner_->readRow(k); }
    void updateRow(RowKey k, const std::array<Value, kColumnCount>& e, const RowImage& i) override
    {
        checked(QStringLiteral("Speichern"), [&] { inner_->updateRow(k, e, i); });
    }
    void deleteRow(RowKey k) override
    {
        checked(QStringLiteral("Löschen"), [&] { inner_->deleteRow(k); });
    }
    std::vector<CountRow> count(const QString& s) override { return inner_->count(s); }
    bool writable() const override { return inner_->writable(); }
    QByteArray changeMark() override { return inner_->changeMark(); }

private:
    void checked(const QString& what, const std::function<void()>& write)
    {
        struct After {
            CheckedWrites* self;
            QString what;
            ~After()
            {
                if (const QString p = checkAfterWrites(self->connection_); !p.isEmpty())
                    writeProblems << QStringLiteral("nach %1: %2").arg(what, p);
            }
        } after{this, what};
        write();
    }
    std::unique_ptr<Backend> inner_;
    QString connection_;
};

// The backend a desk works on: checked after each write while a suite
// with a check runs.
std::unique_ptr<Backend> deskBackend(const QString& connection)
{
    auto backend = openBackend(connection);
    if (!checkAfterWrites)
        return backend;
    return std::make_unique<CheckedWrites>(std::move(backend), connection);
}

// A desk: connection and list, opened.
struct Desk {
    Connection db;
    ParticipantList list{db};
    explicit Desk(const QString& connection)
    {
        db.database = connection;
        db.openWith(deskBackend(connection));
        list.open();
    }
    QString vorname() const { return asText(list.value(Vorname)); }
    void go(int nr) { QVERIFY(list.locate(QStringLiteral("Teilnehmernr"), QString::number(nr))); }
};

// A backend whose next update first lets `meanwhile` run (another desk at
// work) and then fails with `failure` instead of writing.
class FailingUpdate : public Backend {
public:
    explicit FailingUpdate(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
    std::optional<StoreError> failure;
    std::function<void()> meanwhile;
    std::optional<StoreError> readFailureAfterCommit;  // every read after the next update fails so

    ListResult openList(const QString& s) override { return inner_->openList(s); }
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey k) override
    {
        if (committed_ && readFailureAfterCommit)
            throw *readFailureAfterCommit;
        return inner_->readRow(k);
    }
    void updateRow(RowKey k, const std::array<Value, kColumnCount>& e, const RowImage& i) override
    {
        if (auto f = std::exchange(failure, std::nullopt)) {
            if (auto m = std::exchange(meanwhile, nullptr))
                m();
            throw *f;
        }
        inner_->updateRow(k, e, i);
        committed_ = true;
    }
    void deleteRow(RowKey k) override
    {
        inner_->deleteRow(k);
        committed_ = true;
    }
    std::vector<CountRow> count(const QString& s) override { return inner_->count(s); }
    bool writable() const override { return inner_->writable(); }

private:
    std::unique_ptr<Backend> inner_;
    bool committed_ = false;
};

// A backend that counts the count statements it runs.
class CountingBackend : public Backend {
public:
    explicit CountingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
    int counts = 0;

    ListResult openList(const QString& s) override { return inner_->openList(s); }
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey k) override { return inner_->readRow(k); }
    void updateRow(RowKey k, const std::array<Value, kColumnCount>& e, const RowImage& i) override
    {
        inner_->updateRow(k, e, i);
    }
    void deleteRow(RowKey k) override { inner_->deleteRow(k); }
    std::vector<CountRow> count(const QString& s) override
    {
        ++counts;
        return inner_->count(s);
    }
    bool writable() const override { return inner_->writable(); }
    QByteArray changeMark() override { return inner_->changeMark(); }

private:
    std::unique_ptr<Backend> inner_;
};

// Runs this binary as a second desk (see runOtherDesk); its exit code.
int otherDeskProcess(const QStringList& args)
{
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), QStringList{"--other-desk"} + args);
    if (!p.waitForFinished(20000))
        return -1;
    if (p.exitCode() != 0)
        qWarning() << p.readAllStandardError();
    return p.exitCode();
}

// For an Access file: the check-in flags as mdbtools reads them, by
// participant number ("1=1,2=0,..."), and whether our own check passes.
// Empty for other databases.
QString accessCheckins(const QString& db)
{
    if (!db.endsWith(QLatin1String(".mdb")) && !db.endsWith(QLatin1String(".accdb")))
        return {};
    QProcess p;
    p.start(QStringLiteral("mdb-export"), {"-H", "-Q", "-d", "|", db, "Teilnehmer"});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return QStringLiteral("mdb-export failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    QMap<int, QString> flags;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        flags[line.section('|', 0, 0).toInt()] = line.section('|', 4, 4);
    QStringList out;
    for (auto it = flags.begin(); it != flags.end(); ++it)
        out << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    QProcess check;
    check.start(QStringLiteral(ADMIN_EXE), {"check", db});
    if (!check.waitForFinished(60000) || check.exitCode() != 0)
        out << QStringLiteral("check failed: ") + QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    return out.join(',');
}

}  // namespace

Q_DECLARE_METATYPE(store::Reason)

class StoreSuite : public QObject {
    Q_OBJECT
public:
    explicit StoreSuite(BackendFactory factory) : factory_(std::move(factory)) {}

private:
    BackendFactory factory_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString make(const std::vector<Row>& rows)
    {
        const QString db = factory_.make(dir_->path(), rows);
        if (factory_.verify)
            if (const QString p = factory_.verify(db); !p.isEmpty())
                writeProblems << QStringLiteral("nach dem Anlegen: ") + p;
        return db;
    }
    // desk(); where the table's key needs a number, Quentin gets one no
    // one else has. Cases about the participant without a number say so.
    std::vector<Row> deskRows() const
    {
        std::vector<Row> rows = desk();
        if (factory_.numbersRequired)
            for (Row& r : rows)
                if (isNull(r[TeilnehmerNr]))
                    r[TeilnehmerNr] = std::int32_t(6);
        return rows;
    }
    // How many of deskRows() have a number: the count query counts them.
    int numberedInDesk() const
    {
        const auto rows = deskRows();
        return int(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !isNull(r[TeilnehmerNr]); }));
    }

private slots:
    void initTestCase()
    {
        if (const QString why = factory_.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        checkAfterWrites = factory_.verify;
    }

    void cleanupTestCase() { checkAfterWrites = nullptr; }

    // What the checks after the writes of the case found.
    void cleanup()
    {
        const QStringList found = std::exchange(writeProblems, {});
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    }

    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    void listOrderIsGermanAndCaseInsensitive()
    {
        // Shuffled on insert; ö with o, ü after u, ß as ss, case ignored,
        // equal names next to each other ordered by Vorname.
        const QStringList expected = {"Gabi Becker", "Emil Böhm",  "Fritz Bohr",
                                      "Dora Mueller", "Carl Muller", "Anna Müller",
                                      "Anna Müller", "Bert müller", "Hans Strauß",
                                      "Ida Strausz"};
        std::vector<Row> rows;
        for (int i : {8, 3, 0, 9, 5, 1, 7, 2, 6, 4}) {
            const QStringList parts = expected[i].split(' ');
            rows.push_back(person(i + 1, parts[0], parts[1]));
        }
        Desk d(make(rows));
        QCOMPARE(d.list.rowCount(), 10);
        QCOMPARE(d.list.position(), 0);
        QStringList got;
        for (int i = 0; i < d.list.rowCount(); ++i) {
            const auto row = d.list.displayRow(i);
            got << asText(row[Vorname]) + ' ' + asText(row[NachName]);
        }
        QCOMPARE(got, expected);
        QCOMPARE(d.vorname(), QStringLiteral("Gabi"));
    }

    void listOrderPutsLettersBeyondLatin1WithTheirBase()
    {
        // As Access orders them: a letter with a mark beyond Latin-1 right
        // after its base letter, before the next base letter; Greek,
        // Cyrillic and CJK after the Latin letters.
        const QStringList expected = {"Cosic",  "Ćosić",    "Cosima",      "Dvorak", "Dvořák", "Dvorakova",
                                      "Lukas",  "Łukasiewicz", "Lutz",     "Nguyen", "Nguyễn", "Nguyet",
                                      "Sahin",  "Şahin",    "Sahne",       "Zak",    "Žák",    "Zalewski",
                                      "Αλέξης", "Παπαδόπουλος", "Алексей", "Иванов", "山田"};
        std::vector<Row> rows;
        for (int i = 0; i < expected.size(); ++i) {
            const int from = (i * 7) % int(expected.size());  // shuffled on insert
            rows.push_back(person(from + 1, "A", expected[from]));
        }
        Desk d(make(rows));
        QStringList got;
        for (int i = 0; i < d.list.rowCount(); ++i)
            got << asText(d.list.displayRow(i)[NachName]);
        QCOMPARE(got, expected);
    }

    void namesWithControlCharactersReadAsStored()
    {
        // Backslashes, tabs and line breaks are what a server's text
        // stream escapes; a text "\\N" must not read as null, nor a null
        // as that text.
        const QStringList names = {"Tab\tName", "Back\\slash", "Zeilen\nUmbruch", "\\N", "Ärger\r"};
        std::vector<Row> rows;
        for (int i = 0; i < names.size(); ++i)
            rows.push_back(person(i + 1, "V", names[i]));
        rows.push_back(person(std::nullopt, "Ohne", std::nullopt));
        if (factory_.numbersRequired)
            rows.back()[TeilnehmerNr] = std::int32_t(99);
        Desk d(make(rows));
        QStringList got;
        for (int i = 0; i < d.list.rowCount(); ++i) {
            const Value v = d.list.displayRow(i)[NachName];
            got << (isNull(v) ? QStringLiteral("<null>") : asText(v));
        }
        got.sort();
        QStringList expected = names;
        expected << "<null>";
        expected.sort();
        QCOMPARE(got, expected);
        for (const QString& name : names) {
            QVERIFY2(d.list.locate(QStringLiteral("nachName"), name), qPrintable(name));
            QCOMPARE(asText(d.list.value(NachName)), name);
        }
    }

    void displayRowsMatchRowByRow()
    {
        // A block as the grid reads it: the rows one by one would show the
        // same, the end is clamped, a pending edit shows, a row another desk
        // deleted shows empty.
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        const int n = d.list.rowCount();
        const auto block = d.list.displayRows(-3, n + 10);
        QCOMPARE(int(block.size()), n);
        for (int i = 0; i < n; ++i)
            QCOMPARE(block[std::size_t(i)], d.list.displayRow(i));
        QCOMPARE(d.list.displayRows(n - 2, 5).size(), 2u);
        QVERIFY(d.list.displayRows(n, 5).empty());

        d.list.moveTo(4);
        d.list.beginEdit();
        d.list.assign(Bezahlt, true);
        other.list.moveTo(5);
        const QString gone = asText(other.list.value(Vorname));
        other.list.deleteCurrent();
        const auto after = d.list.displayRows(3, 4);
        QCOMPARE(after[1][Bezahlt], Value(true));  // the pending edit
        QCOMPARE(after[0], block[3]);
        QCOMPARE(after[2], (std::array<Value, kColumnCount>{}));  // deleted meanwhile
        QCOMPARE(after[3], block[6]);
        QVERIFY(!gone.isEmpty());
        d.list.cancel();
    }

    void emptyTableWritesNothing()
    {
        const QString db = make({});
        Desk d(db);
        QSignalSpy spy(&d.list, &ParticipantList::changed);
        QVERIFY(d.list.isEmpty());
        QCOMPARE(d.list.position(), -1);
        QVERIFY(isNull(d.list.value(TeilnehmerNr)));
        QCOMPARE(asInt(d.list.value(TeilnehmerNr)), 0);
        d.list.beginEdit();  // ignored: no participant may be created
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        d.list.post();
        d.list.next();
        QVERIFY(!d.list.locate(QStringLiteral("nachName"), QStringLiteral("A")));
        QVERIFY(!d.list.locate(QStringLiteral("Teilnehmernr"), QStringLiteral("x")));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(errorOf([&] { d.list.deleteCurrent(); }),
                 QStringLiteral("teilnehmer: Operation bei leerer Datenmenge nicht ausführbar"));
        CountQuery q(d.db);
        q.open();
        QVERIFY(q.eof());
        QCOMPARE(q.anzahl(), 0);
        QVERIFY(openBackend(db)->openList(ParticipantList::kStatement).keys.empty());
    }

    void movesClampAndSignalOnlyRealMoves()
    {
        Desk d(make(deskRows()));
        const int n = d.list.rowCount();
        QCOMPARE(n, 22);
        QSignalSpy spy(&d.list, &ParticipantList::changed);
        d.list.prior();  // already first
        QCOMPARE(spy.count(), 0);
        d.list.next();
        QCOMPARE(d.list.position(), 1);
        d.list.last();
        QCOMPARE(d.list.position(), n - 1);
        d.list.next();
        QCOMPARE(d.list.position(), n - 1);
        d.list.moveBy(-5);
        QCOMPARE(d.list.position(), n - 6);
        d.list.moveBy(INT32_MIN);
        QCOMPARE(d.list.position(), 0);
        d.list.moveTo(1 << 30);
        QCOMPARE(d.list.position(), n - 1);
        d.list.first();
        QCOMPARE(d.list.position(), 0);
        QCOMPARE(spy.count(), 6);
        // Every move reads the row the cursor lands on.
        d.list.moveTo(3);
        QCOMPARE(d.list.current().values, d.list.displayRow(3));
    }

    void rowImageCarriesValuesAndMarks()
    {
        Desk d(make({person(7, "Ida", "Strausz", true, false, 4550)}));
        const RowImage& img = d.list.current();
        QVERIFY(img.changed.none());
        QCOMPARE(img.values[TeilnehmerNr], Value(std::int32_t(7)));
        QCOMPARE(img.values[NachName], Value(QStringLiteral("Strausz")));
        QCOMPARE(img.values[Checkin], Value(true));
        QCOMPARE(img.values[Checkindate], Value(DateTime{45000.25}));
        QCOMPARE(img.values[Bezahlt], Value(false));
        QVERIFY(isNull(img.values[Bezahltam]));
        QCOMPARE(img.values[GesamtBetrag], Value(Currency{455000}));

        d.list.beginEdit();
        QSignalSpy spy(&d.list, &ParticipantList::changed);
        d.list.assign(Bezahlt, true);
        d.list.assign(Vorname, QString());  // an empty text is stored as null
        QCOMPARE(spy.count(), 2);
        QCOMPARE(int(img.changed.count()), 2);
        QVERIFY(img.changed.test(Bezahlt) && img.changed.test(Vorname));
        QVERIFY(isNull(img.values[Vorname]));
        QCOMPARE(d.list.displayRow(0)[Bezahlt], Value(true));  // the grid shows it at once
        QCOMPARE(errorOf([&] { d.list.assign(Checkindate, QStringLiteral("morgen")); }),
                 QStringLiteral("teilnehmer: 'morgen' ist kein gültiger Wert für das Feld 'checkindate'"));
        d.list.cancel();
        QVERIFY(img.changed.none());
        QCOMPARE(img.values[Bezahlt], Value(false));
        QCOMPARE(img.values[Vorname], Value(QStringLiteral("Ida")));
        QCOMPARE(errorOf([&] { d.list.assign(Bezahlt, true); }),
                 QStringLiteral("teilnehmer: Datenmenge befindet sich nicht im Bearbeitungs- oder "
                                "Einfügemodus"));
    }

    void postWritesOnlyMarkedColumnsAndKeepsCursor()
    {
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        d.go(5);
        const int at = d.list.position();
        // Another desk records the payment after this desk showed the row
        // but before the check-in begins: begin-edit reads it afresh.
        other.go(5);
        other.list.beginEdit();
        other.list.assign(Bezahlt, true);
        other.list.assign(Bezahltam, DateTime{45001.5});
        other.list.post();

        d.list.beginEdit();
        QCOMPARE(d.list.value(Bezahlt), Value(true));
        d.list.assign(Checkin, true);
        d.list.assign(Checkindate, DateTime{45001.75});
        d.list.post();
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        QCOMPARE(d.list.position(), at);
        QVERIFY(d.list.current().changed.none());

        const auto row = storedRow(db, 5);
        QVERIFY(row);
        QCOMPARE((*row)[Checkin], Value(true));
        QCOMPARE((*row)[Checkindate], Value(DateTime{45001.75}));
        QCOMPARE((*row)[Bezahlt], Value(true));
        QCOMPARE((*row)[Bezahltam], Value(DateTime{45001.5}));
        QCOMPARE((*row)[NachName], Value(QStringLiteral("Mueller")));

        // Check-out stores the zero date, not null.
        d.list.beginEdit();
        d.list.assign(Checkin, false);
        d.list.assign(Checkindate, DateTime{0.0});
        d.list.post();
        QCOMPARE((*storedRow(db, 5))[Checkindate], Value(DateTime{0.0}));
    }

    void leavingRowPostsMarkedEditAndDropsUnmarked()
    {
        const QString db = make(deskRows());
        Desk d(db);
        d.go(1);
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        d.list.next();
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        QCOMPARE((*storedRow(db, 1))[Checkin], Value(true));

        d.go(3);
        d.list.beginEdit();
        d.list.prior();
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        QCOMPARE(*storedRow(db, 3), deskRows()[4]);  // untouched
    }

    void conflictKeepsPendingEditUntilPostedAgain()
    {
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        d.go(12);
        d.list.beginEdit();
        other.go(12);
        other.list.beginEdit();
        other.list.assign(Bezahlt, true);
        other.list.post();

        d.list.assign(Checkin, true);
        const int at = d.list.position();
        const QString conflict = errorOf([&] { d.list.post(); });
        QVERIFY2(conflict.contains(QStringLiteral("anderen Platz")), qPrintable(conflict));
        QVERIFY(!conflict.startsWith(QStringLiteral("teilnehmer:")));
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
        QVERIFY(d.list.current().changed.test(Checkin));
        QCOMPARE(d.list.value(Checkin), Value(true));
        QCOMPARE((*storedRow(db, 12))[Checkin], Value(false));  // nothing written
        QCOMPARE((*storedRow(db, 12))[Bezahlt], Value(true));

        // The desk has seen the message; leaving the row stores the pending
        // values over the other desk's, column by column.
        d.list.next();
        QCOMPARE(d.list.position(), at + 1);
        QCOMPARE((*storedRow(db, 12))[Checkin], Value(true));
        QCOMPARE((*storedRow(db, 12))[Bezahlt], Value(true));
    }

    // A post that fails for any reason but a conflict was no conflict the
    // user saw: the edit stays pending and the next press still compares
    // with the row as it was at beginEdit, so the change another desk made
    // while this desk's post failed is reported, not overwritten.
    void failedPostKeepsBeginEditImage_data()
    {
        QTest::addColumn<Reason>("reason");
        QTest::newRow("busy") << Reason::Busy;
        QTest::newRow("i/o") << Reason::IO;
        QTest::newRow("damaged") << Reason::Damaged;
        QTest::newRow("read-only") << Reason::ReadOnly;
        QTest::newRow("other") << Reason::Other;
    }

    void failedPostKeepsBeginEditImage()
    {
        QFETCH(Reason, reason);
        const QString db = make(deskRows());
        Connection c;
        auto owned = std::make_unique<FailingUpdate>(deskBackend(db));
        FailingUpdate* backend = owned.get();
        c.openWith(std::move(owned));
        ParticipantList list(c);
        list.open();
        QVERIFY(list.locate(QStringLiteral("Teilnehmernr"), QStringLiteral("12")));
        list.beginEdit();
        list.assign(Checkin, true);

        backend->failure = StoreError(QStringLiteral("gescheitert"), reason);
        backend->meanwhile = [&] {
            Desk other(db);
            other.go(12);
            other.list.beginEdit();
            other.list.assign(Bezahlt, true);
            other.list.post();
        };
        QCOMPARE(errorOf([&] { list.post(); }), QStringLiteral("gescheitert"));
        QCOMPARE(list.state(), ParticipantList::State::Editing);
        QVERIFY(list.current().changed.test(Checkin));
        QCOMPARE((*storedRow(db, 12))[Checkin], Value(false));

        // The other desk's payment is reported at the next press, every time
        // until a conflict was shown; then the pending check-in is stored
        // beside the payment.
        QCOMPARE(errorOf([&] { list.post(); }), conflictMessage());
        QCOMPARE(list.state(), ParticipantList::State::Editing);
        list.post();
        QCOMPARE(list.state(), ParticipantList::State::Browsing);
        QCOMPARE((*storedRow(db, 12))[Checkin], Value(true));
        QCOMPARE((*storedRow(db, 12))[Bezahlt], Value(true));
    }

    // The commit stands once it returned: a re-read that fails afterwards
    // (the file busy, the server gone) must not report the post as failed,
    // or the volunteer presses again and applies the click twice.
    void postWhoseReReadFailsReportsSuccess()
    {
        const QString db = make(deskRows());
        Connection c;
        auto owned = std::make_unique<FailingUpdate>(deskBackend(db));
        FailingUpdate* backend = owned.get();
        c.openWith(std::move(owned));
        ParticipantList list(c);
        list.open();
        QVERIFY(list.locate(QStringLiteral("Teilnehmernr"), QStringLiteral("12")));
        list.beginEdit();
        list.assign(Checkin, true);
        backend->readFailureAfterCommit = StoreError(busyMessage(), Reason::Busy);
        list.post();
        QCOMPARE(list.state(), ParticipantList::State::Browsing);
        QCOMPARE(list.value(Checkin), Value(true));
        QCOMPARE((*storedRow(db, 12))[Checkin], Value(true));
    }

    void deleteWhoseReReadFailsReportsSuccess()
    {
        const QString db = make(deskRows());
        Connection c;
        auto owned = std::make_unique<FailingUpdate>(deskBackend(db));
        FailingUpdate* backend = owned.get();
        c.openWith(std::move(owned));
        ParticipantList list(c);
        list.open();
        const int rows = list.rowCount();
        QVERIFY(list.locate(QStringLiteral("Teilnehmernr"), QStringLiteral("12")));
        backend->readFailureAfterCommit = StoreError(busyMessage(), Reason::Busy);
        list.deleteCurrent();
        QCOMPARE(list.rowCount(), rows - 1);
        QVERIFY(!storedRow(db, 12));
    }

    void rowDeletedByAnotherDesk()
    {
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        d.go(12);
        const int at = d.list.position();
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        other.go(12);
        other.list.deleteCurrent();

        // The edit can never be stored: it is dropped with the message, so
        // the desk is not pinned to the row by a post that always fails.
        QVERIFY(errorOf([&] { d.list.post(); }).contains(QStringLiteral("gelöscht")));
        QCOMPARE(d.list.position(), at);
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        QVERIFY(isNull(d.list.value(TeilnehmerNr)));  // shows as empty
        QVERIFY(!storedRow(db, 12));                  // nothing came back
        QVERIFY(errorOf([&] { d.list.beginEdit(); }).contains(QStringLiteral("gelöscht")));
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        d.list.next();
        QCOMPARE(d.list.position(), at + 1);

        // Deleting it here as well counts as done.
        d.list.prior();
        d.list.deleteCurrent();
        QCOMPARE(d.list.rowCount(), 21);
        QVERIFY(!storedRow(db, 12));
    }

    void deleteMovesToFollowingOrNewLast()
    {
        const QString db = make(deskRows());
        Desk d(db);
        d.list.moveTo(2);
        const auto following = d.list.displayRow(3);
        QSignalSpy spy(&d.list, &ParticipantList::changed);
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        d.list.deleteCurrent();  // the pending edit goes with the row
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        QCOMPARE(d.list.position(), 2);
        QCOMPARE(d.list.current().values, following);
        QCOMPARE(d.list.rowCount(), 21);
        QVERIFY(spy.count() >= 1);

        d.list.last();
        const auto before = d.list.displayRow(d.list.rowCount() - 2);
        d.list.deleteCurrent();
        QCOMPARE(d.list.position(), 19);
        QCOMPARE(d.list.current().values, before);
        QCOMPARE(openBackend(db)->openList(ParticipantList::kStatement).keys.size(), 20u);
        // Deleted rows are gone for locate too.
        QVERIFY(!d.list.locate(QStringLiteral("nachName"), QStringLiteral("Zander")));
    }

    void locate_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("found");  // Vorname of the hit, empty: none

        const QString de = QStringLiteral("de_DE"), en = QStringLiteral("en_US");
        const QString name = QStringLiteral("nachName"), nr = QStringLiteral("Teilnehmernr");
        struct Case {
            const char* tag;
            QString locale, field, text, found;
        };
        const Case cases[] = {
            {"first M in list order", de, name, "M", "Dora"},
            {"lower case finds capital", de, name, "mü", "Anna"},
            {"upper case", de, name, "MÜLLER", "Anna"},
            {"mul: Muller before Müller", de, name, "mul", "Carl"},
            {"field name in any case", de, "NACHNAME", "böhm", "Emil"},
            {"ß folds to ss", de, name, "Strauss", "Hans"},
            {"asterisk literal", de, name, "*", "Jan"},
            {"asterisk not a wildcard", de, name, "S*", ""},
            {"question mark literal", de, name, "?", "Kai"},
            {"question mark not a wildcard", de, name, "?rage", ""},
            {"hash literal", de, name, "#", "Lea"},
            {"bracket literal", de, name, "[", "Max"},
            {"double quote literal", de, name, "\"", "Nina"},
            {"single quote", de, name, "O'", "Olaf"},
            {"percent literal", de, name, "%", "Paul"},
            {"percent not a wildcard", de, name, "M%", ""},
            {"underscore not a wildcard", de, name, "M_ller", ""},
            {"underscore literal", de, name, "_", "Ute"},
            {"backslash", de, name, "\\", ""},
            {"leading blank is part of the prefix", de, name, " Le", "Tom"},
            {"without the blank", de, name, "Leer", ""},
            {"nobody", de, name, "xyz", ""},
            {"12 is not 1, 120 or 312", de, nr, "12", "Emil"},
            {"one", de, nr, "1", "Anna"},
            {"German thousands", de, nr, "1.234", "Hans"},
            {"German decimal comma", de, nr, "12,0", "Emil"},
            {"German comma fraction", de, nr, "1,234", ""},
            {"English thousands", en, nr, "1,234", "Hans"},
            {"English decimal point", en, nr, "1.234", ""},
            {"blanks, sign, zeros", de, nr, " +012 ", "Emil"},
            {"null number never matches", de, nr, "0", ""},
            {"no such number", de, nr, "99", ""},
            {"NUL after a letter", de, name, QString::fromUtf8("M\0", 2), ""},
            {"NUL alone", de, name, QString(QChar(0)), ""},
        };
        for (const Case& c : cases)
            QTest::newRow(c.tag) << c.locale << c.field << c.text << c.found;
    }

    void locate()
    {
        QFETCH(QString, locale);
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, found);
        QLocale::setDefault(QLocale(locale));
        Desk d(make(deskRows()));
        d.list.moveTo(5);
        const auto before = d.list.current().values;
        QCOMPARE(d.list.locate(field, text), !found.isEmpty());
        if (found.isEmpty())
            QCOMPARE(d.list.current().values, before);
        else
            QCOMPARE(d.vorname(), found);
    }

    // Names typed without their accents, as on a keyboard without umlauts:
    // every backend lands on the same participant, the first in list order.
    void accentFreeSearch_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("found");  // Vorname of the hit, empty: none
        const char* cases[][2] = {
            {"ahr", "Vera"},       {"ÄHR", "Vera"},       {"ahre", "Vera"},    {"ahrens", "Otto"},
            {"dvor", "Wim"},       {"dvořák", "Wim"},      {"DVORAK", "Wim"},   {"strass", "Xaver"},
            {"strau", "Hans"},     {"strauss", "Hans"},   {"mu", "Dora"},      {"mul", "Carl"},
            {"mü", "Anna"},        {"mül", "Anna"},       {"müe", ""},         {"kohl", "Jens"},
            {"köhl", "Jens"},      {"orst", "Niels"},     {"lodz", "Lena"},    {"aeb", "Sune"},
            {"æb", "Sune"},        {"ä", "Vera"},         {"kö", "Jens"},      {"dvó", ""},
        };
        for (const auto& c : cases)
            QTest::newRow(c[0]) << QString::fromUtf8(c[0]) << QString::fromUtf8(c[1]);
    }

    void accentFreeSearch()
    {
        QFETCH(QString, text);
        QFETCH(QString, found);
        Desk d(make({
            person(1, "Vera", "Ährenfeld"), person(2, "Otto", "Ahrens"),     person(3, "Wim", "Dvořák"),
            person(4, "Xaver", "Straße"),  person(5, "Hans", "Strauß"),      person(6, "Dora", "Mueller"),
            person(7, "Carl", "Muller"),   person(8, "Anna", "Müller"),
            // Stored decomposed (o and a combining diaeresis), as some tools write it.
            person(9, "Jens", QStringLiteral("Ko\u0308hler")),
            person(10, "Niels", "Ørsted"), person(11, "Lena", "Łódź"),       person(12, "Sune", "Æbeltoft"),
            person(13, "Zeno", "Zander"),
        }));
        d.go(13);
        QCOMPARE(d.list.locate(QStringLiteral("nachName"), text), !found.isEmpty());
        QCOMPARE(d.vorname(), found.isEmpty() ? QStringLiteral("Zeno") : found);
    }

    // The live view: a look that finds the store as it was re-reads nothing;
    // another desk's write is seen and read into the current row, but an
    // edit pending here is left exactly as it is, and the cursor never moves.
    void liveViewSeesOtherDesks()
    {
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        d.go(12);
        other.go(12);
        QSignalSpy spy(&d.list, &ParticipantList::storeChanged);
        // Until a look finds the store quiet: a file's mark says nothing
        // within two seconds of its last write, a server's also moves with
        // work on its other databases.
        QTRY_VERIFY_WITH_TIMEOUT(!d.db.backend()->changeMark().isEmpty(), 5000);
        const auto quietLook = [&] {
            d.list.checkForChanges();
            spy.clear();
            d.list.checkForChanges();
            return spy.count() == 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(quietLook(), 5000);

        other.list.beginEdit();
        other.list.assign(Checkin, true);
        other.list.post();
        d.list.checkForChanges();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(d.list.value(Checkin), Value(true));
        QCOMPARE(d.vorname(), QStringLiteral("Emil"));

        d.list.beginEdit();
        d.list.assign(Bezahlt, true);
        other.list.beginEdit();
        other.list.assign(Checkin, false);
        other.list.post();
        d.list.checkForChanges();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
        QCOMPARE(d.list.value(Checkin), Value(true));
        QCOMPARE(d.list.value(Bezahlt), Value(true));
        QVERIFY(d.list.current().changed.test(Bezahlt));
        QCOMPARE(d.vorname(), QStringLiteral("Emil"));
    }

    void locateRejectsTextThatIsNoNumber_data()
    {
        QTest::addColumn<QString>("text");
        for (const char* t : {"1a", "'", "-", "+", " ", "1 2", "1e3", "12\""})
            QTest::newRow(t) << QString::fromUtf8(t);
    }

    void locateRejectsTextThatIsNoNumber()
    {
        QFETCH(QString, text);
        Desk d(make(deskRows()));
        d.list.moveTo(4);
        QSignalSpy spy(&d.list, &ParticipantList::changed);
        QCOMPARE(errorOf([&] { d.list.locate(QStringLiteral("Teilnehmernr"), text); }),
                 QStringLiteral("teilnehmer: '%1' ist kein gültiger Wert für das Feld 'TeilnehmerNr'")
                     .arg(text));
        QCOMPARE(d.list.position(), 4);
        QCOMPARE(spy.count(), 0);
    }

    void locateHandlesPendingEdit()
    {
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        // The current participant again: nothing happens at all.
        d.go(12);
        QSignalSpy spy(&d.list, &ParticipantList::changed);
        QVERIFY(d.list.locate(QStringLiteral("nachName"), QStringLiteral("Böhm")));
        QCOMPARE(spy.count(), 0);

        // A marked edit is posted before the move.
        d.list.beginEdit();
        d.list.assign(Bezahlt, true);
        QVERIFY(d.list.locate(QStringLiteral("nachName"), QStringLiteral("Bohr")));
        QCOMPARE(d.vorname(), QStringLiteral("Fritz"));
        QCOMPARE((*storedRow(db, 12))[Bezahlt], Value(true));

        // A post that fails keeps the cursor and reports.
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        other.go(120);
        other.list.beginEdit();
        other.list.assign(Bezahlt, true);
        other.list.post();
        const int at = d.list.position();
        QVERIFY(!errorOf([&] { d.list.locate(QStringLiteral("nachName"), QStringLiteral("B")); })
                     .isEmpty());
        QCOMPARE(d.list.position(), at);
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
    }

    void countQuery_data()
    {
        QTest::addColumn<std::vector<Row>>("rows");
        QTest::addColumn<int>("resultRows");
        QTest::addColumn<int>("in");
        QTest::addColumn<int>("out");
        QTest::newRow("empty table") << std::vector<Row>{} << 0 << 0 << 0;
        QTest::newRow("nobody in") << std::vector<Row>{person(1, "A", "X"), person(2, "B", "Y")}
                                   << 1 << 0 << 2;
        QTest::newRow("all in") << std::vector<Row>{person(1, "A", "X", true), person(2, "B", "Y", true)}
                                << 1 << 2 << 0;
        QTest::newRow("mixed, null number not counted")
            << std::vector<Row>{person(1, "A", "X", true), person(std::nullopt, "B", "Y", true),
                                person(3, "C", "Z"), person(std::nullopt, "D", "W")}
            << 2 << 1 << 1;
    }

    void countQuery()
    {
        QFETCH(std::vector<Row>, rows);
        QFETCH(int, resultRows);
        QFETCH(int, in);
        QFETCH(int, out);
        if (factory_.numbersRequired
            && std::any_of(rows.begin(), rows.end(), [](const Row& r) { return isNull(r[TeilnehmerNr]); }))
            QSKIP("Der Primärschlüssel auf TeilnehmerNr nimmt keinen Teilnehmer ohne Nummer auf.");
        Desk d(make(rows));
        CountQuery q(d.db);
        q.open();
        int seen = 0, counted[2] = {0, 0};
        bool trueFirst = true;
        for (; !q.eof(); q.next()) {
            if (seen == 1 && q.checkin())
                trueFirst = false;
            counted[q.checkin() ? 0 : 1] += q.anzahl();
            ++seen;
        }
        QCOMPARE(seen, resultRows);
        QCOMPARE(counted[0], in);
        QCOMPARE(counted[1], out);
        QVERIFY(trueFirst);  // -1 sorts before 0
        q.next();            // stays put past the end
        QVERIFY(q.eof());
        q.close();
        QVERIFY(!q.isOpen());
    }

    void countIsFreshAtEveryOpen()
    {
        const QString db = make(deskRows());
        Desk d(db);
        Desk other(db);
        CountQuery q(d.db);
        q.open();
        QCOMPARE(q.anzahl(), numberedInDesk());  // everyone out
        QVERIFY(!q.checkin());
        other.go(1);
        other.list.beginEdit();
        other.list.assign(Checkin, true);
        other.list.post();
        q.close();
        q.open();
        QVERIFY(q.checkin());
        QCOMPARE(q.anzahl(), 1);
        q.next();
        QCOMPARE(q.anzahl(), numberedInDesk() - 1);
    }

    // The status refresh counts at every keystroke: the last count is
    // shown again while the backend's mark stands, and counted afresh once
    // any desk wrote, this one or one in another process.
    void countReusedUntilAnyDeskWrites()
    {
        const QString db = make(deskRows());
        const int numbered = numberedInDesk();
        auto counting = std::make_unique<CountingBackend>(openBackend(db));
        CountingBackend& backend = *counting;
        Connection c;
        c.openWith(std::move(counting));
        ParticipantList list(c);
        list.open();
        CountQuery q(c);
        const auto counted = [&] {
            int in = 0, out = 0;
            for (q.open(); !q.eof(); q.next())
                (q.checkin() ? in : out) += q.anzahl();
            q.close();
            return QStringLiteral("%1 in, %2 out").arg(in).arg(out);
        };
        // Two more opens show the same and count nothing. Retried: a file's
        // mark says nothing within two seconds of its last write, and a
        // server's also moves with work on its other databases.
        const auto reusedOnce = [&] {
            const QString first = counted();
            const int runs = backend.counts;
            return counted() == first && counted() == first && backend.counts == runs;
        };
        QCOMPARE(counted(), QStringLiteral("0 in, %1 out").arg(numbered));
        QTRY_VERIFY_WITH_TIMEOUT(reusedOnce(), 5000);

        // This desk's own writes, the first of which may set the file up.
        for (const int nr : {1, 3}) {
            QVERIFY(list.locate(QStringLiteral("Teilnehmernr"), QString::number(nr)));
            list.beginEdit();
            list.assign(Checkin, true);
            list.post();
            const int in = nr == 1 ? 1 : 2;
            QCOMPARE(counted(), QStringLiteral("%1 in, %2 out").arg(in).arg(numbered - in));
            QTRY_VERIFY_WITH_TIMEOUT(reusedOnce(), 5000);
        }

        QCOMPARE(otherDeskProcess({"checkin", db, "2"}), 0);
        QCOMPARE(counted(), QStringLiteral("3 in, %1 out").arg(numbered - 3));
        QTRY_VERIFY_WITH_TIMEOUT(reusedOnce(), 5000);
        if (const QString access = accessCheckins(db); !access.isEmpty())
        {
            // Quentin lists as 0 without a number, as 6 where the key gave him one.
            const bool keyed = factory_.numbersRequired;
            QCOMPARE(access, (keyed ? QString() : QStringLiteral("0=0,")) + QStringLiteral("1=1,2=1,3=1,4=0,5=0,")
                                 + (keyed ? QStringLiteral("6=0,") : QString())
                                 + QStringLiteral("7=0,8=0,9=0,10=0,11=0,12=0,13=0,14=0,15=0,"
                                                  "16=0,17=0,18=0,19=0,120=0,312=0,1234=0"));
        }
    }

    void closedDatasetsAndConnection()
    {
        const QString db = make(deskRows());
        Connection c;
        c.database = db;
        ParticipantList list(c);
        CountQuery q(c);
        const QString closed = QStringLiteral("teilnehmer: Operation bei geschlossener Datenmenge nicht ausführbar");
        QCOMPARE(errorOf([&] { list.beginEdit(); }), closed);
        QCOMPARE(errorOf([&] { list.next(); }), closed);
        QVERIFY(!errorOf([&] { list.open(); }).isEmpty());  // connection not open
        QVERIFY(errorOf([&] { q.open(); }).startsWith(QStringLiteral("query: ")));
        QVERIFY(!list.locate(QStringLiteral("nachName"), QStringLiteral("M")));

        c.open();
        list.open();
        list.beginEdit();
        list.assign(Checkin, true);
        q.open();
        QSignalSpy spy(&list, &ParticipantList::changed);
        c.close();  // closes both datasets; the pending edit is not stored
        QVERIFY(!list.isOpen() && !q.isOpen() && !c.connected());
        QCOMPARE(spy.count(), 1);
        QVERIFY(isNull(list.value(TeilnehmerNr)));
        QCOMPARE((*storedRow(db, 312))[Checkin], Value(false));
    }

    void readOnlyFileRefusesEdits()
    {
        const QString db = factory_.readOnly(make(deskRows()));
        QVERIFY(!db.isEmpty());
        Desk d(db);
        QCOMPARE(d.list.rowCount(), 22);
        QVERIFY(!d.db.backend()->writable());
        const QString readOnly =
            QStringLiteral("teilnehmer: Eine Datenmenge, die nur zum Lesen ist, kann nicht geändert werden");
        QCOMPARE(errorOf([&] { d.list.beginEdit(); }), readOnly);
        QCOMPARE(errorOf([&] { d.list.deleteCurrent(); }), readOnly);
        QCOMPARE(d.list.state(), ParticipantList::State::Browsing);
        QVERIFY(d.list.locate(QStringLiteral("nachName"), QStringLiteral("Str")));
        CountQuery q(d.db);
        q.open();
        QCOMPARE(q.anzahl(), numberedInDesk());
    }
};

// A backend that only answers openList, for the list's own field checks.
class ColumnsOnly : public Backend {
public:
    explicit ColumnsOnly(std::vector<ResultColumn> c) : columns_(std::move(c)) {}
    ListResult openList(const QString&) override { return {columns_, {}, {}, {}}; }
    std::optional<std::array<Value, kColumnCount>> readRow(RowKey) override { return {}; }
    void updateRow(RowKey, const std::array<Value, kColumnCount>&, const RowImage&) override {}
    void deleteRow(RowKey) override {}
    std::vector<CountRow> count(const QString&) override { return {}; }
    bool writable() const override { return true; }

private:
    std::vector<ResultColumn> columns_;
};

namespace {

// Runs SQL on a new or existing file directly, bypassing the store.
void runSql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const QString text = error ? QString::fromUtf8(error) : QString();
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(text));
}

// The error text of opening connection and list on `path`.
QString openError(const QString& path)
{
    Connection c;
    c.database = path;
    ParticipantList list(c);
    return errorOf([&] {
        c.open();
        list.open();
    });
}

}  // namespace

class SqliteTests : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString path(const char* name) const { return dir_->filePath(QString::fromLatin1(name)); }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void fieldChecksOfTheList_data()
    {
        QTest::addColumn<int>("drop");     // column left out, -1 none
        QTest::addColumn<int>("retype");   // column given the wrong kind, -1 none
        QTest::addColumn<QString>("error");
        QTest::newRow("missing") << int(Checkindate) << -1
                                 << "teilnehmer: Das Feld 'checkindate' wurde nicht gefunden";
        QTest::newRow("wrong kind") << -1 << int(GesamtBetrag)
                                    << "teilnehmer: Unterschiedliche Typen für Feld 'GesamtBetrag'; "
                                       "erwartet: Währung, gefunden: Text";
        QTest::newRow("all fit") << -1 << -1 << QString();
    }

    void fieldChecksOfTheList()
    {
        QFETCH(int, drop);
        QFETCH(int, retype);
        QFETCH(QString, error);
        std::vector<ResultColumn> columns;
        for (int c = 0; c < kColumnCount; ++c) {
            if (c == drop)
                continue;
            // Names as the statement spells them: any case binds.
            columns.push_back({QString::fromLatin1(columnName(Column(c))).toUpper(),
                               c == retype ? Kind::Text : columnKind(Column(c))});
        }
        Connection conn;
        conn.openWith(std::make_unique<ColumnsOnly>(columns));
        ParticipantList list(conn);
        QCOMPARE(errorOf([&] { list.open(); }), error);
        QCOMPARE(list.isOpen(), error.isEmpty());
    }

    void badFilesGiveGermanMessages_data()
    {
        QTest::addColumn<QString>("setup");  // SQL run first; "-" no file, "text" a text file
        QTest::addColumn<QString>("error");
        const QString good = QString::fromLatin1(sqlite::kCreateTeilnehmer);
        QString wrongKind = good;
        wrongKind.replace("GesamtBetrag CURRENCY", "GesamtBetrag TEXT");
        QString missing = good;
        missing.replace("checkindate DATETIME,", "");
        QString unknownType = good;
        unknownType.replace("bezahltam DATETIME", "bezahltam BLOB");
        QString lowerCase = good;
        lowerCase.replace("CREATE TABLE Teilnehmer", "CREATE TABLE teilnehmer")
            .replace("NachName", "nachname");

        QTest::newRow("missing file") << "-" << "Die Datenbankdatei '%1' wurde nicht gefunden.";
        QTest::newRow("not a database") << "text" << "Die Datei '%1' ist keine SQLite-Datenbank.";
        QTest::newRow("no table") << "CREATE TABLE Andere (x INTEGER);"
                                  << "Die Tabelle 'Teilnehmer' gibt es in der Datenbank nicht.";
        QTest::newRow("a view") << "CREATE TABLE t (x); CREATE VIEW Teilnehmer AS SELECT * FROM t;"
                                << "'Teilnehmer' ist eine Sicht; die Teilnehmer müssen in einer "
                                   "Tabelle stehen.";
        QTest::newRow("missing column") << missing
                                        << "Die Spalte 'checkindate' fehlt in der Tabelle 'Teilnehmer'.";
        QTest::newRow("wrong kind") << wrongKind
                                    << "teilnehmer: Unterschiedliche Typen für Feld 'GesamtBetrag'; "
                                       "erwartet: Währung, gefunden: Text (TEXT)";
        QTest::newRow("unknown type")
            << unknownType
            << "Die Spalte 'bezahltam' der Tabelle 'Teilnehmer' hat den Datentyp 'BLOB', den die "
               "Anwendung nicht lesen kann.";
        QTest::newRow("names in other case") << lowerCase << QString();
    }

    void badFilesGiveGermanMessages()
    {
        QFETCH(QString, setup);
        QFETCH(QString, error);
        const QString db = path("x.db");
        if (setup == u"text") {
            QFile f(db);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        } else if (setup != u"-") {
            runSql(db, setup.toUtf8().constData());
        }
        const QByteArray before = QFile::exists(db) ? [&] {
            QFile f(db);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }() : QByteArray();
        QCOMPARE(openError(db), error.contains(u"%1") ? error.arg(db) : error);
        QCOMPARE(QFile::exists(db), setup != u"-");  // a missing file is not created
        if (QFile::exists(db)) {
            QFile f(db);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), before);  // opening changes nothing
        }
    }

    // A desk whose file was replaced by something else tries to open it
    // again and again all day: a failed open must leave no connection, no
    // descriptor and no socket behind, on every backend.
    void failedOpensLeaveNothingOpen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("times");
        QTest::newRow("text file as SQLite") << "text" << 1000;
        QTest::newRow("missing file") << "missing" << 1000;
        QTest::newRow("text file as .mdb") << "text.mdb" << 1000;
        QTest::newRow("cut-short .mdb") << "cut.mdb" << 1000;
        QTest::newRow("SQLite without the table") << "no table" << 1000;
        QTest::newRow("server not listening") << "refused" << 200;
        QTest::newRow("server refuses the database") << "no database" << 20;  // each a whole login
    }

    void failedOpensLeaveNothingOpen()
    {
        QFETCH(QString, kind);
        QFETCH(int, times);
        QString db = path("x.db");
        const auto writeFile = [](const QString& name, const QByteArray& bytes) {
            QFile f(name);
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        };
        if (kind == u"text") {
            QVERIFY(writeFile(db, QByteArray(4096, 'x')));
        } else if (kind == u"text.mdb") {
            db = path("x.mdb");
            QVERIFY(writeFile(db, QByteArray(8192, 'x')));
        } else if (kind == u"cut.mdb") {
            db = storetest::makeJetFile(path("x.mdb"), {});
            QFile f(db);
            QVERIFY(f.resize(f.size() / 2));
        } else if (kind == u"no table") {
            runSql(db, "CREATE TABLE Andere (x INTEGER);");
        } else if (kind == u"refused" || kind == u"no database") {
            const QString server = qEnvironmentVariable("CHECKIN_PG_URI");
            if (server.isEmpty())
                QSKIP("kein PostgreSQL-Testserver (CHECKIN_PG_URI)");
            QUrl url(server);
            if (kind == u"refused") {
                url.setHost(QStringLiteral("127.0.0.1"));
                url.setPort(1);  // nobody listens there
            } else {
                url.setPath(QStringLiteral("/gibt_es_nicht_%1").arg(QCoreApplication::applicationPid()));
            }
            db = url.toString();
        }
        const auto descriptors = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size(); };
        const auto openOnce = [&] {
            // As the desk opens: the list too, where a file that is no
            // participant list shows.
            Connection c;
            c.database = db;
            ParticipantList list(c);
            return errorOf([&] {
                c.open();
                list.open();
            });
        };
        // Whatever the first open loads once (drivers, the text order) is
        // in place before counting.
        QVERIFY(!openOnce().isEmpty());
        const qsizetype fds = descriptors();
        const QStringList connections = QSqlDatabase::connectionNames();
        for (int i = 0; i < times; ++i) {
            const QString error = openOnce();
            QVERIFY2(!error.isEmpty(), "the open should have failed");
        }
        QCOMPARE(QSqlDatabase::connectionNames(), connections);
        QCOMPARE(descriptors(), fds);
    }

    void sqliteTextOrderAgreesWithIcu()
    {
        // The list's sort settles plain ASCII letters without ICU; on names
        // mixing letters, case, accents, ß, blanks and signs, every pair
        // must still come out as ICU's German order says.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(":memory:", &db), SQLITE_OK);
        const auto close = qScopeGuard([&] { sqlite3_close(db); });
        QVERIFY(installTextOrder(db));
        QCOMPARE(sqlite3_exec(db, "CREATE TABLE t (n TEXT COLLATE NOCASE)", nullptr, nullptr, nullptr), SQLITE_OK);
        const QStringList pieces = {"a", "A", "b", "z", "Z", "ä", "Ä", "ss", "ß", " ", "-", "'", "e\u0301", "1"};
        std::uint32_t seed = 7;
        QStringList names;
        for (int i = 0; i < 3000; ++i) {
            QString name;
            const int length = int((seed = seed * 1103515245 + 12345) >> 16) % 6;
            for (int k = 0; k < length; ++k)
                name += pieces[int((seed = seed * 1103515245 + 12345) >> 16) % pieces.size()];
            names << name;
        }
        sqlite3_stmt* insert = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr), SQLITE_OK);
        for (const QString& name : names) {
            const QByteArray utf8 = name.toUtf8();
            sqlite3_bind_text(insert, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            QCOMPARE(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        UErrorCode status = U_ZERO_ERROR;
        UCollator* icu = ucol_open("de", &status);
        QVERIFY(U_SUCCESS(status));
        const auto closeIcu = qScopeGuard([&] { ucol_close(icu); });
        ucol_setStrength(icu, UCOL_SECONDARY);
        sqlite3_stmt* sorted = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, "SELECT n FROM t ORDER BY n", -1, &sorted, nullptr), SQLITE_OK);
        QString previous;
        int rows = 0;
        while (sqlite3_step(sorted) == SQLITE_ROW) {
            const QString name = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(sorted, 0)));
            if (rows++ > 0)
                QVERIFY2(ucol_strcoll(icu, reinterpret_cast<const UChar*>(previous.utf16()), int32_t(previous.size()),
                                      reinterpret_cast<const UChar*>(name.utf16()), int32_t(name.size()))
                             != UCOL_GREATER,
                         qPrintable(previous + " | " + name));
            previous = name;
        }
        sqlite3_finalize(sorted);
        QCOMPARE(rows, int(names.size()));
    }

    void connectionTextNamesOneKind_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        const auto row = [](const char* name, const char* text, BackendKind kind) {
            QTest::newRow(name) << QString::fromUtf8(text) << int(kind);
        };
        row("server", "postgresql://desk@host/regatta", BackendKind::Server);
        row("server, short spelling", "postgres://desk@host/regatta", BackendKind::Server);
        row("server, any case", "  PostgreSQL://desk@host/regatta.mdb ", BackendKind::Server);
        row("access", "/daten/regatta.mdb", BackendKind::AccessFile);
        row("access, any case, blanks", " C:\\Daten\\REGATTA.ACCDB  ", BackendKind::AccessFile);
        row("sqlite", "/daten/regatta.sqlite", BackendKind::SqliteFile);
        row("sqlite without suffix", "regatta", BackendKind::SqliteFile);
        row("mdb inside the name only", "regatta.mdb.sqlite", BackendKind::SqliteFile);
        row("a folder named like a server", "postgres/regatta.db", BackendKind::SqliteFile);
    }

    void connectionTextNamesOneKind()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QCOMPARE(int(backendKind(text)), kind);
    }

    void backendChoiceByConnectionText()
    {
        // Nothing listens on port 1: the server's refusal comes back in German
        // (a build without the client says so instead).
#ifdef _WIN32
        const QString expected = QStringLiteral("arbeitet nicht mit PostgreSQL");
#else
        const QString expected = QStringLiteral("Verbindung zum PostgreSQL-Server");
#endif
        for (const char* server : {"postgresql://desk@127.0.0.1:1/regatta.mdb", "postgres://desk@127.0.0.1:1/regatta"})
            QVERIFY(errorOf([&] { openBackend(QString::fromLatin1(server)); }).contains(expected));
        QVERIFY(!errorOf([] { openBackend(QString()); }).isEmpty());
        // A bad address is named in the message, never with its password.
        for (const char* bad : {"postgresql://desk:geheim@127.0.0.1:1/",
                                "postgresql://desk@127.0.0.1:1/?password=geheim",
                                "postgresql://desk:geheim@127.0.0.1:1/x?password=geheim&a;b=c"}) {
            const QString m = errorOf([&] { openBackend(QString::fromLatin1(bad)); });
            QVERIFY2(!m.isEmpty() && !m.contains(QStringLiteral("geheim")), qPrintable(m));
        }
        // .mdb in any case goes to the Jet engine, which cannot read SQLite.
        const QString mdb = path("real.MDB");
        sqlite::createTeilnehmerTable(mdb);
        QVERIFY(openSqliteBackend(mdb));
        QVERIFY(!errorOf([&] { openBackend(mdb); }).isEmpty());
    }

    void valuesOnDiskFollowTheConventions()
    {
        // Read back with SQLite itself, not through the store: the post is
        // on disk when it returns, in the agreed representation.
        const QString db = path("d.sqlite");
        sqlite::createTeilnehmerTable(db);
        sqlite::insertRows(db, {person(5, "Dora", "Mueller", false, false, 1999)});
        Desk d(db);
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        d.list.assign(Checkindate, DateTime{45123.5});
        d.list.assign(Bezahlt, false);
        d.list.post();

        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(db).constData(), &raw, SQLITE_OPEN_READONLY, nullptr),
                 SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        QCOMPARE(sqlite3_prepare_v2(raw,
                                    "SELECT checkin, typeof(checkindate), checkindate, bezahlt, "
                                    "typeof(GesamtBetrag), GesamtBetrag, bezahltam FROM Teilnehmer",
                                    -1, &s, nullptr),
                 SQLITE_OK);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        const qint64 checkin = sqlite3_column_int64(s, 0);
        const QByteArray dateType = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        const double date = sqlite3_column_double(s, 2);
        const qint64 bezahlt = sqlite3_column_int64(s, 3);
        const QByteArray moneyType = reinterpret_cast<const char*>(sqlite3_column_text(s, 4));
        const qint64 money = sqlite3_column_int64(s, 5);
        const int paidAtType = sqlite3_column_type(s, 6);
        sqlite3_finalize(s);
        sqlite3_close(raw);
        QCOMPARE(checkin, qint64(-1));
        QCOMPARE(dateType, QByteArray("real"));
        QCOMPARE(date, 45123.5);
        QCOMPARE(bezahlt, qint64(0));
        QCOMPARE(moneyType, QByteArray("integer"));
        QCOMPARE(money, qint64(199900));
        QCOMPARE(paidAtType, SQLITE_NULL);
    }

    void foreignValuesReadSafely()
    {
        // Values other tools leave behind: flags as 1, ISO dates, euros in a
        // REAL column, text where a number belongs. They read sensibly, and
        // a post against them is no false conflict.
        const QString db = path("f.sqlite");
        runSql(db, "CREATE TABLE Teilnehmer (TeilnehmerNr INT, Vorname TEXT, NachName TEXT, "
                   "Ruderverein TEXT, checkin BOOLEAN, checkindate TIMESTAMP, bezahlt BOOLEAN, "
                   "bezahltam DATETIME, GesamtBetrag DOUBLE);"
                   "INSERT INTO Teilnehmer VALUES (1, 'A', 'X', 'RC', 1, '2024-05-01T10:30:00', "
                   "'true', 'gestern', 12.5);"
                   "INSERT INTO Teilnehmer VALUES ('sieben', 'B', 'Y', 'RC', NULL, NULL, 0, NULL, NULL);");
        Desk d(db);
        QCOMPARE(d.list.value(Checkin), Value(true));
        QCOMPARE(d.list.value(Bezahlt), Value(true));
        QCOMPARE(asText(d.list.value(Checkindate)), QStringLiteral("2024-05-01 10:30:00.000"));
        QVERIFY(isNull(d.list.value(Bezahltam)));
        QCOMPARE(d.list.value(GesamtBetrag), Value(Currency{125000}));
        d.list.beginEdit();
        d.list.assign(Bezahlt, false);
        d.list.post();
        d.list.next();
        QVERIFY(isNull(d.list.value(TeilnehmerNr)));
        QVERIFY(!asBool(d.list.value(Checkin)));
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        d.list.post();
        QCOMPARE(d.list.value(Checkin), Value(true));
    }

    void secondProcessChangesRowBeforePost()
    {
        const QString db = path("p.sqlite");
        sqlite::createTeilnehmerTable(db);
        sqlite::insertRows(db, desk());
        Desk d(db);
        d.go(7);
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        QCOMPARE(otherDeskProcess({"pay", db, "7"}), 0);
        QVERIFY(errorOf([&] { d.list.post(); }).contains(QStringLiteral("anderen Platz")));
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
        d.list.post();  // seen, so stored now
        const auto row = storedRow(db, 7);
        QCOMPARE((*row)[Checkin], Value(true));
        QCOMPARE((*row)[Bezahlt], Value(true));
    }

    void writerWaitsForSecondProcessLock()
    {
        const QString db = path("l.sqlite");
        sqlite::createTeilnehmerTable(db);
        sqlite::insertRows(db, desk());
        Desk d(db);
        d.go(7);

        // A short lock: the post waits for it and succeeds.
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        QProcess holder;
        startHolder(holder, db, 600);
        QElapsedTimer t;
        t.start();
        d.list.post();
        QVERIFY2(t.elapsed() >= 300, "the post should have waited for the lock");
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE((*storedRow(db, 7))[Checkin], Value(true));

        // A lock held past the busy timeout: a clear message, the edit
        // stays pending, nothing is written; the next post stores it.
        d.list.beginEdit();
        d.list.assign(Bezahlt, true);
        QProcess longHolder;
        startHolder(longHolder, db, 4500);
        QVERIFY(errorOf([&] { d.list.post(); }).contains(QStringLiteral("gesperrt")));
        QCOMPARE(d.list.state(), ParticipantList::State::Editing);
        QVERIFY(longHolder.waitForFinished(10000));
        QCOMPARE((*storedRow(db, 7))[Bezahlt], Value(false));
        d.list.post();
        QCOMPARE((*storedRow(db, 7))[Bezahlt], Value(true));
    }

    // Three processes, as at the desk: A begins an edit, B stores a change
    // to the same participant, a third program holds the write lock. A's
    // post fails as busy; once the lock is gone A's next press must show
    // B's change as a conflict, never store over it.
    void busyPostThenConflictAcrossProcesses()
    {
        const QString db = path("b.sqlite");
        sqlite::createTeilnehmerTable(db);
        sqlite::insertRows(db, desk());
        Desk a(db);
        a.go(7);
        a.list.beginEdit();
        a.list.assign(Checkin, true);
        QCOMPARE(otherDeskProcess({"pay", db, "7"}), 0);
        QProcess holder;
        startHolder(holder, db, 4500);
        QCOMPARE(errorOf([&] { a.list.post(); }), busyMessage());
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(errorOf([&] { a.list.post(); }), conflictMessage());
        QCOMPARE((*storedRow(db, 7))[Checkin], Value(false));
        a.list.post();  // seen now: stored beside the payment
        QCOMPARE((*storedRow(db, 7))[Checkin], Value(true));
        QCOMPARE((*storedRow(db, 7))[Bezahlt], Value(true));
    }

    // On a local disk a reader never waits for a writer: neither while
    // another process holds the write lock in the middle of its commit, nor
    // while another desk posts without pause.
    void readersNeverWaitForWriters()
    {
        const QString db = path("r.sqlite");
        sqlite::createTeilnehmerTable(db);
        sqlite::insertRows(db, desk());
        Desk d(db);
        d.go(12);
        d.list.beginEdit();
        d.list.assign(Checkin, true);
        d.list.post();  // a desk's first write chooses the journal

        QProcess holder;
        startHolder(holder, db, 4000, true);
        QElapsedTimer t;
        t.start();
        d.go(7);
        QVERIFY(d.list.locate(QStringLiteral("nachName"), QStringLiteral("Strausz")));
        QVERIFY2(t.elapsed() < 1000, "the reader waited for the writer");
        QVERIFY(holder.waitForFinished(10000));

        QProcess poster;
        poster.start(QCoreApplication::applicationFilePath(), {"--other-desk", "post-loop", db, "2500"});
        QVERIFY(poster.waitForReadyRead(10000));
        QCOMPARE(poster.readLine().trimmed(), QByteArray("posting"));
        int searches = 0;
        QStringList failures;
        t.restart();
        while (t.elapsed() < 2000) {
            for (const char* nr : {"7", "12", "1234"}) {
                try {
                    d.list.locate(QStringLiteral("Teilnehmernr"), QString::fromLatin1(nr));
                    d.list.locate(QStringLiteral("nachName"), QStringLiteral("Mü"));
                    CountQuery counts(d.db);
                    counts.open();
                    ++searches;
                } catch (const StoreError& e) {
                    failures << e.message();
                }
            }
        }
        QVERIFY(poster.waitForFinished(20000));
        QCOMPARE(poster.exitCode(), 0);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QVERIFY(searches > 10);
        QVERIFY(poster.readAll().trimmed().toInt() > 10);  // posts the other desk stored
    }

private:
    static void startHolder(QProcess& p, const QString& db, int ms, bool committing = false)
    {
        QStringList args{"--other-desk", "hold", db, QString::number(ms)};
        if (committing)
            args << "committing";
        p.start(QCoreApplication::applicationFilePath(), args);
        QVERIFY(p.waitForReadyRead(10000));
        QCOMPARE(p.readLine().trimmed(), QByteArray("locked"));
    }
};

// The second desk's side of the two-process cases.
static int runOtherDesk(const QStringList& args)
{
    try {
        if (args.size() == 3 && args[0] == u"checkin") {
            Desk d(args[1]);
            if (!d.list.locate(QStringLiteral("Teilnehmernr"), args[2]))
                return 2;
            d.list.beginEdit();
            d.list.assign(Checkin, true);
            d.list.assign(Checkindate, nowLocal());
            d.list.post();
            return 0;
        }
        if (args.size() == 3 && args[0] == u"pay") {
            Connection c;
            c.database = args[1];
            c.open();
            ParticipantList list(c);
            list.open();
            if (!list.locate(QStringLiteral("Teilnehmernr"), args[2]))
                return 2;
            list.beginEdit();
            list.assign(Bezahlt, true);
            list.assign(Bezahltam, nowLocal());
            list.post();
            return 0;
        }
        // The write lock of another program; "committing" holds it as a
        // writer does while it writes its pages into the file.
        if ((args.size() == 3 || args.size() == 4) && args[0] == u"hold") {
            sqlite3* db = nullptr;
            if (sqlite3_open(QFile::encodeName(args[1]).constData(), &db) != SQLITE_OK
                || sqlite3_exec(db, args.size() == 4 ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE", nullptr,
                                nullptr, nullptr) != SQLITE_OK)
                return 3;
            std::fputs("locked\n", stdout);
            std::fflush(stdout);
            QThread::msleep(args[2].toULong());
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            return 0;
        }
        // A desk that posts without pause for the given time, then says
        // how many posts it stored.
        if (args.size() == 3 && args[0] == u"post-loop") {
            Desk d(args[1]);
            std::fputs("posting\n", stdout);
            std::fflush(stdout);
            QElapsedTimer t;
            t.start();
            int posts = 0;
            while (t.elapsed() < args[2].toLongLong()) {
                d.go(posts % 2 ? 1 : 2);
                d.list.beginEdit();
                d.list.assign(Checkin, !asBool(d.list.value(Checkin)));
                d.list.post();
                ++posts;
            }
            std::printf("%d\n", posts);
            return 0;
        }
    } catch (const StoreError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 4;
}

namespace storetest {
int runPostgresTests(int argc, char** argv);  // pg_tests.cpp
int runReasonTests(int argc, char** argv);    // reason_tests.cpp
int runSearchTests(int argc, char** argv);    // search_tests.cpp
int runDeskTests(const QString& only, int argc, char** argv);  // desk_tests.cpp
int runDeskCrash(const QStringList& args);    // desk_tests.cpp
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], "--other-desk") == 0)
        return runOtherDesk(app.arguments().mid(2));
    if (argc >= 2 && qstrcmp(argv[1], "--jet-desk") == 0)
        return storetest::runJetDesk(app.arguments().mid(2));
    if (argc >= 2 && qstrcmp(argv[1], "--desk-crash") == 0)
        return storetest::runDeskCrash(app.arguments().mid(2));
    if (argc >= 2 && qstrcmp(argv[1], "--desk") == 0) {
        const bool named = argc >= 3 && argv[2][0] != '-';
        const QString only = named ? QString::fromLocal8Bit(argv[2]) : QString();
        const int skip = named ? 2 : 1;
        argv[skip] = argv[0];  // the rest goes to QTest as usual
        return storetest::runDeskTests(only, argc - skip, argv + skip) == 0 ? 0 : 1;
    }
    const auto runSuite = [](const BackendFactory& f, int argc, char** argv) {
        // Skipped here rather than in initTestCase: Qt keeps a skipped
        // initTestCase in force for every later suite of the process.
        if (const QString why = f.unavailable(); !why.isEmpty()) {
            std::printf("SKIP   : StoreSuite-%s: %s\n", qPrintable(f.name), qPrintable(why));
            return 0;
        }
        StoreSuite suite(f);
        suite.setObjectName(QStringLiteral("StoreSuite-") + f.name);
        return QTest::qExec(&suite, argc, argv);
    };
    if (argc >= 3 && qstrcmp(argv[1], "--backend") == 0) {
        for (const BackendFactory& f : factories())
            if (f.name == QLatin1String(argv[2])) {
                argv[2] = argv[0];  // the rest goes to QTest as usual
                return runSuite(f, argc - 2, argv + 2) == 0 ? 0 : 1;
            }
        std::fprintf(stderr, "unbekanntes Backend: %s\n", argv[2]);
        return 2;
    }
    // `--part N/M` runs every M-th suite from the N-th on, so that ctest
    // can run the parts side by side; without it every suite runs.
    int part = 0, parts = 1;
    if (argc >= 3 && qstrcmp(argv[1], "--part") == 0) {
        const QString which = QString::fromLatin1(argv[2]);
        part = which.section(u'/', 0, 0).toInt();
        parts = which.section(u'/', 1, 1).toInt();
        if (parts < 1 || part < 0 || part >= parts) {
            std::fprintf(stderr, "--part N/M mit 0 <= N < M\n");
            return 2;
        }
        argv[2] = argv[0];  // the rest goes to QTest as usual
        argc -= 2;
        argv += 2;
    }
    std::vector<std::function<int()>> suites = {[&] { return storetest::runJetTests(argc, argv); },
                                                [&] { return storetest::runSearchTests(argc, argv); }};
    for (const BackendFactory& f : factories())
        if (!f.ownTest)
            suites.push_back([&, f] { return runSuite(f, argc, argv); });
    suites.push_back([&] {
        SqliteTests sqlite;
        return QTest::qExec(&sqlite, argc, argv);
    });
    suites.push_back([&] { return storetest::runReasonTests(argc, argv); });
    suites.push_back([&] { return storetest::runPostgresTests(argc, argv); });
    int failed = 0;
    for (std::size_t i = 0; i < suites.size(); ++i)
        if (int(i % std::size_t(parts)) == part)
            failed |= suites[i]();
    return failed;
}

#include "store_tests.moc"
