// The desk's actions with their record: what the window calls for
// check-in, check-out, payment, deletion and undo instead of editing the
// participant list itself. Each action is written to the desk's record
// (desk_record.h) around the database write, so it can be taken back,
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
//   Escape on a pending change: r = desk.discardPending();
//   panel:             desk.cashToday() -> {count, sum}; desk.pendingCount()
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
//  3. A post that fails for Busy or IO keeps the edit pending in the list,
//     as the list always did, and the record says "wartet". Pressing the
//     same action again posts the same values again; another action on the
//     same participant adds its columns to the pending edit (the old event
//     is "ersetzt"). A pending edit the list posts or drops by itself (the
//     cursor leaves the row, the window cancels) is recorded as stored or
//     "verworfen" when it happens. Closing the window leaves it "wartet":
//     replayPending() at the next start writes it.
//  4. A Conflict (another desk changed the row since it was read) writes
//     nothing and drops the edit; the result names the columns the other
//     desk changed and their values now. The next press starts afresh.
//  5. undoLast() takes back this desk's latest stored action of today not
//     yet undone (a pending one is simply dropped): it writes the values
//     the row had before it, only if the row still holds what the action
//     wrote; otherwise Conflict, with what changed. An undone deletion
//     puts the whole row back and re-reads the list, cursor on it.
//  6. replayPending() resolves every waiting or begun event of the record
//     by reading the participant's row: it holds the after-values -> done
//     (nothing written twice); the before-values -> written now; neither
//     -> Conflict, not written. The cursor returns to where it was.
#pragma once

#include "store/desk_record.h"
#include "store/store.h"

#include <QObject>

#include <functional>
#include <set>

namespace store {

struct DeskResult {
    enum class Kind {
        Stored,       // written (for an undo: the values before are back)
        AlreadyDone,  // the row already held it; nothing written
        Conflict,     // another desk changed the row; nothing written
        Pending,      // the database was busy or unreachable; kept and retried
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
    QString error;                 // its German message
    // The outcome line could not be written; what happened in the
    // database stands (the next start reads the row to settle it).
    QString recordProblem;

    // One German sentence (or two) for the status line.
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
    DeskResult discardPending();
    bool hasPendingEdit() const { return pending_ != 0; }
    // Tries the change the list holds waiting once more, as the same press
    // again would (the window's background retry); Nothing when none waits.
    DeskResult retryWaiting();

    // Events of the record still waiting or begun without an outcome.
    int pendingCount() const;
    std::vector<DeskResult> replayPending();

    // This desk's stored payments of today that are not undone.
    struct Cash {
        int count = 0;
        Currency sum;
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
    DeskResult retryPending();
    // Posts the list's edit for `ev` (after `assign` marks its values) and
    // records how it ended; `waiting`: `ev` is recorded as waiting already.
    DeskResult post(const DeskEvent& ev, DeskResult r, bool waiting, const std::function<void()>& assign);
    DeskResult restore(const DeskEvent& target, qint64 related);
    DeskResult resolve(const DeskEvent& e);
    DeskResult single(DeskEvent e, DeskOutcome outcome, DeskResult r);
    void finish(qint64 id, DeskOutcome outcome, DeskResult& r, const QString& note = {}, qint64 related = 0);
    DeskEvent eventHere(DeskAction action) const;
    DeskResult resultFor(const DeskEvent& e, DeskResult::Kind kind) const;
    bool findParticipant(const std::optional<std::int32_t>& number);
    std::set<qint64> undoneEvents() const;
    void onListChanged();
    void stage(Stage s) const
    {
        if (hook_)
            hook_(s);
    }

    ParticipantList& list_;
    DeskRecord& record_;
    qint64 pending_ = 0;  // the event whose edit the list holds
    bool inside_ = false;  // the desk itself is working the list
    std::function<void(Stage)> hook_;
};

}  // namespace store
