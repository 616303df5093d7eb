// The check-in desk window (see fcheckin.h): layout, wiring and handlers.
#include "window/fcheckin.h"

#include "store/config.h"
#include "window/dbgrid.h"
#include "window/errors.h"
#include "window/participantmodel.h"
#include "window/sounds.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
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

const QString kReadOnlyNotice = QStringLiteral(
    "Nur lesen: diese Datenbank kann hier nicht geändert werden (schreibgeschützt). "
    "Einchecken, Auschecken und Zahlungen sind abgeschaltet");

using Row = std::array<store::Value, store::kColumnCount>;

// A key that types a visible character into a search box (a scanner's
// digits, a name's letters); the space bar presses a focused button instead.
bool typesText(const QKeyEvent* event)
{
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    return !event->text().isEmpty() && event->text().front().isPrint() && event->text() != u" " &&
           !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// "Anna Müller (RC Germania)", or the number when the names are empty.
QString personText(const Row& v)
{
    QString name = (store::asText(v[store::Vorname]) + u' ' + store::asText(v[store::NachName])).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Nr %1").arg(store::asInt(v[store::TeilnehmerNr]));
    const QString club = store::asText(v[store::Ruderverein]).trimmed();
    return club.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, club);
}

// A stored time as the desk says it: the time alone today, with the date
// on other days.
QString timeText(const store::Value& v)
{
    const auto* t = std::get_if<store::DateTime>(&v);
    if (!t || t->days == 0.0)
        return {};
    const double whole = std::floor(t->days);
    const QDateTime at(QDate(1899, 12, 30).addDays(qint64(whole)),
                       QTime::fromMSecsSinceStartOfDay(int(std::lround((t->days - whole) * 86400000.0)) % 86400000));
    return at.date() == QDate::currentDate() ? at.toString(QStringLiteral("HH:mm"))
                                             : at.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString amountText(const store::Value& v)
{
    return ParticipantModel::displayText(store::GesamtBetrag, v);
}

// The columns another desk changed, in the words of the desk.
QString changedWords(const Row& before, const Row& after)
{
    QStringList words;
    auto add = [&](const QString& w) {
        if (!words.contains(w))
            words << w;
    };
    for (int c = 0; c < store::kColumnCount; ++c) {
        if (before[c] == after[c])
            continue;
        switch (static_cast<store::Column>(c)) {
        case store::Checkin: case store::Checkindate: add(QStringLiteral("Check-in")); break;
        case store::Bezahlt: case store::Bezahltam: add(QStringLiteral("Zahlung")); break;
        case store::Vorname: case store::NachName: add(QStringLiteral("Name")); break;
        case store::Ruderverein: add(QStringLiteral("Verein")); break;
        case store::GesamtBetrag: add(QStringLiteral("Beitrag")); break;
        case store::TeilnehmerNr: add(QStringLiteral("Nummer")); break;
        }
    }
    return words.join(QStringLiteral(", "));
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
    kasse = nullptr;
    undo = nullptr;
    // A change still waiting stays so in the record (the next start writes
    // it); the desk lets go before the list drops the edit.
    desk_.reset();
    record_.reset();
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

    // The counts: the number at more than twice the panel's font, the words
    // smaller beside it, so both fit beside the buttons.
    for (auto [member, name, y] : {std::tuple{&lin, "lin", 4}, std::tuple{&lout, "lout", 42}}) {
        auto* count = new CountLabel(QString::fromLatin1(name), deskFont(fontPx(36), true), Panel1);
        count->setObjectName(QString::fromLatin1(name));
        count->setFont(deskFont(fontPx(13), true));
        count->move(px(435), px(y));
        count->setAutoFillBackground(true);
        count->adjustSize();
        *member = count;
    }

    // Not in the focus chain: Enter or a scan must never land on it.
    undo = new QPushButton(QStringLiteral("↶ Rückgängig (Strg+Z)"), Panel1);
    undo->setObjectName(QStringLiteral("undo"));
    undo->setFont(deskFont(fontPx(12), false));
    undo->setGeometry(px(15), px(84), px(176), px(22));
    undo->setFocusPolicy(Qt::NoFocus);
    undo->setAutoDefault(false);
    undo->setToolTip(QStringLiteral("Nimmt die letzte Aktion dieses Platzes zurück (auch mehrmals)"));
    connect(undo, &QPushButton::clicked, this, [this] { undoLast(); });

    kasse = new QLabel(QStringLiteral("Kasse: 0 Zahlungen, 0,00\u00A0€"), Panel1);
    kasse->setObjectName(QStringLiteral("kasse"));
    kasse->setFont(deskFont(fontPx(12), true));
    kasse->move(px(435), px(86));
    kasse->adjustSize();

    status = new QLabel(Panel1);
    status->setObjectName(QStringLiteral("status"));
    status->setTextFormat(Qt::PlainText);
    status->setFont(deskFont(fontPx(18), true));
    status->setGeometry(px(8), px(kPanelHeight - 44), px(803 - 16), px(36));
    status->setIndent(px(8));
    status->setWordWrap(true);
    status->setAutoFillBackground(true);
    status->setProperty("tone", QStringLiteral("info"));

    konflikte = new QPushButton(Panel1);
    konflikte->setObjectName(QStringLiteral("konflikte"));
    konflikte->setFont(deskFont(fontPx(12), true));
    konflikte->setFocusPolicy(Qt::NoFocus);
    konflikte->setAutoDefault(false);
    konflikte->setToolTip(QStringLiteral("Wartende Aktionen, die ein anderer Platz inzwischen anders gespeichert hat "
                                         "– nichts davon wurde überschrieben"));
    konflikte->hide();
    connect(konflikte, &QPushButton::clicked, this, &Tfcheckin::showConflicts);

    DBGrid1->setParticipants(teilnehmer1);
    const QFontMetrics cellMetrics(cells);
    const QFontMetrics titleMetrics(DBGrid1->horizontalHeader()->font());
    const int widths[] = {38, 150, 150, 220, 50, 50};
    for (int c = 0; c < 6; ++c)
        baseWidths_[c] = px(widths[c]);
    baseWidths_[ParticipantModel::GesamtBetrag] =
        std::max(10 * cellMetrics.horizontalAdvance(u'0') + 4,
                 titleMetrics.horizontalAdvance(QStringLiteral("GesamtBetrag")) + 4);
    fitColumns();
    connect(DBGrid1->horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
        if (!fittingColumns_)
            columnsByHand_ = true;
    });
    DBGrid1->viewport()->installEventFilter(this);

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
    // Queued: the list is closed and opened again, not from inside its own
    // look for changes.
    connect(&teilnehmer, &store::ParticipantList::replacedOnDisk, this, &Tfcheckin::reopenReplaced,
            Qt::QueuedConnection);
    // A change waiting for the database is written as soon as it answers
    // again, without a key press.
    connect(liveView, &QTimer::timeout, this, &Tfcheckin::retryWaiting);
    // A reopen that failed after the list was let go is tried again here:
    // a closed list no longer looks for changes.
    connect(liveView, &QTimer::timeout, this, [this] {
        if (reopenPending_)
            reopenReplaced();
    });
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
    Panel1->installEventFilter(this);
    connect(DBGrid1, &DataGrid::movedByHand, this, &Tfcheckin::chosenByHand);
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
    replayPending();

}

