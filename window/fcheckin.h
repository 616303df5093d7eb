// The check-in desk window `fcheckin`: the top panel with the two search
// boxes, the Check-IN/Check-OUT buttons, the unpaid control and the arrival
// counts, and the participant grid below it.
//
// The window owns the connection, the participant list and the count query,
// so they live exactly as long as it does. It holds no desk rule: every key,
// click, answer and tick becomes an event of the desk's controller
// (desk/controller.h), and the window shows what the controller's view says.
// Keys reach the controller before any widget or question box sees them, so
// a scanner's number is one event whatever has the focus.
#pragma once

#include "desk/controller.h"
#include "store/store.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>

class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTimer;
class DataGrid;
class ParticipantModel;

class Tfcheckin : public QWidget {
    Q_OBJECT
public:
    // `dpi` is the screen's logical density the layout is made for; 0 takes
    // the primary screen's (tests pin it). `settings` are the desk's (the
    // scanner, the desk's name); the default reads the configuration file.
    explicit Tfcheckin(QWidget* parent = nullptr, qreal dpi = 0);
    Tfcheckin(QWidget* parent, qreal dpi, desk::Controller::Settings settings);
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

    // "Beitrag noch nicht bezahlt!": shown while the chosen participant
    // owes the fee; pressing it (or F8) asks "Beitrag bar bezahlt?".
    QPushButton* linkasso = nullptr;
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

    // The desk's rules; the window only shows what it says.
    desk::Controller* desk = nullptr;

    // True after FormCreate found no database file, or found this desk
    // already open on this machine for the database (and said so): start-up
    // then ends without showing the window, with exitCode().
    bool endSilently() const { return endSilently_; }
    int exitCode() const { return exitCode_; }

    // Shows the window centred on the primary screen.
    void showCentered();

    // Density scaling: fonts by logical dpi / 96, positions and sizes by the
    // window font's text height against its height at 96 dpi. Both are 1
    // wherever Qt's own device-pixel ratio already covers the screen.
    qreal fontScale() const { return fontScale_; }
    qreal sizeScale() const { return sizeScale_; }

    // Opens `path` as the desk's database (the part of FormCreate after the
    // file has been chosen); errors go to the error box.
    void openDatabase(const QString& path, const QString& notice = {});

    // Ctrl+Z, the "Rückgängig" button.
    void undoLast();
    // Writes what a desk on this database left waiting (at start).
    void replayPending();
    // The live view's tick: other desks' changes, waiting actions.
    void retryWaiting();
    // Shows the list of conflicts (the "Konflikte" button).
    void showConflicts();

    // How often the live view looks for other desks' changes, in ms.
    static constexpr int kLiveViewInterval = 1000;
    // The top panel's height at 96 dpi: boxes, buttons and counts, the
    // unpaid control, and the status line along its bottom.
    static constexpr int kPanelHeight = 190;
    // The window's client size at 96 dpi.
    static constexpr int kWidth = 803;
    static constexpr int kHeight = 540;
    QTimer* liveView = nullptr;

public slots:
    void btinClick(QObject* Sender = nullptr);
    void btoutClick(QObject* Sender = nullptr);
    void checkChange(QObject* Sender = nullptr);
    void linkassoClick(QObject* Sender = nullptr);
    void sucheEnter(QObject* Sender = nullptr);
    void snrEnter(QObject* Sender = nullptr);
    void FormCreate(QObject* Sender = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    // Runs one event of the desk; the row the desk moved to keeps the
    // screen line the current row had, and a question it opened is asked.
    void run(const std::function<void()>& event);
    // Shows the controller's view.
    void apply();
    void ask();
    bool routesKeys(QObject* watched) const;
    bool deskKey(QObject* watched, QKeyEvent* event);
    desk::Focus focus() const;
    desk::Focus focusOf(const QObject* w) const;
    void fitStatus();
    void stepFocus(bool forward);
    void markDefault();
    void placeCashBox();
    // The status line's width, leaving room for the conflicts button.
    void placeStatus();
    // Gives the grid's spare width to the text columns, until the volunteer
    // sizes a column by hand.
    void fitColumns();
    int fontPx(int pixels) const;  // a font height at 96 dpi, scaled
    int px(int pixels) const;      // a position or size at 96 dpi, scaled

    bool endSilently_ = false;
    int exitCode_ = 0;
    // This process's hold on the database's record (see desk/record.h).
    std::unique_ptr<desk::RecordClaim> recordClaim_;
    QElapsedTimer clock_;  // when keys arrive, for telling a scanner from a person
    int depth_ = 0;        // events of the desk running, nested
    int asked_ = 0;        // the question shown now (its id), 0 for none
    QPointer<QMessageBox> question_;
    QObject* keys_ = nullptr;  // hands the application's keys to the desk
    std::map<std::int32_t, QString> waitingShown_;
    std::array<int, 7> baseWidths_{};  // per grid column, at this density
    bool columnsByHand_ = false;
    bool fittingColumns_ = false;
    qreal fontScale_ = 1.0;
    qreal sizeScale_ = 1.0;
};
