// The check-in desk window (see fcheckin.h): layout, wiring and handlers.
#include "window/fcheckin.h"

#include "store/config.h"
#include "window/dbgrid.h"
#include "window/errors.h"
#include "window/participantmodel.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// MS Sans Serif is not there; any plain sans-serif at the same pixel size
// serves. Liberation Sans runs as narrow as the original face, so the
// arrival counts fit beside the buttons; DejaVu Sans is the fallback.
QFont deskFont(int pixels, bool bold)
{
    QFont f;
    f.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// Runs one handler body; whatever it throws ends it in the error box.
template <typename Body>
void guarded(Body&& body)
{
    try {
        body();
    } catch (const store::StoreError& e) {
        window::showError(e.message());
    } catch (const std::exception& e) {
        window::showError(QString::fromUtf8(e.what()));
    }
}

// A sign alone is the start of a number being typed, not a wrong number.
bool isLoneSign(const QString& text)
{
    const QString t = text.trimmed();
    return t == u"+" || t == u"-";
}

const QString kEmptyList = QStringLiteral(
    "Die Teilnehmerliste ist leer, es gibt niemanden einzuchecken. "
    "Das Regattabüro muss zuerst die Teilnehmer in die Datenbank eintragen");

enum class Glyph { Tick, NoEntry };

// Draws a glyph on an 18x18 design grid, at `size` pixels and sharp on the
// screen's device pixels.
QPixmap drawGlyph(Glyph glyph, bool enabled, int size)
{
    const qreal dpr = qApp->devicePixelRatio();
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 18.0, size / 18.0);
    const QColor grey(128, 128, 128);
    if (glyph == Glyph::Tick) {
        QPainterPath tick;
        tick.moveTo(2.5, 9.5);
        tick.lineTo(7, 14);
        tick.lineTo(15.5, 3.5);
        if (enabled) {
            p.setPen(QPen(QColor(0, 128, 0), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPath(tick);
        } else {
            // A grey outline of the same stroke.
            QPainterPathStroker stroker;
            stroker.setWidth(3.2);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            p.setPen(QPen(grey, 1));
            p.setBrush(Qt::NoBrush);
            p.drawPath(stroker.createStroke(tick).simplified());
        }
    } else {
        const QRectF ring(2.5, 2.5, 13, 13);
        if (enabled) {
            p.setPen(QPen(QColor(200, 0, 0), 2.6));
            p.drawEllipse(ring);
            p.drawLine(QPointF(4.8, 13.2), QPointF(13.2, 4.8));
        } else {
            p.setPen(QPen(grey, 1));
            p.drawEllipse(ring.adjusted(-1.2, -1.2, 1.2, 1.2));
            p.drawEllipse(ring.adjusted(1.3, 1.3, -1.3, -1.3));
            p.drawLine(QPointF(5.5, 14.0), QPointF(14.0, 5.5));
            p.drawLine(QPointF(4.0, 12.5), QPointF(12.5, 4.0));
        }
    }
    return pm;
}

QIcon glyphIcon(Glyph glyph, int size)
{
    QIcon icon;
    icon.addPixmap(drawGlyph(glyph, true, size), QIcon::Normal);
    icon.addPixmap(drawGlyph(glyph, false, size), QIcon::Disabled);
    return icon;
}

// The window icon: a white tick in a green rounded square, so the desk is
// easy to find in the task bar.
QIcon deskIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 32.0, size / 32.0);
        p.setPen(QPen(QColor(0, 90, 0), 1.2));
        p.setBrush(QColor(0, 150, 40));
        p.drawRoundedRect(QRectF(1.5, 1.5, 29, 29), 6, 6);
        QPainterPath tick;
        tick.moveTo(8, 16.5);
        tick.lineTo(13.5, 22);
        tick.lineTo(24, 9.5);
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

// Check-IN and Check-OUT. The outline shows which button Enter presses: the
// window marks it through the `default` property (which has no other effect
// outside a dialog), and the button draws a dark one-pixel frame for it,
// disabled or not, plus a dotted focus rectangle 4 pixels inside its edge
// while it has the focus. The style's own default and focus marks are left
// out so that only this one rule shows.
class DeskButton : public QPushButton {
public:
    DeskButton(const QIcon& icon, const QString& text, QWidget* parent) : QPushButton(icon, text, parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter p(this);
        QStyleOptionButton opt;
        initStyleOption(&opt);
        opt.state &= ~QStyle::State_HasFocus;
        opt.features &= ~(QStyleOptionButton::DefaultButton | QStyleOptionButton::AutoDefaultButton);
        p.drawControl(QStyle::CE_PushButton, opt);
        const QColor dark = palette().color(QPalette::Active, QPalette::WindowText);
        p.setBrush(Qt::NoBrush);
        if (isDefault()) {
            p.setPen(QPen(dark, 1));
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
        if (hasFocus()) {
            p.setPen(QPen(dark, 1, Qt::DotLine));
            p.drawRect(rect().adjusted(4, 4, -5, -5));
        }
    }
};

}  // namespace

Tfcheckin::Tfcheckin(QWidget* parent, qreal dpi) : QWidget(parent)
{
    setObjectName(QStringLiteral("fcheckin"));
    // Qt already draws device-independent pixels on screens its device-pixel
    // ratio covers; what remains is the part of the density it leaves to the
    // fonts (logical dpi other than 96, as with rounded scale factors or
    // scaling turned off). Pixel-sized fonts would ignore that part, so the
    // window scales them itself, and scales its layout with the text.
    if (dpi <= 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    }
    fontScale_ = dpi / 96.0;
    sizeScale_ = qreal(QFontMetrics(deskFont(fontPx(11), false)).height()) /
                 QFontMetrics(deskFont(11, false)).height();
    teilnehmer.setObjectName(QStringLiteral("teilnehmer"));
    build();
}

Tfcheckin::~Tfcheckin()
{
    // Controls first, so no refresh runs while the datasets close; then the
    // data source, the count query, the list (dropping a pending edit
    // unstored) and the connection.
    disconnect(qApp, nullptr, this, nullptr);
    liveView->stop();
    delete DBGrid1;
    DBGrid1 = nullptr;
    delete Panel1;
    Panel1 = nullptr;
    btin = btout = nullptr;
    delete teilnehmer1;
    teilnehmer1 = nullptr;
    query.close();
    teilnehmer.close();
    db.close();
}

int Tfcheckin::fontPx(int pixels) const
{
    return qRound(pixels * fontScale_);
}

int Tfcheckin::px(int pixels) const
{
    return qRound(pixels * sizeScale_);
}

void Tfcheckin::build()
{
    setWindowTitle(QStringLiteral("QUENK Checkin"));
    setWindowIcon(deskIcon());
    resize(px(803), px(502));
    setFont(deskFont(fontPx(11), false));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    Panel1->setFixedHeight(px(106));
    Panel1->setFont(deskFont(fontPx(16), true));
    Panel1->setAutoFillBackground(true);
    layout->addWidget(Panel1);

    auto label = [this](const char* name, const QString& text, int x, int y) {
        auto* l = new QLabel(text, Panel1);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText);
        l->move(px(x), px(y));
        l->setAutoFillBackground(true);
        l->adjustSize();
        l->resize(l->width(), std::max(px(20), l->height()));
        return l;
    };
    auto edit = [this](const char* name, int x, int y, int w) {
        auto* e = new QLineEdit(Panel1);
        e->setObjectName(QString::fromLatin1(name));
        e->setGeometry(px(x), px(y), px(w), px(28));
        return e;
    };

    Label1 = label("Label1", QStringLiteral("Name"), 15, 18);
    suche = edit("suche", 70, 15, 186);
    Label2 = label("Label2", QStringLiteral("Nr"), 15, 53);
    snr = edit("snr", 70, 50, 121);

    DBGrid1 = new DataGrid(this);
    QFont cells = deskFont(fontPx(13), false);
    DBGrid1->setFont(cells);
    DBGrid1->horizontalHeader()->setFont(deskFont(fontPx(11), false));
    layout->addWidget(DBGrid1, 1);

    const int glyph = px(18);
    btin = new DeskButton(glyphIcon(Glyph::Tick, glyph), QStringLiteral("Check-IN"), Panel1);
    btin->setObjectName(QStringLiteral("btin"));
    btin->setGeometry(px(265), px(20), px(150), px(25));
    btout = new DeskButton(glyphIcon(Glyph::NoEntry, glyph), QStringLiteral("Check-OUT"), Panel1);
    btout->setObjectName(QStringLiteral("btout"));
    btout->setGeometry(px(265), px(50), px(150), px(25));
    for (QPushButton* b : {btin, btout}) {
        b->setIconSize(QSize(glyph, glyph));
        b->setAutoDefault(false);
    }
    btin->setDefault(true);  // outlined while no button has the focus

    teilnehmer1 = new ParticipantModel(teilnehmer, this);

    linkasso = label("linkasso", QStringLiteral("Beitrag noch nicht bezahlt!"), 265, 80);
    QPalette red = linkasso->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    linkasso->setPalette(red);
    linkasso->setCursor(Qt::ArrowCursor);

    check = edit("check", 195, 50, 56);
    check->setVisible(false);
    check->setFocusPolicy(Qt::NoFocus);

    lin = label("lin", QStringLiteral("lin"), 435, 18);
    lout = label("lout", QStringLiteral("lout"), 435, 53);

    DBGrid1->setParticipants(teilnehmer1);
    const QFontMetrics cellMetrics(cells);
    const QFontMetrics titleMetrics(DBGrid1->horizontalHeader()->font());
    const int widths[] = {38, 150, 150, 220, 50, 50};
    for (int c = 0; c < 6; ++c)
        DBGrid1->setColumnWidth(c, px(widths[c]));
    DBGrid1->setColumnWidth(ParticipantModel::GesamtBetrag,
                            std::max(10 * cellMetrics.horizontalAdvance(u'0') + 4,
                                     titleMetrics.horizontalAdvance(QStringLiteral("GesamtBetrag")) + 4));

    // Focus order: the two boxes, the two buttons, the grid.
    setTabOrder(suche, snr);
    setTabOrder(snr, btin);
    setTabOrder(btin, btout);
    setTabOrder(btout, DBGrid1);
    suche->setFocus(Qt::OtherFocusReason);

    connect(suche, &QLineEdit::textChanged, this, [this] { sucheChange(suche); });
    connect(snr, &QLineEdit::textChanged, this, [this] { snrChange(snr); });
    connect(btin, &QPushButton::clicked, this, [this] { btinClick(btin); });
    connect(btout, &QPushButton::clicked, this, [this] { btoutClick(btout); });
    connect(check, &QLineEdit::textChanged, this, [this] { checkChange(check); });
    connect(DBGrid1, &DataGrid::gridDoubleClicked, this, [this] { btinClick(DBGrid1); });
    connect(DBGrid1, &DataGrid::deleteRequested, this, &Tfcheckin::gridDelete);
    // `check` follows the current participant's number; a new participant
    // without one leaves its text as it is, so the refresh is run directly.
    connect(teilnehmer1, &ParticipantModel::currentParticipantChanged, this, [this](const QString& number) {
        if (check->text() != number)
            check->setText(number);
        else
            checkChange(check);
    });

    // The live view: after the model has re-read its rows, the panel shows
    // the other desks' changes too. A store out of reach is not reported
    // every second; the next action says what is wrong.
    liveView = new QTimer(this);
    liveView->setInterval(kLiveViewInterval);
    connect(liveView, &QTimer::timeout, &teilnehmer, &store::ParticipantList::checkForChanges);
    connect(&teilnehmer, &store::ParticipantList::storeChanged, this, [this] {
        quiet_ = true;
        checkChange(this);
        quiet_ = false;
    });
    liveView->start();

    for (QWidget* w : {static_cast<QWidget*>(suche), static_cast<QWidget*>(snr), static_cast<QWidget*>(btin),
                       static_cast<QWidget*>(btout), static_cast<QWidget*>(DBGrid1)})
        w->installEventFilter(this);
    linkasso->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this] { markDefault(); });
}