// Changes a desk on this database left waiting (closed, or ended, while the
// database could not take them) are written now, or said why not. `opened`
// says why the database was opened again (empty: the desk just started).
void Tfcheckin::replayPending(const QString& opened)
{
    store::Desk* d = desk();
    if (!d || d->pendingCount() == 0) {
        if (!opened.isEmpty())
            say(Tone::Warning, opened);
        return;
    }
    std::vector<store::DeskResult> results;
    try {
        results = d->replayPending();
    } catch (const store::StoreError& e) {
        say(Tone::Warning, (opened.isEmpty() ? QString() : opened + QStringLiteral(" · "))
                               + QStringLiteral("Wartende Änderungen noch nicht geschrieben: %1").arg(e.message()));
        return;
    }
    int stored = 0;
    QStringList problems;
    for (const auto& r : results) {
        if (r.kind == store::DeskResult::Kind::Stored || r.kind == store::DeskResult::Kind::AlreadyDone)
            ++stored;
        else
            problems << r.text();
    }
    QString text = opened.isEmpty() ? QString() : opened + QStringLiteral(" · ");
    if (problems.isEmpty() && opened.isEmpty())
        text += QStringLiteral("%1 wartende Änderung(en) vom letzten Mal gespeichert").arg(stored);
    else
        text += QStringLiteral("%1 wartende Änderung(en) gespeichert").arg(stored);
    if (!problems.isEmpty())
        text += QStringLiteral("; nicht gespeichert: %1").arg(problems.join(u' '));
    say(problems.isEmpty() && opened.isEmpty() ? Tone::Done : Tone::Warning, text);
    checkChange(this);
}

void Tfcheckin::retryWaiting()
{
    if (!desk_ || !desk_->hasWaiting() || teilnehmer.state() != store::ParticipantList::State::Browsing)
        return;
    // A locked file makes every try wait for the lock: tries that fail come
    // less often (up to every 16 s), so the window is not held at every
    // tick. A press on a participant with a waiting action tries at once.
    if (!retryBackoff_.due())
        return;
    // The desk finds each participant in the list: the volunteer's row
    // stays on its screen line.
    const int line = DBGrid1->currentLine();
    std::vector<store::DeskResult> results;
    try {
        results = desk_->retryWaiting();
    } catch (const store::StoreError&) {
        return;  // the record could not be written; the entries still wait
    }
    if (teilnehmer.position() >= 0)
        DBGrid1->putCurrentOnLine(line);
    if (results.empty()) {
        retryBackoff_.failed();
        return;
    }
    retryBackoff_.reset();
    using Kind = store::DeskResult::Kind;
    QStringList stored;
    int problems = 0;
    for (const auto& r : results) {
        if (r.kind != Kind::Stored && r.kind != Kind::AlreadyDone) {
            ++problems;
            continue;
        }
        const QString who = r.name.isEmpty() ? QStringLiteral("Nr %1").arg(r.number.value_or(0)) : r.name;
        switch (r.action) {
        case store::DeskAction::CheckIn: stored << QStringLiteral("%1 eingecheckt").arg(who); break;
        case store::DeskAction::CheckOut: stored << QStringLiteral("%1 ausgecheckt").arg(who); break;
        case store::DeskAction::Payment: stored << QStringLiteral("%1: Zahlung").arg(who); break;
        default: stored << QStringLiteral("%1: %2").arg(who, store::actionWord(r.action)); break;
        }
    }
    QString text = QStringLiteral("Die Datenbank antwortet wieder: ");
    if (stored.size() == 1)
        text += stored.front() + QStringLiteral(" (hatte gewartet) – gespeichert");
    else if (!stored.isEmpty())
        text += QStringLiteral("%1 wartende Aktionen gespeichert").arg(stored.size());
    if (problems)
        text += (stored.isEmpty() ? QString() : QStringLiteral(" · "))
                + QStringLiteral("%1 nicht gespeichert (an einem anderen Platz inzwischen geändert oder nicht "
                                 "mehr möglich) – siehe „Konflikte“")
                      .arg(problems);
    say(problems ? Tone::Warning : Tone::Done, text);
    checkChange(this);
}

