// The desk's rules, without a widget. The window turns what the volunteer
// does into events (a key, a complete scan, Enter, Escape, a click, an
// answer, the live view's tick) and shows what `view()` says; every rule
// of the desk lives here:
//
//  - which participant is the target: the one a search, a scan or a choice
//    by hand found. A text that finds nobody leaves no target, and until
//    something is found or chosen Enter, Escape and the buttons say so and
//    change nobody;
//  - what each search box holds (bounded: a number box a number's digits,
//    a name box a name's length), and which box a key belongs in;
//  - a scan is one event: "this number". It finds that participant and
//    checks him or her in, or finds nobody and changes nobody; whatever
//    had the focus, and whatever question was open (the question is closed
//    unanswered, and said so). Digits while a question is open close it
//    the same way: a question is answered only by a deliberate key or
//    click, never by a scanner;
//  - which question is open (payment, deletion) and for whom. The keys
//    stay with the desk while it is open: a person's Enter gives its
//    default answer, Escape and Alt+N "no", Alt+J "yes"; typing, a click
//    elsewhere or a scan close it unanswered. An answer for a question no
//    longer open, or for another participant, changes nothing;
//  - the actions through the desk's record (desk.h): check-in, check-out,
//    payment, deletion, undo, the waiting actions and their retries, the
//    conflicts; the file opened again when it was replaced;
//  - what the panel says: buttons, the unpaid control, the counts, the
//    cash box, the status line (desk/texts.h holds every sentence).
//
// A question is asked through `view().question`: the window shows it while
// it is open and hands the volunteer's answer back with its id.
#pragma once

#include "desk/desk.h"
#include "desk/scan.h"
#include "store/store.h"

#include <QObject>

#include <functional>

#include <map>
#include <memory>
#include <optional>

namespace desk {

enum class Box { Name, Number };
// Where the keyboard focus is when a key arrives.
enum class Focus { Name, Number, Grid, CheckIn, CheckOut, Pay, Elsewhere };
enum class Button { CheckIn, CheckOut, Pay, Undo };
enum class Tone { Done, Refused, Warning, Info };
enum class Sound { Done, Refused };

struct Key {
    // Yes and No: the question's own keys (Alt+J, Alt+N).
    enum class Kind { Text, Enter, Escape, Undo, Pay, Yes, No, Other };
    Kind kind = Kind::Other;
    QString text;        // Text: what the key types
    qint64 ms = 0;       // when it arrived, on a steady clock
    bool boxFresh = false;  // the focused box is empty or wholly selected
    bool modified = false;  // Shift, Ctrl or Alt held (Enter, Escape)
};

struct Question {
    enum class Kind { None, Payment, Delete };
    Kind kind = Kind::None;
    int id = 0;  // new for every question asked
    QString text;
    bool yesByDefault = true;  // which answer Enter gives
    std::optional<std::int32_t> number;  // whom it is about
    bool open() const { return kind != Kind::None; }
};

struct View {
    QString name, number;  // the boxes' texts
    bool target = false;   // the list's current participant is the one chosen
    bool canCheckIn = false, canCheckOut = false, canPay = false;
    bool unpaid = true;    // the unpaid control shows
    QString countIn, countOut;
    QString cash;
    bool canUndo = false;
    int conflicts = 0;
    QString status;
    Tone tone = Tone::Info;
    Question question;
    std::map<std::int32_t, QString> waiting;  // participants with waiting actions, and what waits
};

class Controller : public QObject {
    Q_OBJECT
public:
    struct Settings {
        ScanSettings scan;
        QString deskName = QStringLiteral("Platz");
        QString recordFolder;  // empty: the record's default folder
    };
    // Longest texts a person means in the boxes.
    static constexpr int kNameLength = 60;
    static constexpr int kNumberLength = 20;

    // The desk's settings from the configuration file beside the
    // executable: [scanner] zeichenabstand (ms), praefix, suffix; the
    // desk's name as its record signs.
    static Settings settingsFor(const QString& executablePath);

    Controller(store::Connection& db, store::ParticipantList& list, store::CountQuery& query, Settings settings,
               QObject* parent = nullptr);
    ~Controller() override;

    const View& view() const { return view_; }
    const Settings& settings() const { return settings_; }

    // ---- events ----
    // The list was opened (at start): writes what a desk left waiting.
    void opened();
    // A key; true when the desk took it (the focused widget must not see it).
    bool key(Focus focus, const Key& k);
    // A person changed a box's text (typing, deleting, pasting).
    void edited(Box box, const QString& text);
    // The volunteer went into a box (Tab, a click): it is emptied.
    void entered(Box box);
    // A complete scan, however it was recognised.
    void scanned(const QString& code);
    void clicked(Button button, Focus focus = Focus::Elsewhere);
    // The volunteer chose the current participant in the list (keys, a
    // click, the wheel, the scroll bar; the list has moved already).
    void chosenByHand();
    void doubleClicked();  // in the grid: Check-IN
    void deleteRequested();  // Ctrl+Delete in the grid: asks first
    void answered(int questionId, bool yes);
    // The current participant changed or was read again (the list moved,
    // another desk's change was read): the panel follows.
    void refresh();
    // The live view's tick: other desks' changes, waiting actions, a file
    // to open again.
    void tick();
    // The list found the store changed by another desk.
    void storeChanged();
    // The file at the database's path is another one now, or came back
    // (the list's replacedOnDisk, handed on from outside the list's own
    // look for changes: the list is closed and opened again).
    void fileReplaced();
    // The database could not be opened at start (`why`); with `retry` the
    // desk keeps trying its path at the live view's ticks.
    void openFailed(const QString& why, bool retry);
    // Something the volunteer must know about what was opened (a fallback
    // file instead of the configured one).
    void notice(const QString& text);
    void conflictsSettled();  // "Erledigt" in the conflict list

