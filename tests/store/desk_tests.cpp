// The desk's actions with their record, on every backend the suite can
// create: undo writes back exactly what was there, refuses when another
// desk changed the row, puts a deleted row back; the record's lines; the
// cash box; a change that waits survives a close; and a desk killed
// between its record line and the database write, or right after the
// write, neither loses nor doubles the action at the next start. Run as
// `store-tests --desk [backend]` (the backends of their own ctest entries
// only when named); started as `store-tests --desk-crash ...` the binary
// is the desk that gets killed.
#include "factories.h"

#include "store/config.h"
#include "desk/desk.h"
#include "desk/record.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace store;
using namespace desk;

Q_DECLARE_METATYPE(store::Value)
Q_DECLARE_METATYPE(desk::DeskResult::Kind)

namespace storetest {

namespace {

using Values = std::array<Value, kColumnCount>;

Values person(int nr, const QString& vorname, const QString& nachname, bool checkin, bool bezahlt, qint64 cents)
{
    Values r{};
    r[TeilnehmerNr] = std::int32_t(nr);
    r[Vorname] = vorname;
    r[NachName] = nachname;
    r[Ruderverein] = QStringLiteral("RV \"Neptun\"; Köln | 1897");
    r[Checkin] = checkin;
    if (checkin)
        r[Checkindate] = DateTime{45000.123456789};  // not on a millisecond
    r[Bezahlt] = bezahlt;
    if (bezahlt)
        r[Bezahltam] = DateTime{45000.5};
    r[GesamtBetrag] = Currency{cents * 100};
    return r;
}

Rows deskRows()
{
    return {person(1, "Anna", "Adler", false, false, 2500), person(2, "Bert", "Bauer", true, true, 1850),
            person(3, "Cora", "Clausen", false, false, 4200), person(4, "Dirk", "Dörfler", true, false, 3000)};
}

// The row of participant `nr` as a fresh connection reads it now.
std::optional<Values> stored(const QString& connection, int nr)
{
    auto backend = openBackend(connection);
    for (RowKey key : backend->openList(ParticipantList::kStatement).keys) {
        auto row = backend->readRow(key);
        if (row && asInt((*row)[TeilnehmerNr]) == nr)
            return row;
    }
    return std::nullopt;
}

// The record's lines after the header, split into fields.
QList<QStringList> recordLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        QStringList fields;
        QString field;
        bool quoted = false;
        const QString line = QString::fromUtf8(lines[i]);
        for (qsizetype k = 0; k < line.size(); ++k) {
            if (line[k] == u'"') {
                if (quoted && k + 1 < line.size() && line[k + 1] == u'"')
                    field += line[++k];
                else
                    quoted = !quoted;
            } else if (line[k] == u';' && !quoted) {
                fields << field;
                field.clear();
            } else {
                field += line[k];
            }
        }
        out << (fields << field);
    }
    return out;
}

// A backend whose next updates fail as a busy database's do, or that is
// out of reach altogether.
class Busy : public Backend {
public:
    explicit Busy(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
    int failures = 0;
    Reason failure = Reason::Busy;
    bool down = false;  // every read and write fails as on a lost network
    int writes = 0;     // updates that reached the database
    std::function<void()> meanwhile;  // another desk, right before the next update
    ListResult openList(const QString& s) override { return inner_->openList(s); }
    std::optional<Values> readRow(RowKey k) override
    {
        unreachable();
        return inner_->readRow(k);
    }
    void updateRow(RowKey k, const Values& e, const RowImage& i) override
    {
        if (auto other = std::exchange(meanwhile, nullptr))
            other();
        unreachable();
        if (failures > 0) {
            --failures;
            throw StoreError(busyMessage(), failure);
        }
        inner_->updateRow(k, e, i);
        ++writes;
    }
    void unreachable() const
    {
        if (down)
            throw StoreError(QStringLiteral("Die Verbindung zur Datenbank ist unterbrochen."), Reason::IO);
    }
    void deleteRow(RowKey k) override { inner_->deleteRow(k); }
    RowKey insertRow(const Values& row) override { return inner_->insertRow(row); }
    std::vector<CountRow> count(const QString& s) override { return inner_->count(s); }
    bool writable() const override { return inner_->writable(); }

private:
    std::unique_ptr<Backend> inner_;
};

// One desk: connection, list, record and the desk itself.
struct Station {
    Connection db;
    ParticipantList list{db};
    DeskRecord record;
    Desk desk{list, record};
    Busy* busy = nullptr;
    Station(const QString& connection, const QString& folder, const QString& name = QStringLiteral("Platz 1"))
        : record(connection, name, folder)
    {
        db.database = connection;
        auto backend = std::make_unique<Busy>(openBackend(connection));
        busy = backend.get();
        db.openWith(std::move(backend));
        list.open();
    }
    bool go(int nr) { return list.locate(QStringLiteral("TeilnehmerNr"), QString::number(nr)); }
};

class DeskTests : public QObject {
    Q_OBJECT
public:
    explicit DeskTests(BackendFactory f) : factory_(std::move(f)) {}

private:
    BackendFactory factory_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString db_;
    QString folder_;