void Tfcheckin::showConflicts()
{
    if (!desk_)
        return;
    if (!conflictList) {
        auto* dialog = new QDialog(this, Qt::Tool);
        conflictList = dialog;
        dialog->setObjectName(QStringLiteral("conflictList"));
        dialog->setWindowTitle(QStringLiteral("Konflikte – nicht gespeicherte Aktionen"));
        // Beside the desk: scans still go to the search boxes.
        dialog->setAttribute(Qt::WA_ShowWithoutActivating);
        auto* layout = new QVBoxLayout(dialog);
        auto* text = new QPlainTextEdit(dialog);
        text->setObjectName(QStringLiteral("conflictText"));
        text->setReadOnly(true);
        text->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(text);
        auto* buttons = new QDialogButtonBox(dialog);
        QPushButton* done = buttons->addButton(QStringLiteral("Erledigt – aus der Liste nehmen"),
                                               QDialogButtonBox::AcceptRole);
        QPushButton* close = buttons->addButton(QStringLiteral("Schließen"), QDialogButtonBox::RejectRole);
        for (QPushButton* b : {done, close}) {
            b->setFocusPolicy(Qt::NoFocus);
            b->setAutoDefault(false);
        }
        layout->addWidget(buttons);
        connect(done, &QPushButton::clicked, this, [this, dialog] {
            if (desk_)
                desk_->clearConflicts();
            dialog->hide();
            updateCashBox();
        });
        connect(close, &QPushButton::clicked, dialog, &QDialog::hide);
        dialog->resize(px(640), px(300));
    }
    QStringList lines;
    for (const auto& r : desk_->conflicts()) {
        QString line = r.text();
        if (const store::DeskEvent* e = record_ ? record_->find(r.event) : nullptr) {
            QStringList wanted;
            for (int c = 0; c < store::kColumnCount; ++c)
                if (e->columns.test(c))
                    wanted << QStringLiteral("%1=%2").arg(QLatin1String(store::columnName(store::Column(c))),
                                                          store::recordValue(store::Column(c), e->after[c]));
            line += QStringLiteral("\nDieser Platz (%1) wollte um %2: %3")
                        .arg(e->desk, e->time.toString(QStringLiteral("HH:mm:ss")), wanted.join(QStringLiteral(", ")));
        }
        if (r.action == store::DeskAction::Payment)
            line += QStringLiteral("\nDer Beitrag ist an einem anderen Platz schon verbucht – bitte klären, "
                                   "ob zweimal kassiert wurde.");
        lines << line;
    }
    conflictList->findChild<QPlainTextEdit*>()->setPlainText(lines.join(QStringLiteral("\n\n")));
    conflictList->move(mapToGlobal(QPoint(px(40), px(kPanelHeight))));
    QWidget* focus = QApplication::focusWidget();
    conflictList->show();
    // The list is only read: the keys stay with the desk, where the next
    // scan goes.
    activateWindow();
    if (focus)
        focus->setFocus(Qt::OtherFocusReason);
}

// The file at the database's path is another one now (a copy moved over it,
// a restore), or its share dropped and came back. Writing on into the old
// file would lose every change, so the desk opens the path again, stays on
// the participant it showed, and writes what was waiting into the new file.
// While the path cannot be opened (moved away, half copied, locked) the desk
// keeps the list it has, keeps every action waiting and tries again, less
// often the longer it fails.
void Tfcheckin::reopenReplaced()
{
    if (db.database.isEmpty() || (!db.connected() && !reopenPending_))
        return;
    if (!reopenBackoff_.due())
        return;
    const auto failed = [this](const store::StoreError& e) {
        reopenBackoff_.failed();
        // Said once per reason, not at every try.
        if (e.message() == reopenFailure_)
            return;
        reopenFailure_ = e.message();
        // Once the list is let go, a scan can no longer wait: it is refused.
        say(Tone::Warning, QStringLiteral("Die Datenbankdatei lässt sich an ihrem Ort nicht neu öffnen: %1 – %2, "
                                          "der Platz versucht es weiter")
                               .arg(e.message(), teilnehmer.isOpen() ? QStringLiteral("Aktionen warten")
                                                                     : QStringLiteral("bis dahin wird nichts gespeichert")));
    };
    // Opened on the side first: the list shown and its desk are let go only
    // for a file that opens, and then go on with that one.
    store::Connection opened;
    opened.database = db.database;
    try {
        opened.open();
    } catch (const store::StoreError& e) {
        failed(e);
        return;
    }
    // Whether the old file still answers tells a replaced file from a share
    // that was gone; asked while the old file is still open.
    if (!reopenPending_)
        reopenWasReplaced_ = !db.backend()->openFileLost();
    const bool had = teilnehmer.position() >= 0;
    const QString nr = QString::number(store::asInt(teilnehmer.value(store::TeilnehmerNr)));
    const int line = DBGrid1->currentLine();
    // The desk and its record stay: what waits is in the record by number,
    // and the conflicts listed stay listed.
    query.close();
    try {
        teilnehmer.close();
        db.takeOver(opened);
        teilnehmer.open();
        if (had && teilnehmer.locate(QStringLiteral("Teilnehmernr"), nr))
            DBGrid1->putCurrentOnLine(line);  // the volunteer's row stays where it was
        // A text that found nobody in the old file (or in no list at all)
        // is looked for in the new one: the box says whom the volunteer
        // means.
        if (missed_ == snr)
            snrChange();
        else if (missed_ == suche)
            sucheChange();
    } catch (const store::StoreError& e) {
        // The new file's list cannot be read (yet): tried again at the
        // next tick, a closed list no longer looking for changes.
        reopenPending_ = true;
        failed(e);
        return;
    }
    reopenPending_ = false;
    reopenBackoff_.reset();
    reopenFailure_.clear();
    replayPending(reopenWasReplaced_ ? QStringLiteral("Die Datenbankdatei wurde ersetzt (kopiert, verschoben oder "
                                            "wiederhergestellt) und ist neu geöffnet")
                           : QStringLiteral("Die Datenbankdatei war nicht erreichbar und ist neu geöffnet"));
    checkChange(this);
}