void Tfcheckin::showCentered()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The outer size is the client area plus a standard frame and title bar.
        const QSize outer = size() + QSize(819 - 803, 540 - 502);
        const QRect s = screen->geometry();
        move(s.x() + (s.width() - outer.width()) / 2, s.y() + (s.height() - outer.height()) / 2);
    }
    show();
    activateWindow();
}

// ---- creation -------------------------------------------------------------

void Tfcheckin::FormCreate(QObject*)
{
    const QString path = store::chooseDatabase(QCoreApplication::applicationFilePath());
    if (path.isEmpty()) {
        endSilently_ = true;
        return;
    }
    openDatabase(path);
}

void Tfcheckin::openDatabase(const QString& path)
{
    guarded([&] {
        db.database = path;
        db.open();
        teilnehmer.open();
    });
}

// ---- status refresh -------------------------------------------------------

void Tfcheckin::checkChange(QObject*)
{
    const bool checkedIn = store::asBool(teilnehmer.value(store::Checkin));
    // A focused button that goes disabled leaves no control focused, rather
    // than handing the focus to a neighbour the desk did not choose.
    for (QPushButton* b : {btin, btout}) {
        const bool enable = b == btin ? !checkedIn : checkedIn;
        if (!enable && b->hasFocus())
            b->clearFocus();
        b->setEnabled(enable);
    }
    linkasso->setVisible(!store::asBool(teilnehmer.value(store::Bezahlt)));

    const auto counts = [&] {
        struct Closer {
            store::CountQuery& q;
            ~Closer() { q.close(); }
        } closer{query};
        query.open();
        // Groups are told apart by their flag, never by their place; a null
        // flag counts as not arrived, like everywhere else on the desk.
        qint64 in = 0;
        qint64 out = 0;
        while (!query.eof()) {
            (query.checkin() ? in : out) += query.anzahl();
            query.next();
        }
        lin->setText(QStringLiteral("%1 Teilnehmer sind schon eingecheckt").arg(in));
        lout->setText(QStringLiteral("%1 Teilnehmer sind noch nicht angekommen").arg(out));
        lin->adjustSize();
        lout->adjustSize();
    };
    if (!quiet_) {
        guarded(counts);
        return;
    }
    try {
        counts();
    } catch (const std::exception&) {
        // The live view's refresh: the counts stay as they were.
    }
}