    void verify()
    {
        if (factory_.verify)
            if (const QString problems = factory_.verify(db_); !problems.isEmpty())
                QFAIL(qPrintable(problems));
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        db_ = factory_.make(dir_->path(), deskRows());
        folder_ = dir_->path() + QStringLiteral("/protokoll");
    }

    // Check-in and payment, then undo twice: every column as it was, to the
    // bit; the record holds a begun and a stored line per action; the cash
    // box counts the payment until it is undone.
    void undoRestoresExactly()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(4));  // checked in at a time off the millisecond grid
        const Values original = *stored(db_, 4);
        auto r = s.desk.checkOut();
        QCOMPARE(r.kind, DeskResult::Kind::Stored);
        r = s.desk.pay();
        QCOMPARE(r.kind, DeskResult::Kind::Stored);
        QCOMPARE(s.desk.cashToday().count, 1);
        QCOMPARE(s.desk.cashToday().sum, Currency{300000});
        QVERIFY(!asBool((*stored(db_, 4))[Checkin]));

        r = s.desk.undoLast();
        QCOMPARE(r.kind, DeskResult::Kind::Stored);
        QVERIFY(r.undone == DeskAction::Payment);
        QCOMPARE(s.desk.cashToday().count, 0);
        QCOMPARE(s.desk.cashToday().sum, Currency{0});
        s.list.first();  // the undo moved the list; moving away must not write
        r = s.desk.undoLast();
        QCOMPARE(r.kind, DeskResult::Kind::Stored);
        QVERIFY(r.undone == DeskAction::CheckOut);
        QCOMPARE(asInt(s.list.value(TeilnehmerNr)), 4);
        QVERIFY(*stored(db_, 4) == original);
        QCOMPARE(s.desk.undoLast().kind, DeskResult::Kind::Nothing);
        verify();

