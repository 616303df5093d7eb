// The check-in desk window (see fcheckin.h): layout, and the wiring that
// turns widgets into the desk's events and shows what the desk says.
#include "window/fcheckin.h"

#include "store/timeouts.h"

#include "desk/texts.h"
#include "store/config.h"
#include "store/connection_text.h"
#include "store/postgres_schema.h"
#include "window/dbgrid.h"
#include "window/errors.h"
#include "window/participantmodel.h"
#include "window/sounds.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QDialogButtonBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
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

// "312 Teilnehmer sind schon eingecheckt" with the number in large digits,
// legible from a metre away; the text stays one sentence for screen readers
// and tests.
class CountLabel : public QLabel {
public:
    CountLabel(const QString& text, const QFont& number, QWidget* parent) : QLabel(text, parent), big_(number) {}

    QSize sizeHint() const override
    {
        const auto [number, rest] = parts();
        const QFontMetrics big(bigFont()), small(font());
        return {big.horizontalAdvance(number) + small.horizontalAdvance(u' ' + rest) + 4, big.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Fits the label into `width` pixels: a count of six or seven digits
    // takes its words down a little in size rather than being cut (never
    // below three quarters of the full size, which stays legible).
    void fitWidth(int width)
    {
        if (fullBig_ <= 0) {
            fullBig_ = big_.pixelSize();
            fullSmall_ = font().pixelSize();
        }
        for (int step = 0; step <= 8; ++step) {
            big_.setPixelSize(fullBig_ * (32 - step) / 32);
            QFont small = font();
            small.setPixelSize(std::max(1, fullSmall_ * (32 - step) / 32));
            setFont(small);
            if (sizeHint().width() <= width)
                break;
        }
        adjustSize();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        p.setPen(palette().color(QPalette::WindowText));
        const auto [number, rest] = parts();
        const QFontMetrics big(bigFont());
        const int baseline = big.ascent();
        p.setFont(bigFont());
        p.drawText(0, baseline, number);
        p.setFont(font());
        p.drawText(big.horizontalAdvance(number), baseline, u' ' + rest);
    }

private:
    QFont bigFont() const { return big_; }
    std::pair<QString, QString> parts() const
    {
        const QString t = text();
        const qsizetype space = t.indexOf(u' ');
        return space < 0 ? std::pair{t, QString()} : std::pair{t.left(space), t.mid(space + 1)};
    }

    QFont big_;
    int fullBig_ = 0, fullSmall_ = 0;
};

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

// A key as the desk's rules see it. Ctrl+Z takes back, F8 and Alt+B ask
// for the payment; a printable key other than the space bar (which presses
// a focused button) types text.
desk::Key keyOf(const QKeyEvent* event, qint64 ms)
{
    desk::Key k;
    k.ms = ms;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    using Kind = desk::Key::Kind;
    if (key == Qt::Key_Z && mods == Qt::ControlModifier)
        k.kind = Kind::Undo;
    else if ((key == Qt::Key_F8 && mods == Qt::NoModifier) || (key == Qt::Key_B && mods == Qt::AltModifier))
        k.kind = Kind::Pay;
    else if ((key == Qt::Key_J || key == Qt::Key_N) && mods == Qt::AltModifier)
        k.kind = key == Qt::Key_J ? Kind::Yes : Kind::No;  // the question's "&Ja" and "&Nein"
    else if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        k.kind = key == Qt::Key_Escape ? Kind::Escape : Kind::Enter;
        k.modified = mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    } else if (!event->text().isEmpty() && event->text().front().isPrint() && event->text() != u" "
               && !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        k.kind = Kind::Text;
        k.text = event->text();
    }
    return k;
}

QString toneName(desk::Tone tone)
{
    switch (tone) {
    case desk::Tone::Done: return QStringLiteral("done");
    case desk::Tone::Refused: return QStringLiteral("refused");
    case desk::Tone::Warning: return QStringLiteral("warning");
    case desk::Tone::Info: return QStringLiteral("info");
    }
    return {};
}

// Hands every key press of the application to the desk first.
class KeyRouter : public QObject {
public:
    using Route = std::function<bool(QObject*, QKeyEvent*)>;
    KeyRouter(QObject* parent, Route route) : QObject(parent), route_(std::move(route)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        return event->type() == QEvent::KeyPress && route_(watched, static_cast<QKeyEvent*>(event));
    }

private:
    Route route_;
};

bool isAncestor(const QObject* ancestor, const QObject* of)
{
    for (const QObject* o = of ? of->parent() : nullptr; o; o = o->parent())
        if (o == ancestor)
            return true;
    return false;
}

}  // namespace

