// The check-in desk window `fcheckin`: the top panel with the two search
// boxes, the Check-IN/Check-OUT buttons, the unpaid warning and the arrival
// counts, and the participant grid below it.
//
// The window owns the connection, the participant list and the count query,
// so they live exactly as long as it does. It only wires: the store keeps
// the rows and the cursor, the handlers below turn desk events into store
// calls, and every error a handler meets ends that handler in the error box
// while the window goes on.
//
// The desk is used with a barcode scanner as much as with the keyboard, so
// it never acts on anybody but the participant the volunteer found: a text
// that finds nobody blocks every action until something else is chosen,
// typing into the list goes to the search box it belongs in, and after Enter
// or an action the box's text is selected so the next scan replaces it.
// Every action and every failed search is said in the status line, in words
// (colour only repeats them), with a short sound. Once a second the window
// looks whether another desk changed the store and shows it (the live view).
#pragma once

#include "store/desk.h"
#include "store/store.h"

#include <QList>
#include <QWidget>

#include <algorithm>
#include <array>
#include <memory>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class DataGrid;
class ParticipantModel;

class Tfcheckin : public QWidget {
    Q_OBJECT
public:
    // `dpi` is the screen's logical density the layout is made for; 0 takes
    // the primary screen's (tests pin it).
    explicit Tfcheckin(QWidget* parent = nullptr, qreal dpi = 0);
    ~Tfcheckin() override;

    // Controls; the window's children.
    QFrame* Panel1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* suche = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* snr = nullptr;
    DataGrid* DBGrid1 = nullptr;
    QPushButton* btin = nullptr;
    QPushButton* btout = nullptr;

    // The database side, declared in the order it is opened (and so closed
    // in reverse: query, list, connection).
    store::Connection db;
    store::ParticipantList teilnehmer{db};
    ParticipantModel* teilnehmer1 = nullptr;

    QLabel* linkasso = nullptr;
    QLineEdit* check = nullptr;  // never shown; its text follows TeilnehmerNr
    QLabel* lin = nullptr;   // "312 Teilnehmer sind schon eingecheckt", the number large
    QLabel* lout = nullptr;
    // What the desk just did, or why it did nothing: one line in words,
    // with a symbol and a colour for the kind (property "tone": "done",
    // "refused", "warning" or "info").
    QLabel* status = nullptr;
    // This desk's cash payments of today, from its record, and the changes
    // still waiting; and the control that takes back the last action.
    QLabel* kasse = nullptr;
    QPushButton* undo = nullptr;
    // "Konflikte (2)": waiting actions that met another desk's change when
    // they were written; shown only then, never in the focus chain. Its
    // list opens beside the desk without taking the scanner's keys.
    QPushButton* konflikte = nullptr;
    QWidget* conflictList = nullptr;
    store::CountQuery query{db};

    // True after FormCreate found no database file: start-up then ends
    // without showing anything.
    bool endSilently() const { return endSilently_; }

    // Shows the window centred on the primary screen (outer size 819x540 at
    // 96 dpi).
    void showCentered();

    // Density scaling: fonts by logical dpi / 96, positions and sizes by the
    // window font's text height against its height at 96 dpi. Both are 1
    // wherever Qt's own device-pixel ratio already covers the screen.
    qreal fontScale() const { return fontScale_; }
    qreal sizeScale() const { return sizeScale_; }

    // Opens `path` as the desk's database (the part of FormCreate after the
    // file has been chosen); errors go to the error box.
    void openDatabase(const QString& path);

    // Takes back this desk's last action not yet taken back (Ctrl+Z, the
    // "Rückgängig" button); says what it did.
    void undoLast();
    // Writes the changes a desk on this database left waiting (closed or
    // ended while the database could not take them), saying so; `opened`
    // leads the line when the database was opened again.
    void replayPending(const QString& opened = {});
    // Writes what waits for the database, once it answers again (the live
    // view's timer); says what was written and what met a conflict.
    void retryWaiting();
    // Shows the list of conflicts (the "Konflikte" button).
    void showConflicts();
    // Opens the database again when the file at its path was replaced or
    // its share came back; keeps trying while the path does not open.
    void reopenReplaced();