// ---- status refresh -------------------------------------------------------

void Tfcheckin::checkChange(QObject*)
{
    const Row seen = seenRow();
    const bool checkedIn = store::asBool(seen[store::Checkin]);
    // A read-only database disables the actions for good; the status line
    // said why when it opened.
    const bool writable = !db.connected() || db.backend()->writable();
    // Said once, when the database opens, rather than at every press.
    if (!writable && !readOnlySaid_) {
        readOnlySaid_ = true;
        say(Tone::Warning, kReadOnlyNotice);
    }
    // A focused button that goes disabled leaves no control focused, rather
    // than handing the focus to a neighbour the desk did not choose.
    for (QPushButton* b : {btin, btout}) {
        const bool enable = writable && (b == btin ? !checkedIn : checkedIn);
        if (!enable && b->hasFocus())
            b->clearFocus();
        b->setEnabled(enable);
        b->setToolTip(writable ? QString() : window::errorText(kReadOnlyNotice));
    }
    linkasso->setVisible(!store::asBool(seen[store::Bezahlt]));
    updateCashBox();
    if (teilnehmer1) {
        std::map<std::int32_t, QString> notes;
        if (desk_)
            for (const store::DeskEvent& e : record_->events())
                if (e.number && e.desk == record_->deskName()
                    && (e.outcome == store::DeskOutcome::Pending || e.outcome == store::DeskOutcome::Begun)) {
                    QString& note = notes[*e.number];
                    note += (note.isEmpty() ? QString() : QStringLiteral("; "))
                            + QStringLiteral("%1 wartet auf die Datenbank").arg(store::actionWord(e.action));
                }
        teilnehmer1->setWaiting(std::move(notes));
    }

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
        countIn_ = in;
        countOut_ = out;
    };
    if (!quiet_) {
        try {
            counts();
        } catch (const store::StoreError& e) {
            // A database that cannot be reached right now is said in the
            // status line by the action that found it; the counts stay.
            if (e.reason() != store::Reason::IO && e.reason() != store::Reason::Busy)
                guarded([&] { throw e; });
        }
        showCounts();
        return;
    }
    try {
        counts();
    } catch (const std::exception&) {
        // The live view's refresh: the counts stay as they were.
    }
    showCounts();
}

// The database's counts hold what it has; check-ins still waiting are
// said beside them, never added in, so neither number is ever a guess.
void Tfcheckin::showCounts()
{
    if (countIn_ < 0)
        return;
    const auto arrivals = desk_ ? desk_->waitingArrivals() : store::Desk::Arrivals{};
    const int net = arrivals.in - arrivals.out;
    // Said once, beside the arrivals; the line below is the longer one and
    // keeps the database's number alone.
    const QString note = net ? QStringLiteral(" (%1%2 wartend)").arg(QChar(net > 0 ? u'+' : u'\u2212')).arg(std::abs(net))
                             : QString();
    lin->setText(QStringLiteral("%1 Teilnehmer sind schon eingecheckt%2").arg(countIn_).arg(note));
    lout->setText(QStringLiteral("%1 Teilnehmer sind noch nicht angekommen").arg(countOut_));
    lin->adjustSize();
    lout->adjustSize();
}

QString Tfcheckin::waitingNote() const
{
    const int waiting = desk_ ? desk_->waitingCount() : 0;
    if (!waiting)
        return {};
    return QStringLiteral("%1 – %2 %3")
        .arg(waitReason_ == store::Reason::Busy ? QStringLiteral("Datenbank gesperrt") : QStringLiteral("Keine Verbindung"))
        .arg(waiting)
        .arg(waiting == 1 ? QStringLiteral("Aktion wartet") : QStringLiteral("Aktionen warten"));
}

Row Tfcheckin::seenRow() const
{
    Row seen = teilnehmer.current().values;
    if (!desk_ || store::isNull(seen[store::TeilnehmerNr]))
        return seen;
    for (const store::DeskEvent& e : desk_->waitingFor(store::asInt(seen[store::TeilnehmerNr])))
        for (int c = 0; c < store::kColumnCount; ++c)
            if (e.columns.test(c))
                seen[c] = e.after[c];
    return seen;
}

// ---- the status line --------------------------------------------------------