Tfcheckin::Tfcheckin(QWidget* parent, qreal dpi)
    : Tfcheckin(parent, dpi, desk::Controller::settingsFor(QCoreApplication::applicationFilePath()))
{
}

Tfcheckin::Tfcheckin(QWidget* parent, qreal dpi, desk::Controller::Settings settings) : QWidget(parent)
{
    setObjectName(QStringLiteral("fcheckin"));
    // A volunteer is waiting: a lock is waited for only a moment, then the
    // action waits in the record and the window goes on.
    store::timeouts::useDeskWaits();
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
    desk = new desk::Controller(db, teilnehmer, query, std::move(settings), this);
    clock_.start();
    build();
}

Tfcheckin::~Tfcheckin()
{
    // Controls first, so no refresh runs while the datasets close; then the
    // desk (a waiting change stays so in its record, for the next start),
    // the data source, the count query, the list (dropping a pending edit
    // unstored) and the connection.
    qApp->removeEventFilter(keys_);
    disconnect(qApp, nullptr, this, nullptr);
    liveView->stop();
    delete DBGrid1;
    DBGrid1 = nullptr;
    delete Panel1;
    Panel1 = nullptr;
    btin = btout = linkasso = undo = konflikte = nullptr;
    kasse = status = nullptr;
    delete desk;
    desk = nullptr;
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
    resize(px(kWidth), px(kHeight));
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
    Panel1->setFixedHeight(px(kPanelHeight));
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
        e->setGeometry(px(x), px(y), px(w), px(34));
        return e;
    };

    // The boxes hold what a person can mean: a name's length, a number's
    // digits; the rest of a key held down is dropped, not laid out.
    Label1 = label("Label1", QStringLiteral("Name"), 15, 18);
    suche = edit("suche", 70, 12, 186);
    suche->setMaxLength(desk::Controller::kNameLength);
    Label2 = label("Label2", QStringLiteral("Nr"), 15, 60);
    snr = edit("snr", 70, 54, 121);
    snr->setMaxLength(desk::Controller::kNumberLength);

    DBGrid1 = new DataGrid(this);
    QFont cells = deskFont(fontPx(13), false);
    DBGrid1->setFont(cells);
    DBGrid1->horizontalHeader()->setFont(deskFont(fontPx(12), true));
    layout->addWidget(DBGrid1, 1);

    // Buttons at least 40 pixels high: pressed in a hurry, with a mouse or
    // a finger on a touch screen.
    const int glyph = px(20);
    btin = new DeskButton(glyphIcon(Glyph::Tick, glyph), QStringLiteral("Check-IN"), Panel1);
    btin->setObjectName(QStringLiteral("btin"));
    btin->setGeometry(px(265), px(8), px(160), px(40));
    btout = new DeskButton(glyphIcon(Glyph::NoEntry, glyph), QStringLiteral("Check-OUT"), Panel1);
    btout->setObjectName(QStringLiteral("btout"));
    btout->setGeometry(px(265), px(52), px(160), px(40));
    for (QPushButton* b : {btin, btout}) {
        b->setIconSize(QSize(glyph, glyph));
        b->setAutoDefault(false);
    }
    btin->setDefault(true);  // outlined while no button has the focus

    teilnehmer1 = new ParticipantModel(teilnehmer, this);

    // The unpaid warning is a control: red words on a button, pressed by
    // a click, by Space when it has the focus, or by F8 anywhere.
    linkasso = new QPushButton(QStringLiteral("Beitrag noch nicht bezahlt!"), Panel1);
    linkasso->setObjectName(QStringLiteral("linkasso"));
    linkasso->setAutoDefault(false);
    // Reached by Tab; a click leaves the focus in the box it was in.
    linkasso->setFocusPolicy(Qt::TabFocus);
    linkasso->setToolTip(desk::text::payTip());
    QPalette red = linkasso->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    red.setColor(QPalette::ButtonText, QColor(190, 0, 0));
    linkasso->setPalette(red);
    linkasso->setGeometry(px(265), px(96), px(250), px(40));

    check = edit("check", 195, 54, 56);
    check->setVisible(false);
    check->setFocusPolicy(Qt::NoFocus);

    // The counts: the number at more than twice the panel's font, the words
    // smaller beside it, so both fit beside the buttons.
    for (auto [member, name, y] : {std::tuple{&lin, "lin", 4}, std::tuple{&lout, "lout", 46}}) {
        auto* count = new CountLabel(QString(), deskFont(fontPx(36), true), Panel1);
        count->setObjectName(QString::fromLatin1(name));
        count->setFont(deskFont(fontPx(13), true));
        count->move(px(440), px(y));
        count->setAutoFillBackground(true);
        count->adjustSize();
        count->hide();  // until the counts are read
        *member = count;
    }

    // Not in the focus chain: Enter or a scan must never land on it.
    undo = new QPushButton(QStringLiteral("↶ Rückgängig (Strg+Z)"), Panel1);
    undo->setObjectName(QStringLiteral("undo"));
    undo->setFont(deskFont(fontPx(12), false));
    undo->setGeometry(px(15), px(96), px(176), px(40));
    undo->setFocusPolicy(Qt::NoFocus);
    undo->setAutoDefault(false);
    undo->setToolTip(desk::text::undoTip());

    kasse = new QLabel(Panel1);
    kasse->setObjectName(QStringLiteral("kasse"));
    kasse->setFont(deskFont(fontPx(12), true));
    kasse->move(px(530), px(108));

    status = new QLabel(Panel1);
    status->setObjectName(QStringLiteral("status"));
    status->setTextFormat(Qt::PlainText);
    status->setFont(deskFont(fontPx(18), true));
    status->setIndent(px(8));
    status->setWordWrap(true);
    status->setAutoFillBackground(true);
    status->setProperty("tone", QStringLiteral("info"));

    konflikte = new QPushButton(Panel1);
    konflikte->setObjectName(QStringLiteral("konflikte"));
    konflikte->setFont(deskFont(fontPx(12), true));
    konflikte->setFocusPolicy(Qt::NoFocus);
    konflikte->setAutoDefault(false);
    konflikte->setToolTip(desk::text::conflictsTip());
    konflikte->hide();

    DBGrid1->setParticipants(teilnehmer1);
    const QFontMetrics cellMetrics(cells);
    const QFontMetrics titleMetrics(DBGrid1->horizontalHeader()->font());
    const int widths[] = {46, 120, 140, 190, 96, 64};
    for (int c = 0; c < 6; ++c)
        baseWidths_[c] = px(widths[c]);
    baseWidths_[ParticipantModel::GesamtBetrag] =
        std::max(10 * cellMetrics.horizontalAdvance(u'0') + 4, titleMetrics.horizontalAdvance(QStringLiteral("Betrag")) + 12);
    fitColumns();
    connect(DBGrid1->horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
        if (!fittingColumns_)
            columnsByHand_ = true;
    });
    DBGrid1->viewport()->installEventFilter(this);

    // Focus order: the two boxes, the two buttons, the payment, the grid.
    setTabOrder(suche, snr);
    setTabOrder(snr, btin);
    setTabOrder(btin, btout);
    setTabOrder(btout, linkasso);
    setTabOrder(linkasso, DBGrid1);
    suche->setFocus(Qt::OtherFocusReason);

    // Widgets become the desk's events.
    // Every change of a box's text is the volunteer's (the window's own
    // changes are made with the signals blocked).
    connect(suche, &QLineEdit::textChanged, this, [this](const QString& t) { run([&] { desk->edited(desk::Box::Name, t); }); });
    connect(snr, &QLineEdit::textChanged, this, [this](const QString& t) { run([&] { desk->edited(desk::Box::Number, t); }); });
    connect(btin, &QPushButton::clicked, this, [this] { btinClick(btin); });
    connect(btout, &QPushButton::clicked, this, [this] { btoutClick(btout); });
    connect(linkasso, &QPushButton::clicked, this, [this] { linkassoClick(linkasso); });
    connect(undo, &QPushButton::clicked, this, [this] { undoLast(); });
    connect(konflikte, &QPushButton::clicked, this, &Tfcheckin::showConflicts);
    connect(DBGrid1, &DataGrid::gridDoubleClicked, this, [this] { run([&] { desk->doubleClicked(); }); });
    connect(DBGrid1, &DataGrid::deleteRequested, this, [this] { run([&] { desk->deleteRequested(); }); });
    connect(DBGrid1, &DataGrid::movedByHand, this, [this] { run([&] { desk->chosenByHand(); }); });
    // `check` shows the current participant's number, as it always did;
    // the desk runs the status refresh itself when the list moves.
    connect(teilnehmer1, &ParticipantModel::currentParticipantChanged, this, [this](const QString& number) {
        if (check->text() != number)
            check->setText(number);
    });
    teilnehmer1->setParent(this);
    desk->setDeleteThrough([this](const std::function<void()>& remove) { teilnehmer1->deleteCurrent(remove); });
    connect(desk, &desk::Controller::changed, this, &Tfcheckin::apply);
    connect(desk, &desk::Controller::play, this, [](desk::Sound s) {
        window::play(s == desk::Sound::Done ? window::Sound::Done : window::Sound::Refused);
    });

    // The live view: other desks' changes, waiting actions written once the
    // database answers again, a replaced file opened again.
    liveView = new QTimer(this);
    liveView->setInterval(kLiveViewInterval);
    connect(liveView, &QTimer::timeout, this, [this] { retryWaiting(); });
    // Queued: the list is closed and opened again, not from inside its own
    // look for changes.
    connect(&teilnehmer, &store::ParticipantList::replacedOnDisk, this,
            [this] { run([&] { desk->fileReplaced(); }); }, Qt::QueuedConnection);
    liveView->start();

    for (QWidget* w : {static_cast<QWidget*>(suche), static_cast<QWidget*>(snr)})
        w->installEventFilter(this);
    Panel1->installEventFilter(this);
    // Every key of the application passes the desk first: a scan is one
    // event whatever widget or question box has the focus. (A key a widget
    // ignores passes again on its way to the parents; the desk takes only
    // the first pass's keys, and the others it leaves do nothing twice.)
    keys_ = new KeyRouter(this, [this](QObject* watched, QKeyEvent* event) {
        return desk && routesKeys(watched) && deskKey(watched, event);
    });
    qApp->installEventFilter(keys_);
    connect(qApp, &QApplication::focusChanged, this, [this] { markDefault(); });
    placeStatus();
    apply();
}