// ---- actions --------------------------------------------------------------

// With nobody in the list there is nobody to act on: say why, instead of
// the dataset's own words about edit modes.
bool Tfcheckin::listIsEmpty()
{
    if (!teilnehmer.isOpen() || !teilnehmer.isEmpty())
        return false;
    window::showError(kEmptyList);
    return true;
}

void Tfcheckin::postFlag(store::Column flag, bool on, store::Column date, store::DateTime at)
{
    guarded([&] {
        teilnehmer.beginEdit();
        teilnehmer.assign(flag, on);
        teilnehmer.assign(date, at);
        teilnehmer.post();
        checkChange(this);
    });
}

void Tfcheckin::btinClick(QObject*)
{
    QLineEdit* box = focusedBox();
    if (!listIsEmpty())
        postFlag(store::Checkin, true, store::Checkindate, store::nowLocal());
    selectText(box);
}

void Tfcheckin::btoutClick(QObject*)
{
    QLineEdit* box = focusedBox();
    if (!listIsEmpty())
        postFlag(store::Checkin, false, store::Checkindate, store::DateTime{0.0});
    selectText(box);
}

void Tfcheckin::linkassoClick(QObject*)
{
    QLineEdit* box = focusedBox();
    if (!listIsEmpty() && window::confirm(QStringLiteral("Beitrag bar bezahlt?"), window::Question::YesNo, this,
                                          window::Placement::ScreenCentre))
        postFlag(store::Bezahlt, true, store::Bezahltam, store::nowLocal());
    selectText(box);
}

