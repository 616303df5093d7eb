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

enum class Glyph { Tick, NoEntry };

QPixmap drawGlyph(Glyph glyph, bool enabled)
{
    QPixmap pm(18, 18);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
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

QIcon glyphIcon(Glyph glyph)
{
    QIcon icon;
    icon.addPixmap(drawGlyph(glyph, true), QIcon::Normal);
    icon.addPixmap(drawGlyph(glyph, false), QIcon::Disabled);
    return icon;
}

}  // namespace

Tfcheckin::Tfcheckin(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("fcheckin"));
    teilnehmer.setObjectName(QStringLiteral("teilnehmer"));
    build();
}

Tfcheckin::~Tfcheckin()
{
    // Controls first, so no refresh runs while the datasets close; then the
    // data source, the count query, the list (dropping a pending edit
    // unstored) and the connection.
    disconnect(qApp, nullptr, this, nullptr);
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

void Tfcheckin::build()
{
    setWindowTitle(QStringLiteral("QUENK Checkin"));
    resize(803, 502);
    setFont(deskFont(11, false));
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
    Panel1->setFixedHeight(106);
    Panel1->setFont(deskFont(16, true));
    Panel1->setAutoFillBackground(true);
    layout->addWidget(Panel1);

    auto label = [this](const char* name, const QString& text, int x, int y) {
        auto* l = new QLabel(text, Panel1);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText);
        l->move(x, y);
        l->setAutoFillBackground(true);
        l->adjustSize();
        l->resize(l->width(), 20);
        return l;
    };
    auto edit = [this](const char* name, int x, int y, int w) {
        auto* e = new QLineEdit(Panel1);
        e->setObjectName(QString::fromLatin1(name));
        e->setGeometry(x, y, w, 28);
        return e;
    };

    Label1 = label("Label1", QStringLiteral("Name"), 15, 18);
    suche = edit("suche", 70, 15, 186);
    Label2 = label("Label2", QStringLiteral("Nr"), 15, 53);
    snr = edit("snr", 70, 50, 121);

    DBGrid1 = new DataGrid(this);
    QFont cells = deskFont(13, false);
    DBGrid1->setFont(cells);
    DBGrid1->horizontalHeader()->setFont(deskFont(11, false));
    layout->addWidget(DBGrid1, 1);

    btin = new QPushButton(glyphIcon(Glyph::Tick), QStringLiteral("Check-IN"), Panel1);
    btin->setObjectName(QStringLiteral("btin"));
    btin->setGeometry(265, 20, 150, 25);
    btout = new QPushButton(glyphIcon(Glyph::NoEntry), QStringLiteral("Check-OUT"), Panel1);
    btout->setObjectName(QStringLiteral("btout"));
    btout->setGeometry(265, 50, 150, 25);
    for (QPushButton* b : {btin, btout}) {
        b->setIconSize(QSize(18, 18));
        b->setAutoDefault(false);
    }
    btin->setDefault(true);  // drawn as the default button while no button has the focus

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
        DBGrid1->setColumnWidth(c, widths[c]);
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
    teilnehmer1->bindCheck(check);

    for (QWidget* w : {static_cast<QWidget*>(suche), static_cast<QWidget*>(snr), static_cast<QWidget*>(btin),
                       static_cast<QWidget*>(btout), static_cast<QWidget*>(DBGrid1)})
        w->installEventFilter(this);
    linkasso->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this] { markDefault(); });
}

void Tfcheckin::showCentered()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        move(s.x() + (s.width() - 819) / 2, s.y() + (s.height() - 540) / 2);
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

    guarded([&] {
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
    });
}

// ---- actions --------------------------------------------------------------

void Tfcheckin::btinClick(QObject*)
{
    guarded([&] {
        teilnehmer.beginEdit();
        teilnehmer.assign(store::Checkin, true);
        teilnehmer.assign(store::Checkindate, store::nowLocal());
        teilnehmer.post();
        checkChange(this);
    });
}

void Tfcheckin::btoutClick(QObject*)
{
    guarded([&] {
        teilnehmer.beginEdit();
        teilnehmer.assign(store::Checkin, false);
        teilnehmer.assign(store::Checkindate, store::DateTime{0.0});
        teilnehmer.post();
        checkChange(this);
    });
}

void Tfcheckin::linkassoClick(QObject*)
{
    if (!window::confirm(QStringLiteral("Beitrag bar bezahlt?"), window::Question::YesNo, this))
        return;
    guarded([&] {
        teilnehmer.beginEdit();
        teilnehmer.assign(store::Bezahlt, true);
        teilnehmer.assign(store::Bezahltam, store::nowLocal());
        teilnehmer.post();
        checkChange(this);
    });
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
    const QString text = suche->text();
    if (text.isEmpty())
        return;
    guarded([&] { teilnehmer.locate(QStringLiteral("nachName"), text); });
}

void Tfcheckin::snrChange(QObject*)
{
    const QString text = snr->text();
    if (text.isEmpty())
        return;
    guarded([&] { teilnehmer.locate(QStringLiteral("Teilnehmernr"), text); });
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
    if (target->isEnabled() && target->isVisible())
        target->click();
    return true;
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

// The default outline belongs to Check-IN unless Check-OUT has the focus.
void Tfcheckin::markDefault()
{
    if (btin && btout)
        btin->setDefault(!btout->hasFocus());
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
    case QEvent::FocusIn:
        if (watched == suche)
            sucheEnter(suche);
        else if (watched == snr)
            snrEnter(snr);
        break;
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