void Tfcheckin::showCentered()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The outer size is the client area plus a standard frame and title bar;
        // on a small screen the window takes what there is.
        const QRect s = screen->availableGeometry();
        if (height() > s.height() - 38)
            resize(width(), std::max(px(400), s.height() - 38));
        const QSize outer = size() + QSize(16, 38);
        move(s.x() + std::max(0, (s.width() - outer.width()) / 2), s.y() + std::max(0, (s.height() - outer.height()) / 2));
    }
    show();
    activateWindow();
}

// ---- creation -------------------------------------------------------------

void Tfcheckin::FormCreate(QObject*)
{
    const store::DatabaseChoice choice = store::chooseDatabaseFor(QCoreApplication::applicationFilePath());
    if (choice.silent) {
        endSilently_ = true;
        return;
    }
    if (choice.path.isEmpty()) {
        // The configuration names nothing usable: said first, then the
        // desk shows empty and says it again on its status line.
        window::showError(choice.problem);
        run([&] { desk->openFailed(choice.problem, false); });
        return;
    }
    // A second desk on the same database here would share the first one's
    // record: its Ctrl+Z would take back the other window's check-in. It is
    // most likely a second double-click, so the volunteer is sent back to
    // the window that is open.
    const QString& path = choice.path;
    recordClaim_ = desk::DeskRecord::claim(path, desk->settings().recordFolder);
    if (!recordClaim_) {
        window::showError(desk::text::alreadyOpenHere(store::isServerAddress(path)
                                                          ? store::postgres::shownAddress(path)
                                                          : QDir::toNativeSeparators(path)));
        endSilently_ = true;
        exitCode_ = 2;
        return;
    }
    openDatabase(path, choice.notice);
}