void Tfcheckin::say(Tone tone, const QString& text)
{
    // Symbol and words carry the meaning; the colour only repeats it.
    static const struct {
        const char* name;
        const char16_t* symbol;
        QColor back, fore;
    } kinds[] = {
        {"done", u"✔", QColor(214, 240, 214), QColor(0, 80, 0)},
        {"refused", u"✖", QColor(250, 214, 214), QColor(150, 0, 0)},
        {"warning", u"⚠", QColor(255, 236, 190), QColor(110, 60, 0)},
        {"info", u"➜", QColor(226, 232, 242), QColor(20, 40, 80)},
    };
    const auto& k = kinds[int(tone)];
    QPalette pal = status->palette();
    pal.setColor(QPalette::Window, k.back);
    pal.setColor(QPalette::WindowText, k.fore);
    status->setPalette(pal);
    status->setProperty("tone", QString::fromLatin1(k.name));
    // While actions wait, every message says so: the volunteer always sees
    // that the database has not got everything yet.
    const QString note = waitingNote();
    status->setText(QString::fromUtf16(k.symbol) + u' ' + window::errorText(text)
                    + (note.isEmpty() ? QString() : QStringLiteral(" · ") + note));
    status->setToolTip(status->text());
    fitStatus();
    if (tone == Tone::Done)
        window::play(window::Sound::Done);
    else if (tone == Tone::Refused)
        window::play(window::Sound::Refused);
}

QString Tfcheckin::whoIsCurrent() const
{
    return personText(teilnehmer.current().values);
}

// What a volunteer needs to know of the participant just found.
void Tfcheckin::describeCurrent()
{
    if (teilnehmer.position() < 0)
        return;
    const Row& v = teilnehmer.current().values;
    QString text = QStringLiteral("Nr %1 %2: ").arg(store::asInt(v[store::TeilnehmerNr])).arg(personText(v));
    if (store::asBool(v[store::Checkin])) {
        const QString since = timeText(v[store::Checkindate]);
        text += since.isEmpty() ? QStringLiteral("eingecheckt") : QStringLiteral("seit %1 eingecheckt").arg(since);
    } else {
        text += QStringLiteral("noch nicht eingecheckt");
    }
    if (!store::asBool(v[store::Bezahlt]))
        text += QStringLiteral(" · Beitrag %1 noch offen").arg(amountText(v[store::GesamtBetrag]));
    if (desk_ && !store::isNull(v[store::TeilnehmerNr]))
        for (const store::DeskEvent& e : desk_->waitingFor(store::asInt(v[store::TeilnehmerNr])))
            text += QStringLiteral(" · %1 wartet auf die Datenbank").arg(store::actionWord(e.action));
    say(Tone::Info, text);
}

void Tfcheckin::chosenByHand()
{
    missed_ = nullptr;
    describeCurrent();
}

// ---- actions --------------------------------------------------------------

// With nobody in the list there is nobody to act on: say why, instead of
// the dataset's own words about edit modes.
bool Tfcheckin::listIsEmpty()
{
    return teilnehmer.isOpen() && teilnehmer.isEmpty();
}

bool Tfcheckin::mayAct(Act)
{
    if (!teilnehmer.isOpen()) {
        say(Tone::Refused, QStringLiteral("Keine Datenbank geöffnet – nichts gespeichert"));
        return false;
    }
    if (listIsEmpty()) {
        say(Tone::Refused, kEmptyList);
        return false;
    }
    if (db.connected() && !db.backend()->writable()) {
        say(Tone::Refused, kReadOnlyNotice);
        return false;
    }
    if (missed_) {
        // Whoever is highlighted was not found by what the box says.
        const QString text = missed_->text().trimmed();
        say(Tone::Refused, missed_ == snr ? QStringLiteral("Nr %1: niemand gefunden – nichts geändert").arg(text)
                                          : QStringLiteral("„%1“: niemand gefunden – nichts geändert").arg(text));
        return false;
    }
    return true;
}

void Tfcheckin::sayFailure(Act act, const store::StoreError& e)
{
    const QString who = whoIsCurrent();
    const QString what = act == Act::CheckIn    ? QStringLiteral("Check-in")
                         : act == Act::CheckOut ? QStringLiteral("Check-out")
                                                : QStringLiteral("Zahlung");
    switch (e.reason()) {
    case store::Reason::RowGone:
        say(Tone::Refused, QStringLiteral("%1 wurde an einem anderen Platz gelöscht – nichts gespeichert").arg(who));
        return;
    case store::Reason::Busy:
        say(Tone::Refused, QStringLiteral("%1 von %2 nicht gespeichert: die Datenbank ist gerade gesperrt. "
                                          "Bitte gleich noch einmal drücken")
                               .arg(what, who));
        return;
    case store::Reason::ReadOnly:
        say(Tone::Refused, kReadOnlyNotice);
        return;
    default:
        say(Tone::Refused, QStringLiteral("%1 von %2 nicht gespeichert: %3").arg(what, who, e.message()));
        return;
    }
}

// One check-in, check-out or payment of the current participant, from the
// row as it is stored now: what another desk did meanwhile is never undone
// and never done twice (an arrival time is not overwritten, a fee not taken
// twice), and whatever happens is said in the status line.
store::Desk* Tfcheckin::desk()
{
    if (desk_)
        return desk_.get();
    if (!db.connected() || !teilnehmer.isOpen())
        return nullptr;
    try {
        record_ = std::make_unique<store::DeskRecord>(
            db.database, store::deskName(QCoreApplication::applicationFilePath()));
    } catch (const store::StoreError& e) {
        // Without its record the desk could neither undo nor keep a change
        // over a close: it writes nothing rather than write unrecorded.
        say(Tone::Refused, QStringLiteral("Das Protokoll dieses Platzes kann nicht geschrieben werden – "
                                          "nichts gespeichert: %1")
                               .arg(e.message()));
        return nullptr;
    }
    desk_ = std::make_unique<store::Desk>(teilnehmer, *record_);
    return desk_.get();
}