    // How often the live view looks for other desks' changes, in ms.
    static constexpr int kLiveViewInterval = 1000;
    // The top panel's height at 96 dpi: boxes, buttons and counts, the
    // unpaid warning, and the status line along its bottom.
    static constexpr int kPanelHeight = 156;
    QTimer* liveView = nullptr;

public slots:
    void btinClick(QObject* Sender = nullptr);
    void btoutClick(QObject* Sender = nullptr);
    void checkChange(QObject* Sender = nullptr);
    void sucheChange(QObject* Sender = nullptr);
    void snrChange(QObject* Sender = nullptr);
    void linkassoClick(QObject* Sender = nullptr);
    void sucheEnter(QObject* Sender = nullptr);
    void snrEnter(QObject* Sender = nullptr);
    void FormCreate(QObject* Sender = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void gridDelete();
    bool defaultKeys(QKeyEvent* event);
    void stepFocus(bool forward);
    void markDefault();
    QLineEdit* focusedBox() const;
    static void selectText(QLineEdit* box);
    bool listIsEmpty();
    void search(QLineEdit* box, const QString& field);

    enum class Act { CheckIn, CheckOut, Payment };
    enum class Tone { Done, Refused, Warning, Info };
    // Shows `text` in the status line; Done and Refused also sound.
    void say(Tone tone, const QString& text);
    // Whether an action may run at all; says why not when it may not.
    bool mayAct(Act act);
    void act(Act act);
    // The desk's record and actions on it, made at the first need; says why
    // when the record cannot be written.
    store::Desk* desk();
    QString alreadyText(Act act, const std::array<store::Value, store::kColumnCount>& row) const;
    void sayResult(Act act, const store::DeskResult& r, const QString& note);
    void updateCashBox();
    void placeCashBox();
    // The status line's width, leaving room for the conflicts button.
    void placeStatus();
    // The arrival counts as last read, with what waits beside them.
    void showCounts();
    // "Keine Verbindung – 3 Aktionen warten", or empty when nothing waits.
    QString waitingNote() const;
    // The current participant as this desk knows it: the row with the
    // desk's waiting actions laid over it.
    std::array<store::Value, store::kColumnCount> seenRow() const;
    // What a failed store call means for the volunteer, said once.
    void sayFailure(Act act, const store::StoreError& e);
    // The current participant and what the desk knows of him or her.
    QString whoIsCurrent() const;
    void describeCurrent();
    // The volunteer chose the current participant by hand (list, arrows).
    void chosenByHand();
    void redirectTyping(QKeyEvent* event);
    // Gives the grid's spare width to the text columns, until the volunteer
    // sizes a column by hand.
    void fitColumns();
    void fitStatus();
    int fontPx(int pixels) const;  // a font height at 96 dpi, scaled
    int px(int pixels) const;      // a position or size at 96 dpi, scaled

    bool endSilently_ = false;
    // Destroyed before the list they work on.
    std::unique_ptr<store::DeskRecord> record_;
    std::unique_ptr<store::Desk> desk_;
    // The box whose text found nobody (or is no number), until another
    // search finds somebody, that box is emptied or the volunteer picks a
    // participant by hand: meanwhile no action may touch whoever happens to
    // be current.
    QLineEdit* missed_ = nullptr;
    bool quiet_ = false;
    std::array<int, 7> baseWidths_{};  // per grid column, at this density
    bool columnsByHand_ = false;
    bool fittingColumns_ = false;
    bool readOnlySaid_ = false;  // the live view refreshes without error boxes
    qint64 countIn_ = -1;   // the arrival counts as last read; -1 before
    qint64 countOut_ = -1;
    store::Reason waitReason_ = store::Reason::IO;  // why the last action waits
    // Tries that fail come less often, so a database that keeps failing
    // (a lock, a missing file) does not hold the window at every tick.
    struct Backoff {
        int cap;       // the most live-view ticks between tries
        int every = 0; // ticks between tries now
        int skip = 0;  // ticks still to skip before the next try
        // Counts one tick; false while this tick is to be skipped.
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
    Backoff retryBackoff_{16};  // trying the waiting actions
    // Opening a replaced file again: the back-off, the failure last said,
    // whether the list was let go already, and whether the old file still
    // answered (replaced, not a share gone).
    Backoff reopenBackoff_{8};
    QString reopenFailure_;
    bool reopenPending_ = false;
    bool reopenWasReplaced_ = true;
    qreal fontScale_ = 1.0;
    qreal sizeScale_ = 1.0;
};