void Tfcheckin::openDatabase(const QString& path, const QString& notice)
{
    QString failure;
    try {
        db.database = path;
        db.open();
        teilnehmer.open();
    } catch (const store::StoreError& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        window::showError(failure);
        // Without its list the desk can change nobody; it keeps trying the
        // path (a share or server may come back) and says so.
        teilnehmer.close();
        db.close();
        run([&] { desk->openFailed(failure, true); });
        return;
    }
    run([&] { desk->opened(); });
    if (!notice.isEmpty())
        run([&] { desk->notice(notice); });
}

// ---- the desk's events ------------------------------------------------------

void Tfcheckin::run(const std::function<void()>& event)
{
    const int line = DBGrid1 ? DBGrid1->currentLine() : -1;
    ++depth_;
    event();
    --depth_;
    if (desk->takeMoved() && DBGrid1 && teilnehmer.position() >= 0 && line >= 0)
        DBGrid1->putCurrentOnLine(line);
    apply();
    // Asked here, after the desk's event has ended: the question waits for
    // its answer in an event loop of its own.
    if (depth_ == 0)
        ask();
}

void Tfcheckin::btinClick(QObject*)
{
    run([&] { desk->clicked(desk::Button::CheckIn, focus()); });
}

void Tfcheckin::btoutClick(QObject*)
{
    run([&] { desk->clicked(desk::Button::CheckOut, focus()); });
}

