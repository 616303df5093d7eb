// The desk's actions around the participant list, with their record. The
// rules are numbered in desk.h; this file keeps to the order they need:
// record line, database write, outcome line.
#include "desk/desk.h"

#include <QDate>

#include <algorithm>
#include <cmath>
#include <map>

namespace desk {

using namespace store;

namespace {

using Values = std::array<Value, kColumnCount>;
using Columns = std::bitset<kColumnCount>;

// Equal as stored. Times within half a millisecond count as equal: a
// database may keep a time a hair apart from the number it was given.
bool same(const Value& a, const Value& b)
{
    const auto* x = std::get_if<DateTime>(&a);
    const auto* y = std::get_if<DateTime>(&b);
    if (x && y)
        return std::fabs(x->days - y->days) < 0.5 / 86400000.0;
    return a == b;
}

bool holds(const Values& row, const Columns& columns, const Values& values)
{
    for (int c = 0; c < kColumnCount; ++c)
        if (columns.test(c) && !same(row[c], values[c]))
            return false;
    return true;
}

std::vector<DeskResult::Difference> differences(const Values& expected, const Values& found, const Columns& columns)
{
    std::vector<DeskResult::Difference> out;
    for (int c = 0; c < kColumnCount; ++c)
        if (columns.test(c) && !same(expected[c], found[c]))
            out.push_back({Column(c), expected[c], found[c]});
    return out;
}

// For the record's note: the columns and their values as the record
// writes them.
QString describe(const std::vector<DeskResult::Difference>& changes)
{
    QStringList parts;
    for (const auto& d : changes)
        parts << QStringLiteral("%1=%2").arg(QLatin1String(columnName(d.column)), recordValue(d.column, d.found));
    return parts.join(QStringLiteral(" | "));
}

bool pending(Reason r) { return r == Reason::Busy || r == Reason::IO; }

bool isWaiting(const DeskEvent& e) { return e.outcome == DeskOutcome::Pending || e.outcome == DeskOutcome::Begun; }

// The column whose value says whether an action is done already.
Column flagOf(const Columns& columns) { return columns.test(Bezahlt) ? Bezahlt : Checkin; }

const Columns kAllColumns = Columns().set();

// The undo of an action: who it was for, and which entry it takes back.
DeskEvent undoOf(const DeskEvent& target, qint64 related)
{
    DeskEvent undo;
    undo.action = DeskAction::Undo;
    undo.number = target.number;
    undo.name = target.name;
    undo.amount = target.amount;
    undo.related = related;
    return undo;
}

}  // namespace

Desk::Desk(ParticipantList& list, DeskRecord& record, QObject* parent)
    : QObject(parent), list_(list), record_(record)
{
    // Conflicts of today's waiting actions stay listed across a restart
    // until the volunteer has looked at them.
    const QDate today = QDate::currentDate();
    for (const DeskEvent& e : record_.events())
        if (mine(e) && e.waited && e.time.date() == today
            && (e.outcome == DeskOutcome::Conflict || e.outcome == DeskOutcome::Refused)) {
            DeskResult r = resultFor(e, e.outcome == DeskOutcome::Conflict ? DeskResult::Kind::Conflict
                                                                           : DeskResult::Kind::Refused);
            r.error = e.outcome == DeskOutcome::Conflict
                          ? QStringLiteral("ein anderer Platz hatte den Teilnehmer inzwischen geändert.")
                          : QStringLiteral("nicht mehr möglich.");
            conflicts_.push_back(r);
        }
}

void Desk::clearConflicts()
{
    // Marked in the record, so a restart does not list them again.
    for (const DeskResult& r : std::exchange(conflicts_, {}))
        if (r.event)
            try {
                record_.finish(r.event, DeskOutcome::Cleared);
            } catch (const StoreError&) {
                // Listed again after a restart; nothing else depends on it.
            }
}

DeskEvent Desk::eventHere(DeskAction action) const
{
    const Values& v = list_.current().values;
    DeskEvent e;
    e.action = action;
    e.desk = record_.deskName();
    if (!isNull(v[TeilnehmerNr]))
        e.number = asInt(v[TeilnehmerNr]);
    e.name = (asText(v[Vorname]) + u' ' + asText(v[NachName])).trimmed();
    if (const auto* amount = std::get_if<Currency>(&v[GesamtBetrag]))
        e.amount = *amount;
    return e;
}

DeskResult Desk::resultFor(const DeskEvent& e, DeskResult::Kind kind) const
{
    DeskResult r;
    r.kind = kind;
    r.action = e.action;
    r.event = e.id;
    r.number = e.number;
    r.name = e.name;
    if (e.action == DeskAction::Undo)
        if (const DeskEvent* target = record_.find(e.related))
            r.undone = target->action;
    return r;
}

// An event whose outcome is known before any write: one line.
DeskResult Desk::single(DeskEvent e, DeskOutcome outcome, DeskResult r)
{
    e.outcome = outcome;
    if (e.note.isEmpty())
        e.note = r.changedElsewhere.empty() ? r.error : describe(r.changedElsewhere);
    try {
        r.event = record_.begin(e);
    } catch (const StoreError& error) {
        r.recordProblem = error.message();
    }
    return r;
}

void Desk::finish(qint64 id, DeskOutcome outcome, DeskResult& r, const QString& note, qint64 related)
{
    try {
        record_.finish(id, outcome, note, related);
    } catch (const StoreError& error) {
        r.recordProblem = error.message();
        // Settled all the same: it waits no more in this session, or it
        // would be settled (and said) again at every retry. After a restart
        // its line still says it waits, and settling it again finds it done.
        if (outcome != DeskOutcome::Pending && outcome != DeskOutcome::Begun)
            settledUnrecorded_[id] = outcome;
    }
}

bool Desk::waits(const DeskEvent& e) const { return isWaiting(e) && !settledUnrecorded_.count(e.id); }

// Back to browsing with the row as stored; a failing re-read is left to
// the next action that reads.
static void dropEdit(ParticipantList& list)
{
    try {
        list.cancel();
    } catch (const StoreError&) {
    }
}

DeskResult Desk::checkIn()
{
    Values v{};
    v[Checkin] = true;
    v[Checkindate] = nowLocal();
    return act(DeskAction::CheckIn, Columns().set(Checkin).set(Checkindate), v);
}

DeskResult Desk::checkOut()
{
    Values v{};
    v[Checkin] = false;
    v[Checkindate] = DateTime{0.0};
    return act(DeskAction::CheckOut, Columns().set(Checkin).set(Checkindate), v);
}

DeskResult Desk::pay()
{
    Values v{};
    v[Bezahlt] = true;
    v[Bezahltam] = nowLocal();
    return act(DeskAction::Payment, Columns().set(Bezahlt).set(Bezahltam), v);
}

// The row already holds what the action would write: recorded, nothing written.
DeskResult Desk::alreadyDone(DeskEvent ev, Columns columns, const Values& values, const Values& found)
{
    ev.columns = columns;
    ev.before = ev.after = found;
    DeskResult r = resultFor(ev, DeskResult::Kind::AlreadyDone);
    for (int c = 0; c < kColumnCount; ++c)
        if (columns.test(c))
            r.changedElsewhere.push_back({Column(c), values[c], found[c]});
    ev.note = describe(r.changedElsewhere);
    return single(ev, DeskOutcome::AlreadyDone, r);
}

DeskResult Desk::act(DeskAction action, Columns columns, const Values& values)
{
    DeskResult none;
    none.action = action;
    if (!list_.isOpen() || list_.position() < 0)
        return none;
    record_.refresh();
    const Column flag = flagOf(columns);
    std::optional<std::int32_t> number;
    if (!isNull(list_.value(TeilnehmerNr)))
        number = asInt(list_.value(TeilnehmerNr));

    // Rule 3: what waits for this participant goes first, so this action
    // starts from what those wrote, or waits behind them.
    if (!waitingFor(number).empty()) {
        const std::vector<DeskResult> settled = settle(waitingFor(number));
        const std::vector<DeskEvent> still = waitingFor(number);
        if (!still.empty()) {
            StoreError why(QStringLiteral("Die Datenbank ist nicht erreichbar."), Reason::IO);
            if (!settled.empty() && settled.back().kind == DeskResult::Kind::Pending)
                why = StoreError(settled.back().error, settled.back().reason.value_or(Reason::IO));
            Values seen = list_.current().values;
            const DeskEvent* last = nullptr;
            for (const DeskEvent& e : still) {
                for (int c = 0; c < kColumnCount; ++c)
                    if (e.columns.test(c))
                        seen[c] = e.after[c];
                if (e.columns.test(flag))
                    last = &e;
            }
            if (last && asBool(seen[flag]) == asBool(values[flag])) {
                DeskResult r = resultFor(*last, DeskResult::Kind::Pending);
                r.action = action;
                r.alreadyWaiting = true;
                r.reason = why.reason();
                r.error = why.message();
                return r;
            }
            return keepWaiting(action, columns, values, seen, why);
        }
        // The same press again, now that the database answers: its answer
        // is how the waiting entry ended, unless a later one (a check-out
        // after the check-in) took it back; then the press is made afresh.
        const auto touches = [&](const DeskResult& r) {
            if (r.action == DeskAction::Undo || r.action == DeskAction::Deletion)
                return true;
            return (r.action == DeskAction::Payment) == (flag == Bezahlt);
        };
        for (auto it = settled.rbegin(); it != settled.rend(); ++it) {
            if (it->kind != DeskResult::Kind::Stored && it->kind != DeskResult::Kind::AlreadyDone)
                continue;
            if (it->action == action) {
                DeskResult r = *it;
                r.kind = DeskResult::Kind::Stored;  // found there or written now: this desk's own write
                return r;
            }
            if (touches(*it))
                break;
        }
    }

    if (list_.state() == ParticipantList::State::Editing)
        dropEdit(list_);  // nothing of this desk waits in the list
    try {
        list_.beginEdit();
    } catch (const StoreError& e) {
        if (pending(e.reason()) && number)
            return keepWaiting(action, columns, values, list_.current().values, e);
        DeskEvent ev = eventHere(action);
        DeskResult r = resultFor(ev, DeskResult::Kind::Refused);
        r.reason = e.reason();
        r.error = e.message();
        return single(ev, DeskOutcome::Refused, r);
    }
    const Values image = list_.current().values;  // read just now
    if (asBool(image[flag]) == asBool(values[flag])) {
        const DeskEvent ev = eventHere(action);
        dropEdit(list_);
        return alreadyDone(ev, columns, values, image);
    }
    DeskEvent ev = eventHere(action);
    ev.columns = columns;
    const Values& base = list_.editBase();
    for (int c = 0; c < kColumnCount; ++c) {
        if (!ev.columns.test(c))
            continue;
        ev.before[c] = base[c];
        ev.after[c] = values[c];
    }
    return write(ev, ev.after, true);
}

DeskResult Desk::keepWaiting(DeskAction action, Columns columns, const Values& values, const Values& seen,
                             const StoreError& why)
{
    if (list_.state() == ParticipantList::State::Editing)
        dropEdit(list_);
    DeskEvent ev = eventHere(action);
    ev.columns = columns;
    const Column flag = flagOf(columns);
    if (asBool(seen[flag]) == asBool(values[flag]))
        return alreadyDone(ev, columns, values, seen);  // as far as the list the desk has knows
    for (int c = 0; c < kColumnCount; ++c) {
        if (!columns.test(c))
            continue;
        ev.before[c] = seen[c];
        ev.after[c] = values[c];
    }
    ev.outcome = DeskOutcome::Pending;
    ev.note = why.message();
    // Rule 1: without its line the action is not taken at all.
    ev.id = record_.begin(ev);
    DeskResult r = resultFor(ev, DeskResult::Kind::Pending);
    r.reason = why.reason();
    r.error = why.message();
    return r;
}

DeskResult Desk::write(DeskEvent ev, const Values& values, bool begunHere)
{
    try {
        ev.id = record_.begin(ev);
    } catch (const StoreError&) {
        if (begunHere)
            dropEdit(list_);
        throw;  // rule 1: no line, no write
    }
    DeskResult r = resultFor(ev, DeskResult::Kind::Stored);
    stage(Stage::Recorded);
    return post(ev, r, [&] {
        for (int c = 0; c < kColumnCount; ++c)
            if (ev.columns.test(c))
                list_.assign(Column(c), values[c]);
    });
}

std::vector<DeskResult> Desk::retryWaiting()
{
    if (!list_.isOpen() || list_.state() != ParticipantList::State::Browsing)
        return {};
    record_.refresh();
    std::vector<DeskResult> results = settle(waiting());
    // Only what settled; the entry still waiting is no news.
    if (!results.empty() && results.back().kind == DeskResult::Kind::Pending)
        results.pop_back();
    return results;
}

DeskResult Desk::post(const DeskEvent& ev, DeskResult r, const std::function<void()>& assign)
{
    const Values baseBefore = list_.editBase();
    try {
        assign();
        list_.post();
    } catch (const StoreError& e) {
        r.reason = e.reason();
        r.error = e.message();
        // At a conflict the list has read the row as it is now.
        const bool editing = list_.state() == ParticipantList::State::Editing;
        const Values found = editing ? list_.editBase() : baseBefore;
        if (editing)
            dropEdit(list_);
        if (pending(e.reason()) && ev.number) {
            noteDoubt(ev.id);
            // Rule 3: the record keeps it, not the list; the cursor is free.
            r.kind = DeskResult::Kind::Pending;
            finish(ev.id, DeskOutcome::Pending, r, e.message());
            return r;
        }
        if (e.reason() == Reason::Conflict) {
            r.changedElsewhere = differences(baseBefore, found, kAllColumns);
            r.kind = DeskResult::Kind::Conflict;
            finish(ev.id, DeskOutcome::Conflict, r, r.changedElsewhere.empty() ? e.message() : describe(r.changedElsewhere));
        } else {
            r.kind = DeskResult::Kind::Refused;
            finish(ev.id, DeskOutcome::Refused, r, e.message());
        }
        return r;
    }
    stage(Stage::Written);
    finish(ev.id, DeskOutcome::Stored, r);
    return r;
}

DeskResult Desk::deleteCurrent()
{
    DeskResult none;
    none.action = DeskAction::Deletion;
    if (!list_.isOpen() || list_.position() < 0)
        return none;
    record_.refresh();
    DeskEvent ev = eventHere(DeskAction::Deletion);
    std::optional<Values> row;
    try {
        row = list_.storedRow();
    } catch (const StoreError& e) {
        DeskResult r = resultFor(ev, DeskResult::Kind::Refused);
        r.reason = e.reason();
        r.error = e.message();
        return single(ev, DeskOutcome::Refused, r);
    }
    if (!row) {
        // Another desk deleted it; it leaves this list too.
        try {
            list_.deleteCurrent();
        } catch (const StoreError&) {
        }
        return single(ev, DeskOutcome::AlreadyDone, resultFor(ev, DeskResult::Kind::AlreadyDone));
    }
    ev.columns = kAllColumns;
    ev.before = *row;
    ev.id = record_.begin(ev);  // rule 1
    DeskResult r = resultFor(ev, DeskResult::Kind::Stored);
    stage(Stage::Recorded);
    try {
        list_.deleteCurrent();
    } catch (const StoreError& e) {
        r.kind = DeskResult::Kind::Refused;
        r.reason = e.reason();
        r.error = e.message();
        finish(ev.id, DeskOutcome::Refused, r, e.message());
        return r;
    }
    stage(Stage::Written);
    // What waited for the participant has nothing left to change.
    for (const DeskEvent& w : waitingFor(ev.number))
        if (w.id != ev.id)
            finish(w.id, DeskOutcome::Superseded, r, {}, ev.id);
    finish(ev.id, DeskOutcome::Stored, r);
    return r;
}

DeskResult Desk::discardPending()
{
    DeskResult none;
    if (!list_.isOpen() || list_.position() < 0)
        return none;
    record_.refresh();
    std::optional<std::int32_t> number;
    if (!isNull(list_.value(TeilnehmerNr)))
        number = asInt(list_.value(TeilnehmerNr));
    const std::vector<DeskEvent> waits = waitingFor(number);
    if (waits.empty())
        return none;
    DeskResult r = resultFor(waits.back(), DeskResult::Kind::Discarded);
    // The line first: a crash right after must not bring the change back.
    record_.finish(waits.back().id, DeskOutcome::Discarded);
    return r;
}

// Drops a waiting entry as its undo: an undo line, and the entry
// "verworfen" with it as its reason.
DeskResult Desk::drop(const DeskEvent& target)
{
    DeskEvent undo = undoOf(target, target.id);
    undo.id = record_.begin(undo);
    DeskResult r = resultFor(undo, DeskResult::Kind::Stored);
    finish(target.id, DeskOutcome::Discarded, r, {}, undo.id);
    finish(undo.id, DeskOutcome::Stored, r);
    return r;
}

bool Desk::findParticipant(const std::optional<std::int32_t>& number)
{
    if (!number || !list_.locate(QStringLiteral("TeilnehmerNr"), QString::number(*number)))
        return false;
    return asInt(list_.value(TeilnehmerNr)) == *number && !isNull(list_.value(TeilnehmerNr));
}

DeskResult Desk::undoLast()
{
    DeskResult none;
    none.action = DeskAction::Undo;
    if (!list_.isOpen())
        return none;
    record_.refresh();

    // Rule 5: the latest action, stored or waiting. An undo still waiting
    // counts as taking its action back already.
    const QDate today = QDate::currentDate();
    const auto latest = [&]() -> const DeskEvent* {
        std::set<qint64> undone = undoneEvents();
        for (const DeskEvent& e : waiting())
            if (e.action == DeskAction::Undo)
                undone.insert(e.related);
        // An undo refused because another desk changed the participant
        // since takes that action out of the chain: the next undo goes to
        // the action before it, instead of trying the same one forever.
        for (const DeskEvent& e : record_.events())
            if (mine(e) && e.action == DeskAction::Undo && e.outcome == DeskOutcome::Conflict)
                undone.insert(e.related);
        const DeskEvent* found = nullptr;
        for (const DeskEvent& e : record_.events())
            if (mine(e) && e.action != DeskAction::Undo && e.time.date() == today && !undone.count(e.id)
                && (e.outcome == DeskOutcome::Stored || e.outcome == DeskOutcome::Pending))
                found = &e;
        return found;
    };
    const DeskEvent* found = latest();
    if (found && found->outcome == DeskOutcome::Pending) {
        // A write whose reply was lost may have landed: what the database
        // answers now settles it first.
        settle(waitingFor(found->number));
        found = latest();
    }
    if (found && found->outcome == DeskOutcome::Pending && inDoubt_.count(found->id)) {
        // Its write is still on the way and may land: the undo waits with
        // it, and once the database answers the values before are put back
        // if it did. Never "taken back" while the change may still arrive.
        const DeskEvent target = *found;
        DeskEvent undo = undoOf(target, target.id);
        undo.columns = target.action == DeskAction::Deletion ? kAllColumns : target.columns;
        undo.before = target.after;
        undo.after = target.before;
        undo.id = record_.begin(undo);
        DeskResult r = resultFor(undo, DeskResult::Kind::Pending);
        r.reason = Reason::IO;
        r.error = QStringLiteral("Die Änderung ist noch unterwegs zur Datenbank.");
        finish(undo.id, DeskOutcome::Pending, r, r.error);
        return r;
    }
    if (found && found->outcome == DeskOutcome::Pending) {
        // It never reached the database: dropping it is its undo.
        const DeskEvent target = *found;
        DeskResult r = drop(target);
        try {
            findParticipant(target.number);
        } catch (const StoreError&) {
            // Offline the list may not move; the undo stands.
        }
        return r;
    }
    if (!found)
        return none;
    const DeskEvent target = *found;
    if (target.action == DeskAction::Deletion)
        return restore(target, target.id);

    DeskEvent undo = undoOf(target, target.id);
    undo.columns = target.columns;
    undo.before = target.after;
    undo.after = target.before;
    DeskResult r = resultFor(undo, DeskResult::Kind::Conflict);
    if (!findParticipant(target.number)) {
        r.error = QStringLiteral("der Teilnehmer ist nicht mehr in der Liste.");
        return single(undo, DeskOutcome::Conflict, r);
    }
    try {
        list_.beginEdit();
    } catch (const StoreError& e) {
        r.kind = DeskResult::Kind::Refused;
        r.reason = e.reason();
        r.error = e.message();
        return single(undo, DeskOutcome::Refused, r);
    }
    // Only what this desk wrote may be taken back.
    if (!holds(list_.editBase(), target.columns, target.after)) {
        r.changedElsewhere = differences(target.after, list_.editBase(), target.columns);
        dropEdit(list_);
        return single(undo, DeskOutcome::Conflict, r);
    }
    return write(undo, undo.after, true);
}

// Puts a deleted row back (an undo, or its replay after a crash).
DeskResult Desk::restore(const DeskEvent& target, qint64 related)
{
    DeskEvent undo = undoOf(target, related);
    undo.columns = kAllColumns;
    undo.after = target.before;
    DeskResult r = resultFor(undo, DeskResult::Kind::Conflict);
    if (findParticipant(target.number)) {
        std::optional<Values> row;
        try {
            row = list_.storedRow();
        } catch (const StoreError&) {
        }
        if (row && holds(*row, kAllColumns, target.before)) {
            // Put back already, elsewhere: counts as this undo.
            r.kind = DeskResult::Kind::AlreadyDone;
            undo.note = QStringLiteral("schon wieder da");
            return single(undo, DeskOutcome::Stored, r);
        }
        r.error = QStringLiteral("ein Teilnehmer mit dieser Nummer ist schon wieder da.");
        return single(undo, DeskOutcome::Conflict, r);
    }
    undo.id = record_.begin(undo);  // rule 1
    r = resultFor(undo, DeskResult::Kind::Stored);
    stage(Stage::Recorded);
    try {
        list_.restoreRow(target.before);
    } catch (const StoreError& e) {
        r.reason = e.reason();
        r.error = e.message();
        if (list_.isOpen()) {
            r.kind = DeskResult::Kind::Refused;
            finish(undo.id, DeskOutcome::Refused, r, e.message());
            return r;
        }
        // The row is back; only the list could not be read again.
    }
    stage(Stage::Written);
    finish(undo.id, DeskOutcome::Stored, r);
    return r;
}

std::set<qint64> Desk::undoneEvents() const
{
    std::set<qint64> undone;
    for (const DeskEvent& e : record_.events())
        if (e.action == DeskAction::Undo && e.outcome == DeskOutcome::Stored)
            undone.insert(e.related);
    return undone;
}

int Desk::pendingCount() const
{
    return int(std::count_if(record_.events().begin(), record_.events().end(), isWaiting));
}

bool Desk::mine(const DeskEvent& e) const
{
    return e.desk == record_.deskName();
}

std::vector<DeskEvent> Desk::waiting() const
{
    std::vector<DeskEvent> out;
    for (const DeskEvent& e : record_.events())
        if (mine(e) && waits(e))
            out.push_back(e);
    return out;
}

int Desk::waitingCount() const
{
    return int(std::count_if(record_.events().begin(), record_.events().end(),
                             [this](const DeskEvent& e) { return mine(e) && waits(e); }));
}

std::vector<DeskEvent> Desk::waitingFor(std::optional<std::int32_t> number) const
{
    std::vector<DeskEvent> out;
    if (!number)
        return out;
    for (const DeskEvent& e : record_.events())
        if (mine(e) && waits(e) && e.number == number)
            out.push_back(e);
    return out;
}

Desk::Arrivals Desk::waitingArrivals() const
{
    // Per participant: the flag before the first waiting entry that sets
    // it, and after the last.
    std::map<std::int32_t, std::pair<bool, bool>> flags;
    for (const DeskEvent& e : waiting()) {
        if (!e.number || !e.columns.test(Checkin))
            continue;
        auto [it, fresh] = flags.try_emplace(*e.number, asBool(e.before[Checkin]), false);
        it->second.second = asBool(e.after[Checkin]);
    }
    Arrivals a;
    for (const auto& [number, f] : flags) {
        a.in += !f.first && f.second;
        a.out += f.first && !f.second;
    }
    return a;
}

std::vector<DeskResult> Desk::settle(const std::vector<DeskEvent>& events)
{
    std::vector<DeskResult> results;
    if (events.empty())
        return results;
    const int position = list_.position();
    std::set<qint64> settledWith;  // undos settled together with their action
    for (const DeskEvent& e : events) {
        if (!list_.isOpen())
            break;  // a restored row whose list could not be read again: the rest waits
        if (settledWith.count(e.id))
            continue;
        std::optional<DeskEvent> undo;
        if (e.action != DeskAction::Undo)
            for (const DeskEvent& u : record_.events())
                if (u.action == DeskAction::Undo && u.related == e.id && waits(u))
                    undo = u;
        DeskResult r;
        try {
            if (undo) {
                settledWith.insert(undo->id);
                r = resolveUndone(e, *undo);
            } else {
                r = resolve(e);
            }
        } catch (const StoreError& x) {
            // Finding the participant needs the database too.
            r = resultFor(e, DeskResult::Kind::Pending);
            r.reason = x.reason();
            r.error = x.message();
        }
        if (r.kind == DeskResult::Kind::Conflict || r.kind == DeskResult::Kind::Refused)
            conflicts_.push_back(r);
        results.push_back(r);
        if (r.kind == DeskResult::Kind::Pending)
            break;  // still away: the rest waits behind it
    }
    if (list_.isOpen() && list_.state() == ParticipantList::State::Browsing && position >= 0
        && list_.position() != position) {
        try {
            list_.moveTo(position);
        } catch (const StoreError&) {
        }
    }
    return results;
}

std::vector<DeskResult> Desk::replayPending()
{
    if (!list_.isOpen())
        return {};
    record_.refresh();
    std::vector<DeskEvent> events;
    for (const DeskEvent& e : record_.events())
        if (waits(e))
            events.push_back(e);
    return settle(events);
}

void Desk::noteDoubt(qint64 id)
{
    if (list_.lastWriteUnanswered())
        inDoubt_.insert(id);
}

DeskResult Desk::resolveUndone(const DeskEvent& target, const DeskEvent& undo)
{
    // The undo's values before are the target's after: a row that holds
    // them got the target's write (it is reversed now); one that holds the
    // target's values before never got it.
    DeskResult r = resolve(undo);
    DeskResult t = resultFor(target, DeskResult::Kind::Stored);
    switch (r.kind) {
    case DeskResult::Kind::Pending:
        return r;
    case DeskResult::Kind::AlreadyDone:
        t.kind = DeskResult::Kind::Discarded;
        finish(target.id, DeskOutcome::Discarded, t, {}, undo.id);
        r.kind = DeskResult::Kind::Stored;
        break;
    case DeskResult::Kind::Stored:
        finish(target.id, DeskOutcome::Stored, t);
        break;
    default:
        t.kind = DeskResult::Kind::Conflict;
        finish(target.id, DeskOutcome::Conflict, t, r.error);
        break;
    }
    inDoubt_.erase(target.id);
    return r;
}

// Settles a waiting or begun event by what the participant's row holds.
DeskResult Desk::resolve(const DeskEvent& e)
{
    DeskResult r = resultFor(e, DeskResult::Kind::Conflict);
    const DeskEvent* target = e.action == DeskAction::Undo ? record_.find(e.related) : nullptr;
    const bool restoring = target && target->action == DeskAction::Deletion;
    const bool present = findParticipant(e.number);
    const auto failed = [&](const StoreError& x) {
        r.reason = x.reason();
        r.error = x.message();
        if (pending(x.reason())) {
            noteDoubt(e.id);
            r.kind = DeskResult::Kind::Pending;  // stays waiting for the next start
            return r;
        }
        r.kind = DeskResult::Kind::Refused;
        finish(e.id, DeskOutcome::Refused, r, x.message());
        return r;
    };

    if (restoring) {
        if (present) {
            std::optional<Values> row;
            try {
                row = list_.storedRow();
            } catch (const StoreError& x) {
                return failed(x);
            }
            if (row && holds(*row, kAllColumns, e.after)) {
                r.kind = DeskResult::Kind::AlreadyDone;
                finish(e.id, DeskOutcome::Stored, r);
            } else {
                r.error = QStringLiteral("ein Teilnehmer mit dieser Nummer ist schon wieder da.");
                finish(e.id, DeskOutcome::Conflict, r, r.error);
            }
            return r;
        }
        try {
            list_.restoreRow(e.after);
        } catch (const StoreError& x) {
            if (list_.isOpen())
                return failed(x);
        }
        r.kind = DeskResult::Kind::Stored;
        finish(e.id, DeskOutcome::Stored, r);
        return r;
    }

    if (e.action == DeskAction::Deletion) {
        std::optional<Values> row;
        if (present) {
            try {
                row = list_.storedRow();
            } catch (const StoreError& x) {
                return failed(x);
            }
        }
        if (!row) {
            r.kind = DeskResult::Kind::AlreadyDone;
            finish(e.id, DeskOutcome::Stored, r);
            return r;
        }
        if (!holds(*row, kAllColumns, e.before)) {
            r.changedElsewhere = differences(e.before, *row, kAllColumns);
            finish(e.id, DeskOutcome::Conflict, r, describe(r.changedElsewhere));
            return r;
        }
        try {
            list_.deleteCurrent();
        } catch (const StoreError& x) {
            return failed(x);
        }
        r.kind = DeskResult::Kind::Stored;
        finish(e.id, DeskOutcome::Stored, r);
        return r;
    }

    if (!present) {
        r.error = QStringLiteral("der Teilnehmer ist nicht mehr in der Liste.");
        finish(e.id, DeskOutcome::Conflict, r, r.error);
        return r;
    }
    try {
        list_.beginEdit();
    } catch (const StoreError& x) {
        return failed(x);
    }
    const Values base = list_.editBase();
    // The number may belong to somebody else by now (another file put at
    // the database's path, numbers given anew): what waited for one person
    // is never written to another.
    const QString now = (asText(base[Vorname]) + u' ' + asText(base[NachName])).trimmed();
    if (!e.name.isEmpty() && now != e.name) {
        dropEdit(list_);
        r.error = QStringLiteral("unter Nr. %1 steht jetzt %2 – nichts geschrieben.").arg(e.number.value_or(0)).arg(now);
        finish(e.id, DeskOutcome::Conflict, r, r.error);
        return r;
    }
    if (holds(base, e.columns, e.after)) {
        // Written before the desk stopped: nothing twice.
        dropEdit(list_);
        r.kind = DeskResult::Kind::AlreadyDone;
        finish(e.id, DeskOutcome::Stored, r);
        return r;
    }
    if (!holds(base, e.columns, e.before)) {
        r.changedElsewhere = differences(e.before, base, e.columns);
        dropEdit(list_);
        finish(e.id, DeskOutcome::Conflict, r, describe(r.changedElsewhere));
        return r;
    }
    try {
        for (int c = 0; c < kColumnCount; ++c)
            if (e.columns.test(c))
                list_.assign(Column(c), e.after[c]);
        list_.post();
    } catch (const StoreError& x) {
        if (x.reason() == Reason::Conflict) {
            r.changedElsewhere = differences(base, list_.editBase(), kAllColumns);
            dropEdit(list_);
            finish(e.id, DeskOutcome::Conflict, r, describe(r.changedElsewhere));
            return r;
        }
        if (list_.state() == ParticipantList::State::Editing)
            dropEdit(list_);  // the record keeps it waiting, not the list
        return failed(x);
    }
    r.kind = DeskResult::Kind::Stored;
    finish(e.id, DeskOutcome::Stored, r);
    return r;
}

Desk::Cash Desk::cashToday() const
{
    const std::set<qint64> undone = undoneEvents();
    Cash cash;
    const QDate today = QDate::currentDate();
    for (const DeskEvent& e : record_.events()) {
        // A payment is what turned bezahlt on, whatever action carried it.
        const bool waiting = waits(e);
        const auto unrecorded = settledUnrecorded_.find(e.id);
        const DeskOutcome outcome = unrecorded != settledUnrecorded_.end() ? unrecorded->second : e.outcome;
        if (!mine(e) || e.action == DeskAction::Undo || (outcome != DeskOutcome::Stored && !waiting)
            || e.time.date() != today || !e.columns.test(Bezahlt) || !asBool(e.after[Bezahlt])
            || asBool(e.before[Bezahlt]) || undone.count(e.id))
            continue;
        const qint64 amount = e.amount ? e.amount->tenThousandths : 0;
        if (waiting) {
            ++cash.waitingCount;
            cash.waitingSum.tenThousandths += amount;
        } else {
            ++cash.count;
            cash.sum.tenThousandths += amount;
        }
    }
    return cash;
}

}  // namespace desk