        // Six events: two actions and two undos with two lines each, and
        // nothing else.
        const auto lines = recordLines(s.record.path());
        QCOMPARE(lines.size(), 8);
        for (const QStringList& l : lines)
            QCOMPARE(l.size(), 12);
        QCOMPARE(lines[0][1], QStringLiteral("Platz 1"));
        QCOMPARE(lines[0][3], QStringLiteral("Check-out"));
        QCOMPARE(lines[0][4], QStringLiteral("begonnen"));
        QCOMPARE(lines[1][2], lines[0][2]);
        QCOMPARE(lines[1][4], QStringLiteral("gespeichert"));
        QCOMPARE(lines[0][5], QStringLiteral("4"));
        QCOMPARE(lines[0][6], QStringLiteral("Dirk Dörfler"));
        QCOMPARE(lines[0][8], QStringLiteral("checkin=Ja | checkindate=") + recordValue(Checkindate, DateTime{45000.123456789}));
        QCOMPARE(lines[0][9], QStringLiteral("checkin=Nein | checkindate=30.12.1899 00:00:00,000"));
        QCOMPARE(lines[2][3], QStringLiteral("Zahlung"));
        QCOMPARE(lines[2][7], QStringLiteral("30,00"));
        QCOMPARE(lines[4][3], QStringLiteral("Rückgängig"));
        QCOMPARE(lines[4][10], lines[2][2]);
        QCOMPARE(lines[7][4], QStringLiteral("gespeichert"));
        QVERIFY(QDateTime::fromString(lines[0][0], QStringLiteral("dd.MM.yyyy HH:mm:ss")).isValid());
    }

    // Another desk changed the row after this desk's check-in: the undo
    // writes nothing, says what changed in words, and leaves the chain, so
    // the next undo takes back the action before it.
    void undoRefusesWhatAnotherDeskChanged()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(3));
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Stored);
        QVERIFY(s.go(1));
        QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::Stored);
        {
            Station other(db_, folder_, QStringLiteral("Platz 2"));
            QVERIFY(other.go(1));
            other.list.beginEdit();
            other.list.assign(Checkindate, DateTime{45001.25});
            other.list.post();
        }
        const Values before = *stored(db_, 1);
        const auto r = s.desk.undoLast();
        QCOMPARE(r.kind, DeskResult::Kind::Conflict);
        QCOMPARE(r.changedElsewhere.size(), std::size_t(1));
        QCOMPARE(r.changedElsewhere[0].column, Checkindate);
        QVERIFY(r.changedElsewhere[0].found == Value{DateTime{45001.25}});
        QVERIFY2(r.text().contains(QStringLiteral("ein anderer Platz hat inzwischen eingecheckt um 16.03.2023 06:00")),
                 qPrintable(r.text()));
        QVERIFY2(!r.text().contains(u'=') && !r.text().contains(QStringLiteral("checkin")), qPrintable(r.text()));
        QVERIFY(*stored(db_, 1) == before);
        QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
        const auto next = s.desk.undoLast();
        QCOMPARE(next.kind, DeskResult::Kind::Stored);
        QVERIFY(next.undone == DeskAction::Payment && next.number == 3);
        QVERIFY(!asBool((*stored(db_, 3))[Bezahlt]));
        QVERIFY(*stored(db_, 1) == before);
        QCOMPARE(s.desk.undoLast().kind, DeskResult::Kind::Nothing);
    }

    // Another desk pays between this desk's read and its write: nothing is
    // written, the result and the record say what the other desk changed,
    // and the next press starts from the row as it is.
    void actionConflictWritesNothing()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(3));
        s.busy->meanwhile = [this] {
            Station other(db_, folder_, QStringLiteral("Platz 2"));
            QVERIFY(other.go(3));
            other.list.beginEdit();
            other.list.assign(Bezahlt, true);
            other.list.post();
        };
        const auto r = s.desk.checkIn();
        QCOMPARE(r.kind, DeskResult::Kind::Conflict);
        QCOMPARE(r.changedElsewhere.size(), std::size_t(1));
        QCOMPARE(r.changedElsewhere[0].column, Bezahlt);
        QVERIFY(!asBool((*stored(db_, 3))[Checkin]));
        QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
        const auto last = recordLines(s.record.path()).last();
        QCOMPARE(last[4], QStringLiteral("Konflikt"));
        QCOMPARE(last[11], QStringLiteral("bezahlt=Ja"));
        QCOMPARE(s.desk.undoLast().kind, DeskResult::Kind::Nothing);
        QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::Stored);
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::AlreadyDone);
        QCOMPARE(s.desk.cashToday().count, 0);
    }

    // A deletion keeps the whole row; its undo puts it back, the list shows
    // it again with the cursor on it.
    void undoDeletion()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(2));
        const Values original = *stored(db_, 2);
        const int rows = s.list.rowCount();
        QCOMPARE(s.desk.deleteCurrent().kind, DeskResult::Kind::Stored);
        QVERIFY(!stored(db_, 2));
        QCOMPARE(s.list.rowCount(), rows - 1);
        const auto lines = recordLines(s.record.path());
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0][8].contains(QStringLiteral("Ruderverein=\"RV \\\"Neptun\\\"; Köln | 1897\"")));

        const auto r = s.desk.undoLast();
        QCOMPARE(r.kind, DeskResult::Kind::Stored);
        QVERIFY(r.undone == DeskAction::Deletion);
        QVERIFY(*stored(db_, 2) == original);
        QCOMPARE(s.list.rowCount(), rows);
        QVERIFY(s.list.current().values == original);
        verify();
        // The restored row is a row like any other.
        QCOMPARE(s.desk.checkOut().kind, DeskResult::Kind::Stored);
        verify();
    }

    // What the row already holds is not written again, and a second
    // payment never reaches the cash box.
    void alreadyDoneWritesNothing()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(2));
        const Values before = *stored(db_, 2);
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::AlreadyDone);
        QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::AlreadyDone);
        QVERIFY(*stored(db_, 2) == before);
        QCOMPARE(s.desk.cashToday().count, 0);
        QCOMPARE(s.desk.undoLast().kind, DeskResult::Kind::Nothing);
        QVERIFY(s.go(3));
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Stored);
        QVERIFY(s.go(1));
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Stored);
        QCOMPARE(s.desk.cashToday().count, 2);
        QCOMPARE(s.desk.cashToday().sum, Currency{670000});
    }

    // A payment that waits for a busy database: pressing again stores it
    // under the same event; one left waiting when the window closes is
    // stored at the next start; one dropped with Escape is never stored.
    void pendingSurvivesClose()
    {
        {
            Station s(db_, folder_);
            QVERIFY(s.go(3));
            s.busy->failures = 1;
            const auto first = s.desk.pay();
            QCOMPARE(first.kind, DeskResult::Kind::Pending);
            QVERIFY(first.reason == Reason::Busy);
            QCOMPARE(s.desk.pendingCount(), 1);
            const auto again = s.desk.pay();
            QCOMPARE(again.kind, DeskResult::Kind::Stored);
            QCOMPARE(again.event, first.event);
            QCOMPARE(s.desk.pendingCount(), 0);

            QVERIFY(s.go(1));
            s.busy->failures = 1;
            QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::Pending);
            QCOMPARE(s.desk.discardPending().kind, DeskResult::Kind::Discarded);
            QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
            QVERIFY(s.go(4));
            s.busy->failures = 1;
            QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Pending);
            // The window closes here: nothing stored, the record waits.
        }
        QVERIFY(!asBool((*stored(db_, 4))[Bezahlt]));
        Station next(db_, folder_);
        QCOMPARE(next.desk.pendingCount(), 1);
        const int position = next.list.position();
        const auto results = next.desk.replayPending();
        QCOMPARE(results.size(), std::size_t(1));
        QCOMPARE(results[0].kind, DeskResult::Kind::Stored);
        QVERIFY(results[0].number == 4);
        QCOMPARE(next.list.position(), position);
        QVERIFY(asBool((*stored(db_, 4))[Bezahlt]));
        QVERIFY(!asBool((*stored(db_, 1))[Checkin]));
        QCOMPARE(next.desk.pendingCount(), 0);
        QVERIFY(next.desk.replayPending().empty());
        QCOMPARE(next.desk.cashToday().count, 2);
        verify();
    }

    // Undo of a change that waits drops it; it is never written later.
    void undoDropsPendingChange()
    {
        {
            Station s(db_, folder_);
            QVERIFY(s.go(1));
            s.busy->failures = 1;
            QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Pending);
            const auto r = s.desk.undoLast();
            QCOMPARE(r.kind, DeskResult::Kind::Stored);
            QVERIFY(r.undone == DeskAction::Payment);
            QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
            QCOMPARE(s.desk.cashToday().count, 0);
        }
        Station next(db_, folder_);
        QCOMPARE(next.desk.pendingCount(), 0);
        QVERIFY(next.desk.replayPending().empty());
        QVERIFY(!asBool((*stored(db_, 1))[Bezahlt]));
    }

    // A change the database could not take does not hold the list: the
    // cursor moves on without writing it, and the next retry writes it.
    void waitingChangeLeavesListFree()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(1));
        s.busy->failures = 1;
        QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::Pending);
        QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
        QVERIFY(s.go(3));
        QCOMPARE(s.desk.pendingCount(), 1);
        QVERIFY(!asBool((*stored(db_, 1))[Checkin]));
        const auto settled = s.desk.retryWaiting();
        QCOMPARE(settled.size(), std::size_t(1));
        QCOMPARE(settled[0].kind, DeskResult::Kind::Stored);
        QCOMPARE(asInt(s.list.value(TeilnehmerNr)), 3);  // the cursor stays
        QVERIFY(asBool((*stored(db_, 1))[Checkin]));
        QCOMPARE(recordLines(s.record.path()).last()[4], QStringLiteral("gespeichert"));
    }

    // The database goes away: check-in, payment and check-out of three
    // participants wait in the record, a second scan adds nothing, and the
    // list stays free. Another desk pays for one of them meanwhile. Back
    // again, one retry writes two, lists the third as a conflict without
    // overwriting the other desk's payment, and doubles nothing.
    void offlineEntriesSettleWhenBack()
    {
        Station s(db_, folder_);
        for (int nr : {1, 3, 4})
            QVERIFY(s.go(nr));  // the desk has seen them, as its grid does
        s.busy->down = true;

        QVERIFY(s.go(1));  // found in the list the desk has
        const auto in = s.desk.checkIn();
        QCOMPARE(in.kind, DeskResult::Kind::Pending);
        QVERIFY(in.reason == Reason::IO);
        QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
        const auto again = s.desk.checkIn();
        QCOMPARE(again.kind, DeskResult::Kind::Pending);
        QVERIFY(again.alreadyWaiting);
        QCOMPARE(again.event, in.event);
        QVERIFY(again.text().contains(QStringLiteral("wartet schon")));

        // A participant the desk never read is found all the same (the list
        // knows the number), with no values of another one: as not arrived
        // and not paid. A check-in waits for the database like any other.
        QVERIFY(s.go(2));
        QVERIFY(s.list.currentUnread());
        QCOMPARE(asInt(s.list.value(TeilnehmerNr)), 2);
        QVERIFY(isNull(s.list.value(NachName)) && isNull(s.list.value(Checkindate)));
        QCOMPARE(s.list.value(Checkin), Value(false));
        QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::Pending);
        const auto dropped = s.desk.undoLast();  // not this one after all: dropped, never written
        QCOMPARE(dropped.kind, DeskResult::Kind::Stored);
        QVERIFY(dropped.undone == DeskAction::CheckIn && dropped.number == 2);

        QVERIFY(s.go(3));
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Pending);
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Pending);  // answered "wartet schon"
        QCOMPARE(s.desk.cashToday().count, 0);
        QCOMPARE(s.desk.cashToday().waitingCount, 1);
        QCOMPARE(s.desk.cashToday().waitingSum, Currency{420000});

        // Reads answer again, but the write of the check-out does not.
        s.busy->down = false;
        s.busy->failures = 1;
        s.busy->failure = Reason::IO;
        QVERIFY(s.go(4));
        QCOMPARE(s.desk.checkOut().kind, DeskResult::Kind::Pending);
        s.busy->down = true;
        QCOMPARE(s.desk.pendingCount(), 3);
        QCOMPARE(s.desk.waitingArrivals().in, 1);
        QCOMPARE(s.desk.waitingArrivals().out, 1);
        QVERIFY(s.desk.retryWaiting().empty());  // still away
        QCOMPARE(s.desk.waitingFor(3).size(), std::size_t(1));
        QCOMPARE(s.busy->writes, 0);

        {
            Station other(db_, folder_, QStringLiteral("Platz 2"));
            QVERIFY(other.go(3));
            QCOMPARE(other.desk.pay().kind, DeskResult::Kind::Stored);
        }
        const Values paidElsewhere = *stored(db_, 3);

        s.busy->down = false;
        QVERIFY(s.go(4));
        const auto results = s.desk.retryWaiting();
        QCOMPARE(results.size(), std::size_t(3));
        QCOMPARE(results[0].kind, DeskResult::Kind::Stored);
        QVERIFY(results[0].number == 1);
        QCOMPARE(results[1].kind, DeskResult::Kind::Conflict);
        QVERIFY(results[1].number == 3);
        QCOMPARE(results[2].kind, DeskResult::Kind::Stored);
        QCOMPARE(asInt(s.list.value(TeilnehmerNr)), 4);
        QCOMPARE(s.busy->writes, 2);
        QCOMPARE(s.desk.conflicts().size(), std::size_t(1));
        QVERIFY(s.desk.conflicts()[0].number == 3);
        QVERIFY2(s.desk.conflicts()[0].text().contains(QStringLiteral("ein anderer Platz hat inzwischen bezahlt")),
                 qPrintable(s.desk.conflicts()[0].text()));

        // The arrival time is the press's, not the retry's; the other
        // desk's payment stands.
        QVERIFY(std::get<DateTime>((*stored(db_, 1))[Checkindate])
                == std::get<DateTime>(s.record.find(in.event)->after[Checkindate]));
        QVERIFY(!asBool((*stored(db_, 4))[Checkin]));
        QVERIFY(*stored(db_, 3) == paidElsewhere);
        QCOMPARE(s.desk.cashToday().count, 0);
        QCOMPARE(s.desk.cashToday().waitingCount, 0);
        QCOMPARE(s.desk.pendingCount(), 0);
        QVERIFY(s.desk.retryWaiting().empty());
        QCOMPARE(s.busy->writes, 2);
        verify();

        // The record: each entry's lines in order, its last outcome final.
        QStringList outcomes;
        for (const QStringList& l : recordLines(s.record.path()))
            if (l[1] == u"Platz 1")
                outcomes << l[5] + u':' + l[4];
        QCOMPARE(outcomes, QStringList({"1:wartet", "2:wartet", "2:begonnen", "2:verworfen", "2:gespeichert", "3:wartet",
                                        "4:begonnen", "4:wartet", "1:gespeichert", "3:Konflikt", "4:gespeichert"}));
    }

    // A check-in waiting for participant 1 while the number came to belong
    // to somebody else (another file put at the path, numbers given anew),
    // and the desk opened the list again: it is listed as a conflict, never
    // written to the other person.
    void waitingEntryNeverReachesAnotherPerson()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(1));
        s.busy->down = true;
        QCOMPARE(s.desk.checkIn().kind, DeskResult::Kind::Pending);
        try {
            Station other(db_, folder_, QStringLiteral("Platz 2"));
            for (auto [from, to] : {std::pair{1, 99}, std::pair{3, 1}}) {
                QVERIFY(other.go(from));
                other.list.beginEdit();
                other.list.assign(TeilnehmerNr, std::int32_t(to));
                other.list.post();
            }
        } catch (const StoreError& e) {
            // Files whose key is the number do not let it change in place.
            QSKIP(qPrintable(QStringLiteral("Nummern lassen sich hier nicht tauschen: ") + e.message()));
        }
        s.busy->down = false;
        s.list.close();
        s.list.open();
        const auto results = s.desk.retryWaiting();
        QCOMPARE(results.size(), std::size_t(1));
        QCOMPARE(results[0].kind, DeskResult::Kind::Conflict);
        QVERIFY2(results[0].text().contains(QStringLiteral("Cora Clausen")), qPrintable(results[0].text()));
        QVERIFY(!asBool((*stored(db_, 1))[Checkin]) && !asBool((*stored(db_, 99))[Checkin]));
        QCOMPARE(s.desk.conflicts().size(), std::size_t(1));
        QCOMPARE(s.desk.pendingCount(), 0);
        verify();
    }

    // A waiting entry taken back is dropped and never written.
    void undoDropsOfflineEntry()
    {
        Station s(db_, folder_);
        QVERIFY(s.go(3));
        s.busy->down = true;
        QCOMPARE(s.desk.pay().kind, DeskResult::Kind::Pending);
        const auto r = s.desk.undoLast();
        QCOMPARE(r.kind, DeskResult::Kind::Stored);
        QVERIFY(r.undone == DeskAction::Payment);
        QCOMPARE(s.desk.pendingCount(), 0);
        QCOMPARE(s.desk.cashToday().waitingCount, 0);
        s.busy->down = false;
        QVERIFY(s.desk.retryWaiting().empty());
        QVERIFY(!asBool((*stored(db_, 3))[Bezahlt]));
    }

    // A record that cannot be written stops the action before the
    // database is touched, with a German message.
    void unwritableRecordWritesNothing()
    {
        QFile blocker(folder_);
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        blocker.close();
        Station s(db_, folder_);
        QVERIFY(s.go(1));
        try {
            s.desk.checkIn();
            QFAIL("no error");
        } catch (const StoreError& e) {
            QCOMPARE(e.reason(), Reason::IO);
            QVERIFY2(e.message().startsWith(QStringLiteral("Das Protokoll des Platzes")), qPrintable(e.message()));
        }
        QVERIFY(!asBool((*stored(db_, 1))[Checkin]));
        QCOMPARE(s.list.state(), ParticipantList::State::Browsing);
    }

    // kill -9 of a desk with two entries waiting for an unreachable
    // database: the next start writes each once.
    void killedOfflineDeskWritesOnce()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--desk-crash", db_, folder_, "offline"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(!asBool((*stored(db_, 1))[Checkin]));
        QVERIFY(!asBool((*stored(db_, 3))[Bezahlt]));
        {
            Station s(db_, folder_);
            QCOMPARE(s.desk.pendingCount(), 2);
            QCOMPARE(s.desk.cashToday().waitingCount, 1);
            const auto results = s.desk.replayPending();
            QCOMPARE(results.size(), std::size_t(2));
            for (const auto& r : results)
                QCOMPARE(r.kind, DeskResult::Kind::Stored);
            QCOMPARE(s.busy->writes, 2);
            QCOMPARE(s.desk.cashToday().count, 1);
        }
        Station next(db_, folder_);
        QVERIFY(next.desk.replayPending().empty());
        QCOMPARE(next.busy->writes, 0);
        QVERIFY(asBool((*stored(db_, 1))[Checkin]));
        QVERIFY(asBool((*stored(db_, 3))[Bezahlt]));
        verify();
    }

    // kill -9 after the begun line (before the write) and after the write
    // (before the outcome line): the next start stores the payment once.
    void killedDeskLosesAndDoublesNothing_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<DeskResult::Kind>("replayed");
        QTest::newRow("before the write") << QStringLiteral("recorded") << DeskResult::Kind::Stored;
        QTest::newRow("after the write") << QStringLiteral("written") << DeskResult::Kind::AlreadyDone;
    }
    void killedDeskLosesAndDoublesNothing()
    {
        QFETCH(QString, stage);
        QFETCH(DeskResult::Kind, replayed);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--desk-crash", db_, folder_, stage});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const bool written = stage == u"written";
        QCOMPARE(asBool((*stored(db_, 3))[Bezahlt]), written);

        Station s(db_, folder_);
        QCOMPARE(s.desk.pendingCount(), 1);
        const auto results = s.desk.replayPending();
        QCOMPARE(results.size(), std::size_t(1));
        QCOMPARE(results[0].kind, replayed);
        const Values row = *stored(db_, 3);
        QVERIFY(asBool(row[Bezahlt]));
        // The time the killed desk meant to write, not a second one.
        const DeskEvent& e = s.record.events().front();
        QVERIFY(std::get<DateTime>(row[Bezahltam]) == std::get<DateTime>(e.after[Bezahltam]));
        QCOMPARE(s.desk.replayPending().size(), std::size_t(0));
        QCOMPARE(s.desk.cashToday().count, 1);
        QCOMPARE(s.desk.undoLast().kind, DeskResult::Kind::Stored);
        QVERIFY(!asBool((*stored(db_, 3))[Bezahlt]));
        verify();
    }
};