void Tfcheckin::linkassoClick(QObject*)
{
    run([&] { desk->clicked(desk::Button::Pay, focus()); });
}

void Tfcheckin::undoLast()
{
    run([&] { desk->clicked(desk::Button::Undo, focus()); });
}

void Tfcheckin::checkChange(QObject*)
{
    run([&] { desk->refresh(); });
}

void Tfcheckin::replayPending()
{
    run([&] { desk->opened(); });
}

void Tfcheckin::retryWaiting()
{
    run([&] { desk->tick(); });
}

void Tfcheckin::sucheEnter(QObject*)
{
    run([&] { desk->entered(desk::Box::Name); });
}

void Tfcheckin::snrEnter(QObject*)
{
    run([&] { desk->entered(desk::Box::Number); });
}

// The question is shown beside the desk, never taking the keyboard: every
// key stays with the desk (which answers it only for a deliberate key and
// closes it for a new arrival), and no key typed while it opens or closes
// is lost to a window that is going away. A click on its buttons answers.
void Tfcheckin::ask()
{
    const desk::Question q = desk->view().question;
    if (!q.open() || asked_ == q.id || !isVisible())
        return;
    asked_ = q.id;
    QAbstractButton* yes = nullptr;
    auto* box = window::makeQuestion(
        q.text, window::Question::YesNo, this,
        q.kind == desk::Question::Kind::Payment ? window::Placement::ScreenCentre : window::Placement::OverWindow,
        q.yesByDefault ? window::Default::Yes : window::Default::No, &yes);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    for (QAbstractButton* b : box->buttons())
        b->setFocusPolicy(Qt::NoFocus);
    question_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, yes, id = q.id] {
        if (question_ == box)
            question_ = nullptr;
        if (asked_ == id)
            asked_ = 0;
        // Closed by the desk (answered by a key, or a new arrival): said
        // already. Closed here: by its buttons or its close box.
        if (!box->property("closedByDesk").toBool())
            run([&] { desk->answered(id, box->clickedButton() == yes); });
    });
    QWidget* focus = QApplication::focusWidget();
    box->show();
    // The keyboard stays with the desk (where a platform activates a new
    // window all the same, the desk takes it back).
    activateWindow();
    if (focus && !focus->hasFocus())
        focus->setFocus(Qt::OtherFocusReason);
    window::questionShown(box);
}

// ---- showing the desk -------------------------------------------------------

