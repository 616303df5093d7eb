// The desk's rules (see controller.h).
#include "desk/controller.h"

#include "store/bounded_backend.h"
#include "store/snapshot.h"

#include "desk/texts.h"
#include "store/config.h"

#include <QTimer>

namespace desk {

using namespace store;
using Row = std::array<Value, kColumnCount>;

namespace {

text::Act textAct(int a)
{
    return static_cast<text::Act>(a);
}

// A sign alone is the start of a number being typed, not a wrong number.
bool isLoneSign(const QString& text)
{
    const QString t = text.trimmed();
    return t == u"+" || t == u"-";
}

bool allDigits(const QString& code)
{
    if (code.isEmpty())
        return false;
    for (QChar c : code)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The status line's mark for each kind: symbol and words carry the meaning,
// the window's colour only repeats it.
QString symbol(Tone tone)
{
    switch (tone) {
    case Tone::Done: return QStringLiteral("✔");
    case Tone::Refused: return QStringLiteral("✖");
    case Tone::Warning: return QStringLiteral("⚠");
    case Tone::Info: return QStringLiteral("➜");
    }
    return {};
}

// A sentence as the desk shows it: a "." is added when the last character
// sorts after "." (so "…!" and "…." stay as they are).
QString sentence(const QString& message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

}  // namespace

Controller::Settings Controller::settingsFor(const QString& executablePath)
{
    Settings s;
    const QString ini = configFileName(executablePath);
    bool ok = false;
    const int gap = readProfileString(ini, QStringLiteral("scanner"), QStringLiteral("zeichenabstand")).toInt(&ok);
    // A pause a person cannot make between two keys, and a scanner does not.
    if (ok && gap >= 5 && gap <= 200)
        s.scan.gapMs = gap;
    s.scan.prefix = readProfileString(ini, QStringLiteral("scanner"), QStringLiteral("praefix"));
    s.scan.suffix = readProfileString(ini, QStringLiteral("scanner"), QStringLiteral("suffix"));
    s.deskName = deskName(executablePath);
    return s;
}

Controller::Controller(Connection& db, ParticipantList& list, CountQuery& query, Settings settings, QObject* parent)
    : QObject(parent), db_(db), list_(list), query_(query), settings_(std::move(settings)), scans_(settings_.scan)
{
    // The list says when its cursor or current row changed: the panel
    // follows (the status refresh). Another desk's change read by the live
    // view refreshes counts and the line describing the participant.
    connect(&list_, &ParticipantList::changed, this, [this] {
        const auto number = currentNumber();
        const int position = list_.position();
        if (number != shownNumber_ || (!number && position != shownPosition_)) {
            shownNumber_ = number;
            shownPosition_ = position;
            refresh();
        }
    });
    connect(&list_, &ParticipantList::storeChanged, this, &Controller::storeChanged);
    updatePanel();
}

Controller::~Controller()
{
    // A change still waiting stays so in the record (the next start writes
    // it); the desk lets go before the list drops an edit.
    desk_.reset();
    record_.reset();
}

// ---- the status line --------------------------------------------------------

void Controller::say(Tone tone, const QString& words)
{
    describing_ = false;
    QString line = symbol(tone) + u' ' + sentence(words);
    // A question closed unanswered is said after what came next, until an
    // action has been said with it.
    if (!closedNote_.isEmpty())
        line += QStringLiteral(" · ") + closedNote_;
    // While actions wait, every message says so: the volunteer always sees
    // that the database has not got everything yet.
    const QString note = waitingNote();
    if (!note.isEmpty())
        line += QStringLiteral(" · ") + note;
    view_.status = line;
    view_.tone = tone;
    if (tone == Tone::Done)
        emit play(Sound::Done);
    else if (tone == Tone::Refused)
        emit play(Sound::Refused);
}

QString Controller::waitingNote() const
{
    return text::waitingNote(waitReason_, waitingCount(), waitFull_);
}

int Controller::waitingCount() const
{
    return facts().waiting;
}

const Controller::RecordFacts& Controller::facts() const
{
    if (!desk_ || !record_) {
        facts_ = RecordFacts{};
        return facts_;
    }
    if (facts_.version == record_->version() && facts_.conflicts == desk_->conflicts().size())
        return facts_;
    facts_.version = record_->version();
    facts_.conflicts = desk_->conflicts().size();
    facts_.cash = desk_->cashToday();
    facts_.arrivals = desk_->waitingArrivals();
    facts_.waiting = desk_->waitingCount();
    facts_.notes.clear();
    for (const DeskEvent& e : record_->events())
        if (e.number && e.desk == record_->deskName() && desk_->waits(e)) {
            QString& note = facts_.notes[*e.number];
            note += (note.isEmpty() ? QString() : QStringLiteral("; "))
                    + QStringLiteral("%1 wartet auf die Datenbank").arg(actionWord(e.action));
        }
    return facts_;
}

void Controller::describeCurrent()
{
    if (list_.position() < 0)
        return;
    const Row& v = list_.current().values;
    if (list_.currentUnread()) {
        say(Tone::Warning, text::unread(asInt(v[TeilnehmerNr])));
        describing_ = true;
        return;
    }
    std::vector<DeskEvent> waiting;
    if (desk_ && !isNull(v[TeilnehmerNr]))
        waiting = desk_->waitingFor(asInt(v[TeilnehmerNr]));
    say(Tone::Info, text::describe(v, waiting));
    describing_ = true;
}

// ---- the panel --------------------------------------------------------------

std::optional<std::int32_t> Controller::currentNumber() const
{
    if (list_.position() < 0 || isNull(list_.value(TeilnehmerNr)))
        return std::nullopt;
    return asInt(list_.value(TeilnehmerNr));
}

bool Controller::readOnly() const
{
    return db_.connected() && !db_.backend()->writable();
}

Row Controller::seenRow() const
{
    Row seen = list_.current().values;
    if (!desk_ || isNull(seen[TeilnehmerNr]) || !facts().notes.count(asInt(seen[TeilnehmerNr])))
        return seen;
    for (const DeskEvent& e : desk_->waitingFor(asInt(seen[TeilnehmerNr])))
        for (int c = 0; c < kColumnCount; ++c)
            if (e.columns.test(c))
                seen[c] = e.after[c];
    return seen;
}

void Controller::updatePanel()
{
    const Row seen = seenRow();
    const bool open = list_.isOpen() && !list_.isEmpty();
    view_.target = open && list_.position() >= 0 && !missed_;
    const bool may = view_.target && !readOnly();
    const bool checkedIn = asBool(seen[Checkin]);
    const bool paid = asBool(seen[Bezahlt]);
    view_.canCheckIn = may && !checkedIn;
    view_.canCheckOut = may && checkedIn;
    view_.canPay = may && !paid;
    if (!db_.connected()) {
        // No database at all: nothing to press.
        view_.canCheckIn = view_.canCheckOut = view_.canPay = false;
    } else if (!open) {
        // Nobody to refresh from: the controls stay pressable and say why
        // nothing happens; Check-OUT as built until a participant was shown.
        view_.canCheckIn = view_.canPay = !readOnly();
        view_.canCheckOut = !readOnly() && !refreshed_;
    } else if (list_.position() >= 0) {
        refreshed_ = true;
    }
    // Whether the one shown still owes; with nobody chosen there is nobody
    // to owe (an empty or closed list shows it, as before any refresh).
    view_.unpaid = open ? view_.target && !paid : db_.connected();
    view_.canUndo = desk_ != nullptr;
    const RecordFacts& f = facts();
    view_.cash = text::cash(f.cash);
    view_.conflicts = int(f.conflicts);
    if (countIn_ >= 0) {
        view_.countIn = text::countIn(countIn_, f.arrivals.in - f.arrivals.out);
        view_.countOut = text::countOut(countOut_);
    }
    view_.waiting = f.notes;
}

void Controller::readCounts(bool quietly)
{
    try {
        struct Closer {
            CountQuery& q;
            ~Closer() { q.close(); }
        } closer{query_};
        query_.open();
        // Groups are told apart by their flag, never by their place; a null
        // flag counts as not arrived, like everywhere else on the desk.
        qint64 in = 0;
        qint64 out = 0;
        while (!query_.eof()) {
            (query_.checkin() ? in : out) += query_.anzahl();
            query_.next();
        }
        countIn_ = in;
        countOut_ = out;
    } catch (const StoreError& e) {
        // A database out of reach is said by the action that finds it; the
        // counts stay as last read.
        if (!quietly && e.reason() != Reason::IO && e.reason() != Reason::Busy)
            say(Tone::Warning, e.message());
    }
}

void Controller::refresh()
{
    // Said once, when the database opens, rather than at every press.
    if (readOnly() && !readOnlySaid_) {
        readOnlySaid_ = true;
        say(Tone::Warning, text::readOnly());
    }
    if (db_.connected() && (list_.isOpen() || refreshed_))
        readCounts(false);
    updatePanel();
    emitChanged();
}

void Controller::storeChanged()
{
    readCounts(true);
    // A line describing the participant follows what another desk did,
    // together with the list.
    if (describing_)
        describeCurrent();
    updatePanel();
    emitChanged();
}

// ---- opening ----------------------------------------------------------------

bool Controller::ensureDesk()
{
    if (desk_)
        return true;
    if (!db_.connected() || !list_.isOpen())
        return false;
    try {
        if (!record_)
            record_ = std::make_unique<DeskRecord>(db_.database, settings_.deskName, settings_.recordFolder);
    } catch (const StoreError& e) {
        // Without its record the desk could neither undo nor keep a change
        // over a close: it writes nothing rather than write unrecorded.
        say(Tone::Refused, text::recordUnwritable(e.message()));
        return false;
    }
    desk_ = std::make_unique<Desk>(list_, *record_);
    // What waited when the desk last closed waits again: the line says why.
    waitReason_ = Reason::IO;
    return true;
}

QString Controller::snapshotFile() const
{
    return record_ ? record_->path() + QStringLiteral(".liste") : QString();
}

// Kept only for databases that can be out of reach (a server, a share): a
// local file is there or not.
void Controller::keepSnapshot()
{
    if (!mayStall(db_.database) || !ensureDesk())
        return;
    try {
        writeSnapshot(db_, list_, snapshotFile());
    } catch (const StoreError&) {
        // Without a copy the desk only cannot start offline next time.
    }
}

void Controller::opened()
{
    keepSnapshot();
    shownNumber_ = currentNumber();
    shownPosition_ = list_.position();
    replayPending();
    refresh();
    if (view_.status.isEmpty() && list_.isOpen())
        say(Tone::Info, list_.isEmpty() ? text::emptyList() : text::ready());
    emitChanged();
}

// Changes a desk on this database left waiting (closed, or ended, while the
// database could not take them) are written now, or said why not. `opened`
// says why the database was opened again (empty: the desk just started).
void Controller::replayPending(const QString& opened)
{
    if (!ensureDesk() || desk_->pendingCount() == 0) {
        if (!opened.isEmpty())
            say(Tone::Warning, opened);
        return;
    }
    std::vector<DeskResult> results;
    try {
        results = desk_->replayPending();
    } catch (const StoreError& e) {
        waitReason_ = e.reason() == Reason::Busy ? Reason::Busy : Reason::IO;
        waitFull_ = text::saysDiskFull(e.message());
        say(Tone::Warning, text::replayFailed(opened, e.message()));
        return;
    }
    // Those the database still cannot take wait on, and the line says why.
    for (const auto& r : results)
        if (r.kind == DeskResult::Kind::Pending && r.reason) {
            waitReason_ = *r.reason == Reason::Busy ? Reason::Busy : Reason::IO;
            waitFull_ = text::saysDiskFull(r.error);
        }
    bool problems = false;
    for (const auto& r : results)
        problems = problems || (r.kind != DeskResult::Kind::Stored && r.kind != DeskResult::Kind::AlreadyDone);
    say(!problems && opened.isEmpty() ? Tone::Done : Tone::Warning, text::replayed(results, opened));
}

// ---- keys, boxes and scans --------------------------------------------------

bool Controller::key(Focus focus, const Key& k)
{
    switch (k.kind) {
    case Key::Kind::Text: {
        if (k.text.isEmpty())
            return false;
        // A key at a scanner's pace after the one before belongs to the
        // same entry, wherever the focus went meanwhile (a question that
        // closed hands the keyboard back a moment later).
        const bool continuing = scans_.scanning(k.ms);
        scans_.typed(k.text, k.ms);
        const QChar first = k.text.front();
        const bool digit = first.isDigit();
        if (view_.question.open()) {
            // Typing while a question is open is somebody new arriving: the
            // question closes unanswered and the key starts the new entry.
            closeQuestionUnanswered(false);
            newEntry(digit || first == u'+' || first == u'-' ? Box::Number : Box::Name, k.text);
            emitChanged();
            return true;
        }
        const bool inBox = focus == Focus::Name || focus == Focus::Number;
        // Typing that lands on the list or a button goes to the box it
        // belongs in; so does the first key of a new entry in the other box:
        // no last name starts with a digit, and no number with a letter.
        const bool sign = first == u'+' || first == u'-';
        if (!inBox) {
            const QString& entry = entry_ == Box::Number ? view_.number : view_.name;
            if (continuing && !entry.isEmpty())
                newEntry(entry_, entry + k.text);
            else
                newEntry(digit || sign ? Box::Number : Box::Name, k.text);
            emitChanged();
            return true;
        }
        if (k.boxFresh && ((focus == Focus::Name && digit) || (focus == Focus::Number && first.isLetter()))) {
            newEntry(focus == Focus::Name ? Box::Number : Box::Name, k.text);
            emitChanged();
            return true;
        }
        return false;  // the box edits its text; edited() follows
    }
    case Key::Kind::Enter: {
        // A scan is a number: a fast run of letters is a hurried person (or
        // a code that names nobody) and is taken as typed.
        if (const auto code = scans_.enter(k.ms); code && allDigits(*code)) {
            // The number box shows more digits than the scan brought: some
            // were typed (or the first ones of the scan came late). Which
            // number is meant cannot be told, so nobody is chosen.
            const QString shown = view_.number.trimmed();
            if (entry_ == Box::Number && shown != *code && shown.endsWith(*code) && allDigits(shown)) {
                if (view_.question.open())
                    closeQuestionUnanswered(true);
                missed_ = Box::Number;
                missedText_ = view_.number;
                selectRequest_ = true;
                updatePanel();
                say(Tone::Refused, text::scanUnclear(shown, *code));
                emitChanged();
                return true;
            }
            scanned(*code);
            return true;
        }
        // A person's Enter answers an open question with its default.
        if (view_.question.open()) {
            answered(view_.question.id, view_.question.yesByDefault);
            return true;
        }
        if (!k.modified) {
            if (focus == Focus::Pay)
                askPayment();
            else
                act(focus == Focus::CheckOut ? Act::CheckOut : Act::CheckIn);
            selectRequest_ = true;
        }
        emitChanged();
        return true;
    }
    case Key::Kind::Escape:
        scans_.interrupted();
        if (view_.question.open()) {
            answered(view_.question.id, false);  // the question's own "no"
            return true;
        }
        if (!k.modified) {
            act(Act::CheckOut);
            selectRequest_ = true;
        }
        emitChanged();
        return true;
    case Key::Kind::Yes:
    case Key::Kind::No:
        scans_.interrupted();
        if (!view_.question.open())
            return false;
        answered(view_.question.id, k.kind == Key::Kind::Yes);
        return true;
    case Key::Kind::Undo:
        scans_.interrupted();
        if (view_.question.open())
            closeQuestionUnanswered(false);
        undo();
        emitChanged();
        return true;
    case Key::Kind::Pay:
        scans_.interrupted();
        if (view_.question.open())
            return true;  // asked already
        askPayment();
        emitChanged();
        return true;
    case Key::Kind::Other:
        scans_.interrupted();
        return false;
    }
    return false;
}

void Controller::newEntry(Box box, const QString& typed)
{
    entry_ = box;
    if (box == Box::Number) {
        view_.number = typed.left(kNumberLength);
        view_.name.clear();
    } else {
        view_.name = typed.left(kNameLength);
        view_.number.clear();
    }
    focusRequest_ = box;
    search(box);
}

void Controller::edited(Box box, const QString& typed)
{
    if (view_.question.open())
        closeQuestionUnanswered(false);
    entry_ = box;
    QString& text = box == Box::Number ? view_.number : view_.name;
    text = typed.left(box == Box::Number ? kNumberLength : kNameLength);
    search(box);
    emitChanged();
}

void Controller::entered(Box box)
{
    // Every search starts from an empty box. The target stays: a box
    // emptied after a miss still chooses nobody.
    (box == Box::Number ? view_.number : view_.name).clear();
    emitChanged();
}

// A hit moves the cursor (the window keeps the row on its screen line) and
// says whom it found. A miss leaves no target, and says so: until something
// else is found or chosen, no action touches anybody.
void Controller::search(Box box)
{
    const QString typed = box == Box::Number ? view_.number : view_.name;
    if (typed.isEmpty())
        return;
    const bool numberBox = box == Box::Number;
    if (!list_.isOpen()) {
        // Nobody can be found without a list: nobody is chosen, and the text
        // is looked for again once the list is back.
        missed_ = box;
        missedText_ = typed;
        updatePanel();
        say(Tone::Warning, text::cannotSearch(numberBox, typed));
        return;
    }
    bool found = false;
    QString refusal;
    if (numberBox && isLoneSign(typed)) {
        refusal = text::loneSign(typed);
    } else {
        try {
            found = list_.locate(numberBox ? QStringLiteral("Teilnehmernr") : QStringLiteral("nachName"), typed);
        } catch (const StoreError& e) {
            refusal = numberBox && e.reason() == Reason::Invalid ? text::notANumber(typed) : e.message();
        }
    }
    if (found) {
        moved_ = true;
        missed_.reset();
        updatePanel();
        describeCurrent();
        return;
    }
    missed_ = box;
    missedText_ = typed;
    updatePanel();
    say(Tone::Warning, refusal.isEmpty() ? text::notFound(numberBox, typed) : refusal);
}

void Controller::scanned(const QString& code)
{
    if (view_.question.open())
        closeQuestionUnanswered(true);
    // A scan is a new entry in the number box; the name box's old text
    // would only mislead.
    entry_ = Box::Number;
    view_.number = code.left(kNumberLength);
    view_.name.clear();
    focusRequest_ = Box::Number;
    selectRequest_ = true;
    if (!list_.isOpen()) {
        missed_ = Box::Number;
        missedText_ = code;
        updatePanel();
        say(Tone::Refused, text::noDatabase());
    } else if (!allDigits(code)) {
        missed_ = Box::Number;
        missedText_ = code;
        updatePanel();
        say(Tone::Refused, text::scanNotANumber(code));
    } else {
        bool found = false;
        QString failure;
        try {
            found = code.size() <= 10 && list_.locate(QStringLiteral("Teilnehmernr"), code);
        } catch (const StoreError& e) {
            // Too large for any participant number; anything else is said.
            if (e.reason() != Reason::Invalid)
                failure = e.message();
        }
        if (!failure.isEmpty()) {
            missed_ = Box::Number;
            missedText_ = code;
            updatePanel();
            say(Tone::Refused, text::scanFailed(code, failure));
        } else if (!found) {
            missed_ = Box::Number;
            missedText_ = code;
            updatePanel();
            say(Tone::Refused, text::nobodyFound(true, code));
        } else {
            moved_ = true;
            missed_.reset();
            act(Act::CheckIn);
        }
    }
    closedNote_.clear();  // said with what the scan did
    updatePanel();
    emitChanged();
}

void Controller::chosenByHand()
{
    if (view_.question.open())
        closeQuestionUnanswered(false);
    missed_.reset();
    updatePanel();
    describeCurrent();
    emitChanged();
}

// ---- questions --------------------------------------------------------------

void Controller::closeQuestionUnanswered(bool byScan)
{
    const Question q = std::exchange(view_.question, Question{});
    Row who = list_.current().values;
    if (q.number && currentNumber() != q.number) {
        who = Row{};
        who[TeilnehmerNr] = *q.number;
    }
    closedNote_ = text::questionClosed(q.kind == Question::Kind::Payment, who, byScan);
    // Said at once too: a number typed may not say anything before its next key.
    view_.status = symbol(Tone::Warning) + u' ' + sentence(closedNote_);
    view_.tone = Tone::Warning;
}

void Controller::askPayment()
{
    if (!mayAct())
        return;
    // The question names person and amount as stored now; a payment another
    // desk took meanwhile is said instead of asked again.
    if (asBool(seenRow()[Bezahlt]) && !asBool(list_.value(Bezahlt))) {
        say(Tone::Refused, text::paymentWaitsAlready(list_.current().values));
        return;
    }
    if (list_.state() == ParticipantList::State::Browsing) {
        try {
            list_.beginEdit();
            const bool paid = asBool(list_.value(Bezahlt));
            const Row row = list_.current().values;
            list_.cancel();
            if (paid) {
                say(Tone::Refused, text::already(text::Act::Payment, row));
                refresh();
                return;
            }
        } catch (const StoreError& e) {
            // Out of reach: asked from the list the desk has; the payment
            // then waits for the database.
            if (e.reason() != Reason::IO && e.reason() != Reason::Busy) {
                say(Tone::Refused, text::failure(text::Act::Payment, list_.current().values, e));
                return;
            }
        }
    }
    Question q;
    q.kind = Question::Kind::Payment;
    q.id = ++questionIds_;
    q.text = text::paymentQuestion(list_.current().values);
    q.yesByDefault = true;
    q.number = currentNumber();
    view_.question = q;
}

void Controller::deleteRequested()
{
    if (view_.question.open())
        closeQuestionUnanswered(false);
    if (list_.position() < 0 || !list_.isOpen()) {
        emitChanged();
        return;
    }
    if (readOnly()) {
        say(Tone::Refused, text::readOnly());
        emitChanged();
        return;
    }
    Question q;
    q.kind = Question::Kind::Delete;
    q.id = ++questionIds_;
    q.text = text::deleteQuestion(list_.current().values);
    // "Nein" is the default: no Enter may ever delete anybody.
    q.yesByDefault = false;
    q.number = currentNumber();
    view_.question = q;
    emitChanged();
}

void Controller::answered(int questionId, bool yes)
{
    if (!view_.question.open() || view_.question.id != questionId)
        return;  // closed already (a scan came first)
    const Question q = std::exchange(view_.question, Question{});
    if (yes && currentNumber() != q.number) {
        say(Tone::Refused, text::answerForOther());
    } else if (yes) {
        if (q.kind == Question::Kind::Payment)
            answerPayment(q);
        else
            answerDelete(q);
    }
    emitChanged();
}

void Controller::answerPayment(const Question&)
{
    act(Act::Payment);
    selectRequest_ = true;
}

void Controller::answerDelete(const Question&)
{
    if (!ensureDesk())
        return;
    const Row v = list_.current().values;
    try {
        DeskResult r;
        const auto remove = [&] { r = desk_->deleteCurrent(); };
        if (deleteThrough_)
            deleteThrough_(remove);
        else
            remove();
        if (r.kind == DeskResult::Kind::Stored || r.kind == DeskResult::Kind::AlreadyDone)
            say(Tone::Done, text::deleted(v));
        else
            say(Tone::Refused, text::notDeleted(v, r.error.isEmpty() ? r.text() : r.error));
    } catch (const StoreError& e) {
        say(Tone::Refused, text::notDeleted(v, e.message()));
    }
    refresh();
}

// ---- actions ----------------------------------------------------------------

void Controller::clicked(Button button, Focus)
{
    scans_.interrupted();
    // A click elsewhere while a question waits: the volunteer has moved on.
    if (view_.question.open())
        closeQuestionUnanswered(false);
    switch (button) {
    case Button::CheckIn: act(Act::CheckIn); break;
    case Button::CheckOut: act(Act::CheckOut); break;
    case Button::Pay: askPayment(); break;
    case Button::Undo: undo(); break;
    }
    selectRequest_ = true;
    emitChanged();
}

void Controller::doubleClicked()
{
    clicked(Button::CheckIn);
}

bool Controller::mayAct()
{
    if (!list_.isOpen()) {
        say(Tone::Refused, text::noDatabase());
        return false;
    }
    if (list_.isEmpty()) {
        say(Tone::Refused, text::emptyList());
        return false;
    }
    if (readOnly()) {
        say(Tone::Refused, text::readOnly());
        return false;
    }
    if (missed_) {
        // Whoever happens to be current was not found by what the box says.
        const QString& typed = *missed_ == Box::Number ? view_.number : view_.name;
        say(Tone::Refused, typed == missedText_ && !typed.isEmpty()
                               ? text::nobodyFound(*missed_ == Box::Number, typed)
                               : text::nobodyChosen());
        return false;
    }
    if (list_.position() < 0) {
        say(Tone::Refused, text::nobodyChosen());
        return false;
    }
    return true;
}

// One check-in, check-out or payment of the target, from the row as it is
// stored now: what another desk did meanwhile is never undone and never
// done twice (an arrival time is not overwritten, a fee not taken twice).
void Controller::act(Act a)
{
    if (!mayAct() || !ensureDesk())
        return;
    const auto run = [&] {
        return a == Act::CheckIn ? desk_->checkIn() : a == Act::CheckOut ? desk_->checkOut() : desk_->pay();
    };
    DeskResult r;
    QString note;
    try {
        r = run();
        if (r.kind == DeskResult::Kind::Conflict) {
            // Another desk changed the participant between the fresh read
            // and the write; its change stays. The action is made once more
            // on the row as it is now, unless that desk did this very thing.
            note = text::changedWords(r.changedElsewhere);
            r = run();
            if (r.kind == DeskResult::Kind::AlreadyDone) {
                say(Tone::Refused, text::alreadyElsewhere(textAct(int(a)), list_.current().values));
                refresh();
                return;
            }
        }
    } catch (const StoreError& e) {
        say(Tone::Refused, text::failure(textAct(int(a)), list_.current().values, e));
        return;
    }
    if (r.kind == DeskResult::Kind::Stored)
        retryBackoff_.reset();  // the database answers: what waits is tried at the next tick
    actDone(a, r, note);
    closedNote_.clear();  // said with the action
    refresh();
}

void Controller::actDone(Act a, const DeskResult& r, const QString& note)
{
    using Kind = DeskResult::Kind;
    const QString problem = r.recordProblem.isEmpty() ? QString() : QStringLiteral(" – ") + r.recordProblem;
    const Row& v = list_.current().values;
    switch (r.kind) {
    case Kind::Stored:
        say(problem.isEmpty() ? Tone::Done : Tone::Warning, text::stored(textAct(int(a)), v, note) + problem);
        return;
    case Kind::AlreadyDone: say(Tone::Refused, text::already(textAct(int(a)), v) + problem); return;
    case Kind::Pending:
        waitReason_ = r.reason.value_or(Reason::IO) == Reason::Busy ? Reason::Busy : Reason::IO;
        waitFull_ = text::saysDiskFull(r.error);
        if (r.alreadyWaiting) {
            say(Tone::Refused, text::pending(textAct(int(a)), v, true) + problem);
            return;
        }
        // Taken: the volunteer hears it, and reads that it is not stored yet.
        say(Tone::Warning, text::pending(textAct(int(a)), v, false) + problem);
        emit play(Sound::Done);
        return;
    case Kind::Refused:
        say(Tone::Refused, text::failure(textAct(int(a)), v, StoreError(r.error, r.reason.value_or(Reason::Other))));
        return;
    case Kind::Conflict:
    case Kind::Discarded: say(Tone::Refused, r.text()); return;
    case Kind::Nothing: return;
    }
}

void Controller::undo()
{
    if (!ensureDesk()) {
        if (!list_.isOpen())
            say(Tone::Refused, text::noDatabase());
        return;
    }
    DeskResult r;
    try {
        r = desk_->undoLast();
    } catch (const StoreError& e) {
        say(Tone::Refused, text::notUndone(e.message()));
        return;
    }
    using Kind = DeskResult::Kind;
    if (r.kind == Kind::Stored || r.kind == Kind::Discarded || r.kind == Kind::AlreadyDone) {
        moved_ = true;
        missed_.reset();
    }
    const Tone tone = r.kind == Kind::Stored ? Tone::Done : r.kind == Kind::Nothing ? Tone::Info : Tone::Refused;
    QString line = r.text();
    if (r.kind == Kind::Conflict)
        line += QStringLiteral(" Die nächste Rücknahme gilt der Aktion davor.");
    say(tone, line);
    refresh();
}

// ---- the live view ----------------------------------------------------------

void Controller::tick()
{
    if (list_.isOpen())
        list_.checkForChanges();
    retryWaiting();
    // A reopen that failed after the list was let go is tried again here:
    // a closed list no longer looks for changes.
    if (reopenPending_)
        reopen();
}

void Controller::retryWaiting()
{
    if (!desk_ || !desk_->hasWaiting() || list_.state() != ParticipantList::State::Browsing)
        return;
    // A locked file makes every try wait for the lock: tries that fail come
    // less often (up to every 16 s). A press on a participant with a
    // waiting action tries at once.
    if (!retryBackoff_.due())
        return;
    std::vector<DeskResult> results;
    try {
        results = desk_->retryWaiting();
    } catch (const StoreError&) {
        return;  // the record could not be written; the entries still wait
    }
    // The desk finds each participant in the list and comes back: the
    // volunteer's row keeps its screen line.
    moved_ = true;
    if (results.empty()) {
        retryBackoff_.failed();
        return;
    }
    retryBackoff_.reset();
    bool problems = false;
    QString recordProblem;
    for (const auto& r : results) {
        problems = problems || (r.kind != DeskResult::Kind::Stored && r.kind != DeskResult::Kind::AlreadyDone);
        if (!r.recordProblem.isEmpty())
            recordProblem = r.recordProblem;
    }
    // Stored in the database, but the desk's own record could not say so
    // (its disk is full): said as what it is.
    if (!recordProblem.isEmpty())
        say(Tone::Warning, text::retried(results) + QStringLiteral(" – ") + recordProblem);
    else
        say(problems ? Tone::Warning : Tone::Done, text::retried(results));
    refresh();
}

void Controller::openFailed(const QString& why, bool retry)
{
    neverOpened_ = true;
    reopenPending_ = retry && !db_.database.isEmpty();
    reopenFailure_ = why;
    reopenBackoff_.failed();
    // What this desk left waiting is said now and written once the
    // database opens.
    int waiting = 0;
    if (!db_.database.isEmpty()) {
        try {
            if (!record_)
                record_ = std::make_unique<DeskRecord>(db_.database, settings_.deskName, settings_.recordFolder);
            for (const DeskEvent& e : record_->events())
                waiting += e.desk == record_->deskName()
                           && (e.outcome == DeskOutcome::Pending || e.outcome == DeskOutcome::Begun);
        } catch (const StoreError&) {
            // Said when the database opens and the record is needed.
        }
    }
    // The list as this desk last read it, where it keeps one: the volunteer
    // finds everybody, and each action waits for the database.
    if (reopenPending_ && record_) {
        QDateTime taken;
        if (auto copy = openSnapshot(snapshotFile(), &taken)) {
            try {
                db_.openWith(std::move(copy));
                list_.open();
                say(Tone::Warning, text::fromCopy(why, taken, waiting));
                refresh();
                emitChanged();
                return;
            } catch (const StoreError&) {
                list_.close();
                db_.close();
            }
        }
    }
    say(Tone::Warning, text::notOpened(why, reopenPending_, waiting));
    updatePanel();
    emitChanged();
}

void Controller::notice(const QString& text)
{
    say(Tone::Warning, text);
    emitChanged();
}

void Controller::fileReplaced()
{
    reopen();
    emitChanged();
}

// The file at the database's path is another one now (a copy moved over it,
// a restore), or its share dropped and came back. Writing on into the old
// file would lose every change, so the desk opens the path again, stays on
// the participant it showed, and writes what was waiting into the new file.
// While the path cannot be opened (moved away, half copied, locked) the desk
// keeps the list it has, keeps every action waiting and tries again, less
// often the longer it fails.
void Controller::reopen()
{
    if (db_.database.isEmpty() || (!db_.connected() && !reopenPending_))
        return;
    if (!reopenBackoff_.due())
        return;
    const auto failed = [this](const StoreError& e) {
        reopenBackoff_.failed();
        // Said once per reason, not at every try.
        if (e.message() == reopenFailure_)
            return;
        reopenFailure_ = e.message();
        say(Tone::Warning, text::reopenFailed(e.message(), list_.isOpen()));
    };
    // Opened on the side first: the list shown and its desk are let go only
    // for a file that opens, and then go on with that one.
    Connection opened;
    opened.database = db_.database;
    try {
        opened.open();
    } catch (const StoreError& e) {
        failed(e);
        return;
    }
    // Whether the old file still answers tells a replaced file from a share
    // that was gone; asked while the old file is still open.
    if (!reopenPending_)
        reopenWasReplaced_ = !db_.backend()->openFileLost();
    const auto number = list_.position() >= 0 ? currentNumber() : std::nullopt;
    // The desk and its record stay: what waits is in the record by number,
    // and the conflicts listed stay listed.
    query_.close();
    try {
        list_.close();
        db_.takeOver(opened);
        list_.open();
        if (number && list_.locate(QStringLiteral("Teilnehmernr"), QString::number(*number)))
            moved_ = true;  // the volunteer's row stays where it was
        // A text that found nobody in the old file (or in no list at all)
        // is looked for in the new one: the box says whom the volunteer
        // means.
        if (missed_)
            search(*missed_);
    } catch (const StoreError& e) {
        // The new file's list cannot be read (yet): tried again at the next
        // tick, a closed list no longer looking for changes.
        reopenPending_ = true;
        failed(e);
        return;
    }
    reopenPending_ = false;
    reopenBackoff_.reset();
    reopenFailure_.clear();
    keepSnapshot();
    if (std::exchange(neverOpened_, false)) {
        shownNumber_ = currentNumber();
        shownPosition_ = list_.position();
        if (ensureDesk() && desk_->pendingCount() > 0)
            replayPending(text::openedLate());
        else
            say(Tone::Done, text::openedLate());
        refresh();
        return;
    }
    replayPending(text::reopened(reopenWasReplaced_));
    refresh();
}

// ---- the conflict list and closing ------------------------------------------

void Controller::conflictsSettled()
{
    if (desk_)
        desk_->clearConflicts();
    updatePanel();
    emitChanged();
}

QStringList Controller::conflictTexts() const
{
    QStringList lines;
    if (!desk_)
        return lines;
    for (const auto& r : desk_->conflicts())
        lines << text::conflict(r, record_ ? record_->find(r.event) : nullptr);
    return lines;
}

QString Controller::closingText() const
{
    const int waiting = waitingCount();
    return waiting ? text::closing(waiting) : QString();
}

}  // namespace desk