void Tfcheckin::gridDelete()
{
    if (!window::confirm(QStringLiteral("Datensatz löschen?"), window::Question::OkCancel, this))
        return;
    guarded([&] { teilnehmer1->deleteCurrent(); });
}

// ---- search ---------------------------------------------------------------

void Tfcheckin::sucheChange(QObject*)
{
    search(suche, QStringLiteral("nachName"));
}

void Tfcheckin::snrChange(QObject*)
{
    search(snr, QStringLiteral("Teilnehmernr"));
}

// A hit keeps the current row on its screen line, so the eye stays on it.
void Tfcheckin::search(QLineEdit* box, const QString& field)
{
    missed_.removeAll(box);
    const QString text = box->text();
    if (text.isEmpty())
        return;
    bool found = false;
    if (!(box == snr && isLoneSign(text))) {  // said at Enter, not while typing
        const int line = DBGrid1->currentLine();
        guarded([&] { found = teilnehmer.locate(field, text); });
        if (found)
            DBGrid1->putCurrentOnLine(line);
    }
    if (!found)
        missed_ << box;
}

void Tfcheckin::sucheEnter(QObject*)
{
    suche->clear();
}

void Tfcheckin::snrEnter(QObject*)
{
    snr->clear();
}

// ---- keyboard and mouse ---------------------------------------------------