void Tfcheckin::apply()
{
    if (!desk || !status)
        return;
    const desk::View& v = desk->view();
    // The desk closed the question (answered by a key, or a new arrival):
    // its box goes.
    if (question_ && (!v.question.open() || v.question.id != asked_)) {
        QMessageBox* box = std::exchange(question_, nullptr);
        asked_ = 0;
        box->setProperty("closedByDesk", true);
        box->done(QDialog::Rejected);
    }
    for (auto [box, text] : {std::pair{suche, &v.name}, std::pair{snr, &v.number}})
        if (box->text() != *text) {
            const QSignalBlocker quiet(box);
            box->setText(*text);
        }
    {
        if (const auto box = desk->takeFocusRequest()) {
            QLineEdit* e = *box == desk::Box::Name ? suche : snr;
            e->setFocus(Qt::OtherFocusReason);
            e->deselect();
            e->end(false);
        }
        if (desk->takeSelectRequest())
            if (auto* e = qobject_cast<QLineEdit*>(QApplication::focusWidget()); e == suche || e == snr)
                e->selectAll();
    }

    // A focused button that goes disabled leaves no control focused, rather
    // than handing the focus to a neighbour the desk did not choose.
    const bool readOnly = db.connected() && !db.backend()->writable();
    for (auto [b, enable] : {std::pair{btin, v.canCheckIn}, std::pair{btout, v.canCheckOut},
                             std::pair{linkasso, v.canPay}}) {
        if (!enable && b->hasFocus())
            b->clearFocus();
        b->setEnabled(enable);
    }
    for (QPushButton* b : {btin, btout})
        b->setToolTip(readOnly ? desk::text::readOnlyTip() : QString());
    linkasso->setVisible(v.unpaid);
    // Counts not read (yet) show nothing, never a stale or made-up figure.
    for (auto [label, text] : {std::pair{lin, &v.countIn}, std::pair{lout, &v.countOut}})
        if (label->text() != *text) {
            label->setText(*text);
            static_cast<CountLabel*>(label)->fitWidth(Panel1->width() - label->x() - px(4));
            label->setVisible(!text->isEmpty());
        }
    if (kasse->text() != v.cash) {
        kasse->setText(v.cash);
        kasse->adjustSize();
        placeCashBox();
    }
    undo->setEnabled(v.canUndo);
    const bool conflicts = v.conflicts > 0;
    konflikte->setText(desk::text::conflictsButton(v.conflicts));
    if (konflikte->isVisibleTo(Panel1) != conflicts) {
        konflikte->setVisible(conflicts);
        placeStatus();
    }
    if (!conflicts && conflictList)
        conflictList->hide();

    if (status->text() != v.status || status->property("tone").toString() != toneName(v.tone)) {
        static const struct {
            QColor back, fore;
        } colours[] = {
            {QColor(214, 240, 214), QColor(0, 80, 0)},
            {QColor(250, 214, 214), QColor(150, 0, 0)},
            {QColor(255, 236, 190), QColor(110, 60, 0)},
            {QColor(226, 232, 242), QColor(20, 40, 80)},
        };
        const auto& c = colours[int(v.tone)];
        QPalette pal = status->palette();
        pal.setColor(QPalette::Window, c.back);
        pal.setColor(QPalette::WindowText, c.fore);
        status->setPalette(pal);
        status->setProperty("tone", toneName(v.tone));
        status->setText(v.status);
        status->setToolTip(v.status);
        fitStatus();
    }
    if (v.waiting != waitingShown_) {
        waitingShown_ = v.waiting;
        teilnehmer1->setWaiting(v.waiting);
    }
    DBGrid1->setTargetShown(v.target);

    if (v.question.open() && asked_ != v.question.id && depth_ == 0 && !question_)
        QTimer::singleShot(0, this, &Tfcheckin::ask);  // opened outside an event of the window
}