void Tfcheckin::act(Act act)
{
    if (!mayAct(act))
        return;
    store::Desk* d = desk();
    if (!d)
        return;
    const auto run = [&] {
        return act == Act::CheckIn ? d->checkIn() : act == Act::CheckOut ? d->checkOut() : d->pay();
    };
    store::DeskResult r;
    QString note;
    try {
        r = run();
        if (r.kind == store::DeskResult::Kind::Conflict) {
            // Another desk changed the participant between the fresh read
            // and the write; its change stays. The action is made once more
            // on the row as it is now, unless that desk did this very thing.
            Row seen{}, now{};
            for (const auto& d : r.changedElsewhere) {
                seen[d.column] = d.expected;
                now[d.column] = d.found;
            }
            note = changedWords(seen, now);
            r = run();
            if (r.kind == store::DeskResult::Kind::AlreadyDone) {
                say(Tone::Refused, alreadyText(act, teilnehmer.current().values) +
                                       QStringLiteral(" (an einem anderen Platz)"));
                checkChange(this);
                return;
            }
        }
    } catch (const store::StoreError& e) {
        sayFailure(act, e);
        return;
    }
    if (r.kind == store::DeskResult::Kind::Stored)
        retryBackoff_.reset();  // the database answers: what waits is tried at the next tick
    sayResult(act, r, note);
    checkChange(this);
}

QString Tfcheckin::alreadyText(Act act, const Row& row) const
{
    const QString who = personText(row);
    const QString at = timeText(row[act == Act::Payment ? store::Bezahltam : store::Checkindate]);
    if (act == Act::CheckIn)
        return at.isEmpty() ? QStringLiteral("%1 ist schon eingecheckt").arg(who)
                            : QStringLiteral("%1 ist schon seit %2 eingecheckt").arg(who, at);
    if (act == Act::CheckOut)
        return QStringLiteral("%1 ist nicht eingecheckt – nichts geändert").arg(who);
    return at.isEmpty() ? QStringLiteral("%1 hat schon bezahlt – nicht noch einmal kassieren").arg(who)
                        : QStringLiteral("%1 hat schon um %2 bezahlt – nicht noch einmal kassieren").arg(who, at);
}

void Tfcheckin::sayResult(Act act, const store::DeskResult& r, const QString& note)
{
    using Kind = store::DeskResult::Kind;
    const QString problem = r.recordProblem.isEmpty() ? QString() : u' ' + r.recordProblem;
    switch (r.kind) {
    case Kind::Stored: {
        const Row& v = teilnehmer.current().values;
        const QString who = personText(v);
        const QString clock = QTime::currentTime().toString(QStringLiteral("HH:mm"));
        QString text;
        if (act == Act::CheckIn) {
            text = QStringLiteral("%1 %2 eingecheckt").arg(clock, who);
            if (!store::asBool(v[store::Bezahlt]))
                text += QStringLiteral(" · Beitrag %1 noch offen").arg(amountText(v[store::GesamtBetrag]));
        } else if (act == Act::CheckOut) {
            text = QStringLiteral("%1 %2 ausgecheckt").arg(clock, who);
        } else {
            text = QStringLiteral("%1 %2: Beitrag %3 bar bezahlt").arg(clock, who, amountText(v[store::GesamtBetrag]));
        }
        if (!note.isEmpty())
            text += QStringLiteral(" – gespeichert, aber ein anderer Platz hatte gerade %1 geändert").arg(note);
        say(problem.isEmpty() ? Tone::Done : Tone::Warning, text + problem);
        return;
    }
    case Kind::AlreadyDone:
        say(Tone::Refused, alreadyText(act, teilnehmer.current().values) + problem);
        return;
    case Kind::Pending: {
        waitReason_ = r.reason.value_or(store::Reason::IO);
        const QString who = personText(teilnehmer.current().values);
        const QString what = act == Act::CheckIn    ? QStringLiteral("Check-in")
                             : act == Act::CheckOut ? QStringLiteral("Check-out")
                                                    : QStringLiteral("Zahlung");
        if (r.alreadyWaiting) {
            say(Tone::Refused, QStringLiteral("%1 von %2 wartet schon auf die Datenbank – nicht noch einmal "
                                              "vorgemerkt")
                                   .arg(what, who) + problem);
            return;
        }
        // Taken: the volunteer hears it, and reads that it is not stored yet.
        say(Tone::Warning, QStringLiteral("%1 von %2 vorgemerkt – wird gespeichert, sobald die Datenbank "
                                          "wieder antwortet")
                               .arg(what, who) + problem);
        window::play(window::Sound::Done);
        return;
    }
    case Kind::Refused:
        sayFailure(act, store::StoreError(r.error, r.reason.value_or(store::Reason::Other)));
        return;
    case Kind::Conflict:
    case Kind::Discarded:
        say(Tone::Refused, r.text());
        return;
    case Kind::Nothing:
        return;
    }
}

void Tfcheckin::undoLast()
{
    store::Desk* d = desk();
    if (!d)
        return;
    store::DeskResult r;
    try {
        r = d->undoLast();
    } catch (const store::StoreError& e) {
        say(Tone::Refused, QStringLiteral("Nicht zurückgenommen: %1").arg(e.message()));
        return;
    }
    using Kind = store::DeskResult::Kind;
    const Tone tone = r.kind == Kind::Stored ? Tone::Done : r.kind == Kind::Nothing ? Tone::Info : Tone::Refused;
    say(tone, r.text());
    checkChange(this);
}