    // ---- what the window asks ----
    // Whether the desk's last event moved the list's cursor itself (a
    // search, a scan, a retry): the window keeps the row on its screen line.
    bool takeMoved() { return std::exchange(moved_, false); }
    // The box the keys should go to now, once per request.
    std::optional<Box> takeFocusRequest() { return std::exchange(focusRequest_, std::nullopt); }
    // Whether the entry box's text is to be selected (after an action), once.
    bool takeSelectRequest() { return std::exchange(selectRequest_, false); }
    // The conflicts for their list, one paragraph each.
    QStringList conflictTexts() const;
    // What to say when the window closes; empty when nothing waits.
    QString closingText() const;
    int waitingCount() const;
    Desk* desk() const { return desk_.get(); }
    DeskRecord* record() const { return record_.get(); }
    // How a deletion reaches the list: the window's grid model wraps it, so
    // the grid loses just that row.
    void setDeleteThrough(std::function<void(const std::function<void()>&)> through)
    {
        deleteThrough_ = std::move(through);
    }

signals:
    void changed();     // view() changed: show it
    void play(Sound sound);

private:
    enum class Act { CheckIn, CheckOut, Payment };

    void say(Tone tone, const QString& text);
    bool mayAct();
    bool ensureDesk();
    void act(Act a);
    void actDone(Act a, const DeskResult& r, const QString& note);
    void sayFailure(Act a, const store::StoreError& e);
    void askPayment();
    void answerPayment(const Question& q);
    void answerDelete(const Question& q);
    void closeQuestionUnanswered(bool byScan);
    void undo();
    void retryWaiting();
    void replayPending(const QString& opened = {});
    void reopen();
    void search(Box box);
    void newEntry(Box box, const QString& text);
    void describeCurrent();
    void updatePanel();
    void readCounts(bool quietly);
    std::array<store::Value, store::kColumnCount> seenRow() const;
    // What the panel shows of the desk's record, read again only when the
    // record has new lines (every key refreshes the panel).
    struct RecordFacts {
        qint64 version = -1;
        std::size_t conflicts = 0;
        Desk::Cash cash;
        Desk::Arrivals arrivals;
        int waiting = 0;
        std::map<std::int32_t, QString> notes;
    };
    const RecordFacts& facts() const;
    QString waitingNote() const;
    bool readOnly() const;
    std::optional<std::int32_t> currentNumber() const;
    void emitChanged() { emit changed(); }

    store::Connection& db_;
    store::ParticipantList& list_;
    store::CountQuery& query_;
    Settings settings_;
    ScanReader scans_;
    View view_;

    // Destroyed before the list they work on.
    std::unique_ptr<DeskRecord> record_;
    std::unique_ptr<Desk> desk_;

    std::optional<Box> missed_;  // the box whose text found nobody: no target meanwhile
    QString missedText_;         // what it held then
    QString closedNote_;         // a question closed unanswered, said after the event's own line
    std::optional<std::int32_t> shownNumber_;  // the participant the panel shows
    int shownPosition_ = -1;
    std::function<void(const std::function<void()>&)> deleteThrough_;
    Box entry_ = Box::Name;      // the box holding the current entry
    bool moved_ = false;
    std::optional<Box> focusRequest_;
    bool selectRequest_ = false;
    int questionIds_ = 0;
    bool readOnlySaid_ = false;
    bool refreshed_ = false;  // a participant was shown since the list opened
    qint64 countIn_ = -1, countOut_ = -1;
    Reason waitReason_ = Reason::IO;
    bool waitFull_ = false;  // what waits, waits for disk space
    bool describing_ = false;  // the status line describes the current participant
    mutable RecordFacts facts_;

    // Tries that fail come less often, so a database that keeps failing
    // (a lock, a missing file) does not hold the desk at every tick.
    struct Backoff {
        int cap;        // the most ticks between tries
        int every = 0;  // ticks between tries now
        int skip = 0;   // ticks still to skip before the next try
        bool due()
        {
            if (skip == 0)
                return true;
            --skip;
            return false;
        }
        void failed()
        {
            every = std::min(cap, std::max(1, every * 2));
            skip = every - 1;
        }
        void reset() { every = skip = 0; }
    };
    Backoff retryBackoff_{16};
    Backoff reopenBackoff_{8};
    QString reopenFailure_;
    bool reopenPending_ = false;
    bool reopenWasReplaced_ = true;
    bool neverOpened_ = false;  // started without its database
    QString snapshotFile() const;
    void keepSnapshot();
};

}  // namespace desk