// Values and names of the record, without a database.
class RecordFormatTests : public QObject {
    Q_OBJECT
private slots:
    void valuesComeBackExactly_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<Value>("value");
        QTest::newRow("null") << int(Checkindate) << Value{};
        QTest::newRow("yes") << int(Checkin) << Value{true};
        QTest::newRow("no") << int(Bezahlt) << Value{false};
        QTest::newRow("number") << int(TeilnehmerNr) << Value{std::int32_t(-2147483647 - 1)};
        QTest::newRow("amount") << int(GesamtBetrag) << Value{Currency{-12345}};
        QTest::newRow("large amount") << int(GesamtBetrag) << Value{Currency{INT64_MIN}};
        QTest::newRow("desk time") << int(Checkindate) << Value{DateTime{46000.0 + 37230123 / 86400000.0}};
        QTest::newRow("odd time") << int(Checkindate) << Value{DateTime{45000.123456789}};
        QTest::newRow("before 1899") << int(Checkindate) << Value{DateTime{-1.25}};
        QTest::newRow("far out") << int(Checkindate) << Value{DateTime{1e300}};
        QTest::newRow("text") << int(Vorname) << Value{QStringLiteral("a\"b\\c | d=e;\n\r\t\x01 Ä")};
        QTest::newRow("empty text") << int(NachName) << Value{QString()};
    }
    void valuesComeBackExactly()
    {
        QFETCH(int, column);
        QFETCH(Value, value);
        const QString text = recordValue(Column(column), value);
        QVERIFY2(!text.contains(u'\n'), qPrintable(text));
        const auto back = parseRecordValue(Column(column), text);
        QVERIFY2(back.has_value(), qPrintable(text));
        QVERIFY2(*back == value, qPrintable(text));
    }

    // A record belongs to the database, not to how its address is spelt:
    // the scheme's spelling, the password and other settings leave its name
    // alone; another user, host, port or database changes it.
    void recordNamesFollowTheDatabase()
    {
        const auto name = [](const char* c) { return DeskRecord::fileNameFor(QString::fromUtf8(c)); };
        const QString a = name("postgresql://desk:geheim@Server/regatta");
        QVERIFY(a.startsWith(QStringLiteral("regatta-")));
        QVERIFY(!a.contains(QStringLiteral("geheim")));
        for (const char* same : {"postgresql://desk:anders@server/regatta", "postgres://desk:geheim@server/regatta",
                                 "POSTGRES://desk@server:5432/regatta?sslmode=require&password=x",
                                 "postgresql://desk@SERVER/regatta?connect_timeout=5&application_name=Halle",
                                 " postgresql://desk@server/regatta "})
            QVERIFY2(name(same) == a, same);
        for (const char* other :
             {"postgresql://desk@server/regatta2", "postgresql://kasse@server/regatta", "postgresql://desk@server2/regatta",
              "postgresql://desk@server:5433/regatta", "postgresql://desk@server/regatta?host=server2",
              "postgresql://desk@server/regatta?port=5433", "postgresql:///regatta"})
            QVERIFY2(name(other) != a, other);
        QVERIFY(DeskRecord::fileNameFor(QStringLiteral("/a/quenk2013.mdb")).startsWith(QStringLiteral("quenk2013-")));
        QVERIFY(DeskRecord::fileNameFor(QStringLiteral("/a/quenk2013.mdb"))
                != DeskRecord::fileNameFor(QStringLiteral("/b/quenk2013.mdb")));
    }

    // A record written under the name records had before is found again:
    // a file's (its canonical path hashed), and a server's named without
    // password (its address hashed as written).
    void earlierRecordsAreFound_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("earlier");  // what was hashed; empty: the file's canonical path
        QTest::newRow("file") << QString() << QString();
        QTest::newRow("server") << "postgresql://desk@Server/regatta" << "postgresql://desk@server/regatta";
        QTest::newRow("server and port") << "postgresql://desk@server:5432/regatta"
                                         << "postgresql://desk@server:5432/regatta";
    }
    void earlierRecordsAreFound()
    {
        QFETCH(QString, connection);
        QFETCH(QString, earlier);
        QTemporaryDir dir;
        QDir(dir.path()).mkdir(QStringLiteral("db"));
        if (connection.isEmpty()) {
            connection = dir.path() + QStringLiteral("/db/../db/regatta.sqlite");
            QFile f(connection);
            QVERIFY(f.open(QIODevice::WriteOnly));
            earlier = QFileInfo(connection).canonicalFilePath();
        }
        const QString folder = dir.path() + QStringLiteral("/records");
        const QString old = folder + QStringLiteral("/regatta-")
                            + QString::fromLatin1(
                                  QCryptographicHash::hash(earlier.toUtf8(), QCryptographicHash::Sha256).left(4).toHex())
                            + QStringLiteral(".csv");
        {
            DeskRecord record(connection, QStringLiteral("A"), folder);
            DeskEvent e;
            e.action = DeskAction::Payment;
            e.number = 7;
            record.begin(e);
            if (record.path() != old)
                QVERIFY(QFile::rename(record.path(), old));
        }
        const DeskRecord again(connection, QStringLiteral("A"), folder);
        QCOMPARE(again.path(), old);
        QCOMPARE(again.events().size(), std::size_t(1));
    }

    void deskNameFromConfiguration()
    {
        QTemporaryDir dir;
        const QString exe = dir.path() + QStringLiteral("/Checkin");
        QVERIFY(!deskName(exe).isEmpty());  // the host name without a file
        QFile ini(dir.path() + QStringLiteral("/Checkin.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[db]\nmain=x.mdb\n[Desk]\nName = \"Halle 2\tlinks\"\n");
        ini.close();
        QCOMPARE(deskName(exe), QStringLiteral("Halle 2 links"));
    }

    // A line torn by a crash is skipped, and the next line starts clean.
    void tornLineIsDropped()
    {
        QTemporaryDir dir;
        const QString db = dir.path() + QStringLiteral("/x.sqlite");
        DeskEvent e;
        e.action = DeskAction::Payment;
        e.number = 7;
        {
            DeskRecord record(db, QStringLiteral("A"), dir.path());
            record.begin(e);
            QFile f(record.path());
            QVERIFY(f.open(QIODevice::Append));
            f.write("01.01.2026 10:00:00;A;2;Zahlung;begonnen;8;Torn;;bezahlt=Ja");
        }
        DeskRecord record(db, QStringLiteral("A"), dir.path());
        QCOMPARE(record.events().size(), std::size_t(1));
        const qint64 id = record.begin(e);
        QCOMPARE(id, qint64(2));
        DeskRecord again(db, QStringLiteral("A"), dir.path());
        QCOMPARE(again.events().size(), std::size_t(2));
        QCOMPARE(again.skippedLines(), 0);
    }
};

}  // namespace