void Tfcheckin::btinClick(QObject*)
{
    QLineEdit* box = focusedBox();
    act(Act::CheckIn);
    selectText(box);
}

void Tfcheckin::btoutClick(QObject*)
{
    QLineEdit* box = focusedBox();
    act(Act::CheckOut);
    selectText(box);
}

void Tfcheckin::linkassoClick(QObject*)
{
    QLineEdit* box = focusedBox();
    if (mayAct(Act::Payment)) {
        // The question names person and amount as stored now; a payment
        // another desk took meanwhile is said instead of asked again.
        bool ask = true;
        if (store::asBool(seenRow()[store::Bezahlt]) && !store::asBool(teilnehmer.value(store::Bezahlt))) {
            say(Tone::Refused, QStringLiteral("Die Zahlung von %1 wartet schon auf die Datenbank – nicht noch "
                                              "einmal kassieren")
                                   .arg(whoIsCurrent()));
            ask = false;
        } else if (teilnehmer.state() == store::ParticipantList::State::Browsing) {
            try {
                teilnehmer.beginEdit();
                if (store::asBool(teilnehmer.value(store::Bezahlt))) {
                    const Row row = teilnehmer.current().values;
                    const QString at = timeText(row[store::Bezahltam]);
                    teilnehmer.cancel();
                    say(Tone::Refused, at.isEmpty()
                                           ? QStringLiteral("%1 hat schon bezahlt – nicht noch einmal kassieren")
                                                 .arg(personText(row))
                                           : QStringLiteral("%1 hat schon um %2 bezahlt – nicht noch einmal kassieren")
                                                 .arg(personText(row), at));
                    checkChange(this);
                    ask = false;
                } else {
                    teilnehmer.cancel();
                }
            } catch (const store::StoreError& e) {
                // Out of reach: asked from the list the desk has; the
                // payment then waits for the database.
                if (e.reason() != store::Reason::IO && e.reason() != store::Reason::Busy) {
                    sayFailure(Act::Payment, e);
                    ask = false;
                }
            }
        }
        const Row& v = teilnehmer.current().values;
        if (ask && window::confirm(QStringLiteral("Beitrag bar bezahlt?\n\n%1: %2")
                                       .arg(personText(v), amountText(v[store::GesamtBetrag])),
                                   window::Question::YesNo, this, window::Placement::ScreenCentre))
            act(Act::Payment);
    }
    selectText(box);
}

void Tfcheckin::gridDelete()
{
    if (teilnehmer.position() < 0)
        return;
    if (db.connected() && !db.backend()->writable()) {
        say(Tone::Refused, kReadOnlyNotice);
        return;
    }
    const Row v = teilnehmer.current().values;
    const QString who = QStringLiteral("Nr %1 %2").arg(store::asInt(v[store::TeilnehmerNr])).arg(personText(v));
    // "Nein" is the default: a scanner's Enter must never delete anybody.
    if (!window::confirm(QStringLiteral("Teilnehmer %1 löschen?\n\nDer Datensatz wird aus der Datenbank entfernt.")
                             .arg(who),
                         window::Question::YesNo, this, window::Placement::OverWindow, window::Default::No))
        return;
    store::Desk* d = desk();
    if (!d)
        return;
    try {
        store::DeskResult r;
        teilnehmer1->deleteCurrent([&] { r = d->deleteCurrent(); });
        if (r.kind == store::DeskResult::Kind::Stored || r.kind == store::DeskResult::Kind::AlreadyDone)
            say(Tone::Done, QStringLiteral("%1 gelöscht (Strg+Z holt den Datensatz zurück)").arg(who));
        else
            say(Tone::Refused, QStringLiteral("%1 nicht gelöscht: %2").arg(who, r.error.isEmpty() ? r.text() : r.error));
    } catch (const store::StoreError& e) {
        say(Tone::Refused, QStringLiteral("%1 nicht gelöscht: %2").arg(who, e.message()));
    }
    checkChange(this);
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
// A miss leaves the cursor where it was, and says so: until something else
// is found or chosen, no action touches that highlighted participant.
void Tfcheckin::search(QLineEdit* box, const QString& field)
{
    const QString text = box->text();
    if (text.isEmpty()) {
        if (missed_ == box)
            missed_ = nullptr;
        return;
    }
    bool found = false;
    QString refusal;
    if (box == snr && isLoneSign(text)) {
        refusal = QStringLiteral("„%1“ ist noch keine Teilnehmernummer – bitte die Ziffern eingeben").arg(text.trimmed());
    } else {
        const int line = DBGrid1->currentLine();
        try {
            found = teilnehmer.locate(field, text);
        } catch (const store::StoreError& e) {
            refusal = box == snr ? QStringLiteral("„%1“ ist keine Teilnehmernummer").arg(text) : e.message();
        }
        if (found)
            DBGrid1->putCurrentOnLine(line);
    }
    if (found) {
        missed_ = nullptr;
        describeCurrent();
        return;
    }
    missed_ = box;
    if (refusal.isEmpty())
        refusal = box == snr ? QStringLiteral("Nr %1: niemand gefunden").arg(text.trimmed())
                             : QStringLiteral("„%1“: niemand gefunden").arg(text);
    say(Tone::Warning, refusal);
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
// Check-OUT; with Shift, Ctrl or Alt neither does anything. The action
// itself refuses what it must not do, and says why. Afterwards the box's
// text is selected, so the next scan replaces it instead of adding to it.
bool Tfcheckin::defaultKeys(QKeyEvent* event)
{
    const int key = event->key();
    // Undo from anywhere in the window, the search boxes included (their
    // own text undo is not what a volunteer means at a desk).
    if (key == Qt::Key_Z && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        undoLast();
        return true;
    }
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!enter && key != Qt::Key_Escape)
        return false;
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))
        return true;
    if (enter && !btout->hasFocus())
        btinClick(btin);
    else
        btoutClick(btout);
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

