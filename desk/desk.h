// The desk's actions with their record: what the window calls for
// check-in, check-out, payment, deletion and undo instead of editing the
// participant list itself. Each action is written to the desk's record
// (record.h) around the database write, so it can be taken back,
// counted in the cash box, and is never lost when the window closes while
// it waits for the database.
//
// How the window uses it:
//
//   DeskRecord record(db.database, deskName(exe));   // throws StoreError (IO)
//   Desk desk(teilnehmer, record);
//   after FormCreate:  for (auto& r : desk.replayPending()) status(r.text());
//   Check-IN:          r = desk.checkIn();       // acts on the current row
//   Check-OUT:         r = desk.checkOut();
//   "Ja" to payment:   r = desk.pay();
//   Ctrl+Delete "OK":  r = desk.deleteCurrent();
//   Ctrl+Z:            r = desk.undoLast();      // moves the list to the participant
//   Ctrl+Z on a waiting action:  the same undoLast() drops it.
//   timer while actions wait:    for (auto& r : desk.retryWaiting()) ...
//   panel:             desk.cashToday() -> {count, sum, waiting...};
//                      desk.pendingCount(); desk.waitingFor(number);
//                      desk.waitingArrivals(); desk.conflicts()
//   every result:      r.text() is the German sentence for the status line;
//                      r.kind says which colour it deserves.
//
// Every action returns a DeskResult and throws only StoreError: Reason::IO
// when the record cannot be written (then the database was not touched),
// or what the list throws for a closed list. Semantics:
//
//  1. The "begonnen" line is written and synced before the database write;
//     the outcome line after it. No line, no write.
//  2. An action reads the participant's row afresh first. A row that
//     already holds what the action would write (checked in by another
//     desk, paid already) is AlreadyDone: nothing is written, and a second
//     payment never reaches the cash box.
//  3. Offline: when the database cannot be reached or is locked (Busy or
//     IO, at the fresh read or at the write), the action is kept as a
//     waiting entry of the record ("wartet"), with the values the desk saw
//     as before-values and the action's own time in its after-values. The
//     list is left browsing, so the volunteer goes on with the next
//     participant; entries for any number of participants may wait. What
//     the desk saw is the list as last read with this desk's waiting
//     entries laid over it, so a second scan of someone whose check-in
//     waits is answered "wartet schon" (Pending, alreadyWaiting) and adds
//     nothing, and a check-out after a waiting check-in waits behind it.
//     Pressing an action for a participant first tries that participant's
//     waiting entries again. Entries of participants without a number
//     cannot be found again by the record and are refused instead.
//  4. A Conflict (another desk changed the row since it was read) writes
//     nothing and drops the edit; the result names the columns the other
//     desk changed and their values now. The next press starts afresh.
//  5. undoLast() takes back this desk's latest action of today not yet
//     undone, nor refused as an undo because another desk changed the
//     participant since (that one leaves the chain, so the next undo goes
//     to the action before). A waiting one is simply dropped ("verworfen"). A stored one:
//     it writes the values the row had before, only if the row still holds
//     what the action wrote; otherwise Conflict, with what changed. An
//     undone deletion puts the whole row back and re-reads the list, cursor
//     on it.
//  6. retryWaiting() (the window's timer) and replayPending() (at start)
//     settle waiting entries in the order they were taken, by reading the
//     participant's row: it holds the after-values -> done (nothing written
//     twice, the first time kept); the before-values -> written now;
//     neither -> Conflict, not written, and listed in conflicts() for the
//     volunteer. They stop at the first entry the database still cannot
//     take; the rest waits. The cursor returns to where it was.
#pragma once

#include "desk/record.h"
#include "store/store.h"

#include <QObject>

#include <functional>
#include <map>
#include <set>

namespace desk {

struct DeskResult {
    enum class Kind {
        Stored,       // written (for an undo: the values before are back)
        AlreadyDone,  // the row already held it; nothing written
        Conflict,     // another desk changed the row; nothing written
        Pending,      // the database was busy or unreachable; kept as a waiting entry
        Refused,      // cannot be written (read-only, row gone, ...)
        Discarded,    // a waiting change dropped at the desk's request
        Nothing,      // nothing to act on (no current row, nothing to undo)
    };
    Kind kind = Kind::Nothing;
    DeskAction action = DeskAction::CheckIn;
    std::optional<DeskAction> undone;  // for an undo: the action taken back
    qint64 event = 0;                  // the record's event number; 0 for none
    std::optional<std::int32_t> number;
    QString name;
    // Conflict, AlreadyDone: columns the row holds other than this desk
    // expected, with the value expected and the value found.
    struct Difference {
        Column column;
        Value expected;
        Value found;
    };
    std::vector<Difference> changedElsewhere;
    std::optional<Reason> reason;  // Pending, Refused: why the store failed
    // Pending: the same action waited already for this participant; no
    // second entry was added.
    bool alreadyWaiting = false;
    QString error;                 // its German message
    // The outcome line could not be written; what happened in the
    // database stands (the next start reads the row to settle it).
    QString recordProblem;