// As a power cut would: no destructor, no flush.
[[noreturn]] void dieAtOnce()
{
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000409);  // a crash to QProcess, as a power cut is
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

// The desk killed at a stage: pays for participant 3.
int runDeskCrash(const QStringList& args)
{
    if (args.size() != 3)
        return 2;
    try {
        Station s(args[0], args[1]);
        if (args[2] == u"offline") {
            if (!s.go(1) || !s.go(3))
                return 3;
            s.busy->down = true;
            s.go(1);
            if (s.desk.checkIn().kind != DeskResult::Kind::Pending)
                return 4;
            s.go(3);
            if (s.desk.pay().kind != DeskResult::Kind::Pending)
                return 4;
            dieAtOnce();
        }
        if (!s.go(3))
            return 3;
        const Desk::Stage at = args[2] == u"written" ? Desk::Stage::Written : Desk::Stage::Recorded;
        s.desk.setStageHook([at](Desk::Stage stage) {
            if (stage == at)
                dieAtOnce();
        });
        s.desk.pay();
    } catch (const StoreError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

int runDeskTests(const QString& only, int argc, char** argv)
{
    int failed = 0;
    if (only.isEmpty()) {
        RecordFormatTests format;
        failed |= QTest::qExec(&format, argc, argv);
    }
    for (const BackendFactory& f : factories()) {
        if (only.isEmpty() ? f.ownTest : f.name != only)
            continue;
        if (const QString why = f.unavailable(); !why.isEmpty()) {
            std::printf("SKIP   : DeskTests-%s: %s\n", qPrintable(f.name), qPrintable(why));
            continue;
        }
        DeskTests suite(f);
        suite.setObjectName(QStringLiteral("DeskTests-") + f.name);
        failed |= QTest::qExec(&suite, argc, argv);
    }
    return failed;
}

}  // namespace storetest

#include "desk_tests.moc"
