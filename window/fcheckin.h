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
// the two boxes are scanner-safe: after Enter or an action their text is
// selected and the next character replaces it, and Enter that cannot check
// anybody in only beeps. Once a second the window looks whether another desk
// changed the store and shows it (the live view).
#pragma once

#include "store/store.h"

#include <QList>
#include <QWidget>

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
    QLabel* lin = nullptr;
    QLabel* lout = nullptr;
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

    // How often the live view looks for other desks' changes, in ms.
    static constexpr int kLiveViewInterval = 1000;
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
    // Stores a flag and its date on the current participant in one post
    // and shows what follows from it; a failure goes to the error box.
    void postFlag(store::Column flag, bool on, store::Column date, store::DateTime at);
    void search(QLineEdit* box, const QString& field);

    int fontPx(int pixels) const;  // a font height at 96 dpi, scaled
    int px(int pixels) const;      // a position or size at 96 dpi, scaled

    bool endSilently_ = false;
    // Boxes whose text found nobody (or is no number yet): Enter there must
    // not check in whoever happens to be current.
    QList<const QLineEdit*> missed_;
    bool quiet_ = false;  // the live view refreshes without error boxes
    qreal fontScale_ = 1.0;
    qreal sizeScale_ = 1.0;
};