void Tfcheckin::showConflicts()
{
    if (!conflictList) {
        auto* dialog = new QDialog(this, Qt::Tool);
        conflictList = dialog;
        dialog->setObjectName(QStringLiteral("conflictList"));
        dialog->setWindowTitle(desk::text::conflictListTitle());
        // Beside the desk: scans still go to the search boxes.
        dialog->setAttribute(Qt::WA_ShowWithoutActivating);
        auto* layout = new QVBoxLayout(dialog);
        auto* text = new QPlainTextEdit(dialog);
        text->setObjectName(QStringLiteral("conflictText"));
        text->setReadOnly(true);
        text->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(text);
        auto* buttons = new QDialogButtonBox(dialog);
        QPushButton* done = buttons->addButton(desk::text::conflictsDone(),
                                               QDialogButtonBox::AcceptRole);
        QPushButton* close = buttons->addButton(QStringLiteral("Schließen"), QDialogButtonBox::RejectRole);
        for (QPushButton* b : {done, close}) {
            b->setFocusPolicy(Qt::NoFocus);
            b->setAutoDefault(false);
        }
        layout->addWidget(buttons);
        connect(done, &QPushButton::clicked, this, [this, dialog] {
            dialog->hide();
            run([&] { desk->conflictsSettled(); });
        });
        connect(close, &QPushButton::clicked, dialog, &QDialog::hide);
        dialog->resize(px(640), px(300));
    }
    conflictList->findChild<QPlainTextEdit*>()->setPlainText(desk->conflictTexts().join(QStringLiteral("\n\n")));
    conflictList->move(mapToGlobal(QPoint(px(40), px(kPanelHeight))));
    QWidget* focus = QApplication::focusWidget();
    conflictList->show();
    // The list is only read: the keys stay with the desk, where the next
    // scan goes.
    activateWindow();
    if (focus)
        focus->setFocus(Qt::OtherFocusReason);
}

void Tfcheckin::closeEvent(QCloseEvent* event)
{
    // Nothing is lost, but the volunteer should know that the database has
    // not got everything yet.
    const QString text = desk ? desk->closingText() : QString();
    if (!text.isEmpty() && isVisible()) {
        QMessageBox box(QMessageBox::Information, window::applicationTitle(QCoreApplication::applicationFilePath()),
                        text, QMessageBox::NoButton, this);
        box.setObjectName(QStringLiteral("closingBox"));
        box.setDefaultButton(box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole));
        box.setEscapeButton(box.defaultButton());
        box.exec();
    }
    event->accept();
}

// ---- keyboard and mouse -----------------------------------------------------

desk::Focus Tfcheckin::focusOf(const QObject* w) const
{
    if (w == suche)
        return desk::Focus::Name;
    if (w == snr)
        return desk::Focus::Number;
    if (w == btin)
        return desk::Focus::CheckIn;
    if (w == btout)
        return desk::Focus::CheckOut;
    if (w == linkasso)
        return desk::Focus::Pay;
    if (DBGrid1 && (w == DBGrid1 || isAncestor(DBGrid1, w)))
        return desk::Focus::Grid;
    return desk::Focus::Elsewhere;
}

desk::Focus Tfcheckin::focus() const
{
    return focusOf(QApplication::focusWidget());
}

// Keys for the desk: those meant for this window or for its question; the
// conflict list and message boxes of others keep theirs.
bool Tfcheckin::routesKeys(QObject* watched) const
{
    const auto* w = qobject_cast<const QWidget*>(watched);
    if (!w)
        return false;
    const QWidget* top = w->window();
    return top == this || (question_ && top == question_.data());
}