    // One German sentence (or two) for the status line (desk/texts.cpp).
    QString text() const;
};

class Desk : public QObject {
    Q_OBJECT
public:
    Desk(ParticipantList& list, DeskRecord& record, QObject* parent = nullptr);

    DeskResult checkIn();
    DeskResult checkOut();
    DeskResult pay();
    DeskResult deleteCurrent();  // ask first; this does not
    DeskResult undoLast();
    // Drops the latest waiting entry of the current participant, at the
    // desk's request (the record says "verworfen"); Nothing when none waits.
    DeskResult discardPending();
    // This desk's entries waiting for the database.
    int waitingCount() const;
    bool hasWaiting() const { return waitingCount() > 0; }
    // Tries the waiting entries once more, oldest first, and returns how
    // those settled ended (Stored, AlreadyDone, Conflict, Refused); the
    // rest still waits. Nothing is tried while the list is being edited.
    std::vector<DeskResult> retryWaiting();

    // Events of the record still waiting or begun without an outcome.
    int pendingCount() const;
    std::vector<DeskResult> replayPending();

    // This desk's entries still waiting for participant `number`, oldest
    // first.
    std::vector<DeskEvent> waitingFor(std::optional<std::int32_t> number) const;
    // Participants whose waiting entries turn "checkin" on, and off, in the
    // end: what the database's counts do not hold yet.
    struct Arrivals {
        int in = 0;
        int out = 0;
    };
    Arrivals waitingArrivals() const;
    // Waiting entries that met another desk's change when they were
    // settled: nothing was written; the volunteer should look at them.
    const std::vector<DeskResult>& conflicts() const { return conflicts_; }
    // Whether the record's entry still waits for the database.
    bool waits(const DeskEvent& e) const;
    // The volunteer has looked at them: the record says so.
    void clearConflicts();

    // This desk's stored payments of today that are not undone.
    // Payments still waiting for the database are counted apart: the
    // money is in the box, the database does not know it yet.
    struct Cash {
        int count = 0;
        Currency sum;
        int waitingCount = 0;
        Currency waitingSum;
    };
    Cash cashToday() const;

    // For crash tests: called after the begun line is synced (Recorded)
    // and after the database write returned (Written).
    enum class Stage { Recorded, Written };
    void setStageHook(std::function<void(Stage)> hook) { hook_ = std::move(hook); }

private:
    using Values = std::array<Value, kColumnCount>;
    using Columns = std::bitset<kColumnCount>;

    DeskResult act(DeskAction action, Columns columns, const Values& values);
    DeskResult write(DeskEvent event, const Values& values, bool begunHere);
    // Keeps an action the database could not take as a waiting entry,
    // against `seen` (the row as the desk knows it).
    DeskResult keepWaiting(DeskAction action, Columns columns, const Values& values, const Values& seen,
                           const StoreError& why);
    // Posts the list's edit for `ev` (after `assign` marks its values) and
    // records how it ended.
    DeskResult post(const DeskEvent& ev, DeskResult r, const std::function<void()>& assign);
    DeskResult restore(const DeskEvent& target, qint64 related);
    DeskResult resolve(const DeskEvent& e);
    // Settles waiting `target` together with its waiting undo: whichever
    // way the target's write went, the values before end up in the row.
    DeskResult resolveUndone(const DeskEvent& target, const DeskEvent& undo);
    // Notes entry `id` as in doubt when its write just ran out of time.
    void noteDoubt(qint64 id);
    // Resolves `events` in order, stopping at the first the database still
    // cannot take; the cursor goes back where it was.
    std::vector<DeskResult> settle(const std::vector<DeskEvent>& events);
    DeskResult single(DeskEvent e, DeskOutcome outcome, DeskResult r);
    DeskResult alreadyDone(DeskEvent ev, Columns columns, const Values& values, const Values& found);
    void finish(qint64 id, DeskOutcome outcome, DeskResult& r, const QString& note = {}, qint64 related = 0);
    DeskEvent eventHere(DeskAction action) const;
    DeskResult resultFor(const DeskEvent& e, DeskResult::Kind kind) const;
    DeskResult drop(const DeskEvent& target);
    bool findParticipant(const std::optional<std::int32_t>& number);
    bool mine(const DeskEvent& e) const;
    std::vector<DeskEvent> waiting() const;
    std::set<qint64> undoneEvents() const;
    void stage(Stage s) const
    {
        if (hook_)
            hook_(s);
    }

    ParticipantList& list_;
    DeskRecord& record_;
    std::vector<DeskResult> conflicts_;
    // Entries settled while the record could not be written (a full disk).
    std::map<qint64, DeskOutcome> settledUnrecorded_;
    // Entries whose write ran out of time without an answer: it may still
    // land, so their undo waits for what the database then holds.
    std::set<qint64> inDoubt_;
    std::function<void(Stage)> hook_;
};

}  // namespace desk