// Enter presses the focused button, else Check-IN; Escape presses
// Check-OUT; with Shift, Ctrl or Alt neither does anything, and a disabled
// button is not pressed. Returns true when the key was one of the two.
//
// Enter meant for Check-IN that cannot check the right person in (the box's
// text found nobody, or the participant is in already) only beeps: the
// current participant may be someone else entirely. Afterwards the box's
// text is selected, so the next scan replaces it instead of adding to it.
bool Tfcheckin::defaultKeys(QKeyEvent* event)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!enter && key != Qt::Key_Escape)
        return false;
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))
        return true;
    QPushButton* target = btout;
    if (enter)
        target = btout->hasFocus() ? btout : btin;
    QLineEdit* const box = focusedBox();
    if (target == btin && box == snr && isLoneSign(snr->text()))
        window::showError(QStringLiteral("„%1“ ist noch keine Teilnehmernummer. "
                                         "Bitte die Nummer nach dem Vorzeichen eingeben")
                              .arg(snr->text().trimmed()));
    else if (target == btin && teilnehmer.position() >= 0 && (missed_.contains(box) || !btin->isEnabled()))
        QApplication::beep();
    else if (target->isEnabled() && target->isVisible())
        target->click();
    selectText(box);
    return true;
}

QLineEdit* Tfcheckin::focusedBox() const
{
    const QWidget* focus = QApplication::focusWidget();
    return focus == suche ? suche : focus == snr ? snr : nullptr;
}

// The box an action started from; a message or dialog in between may have
// taken the focus for now, and the selection outlasts that.
void Tfcheckin::selectText(QLineEdit* box)
{
    if (box)
        box->selectAll();
}

// Arrow keys on a focused button walk the panel's controls in tab order.
void Tfcheckin::stepFocus(bool forward)
{
    const QList<QWidget*> ring = {suche, snr, btin, btout};
    qsizetype at = ring.indexOf(QApplication::focusWidget());
    for (qsizetype i = 0; i < ring.size(); ++i) {
        at = (at + (forward ? 1 : ring.size() - 1)) % ring.size();
        QWidget* w = ring[at];
        if (w->isEnabled() && w->isVisible()) {
            w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return;
        }
    }
}

// The focused button alone is outlined; with no button focused, Check-IN.
void Tfcheckin::markDefault()
{
    if (btin && btout) {
        btout->setDefault(btout->hasFocus());
        btin->setDefault(!btout->hasFocus());
    }
}

bool Tfcheckin::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (defaultKeys(ke))
            return true;
        if ((watched == btin || watched == btout) && ke->modifiers() == Qt::NoModifier) {
            const int k = ke->key();
            if (k == Qt::Key_Right || k == Qt::Key_Down || k == Qt::Key_Left || k == Qt::Key_Up) {
                stepFocus(k == Qt::Key_Right || k == Qt::Key_Down);
                return true;
            }
        }
        break;
    }
    case QEvent::FocusIn: {
        // Only entering from another control empties a box; coming back
        // from a message, a dialog or another window keeps what was typed.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason && reason != Qt::MouseFocusReason)
            break;
        if (watched == suche)
            sucheEnter(suche);
        else if (watched == snr)
            snrEnter(snr);
        break;
    }
    case QEvent::MouseButtonRelease:
        if (watched == linkasso) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton && linkasso->rect().contains(me->position().toPoint()))
                linkassoClick(linkasso);
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void Tfcheckin::keyPressEvent(QKeyEvent* event)
{
    // Reached when no control has the focus.
    if (!defaultKeys(event))
        QWidget::keyPressEvent(event);
}