bool Tfcheckin::deskKey(QObject* watched, QKeyEvent* event)
{

    const desk::Focus at = focusOf(watched);
    // When the key was pressed, not when it is handled here: a key handled
    // late (the one before took a while) still belongs to its scan. The
    // window system's time where it gives one, else our own clock.
    desk::Key k = keyOf(event, event->timestamp() ? qint64(event->timestamp()) : clock_.elapsed());
    if (auto* box = qobject_cast<QLineEdit*>(watched); box == suche || box == snr)
        k.boxFresh = box->text().isEmpty() || box->selectedText() == box->text();
    bool consumed = false;
    run([&] { consumed = desk->key(at, k); });
    if (consumed)
        return true;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this) {
        // Alt with a letter is no text for a search box.
        if ((mods & Qt::AltModifier) && (at == desk::Focus::Name || at == desk::Focus::Number))
            return true;
        // Up, Down and the page keys in a box walk the list, so namesakes
        // are reachable without the mouse; Enter then acts on the one shown.
        if ((at == desk::Focus::Name || at == desk::Focus::Number) && mods == Qt::NoModifier &&
            (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
            QKeyEvent forward(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(DBGrid1, &forward);
            return true;
        }
        // Arrow keys on a focused button walk the panel's controls.
        if ((at == desk::Focus::CheckIn || at == desk::Focus::CheckOut || at == desk::Focus::Pay)
            && mods == Qt::NoModifier
            && (key == Qt::Key_Right || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Up)) {
            stepFocus(key == Qt::Key_Right || key == Qt::Key_Down);
            return true;
        }
    }
    return false;
}

// Arrow keys on a focused button walk the panel's controls in tab order.
void Tfcheckin::stepFocus(bool forward)
{
    const QList<QWidget*> ring = {suche, snr, btin, btout, linkasso};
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
    case QEvent::MouseButtonPress:
        // A click into a box that has the focus already empties it too, so
        // the next scan never lands behind an old number.
        if ((watched == suche || watched == snr) && static_cast<QWidget*>(watched)->hasFocus()) {
            if (watched == suche)
                sucheEnter(suche);
            else
                snrEnter(snr);
        }
        break;
    case QEvent::Resize:
        if (watched == Panel1) {
            placeStatus();
            placeCashBox();
            for (QLabel* count : {lin, lout})
                if (count && !count->text().isEmpty())
                    static_cast<CountLabel*>(count)->fitWidth(Panel1->width() - count->x() - px(4));
        } else if (DBGrid1 && watched == DBGrid1->viewport()) {
            fitColumns();
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- placing --------------------------------------------------------------

void Tfcheckin::placeStatus()
{
    if (!status || !Panel1)
        return;
    const QRect line(px(8), px(kPanelHeight - 46), Panel1->width() - px(16), px(40));
    if (konflikte && konflikte->isVisibleTo(Panel1)) {
        konflikte->adjustSize();
        const int w = konflikte->sizeHint().width() + px(8);
        konflikte->setGeometry(line.right() - w + 1, line.top(), w, line.height());
        status->setGeometry(line.adjusted(0, 0, -w - px(4), 0));
    } else {
        status->setGeometry(line);
    }
    fitStatus();
}

// At the panel's right edge, beside the unpaid control.
void Tfcheckin::placeCashBox()
{
    if (kasse && Panel1)
        kasse->move(std::max(px(525), Panel1->width() - kasse->width() - px(8)), px(108));
}

void Tfcheckin::fitStatus()
{
    // Large for the usual short line; a long message (a failure, a long
    // club name) gets a smaller font and a second line rather than being
    // cut, never smaller than legible.
    const QRect room = status->contentsRect().adjusted(status->indent(), 0, -status->indent(), 0);
    QFont f = status->font();
    for (int size = fontPx(18); size >= fontPx(13); --size) {
        f.setPixelSize(size);
        const QRect need = QFontMetrics(f).boundingRect(QRect(0, 0, room.width(), 10 * room.height()),
                                                        Qt::TextWordWrap, status->text());
        if (need.height() <= room.height() && need.width() <= room.width())
            break;
    }
    status->setFont(f);
}

void Tfcheckin::fitColumns()
{
    if (columnsByHand_)
        return;
    int sum = 0;
    for (int w : baseWidths_)
        sum += w;
    // Names and clubs are what gets cut; the number and flag columns keep
    // their width. The share follows the base widths (120:140:190).
    const int spare = std::max(0, DBGrid1->viewport()->width() - sum);
    const int text = baseWidths_[ParticipantModel::Vorname] + baseWidths_[ParticipantModel::NachName] +
                     baseWidths_[ParticipantModel::Ruderverein];
    static_assert(std::tuple_size_v<decltype(baseWidths_)> == ParticipantModel::ColumnCount);
    fittingColumns_ = true;
    for (int c = 0; c < ParticipantModel::ColumnCount; ++c) {
        int w = baseWidths_[c];
        if (c == ParticipantModel::Vorname || c == ParticipantModel::NachName) {
            w += spare * baseWidths_[c] / text;
        } else if (c == ParticipantModel::Ruderverein) {
            w += spare - spare * (baseWidths_[ParticipantModel::Vorname] + baseWidths_[ParticipantModel::NachName]) / text;
        }
        DBGrid1->setColumnWidth(c, w);
    }
    fittingColumns_ = false;
}