// A scan or typing that lands on the list or a button goes to the box it
// belongs in, digits (and a sign) to Nr, everything else to Name, and
// starts a new search there: a scanner always searches.
void Tfcheckin::redirectTyping(QKeyEvent* event)
{
    const QString text = event->text();
    QLineEdit* box = text.front().isDigit() || text == u"+" || text == u"-" ? snr : suche;
    box->setFocus(Qt::OtherFocusReason);
    box->clear();
    box->insert(text);
}

bool Tfcheckin::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (defaultKeys(ke))
            return true;
        const Qt::KeyboardModifiers mods = ke->modifiers() & ~Qt::KeypadModifier;
        const int k = ke->key();
        if ((watched == btin || watched == btout) && mods == Qt::NoModifier) {
            if (k == Qt::Key_Right || k == Qt::Key_Down || k == Qt::Key_Left || k == Qt::Key_Up) {
                stepFocus(k == Qt::Key_Right || k == Qt::Key_Down);
                return true;
            }
        }
        // Up, Down and the page keys in a box walk the list, so namesakes
        // are reachable without the mouse; Enter then acts on the one shown.
        if ((watched == suche || watched == snr) && mods == Qt::NoModifier &&
            (k == Qt::Key_Up || k == Qt::Key_Down || k == Qt::Key_PageUp || k == Qt::Key_PageDown)) {
            QKeyEvent forward(QEvent::KeyPress, k, Qt::NoModifier);
            QCoreApplication::sendEvent(DBGrid1, &forward);
            return true;
        }
        const bool printable = typesText(ke);
        if ((watched == DBGrid1 || watched == btin || watched == btout) && printable) {
            redirectTyping(ke);
            return true;
        }
        // The first key of a new entry decides the box: a number scanned
        // while the name box waits (empty, or its text selected after an
        // Enter) searches by number, and a name typed into Nr by name. No
        // last name starts with a digit, and no number with a letter.
        if ((watched == suche || watched == snr) && printable) {
            auto* box = static_cast<QLineEdit*>(watched);
            const bool fresh = box->text().isEmpty() || box->selectedText() == box->text();
            const QChar first = ke->text().front();
            if (fresh && ((box == suche && first.isDigit()) || (box == snr && first.isLetter()))) {
                redirectTyping(ke);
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
    case QEvent::MouseButtonRelease:
        if (watched == linkasso) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton && linkasso->rect().contains(me->position().toPoint()))
                linkassoClick(linkasso);
            return true;
        }
        break;
    case QEvent::Resize:
        if (watched == Panel1) {
            placeStatus();
            placeCashBox();
        }
        else if (DBGrid1 && watched == DBGrid1->viewport())
            fitColumns();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void Tfcheckin::updateCashBox()
{
    if (!kasse)
        return;
    if (!desk_) {
        kasse->setText(QStringLiteral("Kasse: 0 Zahlungen, 0,00\u00A0€"));
        undo->setEnabled(false);
        return;
    }
    const auto cash = desk_->cashToday();
    QString text = QStringLiteral("Kasse: %1 %2, %3")
                       .arg(cash.count)
                       .arg(cash.count == 1 ? QStringLiteral("Zahlung") : QStringLiteral("Zahlungen"))
                       .arg(amountText(cash.sum));
    // Money taken while the database was away is in the box already; it
    // is counted apart until the database has it, never twice.
    if (cash.waitingCount)
        text += QStringLiteral(" (+%1 wartend, %2)").arg(cash.waitingCount).arg(amountText(cash.waitingSum));
    kasse->setText(text);
    kasse->adjustSize();
    placeCashBox();
    undo->setEnabled(true);
    const auto conflicts = desk_->conflicts().size();
    konflikte->setText(QStringLiteral("⚠ Konflikte (%1)").arg(conflicts));
    konflikte->setVisible(conflicts > 0);
    if (!conflicts && conflictList)
        conflictList->hide();
    placeStatus();
}

void Tfcheckin::placeStatus()
{
    if (!status || !Panel1)
        return;
    const QRect line(px(8), px(kPanelHeight - 44), Panel1->width() - px(16), px(36));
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

// At the panel's right edge, clear of the unpaid warning under the buttons.
void Tfcheckin::placeCashBox()
{
    if (kasse && Panel1)
        kasse->move(std::max(px(435), Panel1->width() - kasse->width() - px(8)), px(86));
}

void Tfcheckin::fitStatus()
{
    // Large for the usual short line; a long message (a failure, a long
    // club name) gets a smaller font and a second line rather than being cut.
    const QRect room = status->contentsRect().adjusted(status->indent(), 0, -status->indent(), 0);
    QFont f = status->font();
    for (int size = fontPx(18); size >= fontPx(10); --size) {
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
    // their width. The share follows the base widths (150:150:220).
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

void Tfcheckin::keyPressEvent(QKeyEvent* event)
{
    // Reached when no control has the focus (a button that had it was
    // disabled by its own action). A scan must still search, or its Enter
    // would act on whoever is current.
    if (typesText(event)) {
        redirectTyping(event);
        return;
    }
    if (!defaultKeys(event))
        QWidget::keyPressEvent(event);
}
