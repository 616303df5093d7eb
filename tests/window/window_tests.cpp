// The desk window as the desk uses it: the real window over the real
// participant list, on an in-memory database (and on SQLite files where the
// backend's own behaviour matters), driven by key clicks and mouse clicks,
// with every message box answered by the test.
#include "fake_backend.h"
#include "jet/create.h"
#include "store/bounded_backend.h"
#include "store/sqlite_backend.h"
#include "window/dbgrid.h"
#include "window/errors.h"
#include "window/fcheckin.h"
#include "window/participantmodel.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Answers every modal message box that shows up, recording what it asked.
// An answer is a button text, "<esc>", "<enter>", "<close>", or keys typed
// while it is open ("<keys:12\n>" at a scanner's pace, "<slowkeys:…>" at a
// person's); with none queued the box gets Escape (the cancel answer, or OK
// of an error box).
class Answerer : public QObject {
public:
    struct Seen {
        QString title, text;
        QMessageBox::Icon icon;
        QStringList buttons;
        QString defaultButton;
        QRect frame;  // where the box stood on the screen
    };
    QList<Seen> seen;
    QStringList answers;

    Answerer()
    {
        connect(&timer_, &QTimer::timeout, this, &Answerer::poll);
        timer_.start(5);
        // The desk's questions stand beside it without a loop of their
        // own: answered as soon as they show.
        window::setQuestionShownHook([this](QMessageBox* box) { answer(box); });
    }
    ~Answerer() override { window::setQuestionShownHook({}); }

    QStringList texts() const
    {
        QStringList t;
        for (const auto& s : seen)
            t << s.text;
        return t;
    }

private:
    void poll()
    {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            answer(box);
    }

    // The keyboard: a modal box's own, else the desk's (a question beside
    // the desk never takes it).
    static QWidget* keyboard(QMessageBox* box)
    {
        if (box && box->isModal())
            return box;
        QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        for (QWidget* top : QApplication::topLevelWidgets())
            if ((!at || at == box) && top->isVisible() && top->objectName() == u"fcheckin")
                at = top;
        return at;
    }

    void answer(QMessageBox* box)
    {
        if (!box || box == last_)
            return;
        last_ = box;
        Seen s{box->windowTitle(), box->text(), box->icon(), {}, {}, box->frameGeometry()};
        for (QAbstractButton* b : box->buttons())
            s.buttons << b->text();
        if (box->defaultButton())
            s.defaultButton = box->defaultButton()->text();
        seen << s;
        const QString answer = answers.isEmpty() ? QStringLiteral("<esc>") : answers.takeFirst();
        if (answer.startsWith(u"<keys:") || answer.startsWith(u"<slowkeys:")) {
            // Keys typed while the box is open, as a scanner (no pause) or
            // a person (150 ms apart) sends them; "\n" is Enter.
            const int delay = answer.startsWith(u"<slow") ? 150 : 0;
            for (QChar c : answer.section(u':', 1).chopped(1)) {
                // A person's next key comes once the window has the focus back.
                for (int i = 0; delay && i < 100 && !QApplication::focusWidget(); ++i)
                    QTest::qWait(10);
                QWidget* at = keyboard(nullptr);
                if (c == u'\n')
                    QTest::keyClick(at, Qt::Key_Return, {}, delay);
                else
                    QTest::keyClick(at, c.toLatin1(), {}, delay);
            }
        } else if (answer == u"<close>") {
            box->close();
        } else if (answer == u"<esc>") {
            QTest::keyClick(keyboard(box), Qt::Key_Escape);
        } else if (answer == u"<enter>") {
            QTest::keyClick(keyboard(box), Qt::Key_Return);
        } else {
            for (QAbstractButton* b : box->buttons())
                if (b->text() == answer)
                    b->click();
        }
    }

    QTimer timer_;
    QPointer<QMessageBox> last_;
};

using Desk = std::unique_ptr<Tfcheckin>;

// The window opened on `db`, shown and active, focus in the name box.
Desk openDesk(const std::shared_ptr<FakeDatabase>& db)
{
    auto w = std::make_unique<Tfcheckin>();
    // A name of its own per database, so each gets a record of its own.
    static int opened = 0;
    w->db.database = QStringLiteral("fake-%1.sqlite").arg(++opened);
    w->db.openWith(std::make_unique<FakeBackend>(db));
    w->teilnehmer.open();
    w->showCentered();
    if (!QTest::qWaitForWindowActive(w.get()))
        qWarning("window did not become active");
    return w;
}

// The window on `db` behind the worker a share or a server gets, with
// short limits; `name` gives it a record of its own.
Desk openBoundedDesk(const std::shared_ptr<FakeDatabase>& db, const QString& name)
{
    using namespace std::chrono_literals;
    auto w = std::make_unique<Tfcheckin>();
    w->db.database = name;
    w->db.openWith(store::openBounded([db] { return std::make_unique<FakeBackend>(db); },
                                      store::CallLimits{5000ms, 100ms, 100ms}));
    w->teilnehmer.open();
    w->showCentered();
    if (!QTest::qWaitForWindowActive(w.get()))
        qWarning("window did not become active");
    return w;
}

// Participants in list order (last name, first name).
std::shared_ptr<FakeDatabase> regatta()
{
    auto db = std::make_shared<FakeDatabase>();
    db->add(120, "Erika", "Müller");
    db->add(5, "Max", "Maier", true, true);
    db->add(1, "Anna", "Albers");
    db->add(12, "Bernd", "Müller", false, true);
    db->add(8, "Udo", "Müde");
    db->add(1234, "Zoe", "Zander", true, false);
    db->add(7, "Paul", "Mueller");
    return db;
}
// In list order: Albers 1, Maier 5, Mueller 7, Müde 8, Müller Bernd 12,
// Müller Erika 120, Zander 1234.

// "Vorname NachName (Verein)" as the desk names a participant.
QString personOf(FakeDatabase& db, int nr)
{
    const auto& v = db.byNumber(nr)->v;
    return QStringLiteral("%1 %2 (%3)").arg(store::asText(v[store::Vorname]), store::asText(v[store::NachName]),
                                            store::asText(v[store::Ruderverein]));
}

int current(const Tfcheckin& w)
{
    return store::asInt(w.teilnehmer.value(store::TeilnehmerNr));
}

bool storedCheckin(FakeDatabase& db, int nr)
{
    return store::asBool(db.byNumber(nr)->v[store::Checkin]);
}

double nowDays()
{
    const QDateTime now = QDateTime::currentDateTime();
    return QDate(1899, 12, 30).daysTo(now.date()) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

// Types `text` into `w` key by key, letters outside ASCII included.
void typeText(QWidget* w, const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 128) {
            QTest::keyClick(w, char(c.unicode()));
        } else {
            QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(c), {});
            QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(c), {});
        }
    }
}

// A double-click as the window system delivers it: press and release, then
// a double-click press and its release.
void doubleClick(QWidget* w, QPoint at)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    QTest::mouseDClick(w, Qt::LeftButton, {}, at);
}

void moveTo(Tfcheckin& w, int nr)
{
    w.snr->setFocus();
    w.snr->setText(QString::number(nr));
    QCOMPARE(current(w), nr);
}

// A real backend with a hook before each update: lets "another desk" write
// between this desk's begin-edit and its post.
class HookedBackend : public store::Backend {
public:
    HookedBackend(std::unique_ptr<store::Backend> inner, std::function<void()>& hook)
        : inner_(std::move(inner)), hook_(hook) {}
    ListResult openList(const QString& s) override { return inner_->openList(s); }
    std::optional<std::array<store::Value, store::kColumnCount>> readRow(store::RowKey k) override
    {
        return inner_->readRow(k);
    }
    void updateRow(store::RowKey k, const std::array<store::Value, store::kColumnCount>& e,
                   const store::RowImage& i) override
    {
        if (auto h = std::exchange(hook_, nullptr))
            h();
        inner_->updateRow(k, e, i);
    }
    void deleteRow(store::RowKey k) override { inner_->deleteRow(k); }
    std::vector<store::CountRow> count(const QString& s) override { return inner_->count(s); }
    bool writable() const override { return inner_->writable(); }

private:
    std::unique_ptr<store::Backend> inner_;
    std::function<void()>& hook_;
};

// The key of participant `nr` as another desk's list finds it.
std::optional<store::RowKey> keyOfNumber(store::Backend& b, int nr)
{
    const auto list = b.openList(store::ParticipantList::kStatement);
    for (std::size_t i = 0; i < list.keys.size(); ++i)
        if (list.numbers[i] == nr)
            return list.keys[i];
    return std::nullopt;
}

store::sqlite::Row participant(int nr, const QString& vorname, const QString& nachname)
{
    store::sqlite::Row r{};
    r[store::TeilnehmerNr] = std::int32_t(nr);
    r[store::Vorname] = vorname;
    r[store::NachName] = nachname;
    r[store::Ruderverein] = QStringLiteral("RC");
    r[store::Checkin] = false;
    r[store::Bezahlt] = false;
    r[store::GesamtBetrag] = store::Currency{250000};
    return r;
}

}  // namespace

class WindowTests : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void messageTexts_data();
    void messageTexts();
    void messageBoxes();

    void layout();
    void densityScaling_data();
    void densityScaling();
    void closedList();
    void gridCells();

    void statusRefresh_data();
    void statusRefresh();
    void refreshOnlyOnNumberChange();

    void defaultKeys_data();
    void defaultKeys();
    void focusLeavesDisabledButton();
    void buttonArrowKeys();
    void buttonOutline_data();
    void buttonOutline();

    void checkInOut();
    void payment_data();
    void payment();
    void questionPlacement();
    void otherDeskMeanwhile_data();
    void otherDeskMeanwhile();
    void pendingPost_data();
    void pendingPost();
    void lostReply();
    void waitingChangeWrittenWithoutKeyPress();
    void stalledDatabase();
    void undoWhileWriteOnItsWay_data();
    void undoWhileWriteOnItsWay();
    void offlineDesk();
    void readOnlyDatabase();

    void gridKeys();
    void scrollBar();
    void mouseWheel();
    void gridDoubleClick();
    void gridDelete_data();
    void gridDelete();

    void searchByName();
    void searchByNumber_data();
    void searchByNumber();
    void enteringClears();
    void barcodeScanner();
    void scannerSafeBoxes_data();
    void scannerSafeBoxes();
    void neverTheWrongPerson_data();
    void neverTheWrongPerson();
    void onlyTheScannedChanges();
    void textKept();
    void searchKeepsScreenLine();
    void clickOnPartlyVisibleRow();
    void participantsWithoutNumber();
    void liveView();

    void largeList();
    void shutdownKeepsPendingChange();
    void undo();

    void sqliteDesk();
    void unreadableDatabase();
    void damagedOrSpecialFileAtOpen_data();
    void damagedOrSpecialFileAtOpen();
    void checkInByKeyboardOnAccess2010File();
    void fileReplacedAtPath_data();
    void fileReplacedAtPath();

    // A scan is one event, whatever has the focus.
    void scanClosesPaymentQuestion_data();
    void scanClosesPaymentQuestion();
    void missLeavesNoTarget_data();
    void missLeavesNoTarget();
    void scanAfterLetters_data();
    void scanAfterLetters();
    void scanClosesDeleteQuestion();
    void refusedUndoLeavesChain();
    void keyboardPayment();
    void statusFollowsList();
    void waitingAcrossRestart();
    void heldKey();
    void awayDatabaseStillFinds();
    void startWithoutDatabase();
    void lockedFileKeepsTheWindowAnswering();
    void recordDiskFull();
    void sixDigitCountsFit();
};

void WindowTests::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The desks' records go to a folder of this run, never the user's.
    static QTemporaryDir records;
    qputenv("XDG_DATA_HOME", records.path().toUtf8());
    qputenv("LOCALAPPDATA", QDir::toNativeSeparators(records.path()).toUtf8());
}

void WindowTests::messageTexts_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("letter") << "Datei fehlt" << "Datei fehlt.";
    QTest::newRow("full stop") << "Datei fehlt." << "Datei fehlt.";
    QTest::newRow("bang") << "Datei fehlt!" << "Datei fehlt!";
    QTest::newRow("closing paren sorts before '.'") << "Fehler (3)" << "Fehler (3)";
    QTest::newRow("digit") << "Fehler 3" << "Fehler 3.";
    QTest::newRow("umlaut") << "Größe" << "Größe.";
    QTest::newRow("empty") << "" << "";
}

void WindowTests::messageTexts()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(window::errorText(input), expected);
}

void WindowTests::messageBoxes()
{
    QCOMPARE(window::applicationTitle("/opt/desk/CHECKIN.EXE"), QString("Checkin"));
    QCOMPARE(window::applicationTitle("/opt/desk/Checkin.alt.exe"), QString("Checkin"));
    QCOMPARE(window::applicationTitle("/opt/desk/checkIn.exe"), QString("checkin"));
    QCOMPARE(window::applicationTitle("/opt/desk/Checkin"), QString("Checkin"));

    Answerer answerer;
    window::showError("Die Datei ist gesperrt");
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].text, QString("Die Datei ist gesperrt."));
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen[0].buttons, QStringList{"OK"});
    QCOMPARE(answerer.seen[0].title, window::applicationTitle(QCoreApplication::applicationFilePath()));

    answerer.answers = {"&Ja", "&Nein", "<esc>", "<close>", "OK", "Abbrechen"};
    QVERIFY(window::confirm("Frage?", window::Question::YesNo));
    QVERIFY(!window::confirm("Frage?", window::Question::YesNo));
    QVERIFY(!window::confirm("Frage?", window::Question::YesNo));
    QVERIFY(!window::confirm("Frage?", window::Question::YesNo));
    QVERIFY(window::confirm("Frage?", window::Question::OkCancel));
    QVERIFY(!window::confirm("Frage?", window::Question::OkCancel));
    const auto& yesNo = answerer.seen[1];
    QCOMPARE(yesNo.title, QString("Bestätigung"));
    QCOMPARE(yesNo.icon, QMessageBox::Question);
    QCOMPARE(yesNo.buttons, (QStringList{"&Ja", "&Nein"}));
    QCOMPARE(yesNo.defaultButton, QString("&Ja"));
    QCOMPARE(answerer.seen.last().buttons, (QStringList{"OK", "Abbrechen"}));
    QCOMPARE(answerer.seen.last().defaultButton, QString("OK"));
}

void WindowTests::layout()
{
    Desk w = openDesk(regatta());
    QCOMPARE(w->objectName(), QString("fcheckin"));
    QCOMPARE(w->windowTitle(), QString("QUENK Checkin"));
    QCOMPARE(w->size(), QSize(803, 540));
    for (const char* name : {"Panel1", "Label1", "suche", "Label2", "snr", "DBGrid1", "btin", "btout",
                             "teilnehmer", "teilnehmer1", "linkasso", "check", "lin", "lout", "status"})
        QVERIFY2(w->findChild<QObject*>(name) || w->teilnehmer.objectName() == name, name);
    QCOMPARE(w->Label1->text(), QString("Name"));
    QCOMPARE(w->Label2->text(), QString("Nr"));
    QCOMPARE(w->btin->text(), QString("Check-IN"));
    QCOMPARE(w->btout->text(), QString("Check-OUT"));
    QCOMPARE(w->linkasso->text(), QString("Beitrag noch nicht bezahlt!"));
    QCOMPARE(w->linkasso->palette().color(QPalette::WindowText), QColor(Qt::red));
    QCOMPARE(w->Panel1->geometry(), QRect(0, 0, 803, 190));
    QCOMPARE(w->DBGrid1->geometry(), QRect(0, 190, 803, 350));
    QCOMPARE(w->suche->geometry(), QRect(70, 12, 186, 34));
    QCOMPARE(w->btout->geometry(), QRect(265, 52, 160, 40));
    // Controls a hurried hand hits: at least 40 pixels high.
    for (QPushButton* b : {w->btin, w->btout, w->linkasso, w->undo})
        QVERIFY2(b->height() >= 40, qPrintable(b->objectName()));
    QVERIFY(!w->check->isVisible());

    // Focus starts in the empty name box; Tab walks the boxes, the buttons,
    // the payment and the grid, and wraps.
    QCOMPARE(QApplication::focusWidget(), w->suche);
    QVERIFY(w->suche->text().isEmpty());
    moveTo(*w, 1);  // not checked in, not paid: Check-OUT is skipped
    w->suche->setFocus();
    QList<QWidget*> order;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget();
    }
    QCOMPARE(order, (QList<QWidget*>{w->snr, w->btin, w->linkasso, w->DBGrid1, w->suche, w->snr}));

    // Widening moves nothing inside the panel.
    w->resize(1000, 600);
    QTRY_COMPARE(w->DBGrid1->geometry(), QRect(0, 190, 1000, 410));
    QCOMPARE(w->btin->geometry(), QRect(265, 8, 160, 40));
    // The status line runs along the whole panel.
    QCOMPARE(w->status->geometry(), QRect(8, 144, 1000 - 16, 40));

    // A window icon of its own: a green rounded square.
    const QImage icon = w->windowIcon().pixmap(32).toImage();
    QVERIFY(!icon.isNull());
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
    QVERIFY(qGreen(icon.pixel(4, 16)) > 2 * qRed(icon.pixel(4, 16)));
}

void WindowTests::densityScaling_data()
{
    QTest::addColumn<qreal>("dpi");
    QTest::newRow("96 dpi") << 96.0;
    QTest::newRow("120 dpi") << 120.0;
    QTest::newRow("144 dpi") << 144.0;
}

// On a screen whose logical density Qt leaves to the fonts, the window
// scales its fonts by the density and its layout with the text, so nothing
// is cut off and the proportions stay.
void WindowTests::densityScaling()
{
    QFETCH(qreal, dpi);
    Tfcheckin w(nullptr, dpi);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const qreal f = dpi / 96.0;

    const std::pair<QWidget*, int> fonts[] = {
        {&w, 11}, {w.Panel1, 16}, {w.suche, 16}, {w.btin, 16}, {w.linkasso, 16}, {w.lout, 13},
        {w.status, 18}, {w.DBGrid1, 13}, {w.DBGrid1->horizontalHeader(), 12},
    };
    for (const auto& [widget, px] : fonts)
        QCOMPARE(widget->font().pixelSize(), qRound(px * f));

    // One ratio for every position and size, following the text height: 1
    // at 96 dpi, close to the density elsewhere.
    const qreal r = w.width() / 803.0;
    if (dpi == 96.0)
        QCOMPARE(r, 1.0);
    QVERIFY2(r >= f * 0.9 && r <= f * 1.2, qPrintable(QString::number(r)));
    auto nearby = [r](int actual, int at96) { return std::abs(actual - at96 * r) <= 1.0; };
    const std::pair<QWidget*, QRect> rects[] = {
        {w.suche, {70, 12, 186, 34}},     {w.snr, {70, 54, 121, 34}},  {w.btin, {265, 8, 160, 40}},
        {w.btout, {265, 52, 160, 40}},    {w.Label1, {15, 18, 0, 0}}, {w.Label2, {15, 60, 0, 0}},
        {w.linkasso, {265, 96, 250, 40}}, {w.lin, {440, 4, 0, 0}},    {w.lout, {440, 46, 0, 0}},
        {w.status, {8, 144, 787, 40}},
    };
    for (const auto& [widget, at96] : rects) {
        const QRect g = widget->geometry();
        QVERIFY2(nearby(g.x(), at96.x()) && nearby(g.y(), at96.y()), qPrintable(widget->objectName()));
        if (!at96.isEmpty())
            QVERIFY2(nearby(g.width(), at96.width()) && nearby(g.height(), at96.height()),
                     qPrintable(widget->objectName()));
    }
    QVERIFY(nearby(w.height(), 540));
    QVERIFY(nearby(w.Panel1->height(), 190));
    // The columns fill the grid; the club column is never narrower than
    // its base width.
    QVERIFY(w.DBGrid1->columnWidth(3) >= 190 * r - 1);
    int columns = 0;
    for (int c = 0; c < 7; ++c)
        columns += w.DBGrid1->columnWidth(c);
    QVERIFY(columns >= w.DBGrid1->viewport()->width() - 1);

    // Nothing is cut off: labels hold their text, the buttons their glyph
    // and caption, the panel all its controls; grid rows fit the cell font.
    for (QLabel* l : {w.Label1, w.Label2, w.lin, w.lout}) {
        QVERIFY2(l->width() >= l->sizeHint().width(), qPrintable(l->objectName()));
        QVERIFY2(l->height() >= l->fontMetrics().height(), qPrintable(l->objectName()));
        QVERIFY2(l->geometry().bottom() < w.Panel1->height(), qPrintable(l->objectName()));
    }
    for (QPushButton* b : {w.btin, w.btout, w.linkasso}) {
        const int content = b->iconSize().width() + 4 + b->fontMetrics().horizontalAdvance(b->text());
        QVERIFY2(content + 8 <= b->width(), qPrintable(b->objectName()));
        QVERIFY(b->iconSize().height() < b->height());
    }
    QVERIFY(w.suche->height() >= w.suche->fontMetrics().height() + 4);
    const int rowHeight = w.DBGrid1->verticalHeader()->defaultSectionSize();
    QCOMPARE(rowHeight, w.DBGrid1->fontMetrics().height() + 4);
}

void WindowTests::closedList()
{
    Tfcheckin w;
    w.show();
    auto* model = w.DBGrid1->model();
    QCOMPARE(model->rowCount(), 0);
    QStringList titles;
    for (int c = 0; c < model->columnCount(); ++c)
        titles << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    QCOMPARE(titles, (QStringList{"Nr", "Vorname", "Name", "Verein", "Angekommen", "Bezahlt", "Betrag"}));
    // Without a database nothing can be pressed, and no figure shows.
    QVERIFY(!w.btin->isEnabled() && !w.btout->isEnabled());
    QVERIFY(!w.linkasso->isVisible());
    QVERIFY(w.lin->text().isEmpty() && !w.lin->isVisible());
    QVERIFY(w.lout->text().isEmpty() && !w.lout->isVisible());

    // Actions on a closed list say so and change nothing.
    Answerer answerer;
    QTest::keyClick(w.suche, Qt::Key_Return);
    QCOMPARE(w.status->text(), QString("✖ Keine Datenbank geöffnet – nichts gespeichert."));
    typeText(w.suche, "Mü");
    QTest::keyClick(w.DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
    QVERIFY(answerer.seen.isEmpty());
}

void WindowTests::gridCells()
{
    auto db = std::make_shared<FakeDatabase>();
    db->add(12345, "Anna", "Albers", true, false, 123450);
    db->add(7, "Bea", "Brandt", std::nullopt, std::nullopt, std::nullopt);
    db->add(-3, "Cem", "Celik", false, true, -1999);
    Desk w = openDesk(db);
    auto* m = w->DBGrid1->model();
    auto cell = [&](int r, int c) { return m->data(m->index(r, c), Qt::DisplayRole).toString(); };
    QCOMPARE(cell(0, 0), QString("12345"));
    QCOMPARE(cell(0, 1), QString("Anna"));
    QCOMPARE(cell(0, 3), QString("RC"));
    QCOMPARE(cell(0, 4), QString("✔"));  // no arrival time stored
    QCOMPARE(cell(0, 5), QString("–"));
    QVERIFY2(cell(0, 6).contains("1.234,50") && cell(0, 6).contains(u'€'), qPrintable(cell(0, 6)));
    QVERIFY2(cell(2, 6).contains("19,99") && cell(2, 6).contains(u'-'), qPrintable(cell(2, 6)));
    for (int c : {4, 5, 6})
        QCOMPARE(cell(1, c), QString());
    const auto align = [&](int c) { return m->data(m->index(0, c), Qt::TextAlignmentRole).value<Qt::Alignment>(); };
    QVERIFY(align(0) & Qt::AlignRight);
    QVERIFY(align(6) & Qt::AlignRight);
    QVERIFY(align(2) & Qt::AlignLeft);
    QCOMPARE(w->DBGrid1->columnWidth(0), 46);
    QVERIFY(w->DBGrid1->columnWidth(3) >= 190);  // more when the window is wider
    QVERIFY(!(m->flags(m->index(0, 1)) & Qt::ItemIsEditable));
    QCOMPARE(w->DBGrid1->verticalHeader()->width(), 11);
}

void WindowTests::statusRefresh_data()
{
    QTest::addColumn<QList<int>>("checkin");  // per participant: 1 in, 0 out, -1 null
    QTest::addColumn<int>("bezahlt");         // of the first participant, same coding
    QTest::addColumn<bool>("btin");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("lin");
    QTest::addColumn<QString>("lout");
    QTest::newRow("nobody in") << QList<int>{0, 0, 0} << 0 << true << true << "0 Teilnehmer sind schon eingecheckt"
                               << "3 Teilnehmer sind noch nicht angekommen";
    QTest::newRow("everybody in") << QList<int>{1, 1} << 1 << false << false
                                  << "2 Teilnehmer sind schon eingecheckt"
                                  << "0 Teilnehmer sind noch nicht angekommen";
    QTest::newRow("null flags read as false")
        << QList<int>{-1, 1, 0} << -1 << true << true << "1 Teilnehmer sind schon eingecheckt"
        << "2 Teilnehmer sind noch nicht angekommen";
    QTest::newRow("first in, paid") << QList<int>{1, 0} << 1 << false << false << "1 Teilnehmer sind schon eingecheckt"
                                    << "1 Teilnehmer sind noch nicht angekommen";
}

void WindowTests::statusRefresh()
{
    QFETCH(QList<int>, checkin);
    QFETCH(int, bezahlt);
    QFETCH(bool, btin);
    QFETCH(bool, warning);
    QFETCH(QString, lin);
    QFETCH(QString, lout);
    auto flag = [](int v) { return v < 0 ? std::nullopt : std::optional<bool>(v == 1); };
    auto db = std::make_shared<FakeDatabase>();
    for (int i = 0; i < checkin.size(); ++i)
        db->add(i + 1, "V", QString("N%1").arg(i), flag(checkin[i]), i == 0 ? flag(bezahlt) : false);
    Desk w = openDesk(db);
    QCOMPARE(w->btin->isEnabled(), btin);
    QCOMPARE(w->btout->isEnabled(), !btin);
    QCOMPARE(w->linkasso->isVisible(), warning);
    QCOMPARE(w->lin->text(), lin);
    QCOMPARE(w->lout->text(), lout);
}

void WindowTests::refreshOnlyOnNumberChange()
{
    // An empty table never refreshes: the window keeps its built state.
    auto empty = std::make_shared<FakeDatabase>();
    Desk e = openDesk(empty);
    QCOMPARE(empty->counts, 0);
    QVERIFY(e->lin->text().isEmpty() && !e->lin->isVisible());

    // Two participants sharing a number: moving between them runs no refresh;
    // a large count is written without grouping.
    auto db = std::make_shared<FakeDatabase>();
    db->add(4, "A", "Gleich");
    db->add(4, "B", "Gleich");
    for (int i = 0; i < 1232; ++i)
        db->add(100 + i, "X", "Zett");
    Desk w = openDesk(db);
    QCOMPARE(w->lout->text(), QString("1234 Teilnehmer sind noch nicht angekommen"));
    const int before = db->counts;
    QTest::keyClick(w->DBGrid1, Qt::Key_Down);
    QCOMPARE(w->teilnehmer.position(), 1);
    QCOMPARE(db->counts, before);
    QTest::keyClick(w->DBGrid1, Qt::Key_Down);
    QCOMPARE(db->counts, before + 1);

    // Closing the list while the connection stays open: a refresh with no
    // current participant.
    w->teilnehmer.close();
    QVERIFY(w->btin->isEnabled());
    QVERIFY(!w->btout->isEnabled());
    QVERIFY(w->linkasso->isVisible());
    QCOMPARE(db->counts, before + 2);
}

void WindowTests::defaultKeys_data()
{
    QTest::addColumn<QString>("focus");  // object name, or "" for no focused control
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("participant");  // 12 is out, 5 is in
    QTest::addColumn<bool>("checkedInAfter");
    const int none = Qt::NoModifier;
    QTest::newRow("Enter in suche checks in") << "suche" << int(Qt::Key_Return) << none << 12 << true;
    QTest::newRow("keypad Enter in snr") << "snr" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 12 << true;
    QTest::newRow("Enter in grid") << "DBGrid1" << int(Qt::Key_Return) << none << 12 << true;
    QTest::newRow("Enter, nobody focused") << "" << int(Qt::Key_Return) << none << 12 << true;
    QTest::newRow("Enter, already in: nothing") << "suche" << int(Qt::Key_Return) << none << 5 << true;
    QTest::newRow("Escape checks out") << "suche" << int(Qt::Key_Escape) << none << 5 << false;
    QTest::newRow("Escape in grid") << "DBGrid1" << int(Qt::Key_Escape) << none << 5 << false;
    QTest::newRow("Escape, not in: nothing") << "snr" << int(Qt::Key_Escape) << none << 12 << false;
    QTest::newRow("Enter on focused Check-OUT") << "btout" << int(Qt::Key_Return) << none << 5 << false;
    QTest::newRow("Shift+Enter") << "suche" << int(Qt::Key_Return) << int(Qt::ShiftModifier) << 12 << false;
    QTest::newRow("Ctrl+Enter") << "DBGrid1" << int(Qt::Key_Return) << int(Qt::ControlModifier) << 12 << false;
    QTest::newRow("Alt+Enter") << "suche" << int(Qt::Key_Return) << int(Qt::AltModifier) << 12 << false;
    QTest::newRow("Shift+Escape") << "suche" << int(Qt::Key_Escape) << int(Qt::ShiftModifier) << 5 << true;
    QTest::newRow("Ctrl+Escape") << "suche" << int(Qt::Key_Escape) << int(Qt::ControlModifier) << 5 << true;
}

void WindowTests::defaultKeys()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, participant);
    QFETCH(bool, checkedInAfter);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, participant);
    QWidget* target = w.get();
    if (focus.isEmpty()) {
        QApplication::focusWidget()->clearFocus();
        QCOMPARE(QApplication::focusWidget(), nullptr);
    } else {
        target = w->findChild<QWidget*>(focus);
        target->setFocus();
        QCOMPARE(QApplication::focusWidget(), target);
    }
    Answerer answerer;
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(storedCheckin(*db, participant), checkedInAfter);
    QCOMPARE(current(*w), participant);
    QVERIFY(answerer.seen.isEmpty());
}

void WindowTests::focusLeavesDisabledButton()
{
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 12);
    w->btin->setFocus();
    QTest::keyClick(w->btin, Qt::Key_Space);
    QVERIFY(storedCheckin(*db, 12));
    QVERIFY(!w->btin->isEnabled());
    QCOMPARE(QApplication::focusWidget(), nullptr);
    // Escape still works with no control focused, and Tab goes to the name box.
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QVERIFY(!storedCheckin(*db, 12));
    QTest::keyClick(w.get(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->suche);
}

void WindowTests::buttonArrowKeys()
{
    Desk w = openDesk(regatta());
    moveTo(*w, 12);  // Check-OUT disabled
    w->btin->setFocus();
    QTest::keyClick(w->btin, Qt::Key_Right);
    QCOMPARE(QApplication::focusWidget(), w->suche);  // wraps, skipping the disabled button
    w->btin->setFocus();
    QTest::keyClick(w->btin, Qt::Key_Up);
    QCOMPARE(QApplication::focusWidget(), w->snr);
}

void WindowTests::buttonOutline_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("participant");  // 12 not checked in, 5 checked in
    QTest::addColumn<QString>("outlined");
    QTest::newRow("name box") << "suche" << 12 << "btin";
    QTest::newRow("Check-IN focused") << "btin" << 12 << "btin";
    QTest::newRow("Check-OUT focused") << "btout" << 5 << "btout";
    QTest::newRow("grid, Check-IN disabled") << "DBGrid1" << 5 << "btin";
}

// Enter's button is the one with the dark outline: the focused button, else
// Check-IN even while it is disabled. The focused one also shows a dotted
// focus rectangle inside its edge.
void WindowTests::buttonOutline()
{
    QFETCH(QString, focus);
    QFETCH(int, participant);
    QFETCH(QString, outlined);
    Desk w = openDesk(regatta());
    moveTo(*w, participant);
    auto* target = w->findChild<QWidget*>(focus);
    target->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), target);
    const auto dark = [](QRgb c) { return qGray(c) < 100; };
    for (QPushButton* b : {w->btin, w->btout}) {
        const bool expected = b->objectName() == outlined;
        QCOMPARE(b->isDefault(), expected);
        const QImage img = b->grab().toImage();
        const int h = img.height();
        QCOMPARE(dark(img.pixel(0, h / 2)) && dark(img.pixel(img.width() / 2, 0)), expected);
        bool dots = false;
        for (int y = 5; y < h - 5; ++y)
            dots = dots || dark(img.pixel(4, y));
        QCOMPARE(dots, b->hasFocus());
    }
}

void WindowTests::checkInOut()
{
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 12);  // out, paid
    db->byNumber(12)->v[store::Bezahltam] = store::DateTime{45000.5};
    QCOMPARE(w->lin->text(), QString("2 Teilnehmer sind schon eingecheckt"));

    QTest::mouseClick(w->btin, Qt::LeftButton);
    FakeRow& row = *db->byNumber(12);
    QVERIFY(store::asBool(row.v[store::Checkin]));
    const double stamp = std::get<store::DateTime>(row.v[store::Checkindate]).days;
    QVERIFY2(std::abs(stamp - nowDays()) < 5.0 / 86400, "local time, to the second or better");
    QCOMPARE(row.v[store::Bezahlt], store::Value(true));  // untouched
    QCOMPARE(row.v[store::Bezahltam], store::Value(store::DateTime{45000.5}));
    QVERIFY(!w->btin->isEnabled() && w->btout->isEnabled());
    QCOMPARE(w->lin->text(), QString("3 Teilnehmer sind schon eingecheckt"));
    QCOMPARE(w->lout->text(), QString("4 Teilnehmer sind noch nicht angekommen"));
    QCOMPARE(current(*w), 12);
    auto* m = w->DBGrid1->model();
    QVERIFY(m->data(m->index(w->teilnehmer.position(), 4), Qt::DisplayRole).toString().startsWith(u'✔'));

    QVERIFY2(w->status->text().startsWith("✔ ") && w->status->text().contains("Bernd Müller (RC) eingecheckt"),
             qPrintable(w->status->text()));
    QCOMPARE(w->status->property("tone").toString(), QString("done"));

    // Checking in again keeps the first arrival time and says since when.
    const store::Value arrival = db->byNumber(12)->v[store::Checkindate];
    doubleClick(w->DBGrid1->viewport(), w->DBGrid1->visualRect(m->index(w->teilnehmer.position(), 2)).center());
    QCOMPARE(db->byNumber(12)->v[store::Checkindate], arrival);
    QVERIFY2(w->status->text().contains("Bernd Müller (RC) ist schon seit"), qPrintable(w->status->text()));
    QCOMPARE(w->status->property("tone").toString(), QString("refused"));

    QTest::mouseClick(w->btout, Qt::LeftButton);
    QCOMPARE(db->byNumber(12)->v[store::Checkin], store::Value(false));
    QCOMPARE(db->byNumber(12)->v[store::Checkindate], store::Value(store::DateTime{0.0}));  // a value, not null
    QVERIFY(w->btin->isEnabled() && !w->btout->isEnabled());
    QCOMPARE(w->lin->text(), QString("2 Teilnehmer sind schon eingecheckt"));
}

void WindowTests::payment_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("paid");
    QTest::newRow("Ja") << "&Ja" << true;
    QTest::newRow("Nein") << "&Nein" << false;
    QTest::newRow("Escape") << "<esc>" << false;
    QTest::newRow("closed") << "<close>" << false;
}

void WindowTests::payment()
{
    QFETCH(QString, answer);
    QFETCH(bool, paid);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 1234);  // in, not paid
    QVERIFY(w->linkasso->isVisible());
    Answerer answerer;
    answerer.answers = {answer};
    const int counts = db->counts;
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].text, QString("Beitrag bar bezahlt?\n\nZoe Zander (%1): %2")
                                         .arg(store::asText(db->byNumber(1234)->v[store::Ruderverein]),
                                              QLocale().toCurrencyString(25.0)));
    const FakeRow& row = *db->byNumber(1234);
    QCOMPARE(store::asBool(row.v[store::Bezahlt]), paid);
    QCOMPARE(w->linkasso->isVisible(), !paid);
    QCOMPARE(db->counts, counts + (paid ? 1 : 0));
    if (paid) {
        QVERIFY(std::abs(std::get<store::DateTime>(row.v[store::Bezahltam]).days - nowDays()) < 5.0 / 86400);
        QCOMPARE(row.v[store::Checkin], store::Value(true));  // untouched
    } else {
        QVERIFY(store::isNull(row.v[store::Bezahltam]));
    }
}

// The payment question stands in the middle of the screen; the delete
// question over the window.
void WindowTests::questionPlacement()
{
    Desk w = openDesk(regatta());
    moveTo(*w, 1);  // not paid
    const QRect screen = w->screen()->geometry();
    w->move(screen.topLeft());
    QVERIFY((w->frameGeometry().center() - screen.center()).manhattanLength() > 100);
    Answerer answerer;
    answerer.answers = {"&Nein", "&Nein"};
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    w->DBGrid1->setFocus();
    QTest::keyClick(w->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(answerer.seen.size(), 2);
    QVERIFY(answerer.seen[0].text.startsWith("Beitrag bar bezahlt?"));
    QVERIFY(answerer.seen[1].text.startsWith("Teilnehmer Nr 1 Anna Albers"));
    const QPoint payment = answerer.seen[0].frame.center();
    const QPoint removal = answerer.seen[1].frame.center();
    QVERIFY2((payment - screen.center()).manhattanLength() <= 4, qPrintable(QDebug::toString(payment)));
    QVERIFY2((removal - w->frameGeometry().center()).manhattanLength() <= 4,
             qPrintable(QDebug::toString(removal)));
}

void WindowTests::otherDeskMeanwhile_data()
{
    QTest::addColumn<QString>("action");  // "in", "out", "pay"
    QTest::addColumn<int>("participant");
    QTest::addColumn<QString>("other");  // what another desk does between this desk's read and its write
    QTest::addColumn<bool>("written");   // this desk's values stored
    QTest::addColumn<QString>("said");
    QTest::newRow("check-in, club changed there") << "in" << 12 << "club" << true
                                                << "gespeichert, aber ein anderer Platz hatte gerade Verein geändert";
    QTest::newRow("check-in, checked in there") << "in" << 12 << "in" << false
                                              << "ist schon seit 09:15 eingecheckt (an einem anderen Platz)";
    // A check-out leaves the same values wherever it is made: the row holds
    // exactly what this desk meant, so it counts as done here too.
    QTest::newRow("check-out, checked out there") << "out" << 5 << "out" << false << "Max Maier (RC) ausgecheckt";
    QTest::newRow("payment, paid there") << "pay" << 1 << "pay" << false
                                       << "hat schon um 09:15 bezahlt – nicht noch einmal kassieren";
}

// Another desk writes the same participant while this desk acts: what it
// did stays, nothing is done twice, and the status line says so.
void WindowTests::otherDeskMeanwhile()
{
    QFETCH(QString, action);
    QFETCH(int, participant);
    QFETCH(QString, other);
    QFETCH(bool, written);
    QFETCH(QString, said);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, participant);
    const double nineFifteen = QDate(1899, 12, 30).daysTo(QDate::currentDate()) + 9.25 / 24;
    db->beforeUpdate = [&] {
        auto& v = db->byNumber(participant)->v;
        if (other == u"club") {
            v[store::Ruderverein] = QStringLiteral("RV Anders");
        } else if (other == u"in") {
            v[store::Checkin] = true;
            v[store::Checkindate] = store::DateTime{nineFifteen};
        } else if (other == u"out") {
            v[store::Checkin] = false;
            v[store::Checkindate] = store::DateTime{0.0};
        } else {
            v[store::Bezahlt] = true;
            v[store::Bezahltam] = store::DateTime{nineFifteen};
        }
    };
    const auto before = db->byNumber(participant)->v;
    Answerer answerer;
    answerer.answers = {"&Ja"};
    if (action == u"in")
        QTest::keyClick(w->snr, Qt::Key_Return);
    else if (action == u"out")
        QTest::keyClick(w->snr, Qt::Key_Escape);
    else
        QTest::mouseClick(w->linkasso, Qt::LeftButton);
    const auto& after = db->byNumber(participant)->v;
    const store::Column flag = action == u"pay" ? store::Bezahlt : store::Checkin;
    const store::Column date = action == u"pay" ? store::Bezahltam : store::Checkindate;
    if (written) {
        QCOMPARE(after[flag], store::Value(action != u"out"));
        QVERIFY(after[date] != before[date]);
        QCOMPARE(after[store::Ruderverein], store::Value(QStringLiteral("RV Anders")));
    } else if (other == u"out") {
        QCOMPARE(after[date], store::Value(store::DateTime{0.0}));
    } else {
        QCOMPARE(after[date], store::Value(store::DateTime{nineFifteen}));  // the other desk's time stays
    }
    QVERIFY2(w->status->text().contains(said), qPrintable(w->status->text()));
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
    QCOMPARE(answerer.seen.size(), action == u"pay" ? 1 : 0);  // no error box
}

// A post the database cannot take now (locked, unreachable) is taken as a
// waiting action and said in the desk's words, without the driver's; the
// list stays free, and the action is written once the database answers.
void WindowTests::pendingPost_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("said");
    QTest::newRow("locked") << int(store::Reason::Busy) << QString()
                            << "⚠ Check-in von Bernd Müller (RC) vorgemerkt – wird gespeichert, sobald die Datenbank "
                               "wieder antwortet. · Datenbank gesperrt – 1 Aktion wartet";
    QTest::newRow("unreachable") << int(store::Reason::IO) << QString()
                                 << "⚠ Check-in von Bernd Müller (RC) vorgemerkt – wird gespeichert, sobald die "
                                    "Datenbank wieder antwortet. · Keine Verbindung – 1 Aktion wartet";
    // SQLite's words for a full disk: never said as a lost connection.
    QTest::newRow("disk full") << int(store::Reason::IO) << QStringLiteral("Der Datenträger ist voll.")
                               << "⚠ Check-in von Bernd Müller (RC) vorgemerkt – wird gespeichert, sobald die "
                                  "Datenbank wieder antwortet. · Datenträger voll – 1 Aktion wartet";
}

// A change waiting for a locked or unreachable database is written by the
// desk itself as soon as the database answers again, once, and said.
void WindowTests::waitingChangeWrittenWithoutKeyPress()
{
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 12);
    Answerer answerer;
    db->failUpdates = store::Reason::IO;
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY(!storedCheckin(*db, 12));
    QTest::qWait(2 * Tfcheckin::kLiveViewInterval);
    QVERIFY(!storedCheckin(*db, 12));
    db->failUpdates.reset();
    QTRY_VERIFY_WITH_TIMEOUT(storedCheckin(*db, 12), 20 * Tfcheckin::kLiveViewInterval);
    QTRY_VERIFY(w->status->text().contains("eingecheckt"));
    QCOMPARE(db->writes, 1);
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
    QVERIFY(answerer.seen.isEmpty());
}

// The connection breaks after the database stored the check-in, before the
// desk heard so: the desk finds its own write in the row, says it is done,
// and a second press neither writes again nor calls it another desk's.
void WindowTests::lostReply()
{
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 12);
    Answerer answerer;
    db->loseReplies = 1;
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY(storedCheckin(*db, 12));
    QVERIFY2(w->status->text().startsWith(u"✔") && w->status->text().contains("eingecheckt"),
             qPrintable(w->status->text()));
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
    const store::Value arrived = db->byNumber(12)->v[store::Checkindate];
    db->loseReplies = 0;
    QTest::keyClick(w->snr, Qt::Key_Return);
    QCOMPARE(db->writes, 1);
    QCOMPARE(db->byNumber(12)->v[store::Checkindate], arrived);
    QVERIFY2(w->status->text().contains("schon seit"), qPrintable(w->status->text()));
    QVERIFY(answerer.seen.isEmpty());
}

// The server stops answering without closing the connection: the window
// answers within a moment anyway, says what is going on, and once the
// server answers again the check-in is stored once.
void WindowTests::stalledDatabase()
{
    auto db = regatta();
    // A record of its own: an action left waiting here must not reach
    // another test's database.
    Desk w = openBoundedDesk(db, QStringLiteral("stalled.sqlite"));
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    moveTo(*w, 12);
    Answerer answerer;

    db->stalled = true;
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY2(clock.elapsed() < 400, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(w->status->text().contains("nicht erreichbar") || w->status->text().contains("antwortet"),
             qPrintable(w->status->text()));
    // Further keys, the live view and painting find the worker still
    // waiting and give up at once.
    clock.restart();
    for (int i = 0; i < 5; ++i) {
        w->teilnehmer.checkForChanges();
        QTest::keyClick(w->snr, Qt::Key_Return);
        w->DBGrid1->viewport()->repaint();
    }
    QVERIFY2(clock.elapsed() < 400, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!storedCheckin(*db, 12));

    // The server answers again: the next press stores the check-in.
    db->stalled = false;
    QTest::qWait(50);
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY(storedCheckin(*db, 12));
    QVERIFY2(w->status->text().startsWith(u"✔"), qPrintable(w->status->text()));

    // The server stops in the middle of a write: the desk cannot know
    // whether it was stored and keeps it pending. It lands when the server
    // answers again, and the next press finds it there and writes nothing
    // more.
    moveTo(*w, 8);
    db->beforeUpdate = [&] { db->stalled = true; };
    clock.restart();
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY2(clock.elapsed() < 400, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
    db->stalled = false;
    QTRY_VERIFY(storedCheckin(*db, 8));
    const store::Value arrived = db->byNumber(8)->v[store::Checkindate];
    QTRY_VERIFY2_WITH_TIMEOUT(w->status->text().contains("antwortet wieder"), qPrintable(w->status->text()),
                              20 * Tfcheckin::kLiveViewInterval);
    QVERIFY2(w->status->text().startsWith(u"✔"), qPrintable(w->status->text()));
    QTest::keyClick(w->snr, Qt::Key_Return);
    QCOMPARE(db->writes, 2);
    QCOMPARE(db->byNumber(8)->v[store::Checkindate], arrived);
    QVERIFY2(w->status->text().contains("schon seit"), qPrintable(w->status->text()));
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.texts().join(" | ")));
}

void WindowTests::pendingPost()
{
    QFETCH(int, reason);
    QFETCH(QString, message);
    QFETCH(QString, said);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 12);
    const QString before = w->lin->text();
    db->failMessage = message;
    db->failUpdates = store::Reason(reason);
    Answerer answerer;
    QTest::keyClick(w->snr, Qt::Key_Return);
    QCOMPARE(w->status->text(), said);
    // The long message is shown whole, on two lines in a smaller font.
    const QRect room = w->status->contentsRect();
    QVERIFY(QFontMetrics(w->status->font())
                .boundingRect(QRect(0, 0, room.width() - 2 * w->status->indent(), 1000), Qt::TextWordWrap, said)
                .height() <= room.height());
    QVERIFY(!storedCheckin(*db, 12));
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
    // The grid shows the row as stored, marked as waiting; the count says
    // the waiting check-in beside the database's number.
    auto* m = w->DBGrid1->model();
    const int pos = w->teilnehmer.position();
    QCOMPARE(m->data(m->index(pos, 4), Qt::DisplayRole).toString(), QString("–"));
    QVERIFY(m->data(m->index(pos, 4), Qt::ToolTipRole).toString().contains("Check-in wartet"));
    QVERIFY(!m->data(m->index(pos + 1, 4), Qt::ToolTipRole).isValid());
    QCOMPARE(w->lin->text(), before + " (+1 wartend)");
    QVERIFY(!w->btin->isEnabled() && w->btout->isEnabled());

    // A second scan adds nothing; once the database answers, the next press
    // writes the waiting check-in, once.
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY2(w->status->text().contains("wartet schon"), qPrintable(w->status->text()));
    db->failUpdates.reset();
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY(storedCheckin(*db, 12));
    QCOMPARE(db->writes, 1);
    QVERIFY2(w->status->text().contains("Bernd Müller (RC) eingecheckt"), qPrintable(w->status->text()));
    QCOMPARE(w->lin->text(), QString("%1 Teilnehmer sind schon eingecheckt")
                                 .arg(before.section(u' ', 0, 0).toInt() + 1));
    QVERIFY(answerer.seen.isEmpty());

    // Waiting again: the cursor moves on freely, and the live view writes
    // it without a key press, the cursor staying where the volunteer is.
    moveTo(*w, 120);
    db->failUpdates = store::Reason(reason);
    QTest::keyClick(w->snr, Qt::Key_Return);
    QTest::keyClick(w->DBGrid1, Qt::Key_Up);
    QCOMPARE(current(*w), 12);
    QVERIFY(answerer.seen.isEmpty());
    db->failUpdates.reset();
    QTRY_VERIFY_WITH_TIMEOUT(storedCheckin(*db, 120), 20 * Tfcheckin::kLiveViewInterval);
    QCOMPARE(current(*w), 12);
    QCOMPARE(db->writes, 2);
}

void WindowTests::readOnlyDatabase()
{
    auto db = regatta();
    db->writable = false;
    Desk w = openDesk(db);
    Answerer answerer;
    // Said once at open; the actions are off, and say why when tried.
    QVERIFY(w->status->text().startsWith("⚠ Nur lesen: diese Datenbank kann hier nicht geändert werden"));
    QVERIFY(!w->btin->isEnabled() && !w->btout->isEnabled());
    QVERIFY(w->btin->toolTip().startsWith("Nur lesen"));
    QTest::keyClick(w->suche, Qt::Key_Return);
    QVERIFY(w->status->text().startsWith("✖ Nur lesen"));
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    QVERIFY(answerer.seen.isEmpty());
    QVERIFY(!storedCheckin(*db, 1));
}

void WindowTests::gridKeys()
{
    auto db = std::make_shared<FakeDatabase>();
    for (int i = 0; i < 100; ++i)
        db->add(i + 1, "V", QString("N%1").arg(i, 3, 10, QChar(u'0')));
    Desk w = openDesk(db);
    DataGrid* g = w->DBGrid1;
    g->setFocus();
    const int page = g->visibleRowCount();
    QVERIFY2(page > 5 && page < 30, qPrintable(QString::number(page)));
    auto pos = [&] { return w->teilnehmer.position(); };
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int expected;  // -1: last row; -2: bottom visible; -3: top visible
    };
    const Step steps[] = {
        {Qt::Key_Down, {}, 1},
        {Qt::Key_Right, {}, 2},
        {Qt::Key_Left, {}, 1},
        {Qt::Key_Up, {}, 0},
        {Qt::Key_Up, {}, 0},
        {Qt::Key_PageDown, {}, page},
        {Qt::Key_PageDown, {}, 2 * page},
        {Qt::Key_PageUp, {}, page},
        {Qt::Key_Down, Qt::ControlModifier, -2},
        {Qt::Key_Up, Qt::ControlModifier, -3},
        {Qt::Key_PageDown, Qt::ControlModifier, -2},
        {Qt::Key_End, {}, 99},
        {Qt::Key_Down, {}, 99},
        {Qt::Key_Home, {}, 0},
        {Qt::Key_End, Qt::ControlModifier, 99},
        {Qt::Key_Home, Qt::ControlModifier, 0},
        {Qt::Key_A, {}, 0},
        {Qt::Key_1, {}, 0},
        {Qt::Key_Insert, {}, 0},
        {Qt::Key_F2, {}, 0},
    };
    for (const Step& s : steps) {
        QTest::keyClick(g, s.key, s.mods);
        const int top = g->firstVisibleRow();
        const int expected =
            s.expected == -2 ? top + page - 1 : s.expected == -3 ? top : s.expected;
        QCOMPARE(pos(), expected);
        // The grid's current row is the list's cursor, on screen.
        QCOMPARE(g->currentIndex().row(), pos());
        QVERIFY(pos() >= g->firstVisibleRow() && pos() < g->firstVisibleRow() + page);
    }
    QCOMPARE(w->teilnehmer.rowCount(), 100);
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);

    // A click picks the row.
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, g->visualRect(g->model()->index(3, 1)).center());
    QCOMPARE(pos(), 3);
}

namespace {

QRect barPart(QScrollBar* bar, QStyle::SubControl part)
{
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.orientation = bar->orientation();
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = bar->sliderPosition();
    opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    opt.subControls = QStyle::SC_All;
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, part, bar);
}

std::shared_ptr<FakeDatabase> hundred()
{
    auto db = std::make_shared<FakeDatabase>();
    for (int i = 0; i < 100; ++i)
        db->add(i + 1, "V", QString("N%1").arg(i, 3, 10, QChar(u'0')));
    return db;
}

// The grid shows the list's cursor as current, on the page, and the
// participant bar's thumb stands for it.
QString gridOutOfStep(Tfcheckin& w)
{
    DataGrid* g = w.DBGrid1;
    QScrollBar* bar = g->participantBar();
    const int pos = w.teilnehmer.position();
    if (g->currentIndex().row() != pos)
        return QString("grid row %1, cursor %2").arg(g->currentIndex().row()).arg(pos);
    if (pos < g->firstVisibleRow() || pos >= g->firstVisibleRow() + g->visibleRowCount())
        return QString("cursor %1 off the page from %2").arg(pos).arg(g->firstVisibleRow());
    if (bar->value() != pos || bar->sliderPosition() != pos)
        return QString("thumb at %1, cursor %2").arg(bar->value()).arg(pos);
    if (bar->minimum() != 0 || bar->maximum() != w.teilnehmer.rowCount() - 1 ||
        bar->pageStep() != g->visibleRowCount())
        return QString("bar %1..%2 page %3").arg(bar->minimum()).arg(bar->maximum()).arg(bar->pageStep());
    return {};
}

}  // namespace

void WindowTests::scrollBar()
{
    Desk w = openDesk(hundred());
    DataGrid* g = w->DBGrid1;
    QScrollBar* bar = g->participantBar();
    QVERIFY(bar->isVisible());
    QVERIFY(!g->verticalScrollBar()->isVisible());
    const int page = g->visibleRowCount();
    auto pos = [&] { return w->teilnehmer.position(); };
    auto click = [&](QStyle::SubControl part) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, barPart(bar, part).center());
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<int(int pos, int top)> expected;  // from the state before the step
    };
    const Step steps[] = {
        {"arrow down: the row below the page", [&] { click(QStyle::SC_ScrollBarAddLine); },
         [&](int, int top) { return top + page; }},
        {"arrow down again", [&] { click(QStyle::SC_ScrollBarAddLine); },
         [&](int, int top) { return top + page; }},
        {"arrow up: the row above the page", [&] { click(QStyle::SC_ScrollBarSubLine); },
         [&](int, int top) { return top - 1; }},
        {"track below the thumb: a page on", [&] { click(QStyle::SC_ScrollBarAddPage); },
         [&](int p, int) { return p + page; }},
        {"track above the thumb: a page back", [&] { click(QStyle::SC_ScrollBarSubPage); },
         [&](int p, int) { return p - page; }},
        {"End key: thumb at the bottom", [&] { QTest::keyClick(g, Qt::Key_End); }, [](int, int) { return 99; }},
        {"arrow down on the last row", [&] { click(QStyle::SC_ScrollBarAddLine); }, [](int, int) { return 99; }},
        {"Home key", [&] { QTest::keyClick(g, Qt::Key_Home); }, [](int, int) { return 0; }},
        {"arrow up on the first row", [&] { click(QStyle::SC_ScrollBarSubLine); }, [](int, int) { return 0; }},
    };
    for (const Step& s : steps) {
        const int expected = s.expected(pos(), g->firstVisibleRow());
        s.act();
        QVERIFY2(pos() == expected, qPrintable(QString("%1: %2, not %3").arg(s.what).arg(pos()).arg(expected)));
        const QString wrong = gridOutOfStep(*w);
        QVERIFY2(wrong.isEmpty(), qPrintable(QString("%1: %2").arg(s.what, wrong)));
    }

    // Dragging the thumb changes nothing until it is released; then the
    // participant at the thumb's place becomes current.
    const QPoint grip = barPart(bar, QStyle::SC_ScrollBarSlider).center();
    QTest::mousePress(bar, Qt::LeftButton, {}, grip);
    QTest::mouseMove(bar, QPoint(grip.x(), bar->height() / 2));
    QTest::mouseMove(bar, QPoint(grip.x(), bar->height() / 2 + 5));
    QCOMPARE(pos(), 0);
    QCOMPARE(g->firstVisibleRow(), 0);
    const int dropped = bar->sliderPosition();
    QVERIFY2(dropped > 20 && dropped < 80, qPrintable(QString::number(dropped)));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(grip.x(), bar->height() / 2 + 5));
    QCOMPARE(pos(), dropped);
    QVERIFY2(gridOutOfStep(*w).isEmpty(), qPrintable(gridOutOfStep(*w)));

    // The bar's own "scroll here" sets its value directly: the cursor goes there too.
    bar->setValue(70);
    QCOMPARE(pos(), 70);
    QVERIFY2(gridOutOfStep(*w).isEmpty(), qPrintable(gridOutOfStep(*w)));

    // Shrinking the grid keeps the current participant on the page.
    QTest::keyClick(g, Qt::Key_PageDown);
    QTest::keyClick(g, Qt::Key_Down, Qt::ControlModifier);  // bottom row of the page
    w->resize(w->width(), w->height() - 150);
    QTRY_VERIFY2(gridOutOfStep(*w).isEmpty(), qPrintable(gridOutOfStep(*w)));
}

// The wheel moves the current participant (as many rows per notch as the
// desktop scrolls lines), so the row shown as current is the one the
// buttons act on.
void WindowTests::mouseWheel()
{
    Desk w = openDesk(hundred());
    DataGrid* g = w->DBGrid1;
    const int lines = QApplication::wheelScrollLines();
    auto turn = [&](int delta) {
        const QPointF at = g->viewport()->rect().center();
        QWheelEvent e(at, g->viewport()->mapToGlobal(at), {}, QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(g->viewport(), &e);
    };
    turn(-120);
    QCOMPARE(w->teilnehmer.position(), lines);
    for (int i = 0; i < 10; ++i)
        turn(-120);
    QCOMPARE(w->teilnehmer.position(), 11 * lines);
    QVERIFY2(gridOutOfStep(*w).isEmpty(), qPrintable(gridOutOfStep(*w)));
    turn(60);  // half a notch: not yet a row
    QCOMPARE(w->teilnehmer.position(), 11 * lines);
    turn(60);
    QCOMPARE(w->teilnehmer.position(), 10 * lines);
    QVERIFY2(gridOutOfStep(*w).isEmpty(), qPrintable(gridOutOfStep(*w)));
    QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
}

void WindowTests::gridDoubleClick()
{
    auto db = regatta();
    Desk w = openDesk(db);
    DataGrid* g = w->DBGrid1;
    auto* m = g->model();
    // On a row: its first click makes it current.
    doubleClick(g->viewport(), g->visualRect(m->index(3, 1)).center());
    QVERIFY(storedCheckin(*db, 8));
    // On the title row and on the empty area below the rows: the current one.
    moveTo(*w, 7);
    doubleClick(g->horizontalHeader()->viewport(), QPoint(60, 5));
    QVERIFY(storedCheckin(*db, 7));
    QCOMPARE(g->columnWidth(0), 46);  // no resize by the double-click
    moveTo(*w, 1);
    doubleClick(g->viewport(), QPoint(100, g->viewport()->height() - 5));
    QVERIFY(storedCheckin(*db, 1));
    QCOMPARE(current(*w), 1);
}

void WindowTests::gridDelete_data()
{
    QTest::addColumn<int>("participant");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("currentAfter");  // number; == participant when nothing was deleted
    QTest::newRow("Ja") << 8 << "&Ja" << 12;
    QTest::newRow("Nein") << 8 << "&Nein" << 8;
    QTest::newRow("a scanner's Enter") << 8 << "<enter>" << 8;
    QTest::newRow("closed") << 8 << "<close>" << 8;
    QTest::newRow("last row") << 1234 << "&Ja" << 120;
}

// The question names the participant and defaults to "Nein", so that one
// Enter never deletes anybody.
void WindowTests::gridDelete()
{
    QFETCH(int, participant);
    QFETCH(QString, answer);
    QFETCH(int, currentAfter);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, participant);
    const QString who = personOf(*db, participant);
    w->DBGrid1->setFocus();
    Answerer answerer;
    answerer.answers = {answer};
    QTest::keyClick(w->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].text, QString("Teilnehmer Nr %1 %2 löschen?\n\n"
                                            "Der Datensatz wird aus der Datenbank entfernt.")
                                        .arg(participant)
                                        .arg(who));
    QCOMPARE(answerer.seen[0].buttons, (QStringList{"&Ja", "&Nein"}));
    QCOMPARE(answerer.seen[0].defaultButton, QString("&Nein"));
    const bool deleted = currentAfter != participant;
    QCOMPARE(db->byNumber(participant) == nullptr, deleted);
    QCOMPARE(w->DBGrid1->model()->rowCount(), deleted ? 6 : 7);
    QCOMPARE(current(*w), currentAfter);
    QCOMPARE(w->DBGrid1->currentIndex().row(), w->teilnehmer.position());
    if (deleted)
        QCOMPARE(w->status->text(), QString("✔ Nr %1 %2 gelöscht (Strg+Z holt den Datensatz zurück)").arg(participant).arg(who));

    // A plain Delete does nothing; Ctrl+Delete in an empty list asks nothing.
    QTest::keyClick(w->DBGrid1, Qt::Key_Delete);
    QCOMPARE(answerer.seen.size(), 1);
    auto empty = std::make_shared<FakeDatabase>();
    Desk e = openDesk(empty);
    QTest::keyClick(e->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(answerer.seen.size(), 1);
}

void WindowTests::searchByName()
{
    Desk w = openDesk(regatta());
    QTest::mouseClick(w->suche, Qt::LeftButton);
    struct Step {
        const char* typed;  // appended; "\b" is Backspace
        int expected;
    };
    const Step steps[] = {
        {"M", 5}, {"ü", 8}, {"l", 12}, {"\b", 8}, {"\b", 5}, {"\b", 5},  // empty box: stays
        {"MÜLLER", 12}, {"\b\b\b\b\b\bmueLL", 7}, {"x", 7},               // no match: stays, no message
    };
    Answerer answerer;
    for (const Step& s : steps) {
        for (QChar c : QString::fromUtf8(s.typed)) {
            if (c == u'\b')
                QTest::keyClick(w->suche, Qt::Key_Backspace);
            else
                typeText(w->suche, QString(c));
        }
        QCOMPARE(current(*w), s.expected);
        QCOMPARE(w->DBGrid1->currentIndex().row(), w->teilnehmer.position());
    }
    QCOMPARE(w->suche->text(), QString("mueLLx"));
    QVERIFY(answerer.seen.isEmpty());
}

void WindowTests::searchByNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("error");
    QTest::newRow("1") << "1" << 1 << false;
    QTest::newRow("12 is not 1, 120 or 312") << "12" << 12 << false;
    QTest::newRow("German thousands separator") << "1.234" << 1234 << false;
    QTest::newRow("no such number") << "99" << 8 << false;
    QTest::newRow("letter: the text stays") << "1a" << 1 << true;
    QTest::newRow("blanks only") << "  " << 8 << true;
}

void WindowTests::searchByNumber()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(bool, error);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 8);
    QTest::mouseClick(w->suche, Qt::LeftButton);
    QTest::mouseClick(w->snr, Qt::LeftButton);  // entering empties the box
    Answerer answerer;
    QTest::keyClicks(w->snr, text);
    QCOMPARE(current(*w), expected);
    QCOMPARE(w->snr->text(), text);
    // A text that is no number is said in the status line, never in a box
    // that the next scan's Enter would dismiss unread.
    QVERIFY(answerer.seen.isEmpty());
    QCOMPARE(w->status->text().contains("keine Teilnehmernummer"), error);
}

void WindowTests::enteringClears()
{
    auto db = regatta();
    Desk w = openDesk(db);
    QTest::keyClicks(w->suche, "Zan");
    QCOMPARE(current(*w), 1234);
    const int counts = db->counts;
    QTest::keyClick(w->suche, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->snr);
    QCOMPARE(w->suche->text(), QString("Zan"));  // leaving keeps the text
    QTest::keyClicks(w->snr, "7");
    QCOMPARE(current(*w), 7);
    QTest::mouseClick(w->suche, Qt::LeftButton);
    QVERIFY(w->suche->text().isEmpty());
    QCOMPARE(w->snr->text(), QString("7"));
    QCOMPARE(current(*w), 7);  // entering does not move
    w->suche->setText("Mueller");  // already current: no refresh
    QCOMPARE(db->counts, counts + 1);
}

void WindowTests::barcodeScanner()
{
    auto db = regatta();
    Desk w = openDesk(db);
    w->snr->setFocus();
    QTest::keyClicks(w->snr, "120");
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY2(storedCheckin(*db, 120), qPrintable(w->status->text()));
    QVERIFY(!storedCheckin(*db, 12));
    QVERIFY(!storedCheckin(*db, 1));
    QCOMPARE(w->lin->text(), QString("3 Teilnehmer sind schon eingecheckt"));
}

// Scans and typed names as a scanner or a hurried volunteer sends them, "\n"
// being Enter: each lands on exactly the participant meant, Enter that
// cannot check the right person in checks in nobody, and a box's text is
// selected after each Enter so the next code replaces it.
namespace {

// One step of a volunteer or a scanner. "nr:TEXT" and "name:TEXT" click
// into a box and type; "type:TEXT" types where the focus is, "\n" being
// Enter; "row:NR" clicks participant NR's row; "key:Escape", "key:Up",
// "key:Down" press a key where the focus is; "click:nr", "click:in",
// "click:out" click the Nr box or a button.
void perform(Tfcheckin& w, FakeDatabase& db, const QString& step)
{
    const QString arg = step.section(u':', 1);
    auto typeHere = [&](const QString& text) {
        for (QChar c : text) {
            QWidget* f = QApplication::focusWidget();
            if (c == u'\n')
                QTest::keyClick(f, Qt::Key_Return);
            else
                typeText(f, QString(c));
        }
    };
    if (step.startsWith(u"nr:") || step.startsWith(u"name:")) {
        QLineEdit* box = step.startsWith(u"nr:") ? w.snr : w.suche;
        QTest::mouseClick(box, Qt::LeftButton);
        typeHere(arg);
    } else if (step.startsWith(u"type:")) {
        typeHere(arg);
    } else if (step.startsWith(u"row:")) {
        int at = -1;
        for (int i = 0; i < w.teilnehmer.rowCount(); ++i)
            if (store::asInt(w.teilnehmer.displayRow(i)[store::TeilnehmerNr]) == arg.toInt())
                at = i;
        QVERIFY(at >= 0);
        w.DBGrid1->scrollTo(w.DBGrid1->model()->index(at, 1));
        QTest::mouseClick(w.DBGrid1->viewport(), Qt::LeftButton, {},
                          w.DBGrid1->visualRect(w.DBGrid1->model()->index(at, 1)).center());
    } else if (step.startsWith(u"key:")) {
        const QMap<QString, Qt::Key> keys{
            {"Escape", Qt::Key_Escape}, {"Up", Qt::Key_Up}, {"Down", Qt::Key_Down}, {"Return", Qt::Key_Return}};
        QTest::keyClick(QApplication::focusWidget(), keys.value(arg));
    } else if (step == u"click:nr") {
        QTest::mouseClick(w.snr, Qt::LeftButton);
    } else if (step == u"click:in" || step == u"click:out") {
        QPushButton* b = step == u"click:in" ? w.btin : w.btout;
        if (b->isEnabled())
            QTest::mouseClick(b, Qt::LeftButton);
    } else {
        QFAIL(qPrintable("unknown step " + step));
    }
    Q_UNUSED(db);
}

// Every stored row by participant number.
std::map<int, std::array<store::Value, store::kColumnCount>> snapshot(const FakeDatabase& db)
{
    std::map<int, std::array<store::Value, store::kColumnCount>> rows;
    for (const auto& [key, row] : db.rows)
        rows[store::asInt(row.v[store::TeilnehmerNr])] = row.v;
    return rows;
}

}  // namespace

// The ways a desk once acted on someone other than the person meant, as
// key and click sequences: only the rows named change, to the flag given.
void WindowTests::neverTheWrongPerson_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QMap<int, bool>>("changed");  // participant -> checked in after
    QTest::newRow("Escape after a number that finds nobody")
        << QStringList{"nr:1234", "type:5", "key:Escape"} << QMap<int, bool>{};
    QTest::newRow("Escape after a name that finds nobody")
        << QStringList{"name:Zander", "type:x", "key:Escape"} << QMap<int, bool>{};
    QTest::newRow("Enter and the buttons after a miss")
        << QStringList{"name:Mai", "type:x\n", "click:out", "nr:12345", "click:in"} << QMap<int, bool>{};
    QTest::newRow("a scan into the list searches")
        << QStringList{"row:1", "type:12\n"} << QMap<int, bool>{{12, true}};
    QTest::newRow("a name scanned into the list searches")
        << QStringList{"row:1", "type:Müde\n"} << QMap<int, bool>{{8, true}};
    QTest::newRow("a click into the focused Nr box empties it")
        << QStringList{"nr:1\n", "click:nr", "type:8\n"} << QMap<int, bool>{{1, true}, {8, true}};
    QTest::newRow("a scan after a button disabled itself")
        << QStringList{"nr:12", "click:in", "type:7\n"} << QMap<int, bool>{{12, true}, {7, true}};
    QTest::newRow("Down from the name box reaches the namesake")
        << QStringList{"name:Müller", "key:Down", "type:\n"} << QMap<int, bool>{{120, true}};
    QTest::newRow("Escape checks out the one found")
        << QStringList{"nr:5", "key:Escape"} << QMap<int, bool>{{5, false}};
}

void WindowTests::neverTheWrongPerson()
{
    QFETCH(QStringList, steps);
    using Changed = QMap<int, bool>;
    QFETCH(Changed, changed);
    auto db = regatta();
    const auto before = snapshot(*db);
    Desk w = openDesk(db);
    Answerer answers;
    for (const QString& step : steps) {
        perform(*w, *db, step);
        if (QTest::currentTestFailed())
            return;
    }
    const auto after = snapshot(*db);
    QCOMPARE(after.size(), before.size());
    for (const auto& [nr, values] : before) {
        if (changed.contains(nr))
            QVERIFY2(store::asBool(after.at(nr)[store::Checkin]) == changed.value(nr), qPrintable(QString::number(nr)));
        else
            QVERIFY2(after.at(nr) == values, qPrintable(QString::number(nr)));
    }
    QVERIFY(answers.seen.isEmpty());
}

// Random mixes of scans, misses, Escape, clicks into the boxes, the list and
// the buttons, and Enter: whatever came before, a scan of a number followed
// by Enter or Escape changes that participant and no one else (or, after a
// stray half-typed text, nobody, saying so).
void WindowTests::onlyTheScannedChanges()
{
    auto db = regatta();
    Desk w = openDesk(db);
    Answerer answers;
    const QStringList noise{"nr:99", "name:Qu", "name:Mül", "row:7", "row:1234", "click:nr",
                            "key:Escape", "key:Down", "key:Up", "type:x", "type:4", "nr:12345",
                            "click:in", "click:out", "type:\n"};
    const int numbers[] = {1, 5, 7, 8, 12, 120, 1234};
    QRandomGenerator rng(20261213);
    for (int round = 0; round < 200; ++round) {
        // The noise may act on whoever it found; the check is the scan.
        QStringList steps;
        for (int n = rng.bounded(4); n > 0; --n) {
            steps << noise[rng.bounded(noise.size())];
            perform(*w, *db, steps.back());
        }
        const int nr = numbers[rng.bounded(int(std::size(numbers)))];
        const bool in = rng.bounded(2) == 0;
        const auto before = snapshot(*db);
        // A scanner types into whatever has the focus.
        perform(*w, *db, QStringLiteral("type:%1").arg(nr));
        perform(*w, *db, in ? QStringLiteral("key:Return") : QStringLiteral("key:Escape"));
        if (QTest::currentTestFailed())
            return;
        const auto after = snapshot(*db);
        for (const auto& [other, values] : before)
            if (other != nr)
                QVERIFY2(after.at(other) == values,
                         qPrintable(QStringLiteral("round %1: scan of %2 after %3 changed %4, status %5")
                                        .arg(round)
                                        .arg(nr)
                                        .arg(steps.join(u' '))
                                        .arg(other)
                                        .arg(w->status->text())));
        // A scan appended to a half-typed text finds nobody: then nobody
        // changes and the desk says so.
        const bool asScanned = store::asBool(after.at(nr)[store::Checkin]) == in;
        const bool refused = after.at(nr) == before.at(nr) && w->status->property("tone").toString() == u"refused";
        QVERIFY2(asScanned || refused,
                 qPrintable(QStringLiteral("round %1: %2 after %3, status %4")
                                .arg(round)
                                .arg(nr)
                                .arg(steps.join(u' '), w->status->text())));
    }
}

void WindowTests::scannerSafeBoxes_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QList<int>>("checkedIn");  // newly checked in, ascending
    QTest::addColumn<QStringList>("messages");
    const QStringList none;
    QTest::newRow("2, 1: not 21") << "snr" << "2\n1\n" << QList<int>{1, 2} << none;
    QTest::newRow("5, 7: not 57 (already in)") << "snr" << "5\n7\n" << QList<int>{5, 7} << none;
    QTest::newRow("names: Mül, Bau") << "suche" << "Mül\nBau\n" << QList<int>{2, 12} << none;
    QTest::newRow("unknown number: not whoever is current") << "snr" << "99\n7\n" << QList<int>{7} << none;
    QTest::newRow("already in: nothing") << "snr" << "57\n" << QList<int>{} << none;
    QTest::newRow("unknown name") << "suche" << "Xy\n" << QList<int>{} << none;
    QTest::newRow("sign then digits") << "snr" << "+7\n" << QList<int>{7} << none;
    QTest::newRow("lone sign") << "snr" << "-\n" << QList<int>{} << none;
}

void WindowTests::scannerSafeBoxes()
{
    QFETCH(QString, box);
    QFETCH(QString, keys);
    QFETCH(QList<int>, checkedIn);
    QFETCH(QStringList, messages);
    auto db = std::make_shared<FakeDatabase>();
    for (int nr : {1, 2, 5, 7, 12, 21})
        db->add(nr, "V", QStringList{"Albers", "Bauer", "Clausen", "Dietz", "Müller", "Fischer"}[db->rows.size()]);
    db->add(57, "V", "Gärtner", true);
    Desk w = openDesk(db);
    auto* edit = w->findChild<QLineEdit*>(box);
    QTest::mouseClick(edit, Qt::LeftButton);
    Answerer answerer;
    for (QChar c : keys) {
        if (c == u'\n') {
            QTest::keyClick(edit, Qt::Key_Return);
            QVERIFY(!edit->text().isEmpty());
            QCOMPARE(edit->selectedText(), edit->text());
        } else {
            typeText(edit, QString(c));
            QVERIFY(answerer.seen.isEmpty());  // nothing is said while typing
        }
    }
    QList<int> in;
    for (const auto& [key, row] : db->rows)
        if (store::asBool(row.v[store::Checkin]) && store::asInt(row.v[store::TeilnehmerNr]) != 57)
            in << store::asInt(row.v[store::TeilnehmerNr]);
    std::sort(in.begin(), in.end());
    QCOMPARE(in, checkedIn);
    QCOMPARE(answerer.texts(), messages);
}

// A box keeps its text until it is entered from another control: not after
// an error box, the payment question or the window coming back to front.
void WindowTests::textKept()
{
    auto db = regatta();
    Desk w = openDesk(db);
    Answerer answerer;
    QTest::mouseClick(w->snr, Qt::LeftButton);
    QTest::keyClicks(w->snr, "12a");
    QCOMPARE(answerer.seen.size(), 0);
    QVERIFY(w->status->text().contains("12a"));
    // The window comes back to front as the window system brings it.
    const auto backToFront = [&] {
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
    };
    backToFront();
    QCOMPARE(QApplication::focusWidget(), w->snr);
    QCOMPARE(w->snr->text(), QString("12a"));
    QCOMPARE(current(*w), 12);

    QTest::mouseClick(w->suche, Qt::LeftButton);
    typeText(w->suche, "Müd");
    answerer.answers = {"&Nein"};
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    QCOMPARE(answerer.seen.size(), 1);
    backToFront();
    QCOMPARE(QApplication::focusWidget(), w->suche);
    QCOMPARE(w->suche->text(), QString("Müd"));

    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    backToFront();
    QCOMPARE(QApplication::focusWidget(), w->suche);
    QCOMPARE(w->suche->text(), QString("Müd"));
    QCOMPARE(w->snr->text(), QString("12a"));

    // Tab and Shift+Tab into a box empty it, as the click does.
    QTest::keyClick(w->suche, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->snr);
    QVERIFY(w->snr->text().isEmpty());
    QCOMPARE(w->suche->text(), QString("Müd"));
    QTest::keyClick(w->snr, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), w->suche);
    QVERIFY(w->suche->text().isEmpty());
    QCOMPARE(current(*w), 8);

    // Enter on an empty list says what to do instead of naming edit modes.
    Desk e = openDesk(std::make_shared<FakeDatabase>());
    QTest::keyClick(e->suche, Qt::Key_Return);
    QVERIFY2(e->status->text().contains("Die Teilnehmerliste ist leer, es gibt niemanden einzuchecken. Das "
                                        "Regattabüro muss zuerst die Teilnehmer in die Datenbank eintragen."),
             qPrintable(e->status->text()));
}

// A search hit stands on the screen line the current row had, as far as the
// list allows at its ends.
void WindowTests::searchKeepsScreenLine()
{
    Desk w = openDesk(hundred());
    DataGrid* g = w->DBGrid1;
    const int page = g->visibleRowCount();
    QVERIFY(page > 8);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(g, Qt::Key_Down);
    QCOMPARE(g->currentLine(), 3);
    QTest::mouseClick(w->suche, Qt::LeftButton);
    struct Step {
        const char* typed;
        int position, line;
    };
    const Step steps[] = {
        {"N010", 10, 3},           // on the same page: still line 3
        {"N050", 50, 3},
        {"N001", 1, 1},            // the start of the list: no room above
        {"N099", 99, page - 1},    // the end: the grid stays filled
        {"N080", 80, page - 1},
        {"N002", 2, 2},
    };
    for (const Step& s : steps) {
        w->suche->setText(s.typed);  // one change, as pasted
        QCOMPARE(w->teilnehmer.position(), s.position);
        QCOMPARE(g->currentLine(), s.line);
        QVERIFY(gridOutOfStep(*w).isEmpty());
    }
}

// The row cut off at the bottom of the grid, clicked, becomes current where
// it is: the row under the pointer stays the same.
void WindowTests::clickOnPartlyVisibleRow()
{
    Desk w = openDesk(hundred());
    DataGrid* g = w->DBGrid1;
    const int rowHeight = g->verticalHeader()->defaultSectionSize();
    if (g->viewport()->height() % rowHeight < rowHeight / 3)
        w->resize(w->width(), w->height() + rowHeight / 2);
    QTRY_VERIFY(g->viewport()->height() % rowHeight >= rowHeight / 3);
    const int first = g->firstVisibleRow();
    const int cut = first + g->visibleRowCount();
    const int y = g->rowViewportPosition(cut) + 3;
    QVERIFY(y < g->viewport()->height());
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(100, y));
    QCOMPARE(w->teilnehmer.position(), cut);
    QCOMPARE(g->rowAt(y), cut);
    QCOMPARE(g->firstVisibleRow(), first);
    // Its double-click checks it in, and it still stays put.
    QTest::mouseDClick(g->viewport(), Qt::LeftButton, {}, QPoint(100, y));
    QVERIFY(store::asBool(w->teilnehmer.value(store::Checkin)));
    QCOMPARE(g->rowAt(y), cut);
}

// Participants without a number: an all-null first row still gets the
// counts, and moving between two of them refreshes the panel.
void WindowTests::participantsWithoutNumber()
{
    auto db = std::make_shared<FakeDatabase>();
    *db->find(db->add(std::nullopt, "", "")) = FakeRow{};
    db->add(std::nullopt, "Ina", "Ohne", true, true);
    db->add(3, "Kai", "Zahl");
    Desk w = openDesk(db);
    QCOMPARE(w->teilnehmer.position(), 0);
    // The count counts numbers: only Kai's.
    QCOMPARE(w->lin->text(), QString("0 Teilnehmer sind schon eingecheckt"));
    QCOMPARE(w->lout->text(), QString("1 Teilnehmer sind noch nicht angekommen"));
    QVERIFY(w->btin->isEnabled());
    QTest::keyClick(w->DBGrid1, Qt::Key_Down);
    QVERIFY(!w->btin->isEnabled());
    QVERIFY(w->btout->isEnabled());
    QVERIFY(!w->linkasso->isVisible());
    QTest::keyClick(w->DBGrid1, Qt::Key_Up);
    QVERIFY(w->btin->isEnabled());
    QVERIFY(w->linkasso->isVisible());
}

// Another desk (a second connection to the file) checks in, checks out and
// takes a payment: the rows in view and the counts follow within the live
// view's interval, with no key pressed, while the cursor, the typed text
// and a pending edit of this desk stay as they are.
void WindowTests::liveView()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("regatta.sqlite");
    store::sqlite::createTeilnehmerTable(path);
    std::vector<store::sqlite::Row> rows = {participant(1, "Anna", "Albers"), participant(2, "Bea", "Bauer"),
                                            participant(3, "Carl", "Clausen"), participant(4, "Dora", "Dietz")};
    rows[3][store::Checkin] = true;
    store::sqlite::insertRows(path, rows);
    Tfcheckin w;
    w.openDatabase(path);
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClicks(w.suche, "Bau");
    QCOMPARE(current(w), 2);
    QCOMPARE(w.lin->text(), QString("1 Teilnehmer sind schon eingecheckt"));

    auto other = store::openSqliteBackend(path);
    const auto keyOf = [&](int nr) { return keyOfNumber(*other, nr).value(); };
    const auto otherDeskSets = [&](int nr, store::Column column, const store::Value& value) {
        store::RowImage image;
        image.values = *other->readRow(keyOf(nr));
        const auto before = image.values;
        image.values[column] = value;
        image.changed.set(column);
        other->updateRow(keyOf(nr), before, image);
    };
    const auto cell = [&](int row, int column) {
        return w.DBGrid1->model()->index(row, column).data().toString();
    };
    const int interval = 2 * Tfcheckin::kLiveViewInterval + 500;

    // Check-in and payment elsewhere; the current participant (Bauer)
    // checked in elsewhere too: the buttons follow.
    otherDeskSets(3, store::Checkin, true);
    otherDeskSets(1, store::Bezahlt, true);
    otherDeskSets(2, store::Checkin, true);
    QTRY_COMPARE_WITH_TIMEOUT(w.lin->text(), QString("3 Teilnehmer sind schon eingecheckt"), interval);
    QTRY_VERIFY_WITH_TIMEOUT(cell(2, ParticipantModel::Checkin).startsWith(u'✔'), interval);
    QCOMPARE(cell(0, ParticipantModel::Bezahlt), QString("✔"));
    QVERIFY(cell(1, ParticipantModel::Checkin).startsWith(u'✔'));
    QVERIFY(!w.btin->isEnabled());
    QCOMPARE(w.lout->text(), QString("1 Teilnehmer sind noch nicht angekommen"));

    // A pending edit here is left alone while the other desk checks out.
    w.teilnehmer.beginEdit();
    w.teilnehmer.assign(store::Bezahlt, true);
    otherDeskSets(4, store::Checkin, false);
    QTRY_COMPARE_WITH_TIMEOUT(cell(3, ParticipantModel::Checkin), QString("–"), interval);
    QTRY_COMPARE_WITH_TIMEOUT(w.lin->text(), QString("2 Teilnehmer sind schon eingecheckt"), interval);
    QCOMPARE(w.teilnehmer.state(), store::ParticipantList::State::Editing);
    QVERIFY(w.teilnehmer.current().changed.test(store::Bezahlt));
    QCOMPARE(w.teilnehmer.value(store::Bezahlt), store::Value(true));
    QCOMPARE(current(w), 2);
    QCOMPARE(w.suche->text(), QString("Bau"));
}

void WindowTests::largeList()
{
    auto db = std::make_shared<FakeDatabase>();
    db->rows.reserve(100000);
    const QString vorname = QStringLiteral("Vorname");
    for (int i = 0; i < 100000; ++i)
        db->add(i + 1, vorname, QStringLiteral("Name") + QString::number(i));
    QElapsedTimer t;
    t.start();
    Desk w = openDesk(db);
    w->DBGrid1->viewport()->repaint();
    QTest::keyClick(w->DBGrid1, Qt::Key_End);
    w->DBGrid1->viewport()->repaint();
    QCOMPARE(current(*w), 100000);
    // A move re-marks just the row left and the row entered: a header told
    // of every row walks them all.
    QSignalSpy marks(w->DBGrid1->model(), &QAbstractItemModel::headerDataChanged);
    QTest::keyClick(w->DBGrid1, Qt::Key_Up);
    QSet<int> marked;
    for (const QList<QVariant>& m : marks) {
        QCOMPARE(m[1].toInt(), m[2].toInt());
        marked.insert(m[1].toInt());
    }
    QCOMPARE(marked, (QSet<int>{99998, 99999}));
    // The grid reads only what it paints; the time bound is loose on purpose
    // (sanitizers, a busy machine) and catches only a grid that walks the list.
    QVERIFY2(db->reads < 500, qPrintable(QString::number(db->reads)));
    QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
}

// The server stops answering. The desk takes scans of several participants
// as waiting actions, each answered within a moment, the cursor going to
// the participant scanned; a payment waits in the cash box. Meanwhile
// another desk checks one of them in. When the server answers again the
// live view writes the others, lists the conflict behind a button, not in a
// box, and overwrites nothing.
void WindowTests::offlineDesk()
{
    auto db = regatta();
    Desk w = openBoundedDesk(db, QStringLiteral("offline-desk.sqlite"));
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->checkChange(w.get());
    const QString arrived = w->lin->text();
    Answerer answerer;

    db->stalled = true;
    QElapsedTimer clock;
    for (int nr : {12, 8}) {
        clock.start();
        perform(*w, *db, QStringLiteral("nr:%1\n").arg(nr));
        // The first call waits out the limit once; every later one fails at once.
        QVERIFY2(clock.elapsed() < (nr == 12 ? 400 : 200), qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(current(*w), nr);
        QVERIFY2(w->status->text().contains("vorgemerkt"), qPrintable(w->status->text()));
    }
    QVERIFY2(w->status->text().endsWith("Keine Verbindung – 2 Aktionen warten"), qPrintable(w->status->text()));
    QCOMPARE(w->lin->text(), arrived + " (+2 wartend)");
    QVERIFY(!w->lout->text().contains("wartend"));
    moveTo(*w, 1);
    answerer.answers = {"&Ja"};
    clock.start();
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    QVERIFY2(w->kasse->text().endsWith("(+1 wartend, 25,00\u00A0€)"), qPrintable(w->kasse->text()));
    QVERIFY2(w->status->text().endsWith("3 Aktionen warten"), qPrintable(w->status->text()));
    moveTo(*w, 12);
    QVERIFY2(w->status->text().contains("Check-in wartet auf die Datenbank"), qPrintable(w->status->text()));
    QVERIFY(!storedCheckin(*db, 12) && !storedCheckin(*db, 8));

    // Another desk checks participant 8 in at its own time.
    db->byNumber(8)->v[store::Checkin] = true;
    db->byNumber(8)->v[store::Checkindate] = store::DateTime{45000.5};
    db->stalled = false;
    QTRY_VERIFY_WITH_TIMEOUT(w->status->text().contains("antwortet wieder"), 20 * Tfcheckin::kLiveViewInterval);
    QVERIFY2(w->status->text().contains("2 wartende Aktionen gespeichert") && w->status->text().contains("1 nicht"),
             qPrintable(w->status->text()));
    QVERIFY(storedCheckin(*db, 12));
    QVERIFY(store::asBool(db->byNumber(1)->v[store::Bezahlt]));
    QVERIFY(std::get<store::DateTime>(db->byNumber(8)->v[store::Checkindate]).days == 45000.5);
    QCOMPARE(db->writes, 2);
    QCOMPARE(current(*w), 12);
    QCOMPARE(w->kasse->text(), QString("Kasse: 1 Zahlung, 25,00\u00A0€"));
    QCOMPARE(w->lin->text(), QString("%1 Teilnehmer sind schon eingecheckt").arg(arrived.section(u' ', 0, 0).toInt() + 2));

    QVERIFY(w->konflikte->isVisible());
    QCOMPARE(w->konflikte->text(), QString("⚠ Konflikte (1)"));
    QVERIFY(w->konflikte->focusPolicy() == Qt::NoFocus);
    QTest::mouseClick(w->konflikte, Qt::LeftButton);
    QVERIFY(w->conflictList && w->conflictList->isVisible());
    const QString listed = w->conflictList->findChild<QPlainTextEdit*>()->toPlainText();
    QVERIFY2(listed.contains("Nr. 8 Udo Müde") && listed.contains("einchecken") && listed.contains("wollte"),
             qPrintable(listed));
    // Scans still go to the desk.
    QTRY_VERIFY(w->isActiveWindow());
    perform(*w, *db, "nr:5");
    QCOMPARE(current(*w), 5);
    QCOMPARE(answerer.seen.size(), 1);  // the payment question only
}

// A check-in still waiting for a locked database when the window closes is
// not lost: the next desk started on that database writes it, with its own
// arrival time, and says so.
void WindowTests::shutdownKeepsPendingChange()
{
    auto db = regatta();
    const auto openOn = [&] {
        auto w = std::make_unique<Tfcheckin>();
        w->db.database = QStringLiteral("kept-on-close.sqlite");
        w->db.openWith(std::make_unique<FakeBackend>(db));
        w->teilnehmer.open();
        w->showCentered();
        return w;
    };
    Answerer answerer;
    double pressedAt = 0;
    {
        auto w = openOn();
        moveTo(*w, 12);
        db->failUpdates = store::Reason::Busy;
        pressedAt = nowDays();
        w->btinClick();
        QCOMPARE(w->teilnehmer.state(), store::ParticipantList::State::Browsing);
        QVERIFY2(w->status->text().contains("1 Aktion wartet"), qPrintable(w->status->text()));
        w->liveView->stop();  // closed before the database answers again
    }
    QVERIFY(!storedCheckin(*db, 12));
    db->failUpdates.reset();
    auto w = openOn();
    w->replayPending();
    QVERIFY(storedCheckin(*db, 12));
    const double arrived = std::get<store::DateTime>(db->byNumber(12)->v[store::Checkindate]).days;
    QVERIFY(std::abs(arrived - pressedAt) < 2.0 / 86400);
    QVERIFY2(w->status->text().contains("1 wartende Änderung"), qPrintable(w->status->text()));
    QCOMPARE(db->writes, 1);
    QVERIFY(answerer.seen.isEmpty());
}

// Ctrl+Z (from the box a scan went into, or the button) takes back this
// desk's actions one after the other, each to exactly the values before;
// the cash box counts payments not taken back.
void WindowTests::undo()
{
    auto db = regatta();
    const auto before = snapshot(*db);
    Desk w = openDesk(db);
    Answerer answerer;
    perform(*w, *db, "nr:12\n");
    perform(*w, *db, "nr:5");
    QTest::keyClick(w->snr, Qt::Key_Escape);  // 5 was in
    QVERIFY(storedCheckin(*db, 12));
    QVERIFY(!storedCheckin(*db, 5));

    // A payment, counted in the cash box.
    moveTo(*w, 8);
    answerer.answers = {"&Ja"};
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    QVERIFY(store::asBool(db->byNumber(8)->v[store::Bezahlt]));
    QCOMPARE(w->kasse->text(), QString("Kasse: 1 Zahlung, 25,00\u00A0€"));

    QTest::keyClick(w->snr, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY2(w->status->text().contains("zurückgenommen"), qPrintable(w->status->text()));
    QCOMPARE(snapshot(*db).at(8), before.at(8));
    QCOMPARE(w->kasse->text(), QString("Kasse: 0 Zahlungen, 0,00\u00A0€"));
    QCOMPARE(current(*w), 8);

    QTest::keyClick(w->suche, Qt::Key_Z, Qt::ControlModifier);  // the check-out of 5
    QCOMPARE(snapshot(*db).at(5), before.at(5));
    QCOMPARE(current(*w), 5);
    QTest::mouseClick(w->undo, Qt::LeftButton);  // the check-in of 12
    QCOMPARE(snapshot(*db).at(12), before.at(12));
    QTest::keyClick(w->snr, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY2(w->status->text().contains("Nichts mehr"), qPrintable(w->status->text()));
    QVERIFY(snapshot(*db) == before);
    QCOMPARE(answerer.seen.size(), 1);  // the payment question only
}

// The desk on a real database file, with a second desk on the same file.
void WindowTests::sqliteDesk()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("regatta.sqlite");
    store::sqlite::createTeilnehmerTable(path);
    store::sqlite::insertRows(path, {participant(1, "Anna", "Albers"), participant(2, "Sam", "*Stern"),
                                     participant(3, "Fritz", "?Frage"), participant(4, "Hans", "#Hash"),
                                     participant(5, "Karl", "[Klammer"), participant(6, "Quirin", "\"Quote"),
                                     participant(7, "Paula", "Prozent"), participant(8, "Ute", "Unter_Strich"),
                                     participant(9, "Max", "Maier")});

    std::function<void()> otherDesk;
    Tfcheckin w;
    w.db.openWith(std::make_unique<HookedBackend>(store::openSqliteBackend(path), otherDesk));
    w.teilnehmer.open();
    QCOMPARE(w.teilnehmer.rowCount(), 9);
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(w.lout->text(), QString("9 Teilnehmer sind noch nicht angekommen"));

    // Every typed character stands for itself.
    struct Case {
        const char* typed;
        int expected;
    };
    const Case cases[] = {{"*", 2}, {"?", 3}, {"#", 4}, {"[", 5}, {"\"", 6},
                          {"%", 6}, {"Unter_", 8}, {"Unter%", 8}, {"_", 8}, {"-", 8}};
    for (const Case& c : cases) {
        QTest::mouseClick(w.snr, Qt::LeftButton);
        QTest::mouseClick(w.suche, Qt::LeftButton);
        QTest::keyClicks(w.suche, c.typed);
        QVERIFY2(current(w) == c.expected, c.typed);
    }

    // "-" found nobody: Enter changes nobody and selects it, so the next
    // text replaces it. Then check-in reaches the file.
    QTest::keyClick(w.suche, Qt::Key_Return);
    QCOMPARE(w.lin->text(), QString("0 Teilnehmer sind schon eingecheckt"));
    QTest::keyClicks(w.suche, "Unter");
    QCOMPARE(w.suche->text(), QString("Unter"));
    QTest::keyClick(w.suche, Qt::Key_Return);
    store::Connection other;
    other.database = path;
    other.open();
    auto stored = [&](int nr) {
        if (const auto key = keyOfNumber(*other.backend(), nr))
            return *other.backend()->readRow(*key);
        return std::array<store::Value, store::kColumnCount>{};
    };
    QVERIFY2(stored(8)[store::Checkin] == store::Value(true), qPrintable(w.status->text()));
    QCOMPARE(w.lin->text(), QString("1 Teilnehmer sind schon eingecheckt"));

    // The other desk records Ute's payment while this desk checks her out:
    // the check-out is stored at once without undoing the payment, and the
    // status line says what the other desk did.
    otherDesk = [&] {
        if (const auto key8 = keyOfNumber(*other.backend(), 8)) {
            const store::RowKey key = *key8;
            store::RowImage image;
            image.values = *other.backend()->readRow(key);
            const auto before = image.values;
            image.values[store::Bezahlt] = true;
            image.changed.set(store::Bezahlt);
            other.backend()->updateRow(key, before, image);
        }
    };
    Answerer answerer;
    QTest::keyClick(w.suche, Qt::Key_Escape);
    QCOMPARE(stored(8)[store::Checkin], store::Value(false));
    QCOMPARE(stored(8)[store::Bezahlt], store::Value(true));
    QCOMPARE(w.teilnehmer.state(), store::ParticipantList::State::Browsing);
    QVERIFY2(w.status->text().contains("anderer Platz") && w.status->text().contains("Zahlung"),
             qPrintable(w.status->text()));
    QCOMPARE(answerer.seen.size(), 0);
}

void WindowTests::unreadableDatabase()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("kaputt.sqlite");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    Tfcheckin w;
    Answerer answerer;
    w.openDatabase(path);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Critical);
    QVERIFY(!w.teilnehmer.isOpen());
    QCOMPARE(w.DBGrid1->model()->rowCount(), 0);
    QVERIFY(w.lin->text().isEmpty());
}

// What the desk shows when the configured file cannot be used: a file cut
// short names its damage and the check command, a FIFO is refused at once
// (opening it would wait for a writer). Nothing of the file is listed.
void WindowTests::damagedOrSpecialFileAtOpen_data()
{
    QTest::addColumn<qint64>("cut");  // bytes kept of a 2000-row demo; negative: that many less; 0: a FIFO
    QTest::newRow("cut mid-page") << qint64(-2048);
    QTest::newRow("cut at 100000 bytes") << qint64(100000);
    QTest::newRow("cut at 70000 bytes") << qint64(70000);
    QTest::newRow("cut at 17 whole pages") << qint64(17 * 4096);
    QTest::newRow("fifo") << qint64(0);
}

void WindowTests::damagedOrSpecialFileAtOpen()
{
    QFETCH(qint64, cut);
    QTemporaryDir dir;
    const QString path = dir.filePath("regatta.mdb");
    QString expected;
    if (cut == 0) {
#ifdef _WIN32
        QSKIP("Windows kennt keine FIFOs.");
#else
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
        expected = QStringLiteral("'%1' ist keine gewöhnliche Datei und damit keine Datenbankdatei.").arg(path);
    } else {
        QCOMPARE(QProcess::execute(ADMIN_EXE, {"create-demo", path, "--rows", "2000"}), 0);
        QFile f(path);
        QVERIFY(f.resize(cut < 0 ? f.size() + cut : cut));
    }
    Tfcheckin w;
    Answerer answerer;
    QElapsedTimer t;
    t.start();
    w.openDatabase(path);
    QVERIFY2(t.elapsed() < 5000, "the desk must not wait on the file");
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Critical);
    const QString text = answerer.seen[0].text;
    if (cut == 0) {
        QCOMPARE(text, expected);
    } else {
        // The damage is named once: the file's name, then what is wrong.
        QVERIFY2(text.startsWith(QStringLiteral("Die Datenbankdatei '%1' ist beschädigt: ").arg(path)), qPrintable(text));
        QCOMPARE(text.count(QStringLiteral("beschädigt")), 1);
        QVERIFY2(text.endsWith(QStringLiteral("Bitte mit 'checkin-admin check %1' prüfen.").arg(path)), qPrintable(text));
    }
    QVERIFY(!w.teilnehmer.isOpen());
    QVERIFY(!w.db.connected());
    QCOMPARE(w.DBGrid1->model()->rowCount(), 0);
}

// The desk by keyboard on a copy of a participant file of Access 2010
// another program made: number, Enter, and mdb-export shows the check-in
// with today's date; the row next to it is unchanged.
void WindowTests::checkInByKeyboardOnAccess2010File()
{
    const QString original = QStringLiteral(CHECKIN_FIXTURES "/desk/deskV2010.accdb");
    if (!QFile::exists(original))
        QSKIP("Die Access-Testdateien fehlen (../shared/fixtures/desk).");
    if (QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty())
        QFAIL("mdb-export fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test installiert es)");
    QTemporaryDir dir;
    const QString path = dir.filePath("regatta.accdb");
    QVERIFY(QFile::copy(original, path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const auto exported = [&](const QString& nr) {
        QProcess p;
        p.start(QStringLiteral("mdb-export"), {"-H", "-Q", "-d", "|", "-T", "%Y-%m-%d", path, "Teilnehmer"});
        p.waitForFinished(20000);
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
            if (line.section('|', 0, 0) == nr)
                return line.split('|');
        return QStringList();
    };
    const QStringList before = exported("2"), neighbour = exported("1");
    QCOMPARE(before.value(4), QString("0"));

    Tfcheckin w;
    Answerer answerer;
    w.openDatabase(path);
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::mouseClick(w.snr, Qt::LeftButton);
    QTest::keyClicks(w.snr, "2");
    QCOMPARE(current(w), 2);
    QTest::keyClick(w.snr, Qt::Key_Return);
    QVERIFY(answerer.seen.isEmpty());

    QStringList after = before;
    after[4] = QStringLiteral("1");
    after[5] = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    QCOMPARE(exported("2"), after);
    QCOMPARE(exported("1"), neighbour);
}

// A copy moved over the database file while the desk is open (as sync
// tools and restores do): the desk notices, opens the path again, and the
// check-in that was under way reaches the new file, as does the next one;
// an independent reader sees both in the Access file.
void WindowTests::fileReplacedAtPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("Access") << "regatta.mdb";
    QTest::newRow("SQLite") << "regatta.sqlite";
}

void WindowTests::fileReplacedAtPath()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const bool access = name.endsWith(".mdb");
    if (access) {
        QCOMPARE(QProcess::execute(ADMIN_EXE, {"create-demo", path, "--rows", "50"}), 0);
    } else {
        store::sqlite::createTeilnehmerTable(path);
        store::sqlite::insertRows(path, {participant(1, "Anna", "Albers"), participant(2, "Bernd", "Berger"),
                                         participant(3, "Clara", "Claasen")});
    }
    const auto storedIn = [&](int nr, const QString& file) {
        if (access) {
            QProcess p;
            p.start(QStringLiteral("mdb-export"), {"-H", "-Q", "-d", "|", file, "Teilnehmer"});
            p.waitForFinished(20000);
            for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
                if (line.section('|', 0, 0) == QString::number(nr))
                    return line.section('|', 4, 4) == u"1";
            return false;
        }
        store::Connection other;
        other.database = file;
        other.open();
        const auto key = keyOfNumber(*other.backend(), nr);
        return key && store::asBool((*other.backend()->readRow(*key))[store::Checkin]);
    };
    // Both start out not checked in.
    {
        store::Connection c;
        c.database = path;
        c.open();
        store::ParticipantList l(c);
        l.open();
        for (int nr : {1, 2, 3, 4}) {
            if (!l.locate("Teilnehmernr", QString::number(nr)))
                continue;  // the SQLite file has three
            if (store::asBool(l.value(store::Checkin))) {
                l.beginEdit();
                l.assign(store::Checkin, false);
                l.post();
            }
        }
    }

    Tfcheckin w;
    Answerer answerer;
    w.openDatabase(path);
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));

    QVERIFY(QFile::copy(path, path + ".neu"));
#ifdef _WIN32
    // Windows replaces a file only while nobody holds it open without
    // leave to delete it; where it refuses, the desk cannot meet a
    // replaced file either.
    if (!::MoveFileExW(reinterpret_cast<const wchar_t*>((path + ".neu").utf16()),
                       reinterpret_cast<const wchar_t*>(path.utf16()), MOVEFILE_REPLACE_EXISTING))
        QSKIP("Windows lässt die geöffnete Datenbankdatei nicht ersetzen.");
#else
    QVERIFY(::rename(QFile::encodeName(path + ".neu").constData(), QFile::encodeName(path).constData()) == 0);
#endif
    QTest::mouseClick(w.snr, Qt::LeftButton);
    QTest::keyClicks(w.snr, "1");
    QTest::keyClick(w.snr, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(storedIn(1, path), 5 * Tfcheckin::kLiveViewInterval);
    QTRY_VERIFY(w.status->text().contains("gespeichert") || w.status->text().contains("eingecheckt"));
    QCOMPARE(current(w), 1);

    QTest::mouseClick(w.snr, Qt::LeftButton);
    QTest::keyClicks(w.snr, "2");
    QTest::keyClick(w.snr, Qt::Key_Return);
    QVERIFY(storedIn(2, path));

    // Moved away, with nothing in its place for a while (a sync tool
    // between delete and copy): the desk keeps its list, the scan waits and
    // reaches neither the moved file nor a desk that gave up; the copy that
    // then appears at the path gets it. An SQLite file in WAL mode cannot
    // be moved while open without leaving its log behind, so only the
    // Access file is.
    if (!access)
        return;
    const QString away = path + ".weg";
    if (!QFile::rename(path, away)) {
#ifdef _WIN32
        QSKIP("Windows lässt die geöffnete Datenbankdatei nicht verschieben.");
#else
        QFAIL("rename");
#endif
    }
    QTRY_VERIFY_WITH_TIMEOUT(w.status->text().contains("lässt sich an ihrem Ort nicht neu öffnen"),
                             3 * Tfcheckin::kLiveViewInterval);
    QTest::mouseClick(w.snr, Qt::LeftButton);
    QTest::keyClicks(w.snr, "3");
    QTest::keyClick(w.snr, Qt::Key_Return);
    QCOMPARE(current(w), 3);
    const int line = w.DBGrid1->currentLine();
    QVERIFY2(w.status->text().endsWith("1 Aktion wartet"), qPrintable(w.status->text()));
    QTest::qWait(2 * Tfcheckin::kLiveViewInterval);
    QVERIFY(w.teilnehmer.isOpen());
    QVERIFY(!storedIn(3, away));
    QVERIFY(QFile::copy(away, path));
    QTRY_VERIFY_WITH_TIMEOUT(storedIn(3, path), 10 * Tfcheckin::kLiveViewInterval);
    QTRY_VERIFY2(w.status->text().contains("wurde ersetzt (kopiert, verschoben oder wiederhergestellt) und ist neu "
                                                "geöffnet · 1 wartende Änderung(en) gespeichert"),
                 qPrintable(w.status->text()));
    QVERIFY(!storedIn(3, away));
    QCOMPARE(current(w), 3);
    QCOMPARE(w.DBGrid1->currentLine(), line);

    // An Access file without the table in its place: the list is let go
    // and a scan changes nobody; once the right file is back, the number
    // in the box is the participant Enter acts on.
    const QString empty = dir.filePath("leer.mdb");
    QVERIFY(jet::createDatabase(QFile::encodeName(empty).toStdString()).ok());
    QVERIFY(QFile::copy(path, away + "2"));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(empty, path));
    QTRY_VERIFY_WITH_TIMEOUT(w.status->text().contains("gibt es in der Datenbank nicht"),
                             3 * Tfcheckin::kLiveViewInterval);
    QVERIFY2(w.status->text().contains("bis dahin wird nichts gespeichert"), qPrintable(w.status->text()));
    QTest::mouseClick(w.snr, Qt::LeftButton);
    QTest::keyClicks(w.snr, "4");
    QTest::keyClick(w.snr, Qt::Key_Return);
    QVERIFY2(w.status->text().contains("nichts gespeichert"), qPrintable(w.status->text()));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(away + "2", path));
    QTRY_VERIFY_WITH_TIMEOUT(w.status->text().contains("ist neu geöffnet"), 10 * Tfcheckin::kLiveViewInterval);
    QCOMPARE(current(w), 4);
    QVERIFY(!storedIn(4, path));
    QTest::keyClick(w.snr, Qt::Key_Return);
    QVERIFY(storedIn(4, path));
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.texts().join(" | ")));
}

// ---- a scan is one event ----------------------------------------------------

namespace {

// Types `keys` where the focus is: at a scanner's pace (no pause) or a
// person's (150 ms apart); "\n" is Enter.
void keysAt(const QString& keys, int delay)
{
    for (QChar c : keys) {
        QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (!at && top->isVisible() && top->objectName() == u"fcheckin")
                at = top;
        if (c == u'\n')
            QTest::keyClick(at, Qt::Key_Return, {}, delay);
        else
            typeText(at, QString(c));
        if (delay && c != u'\n')
            QTest::qWait(delay);
    }
}

bool storedPaid(FakeDatabase& db, int nr)
{
    return store::asBool(db.byNumber(nr)->v[store::Bezahlt]);
}

}  // namespace

void WindowTests::scanClosesPaymentQuestion_data()
{
    QTest::addColumn<QString>("keys");
    QTest::newRow("scanner") << "<keys:12\n>";
    QTest::newRow("typed by a person") << "<slowkeys:12\n>";
}

// The payment question is open and the next participant's number arrives:
// the question closes unanswered (nothing paid) and the number is checked in.
void WindowTests::scanClosesPaymentQuestion()
{
    QFETCH(QString, keys);
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 1);  // not paid
    Answerer answerer;
    answerer.answers = {keys};
    QTest::mouseClick(w->linkasso, Qt::LeftButton);
    QTRY_VERIFY2(storedCheckin(*db, 12), qPrintable(w->status->text() + " | " + w->snr->text() + " | " + (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString("-"))));
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(answerer.seen[0].text.startsWith("Beitrag bar bezahlt?"));
    QVERIFY(!storedPaid(*db, 1));
    QVERIFY(!storedCheckin(*db, 1));
    QCOMPARE(current(*w), 12);
    QVERIFY2(w->status->text().contains("Frage „Beitrag bar bezahlt?“ für Anna Albers geschlossen – nichts kassiert"),
             qPrintable(w->status->text()));
    QVERIFY(!QApplication::activeModalWidget());
}

void WindowTests::missLeavesNoTarget_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("prefix");  // the participant the first digits find
    QTest::newRow("a number past the list") << "6000" << 60;
    QTest::newRow("20 digits") << "12345678901234567890" << 123;
    QTest::newRow("an EAN") << "4006381333931" << 400;
    QTest::newRow("past any integer") << "4294967329" << 42;
}

// A scan that finds nobody chooses nobody: no row highlighted, the actions
// disabled, and Enter after emptying the box changes nobody.
void WindowTests::missLeavesNoTarget()
{
    QFETCH(QString, code);
    QFETCH(int, prefix);
    auto db = std::make_shared<FakeDatabase>();
    for (int nr : {60, 123, 400, 42, 4})
        db->add(nr, "V", QStringLiteral("Name%1").arg(nr));
    const auto before = snapshot(*db);
    Desk w = openDesk(db);
    QTest::mouseClick(w->snr, Qt::LeftButton);
    QTest::keyClicks(w->snr, code.left(code.size() - 1));
    QCOMPARE(current(*w), prefix == 42 ? 42 : prefix);  // found while typing, then no more
    keysAt(code.right(1) + "\n", 0);
    QVERIFY2(w->status->text().contains("niemand gefunden"), qPrintable(w->status->text()));
    QVERIFY(w->DBGrid1->selectionModel()->selectedRows().isEmpty());
    QCOMPARE(w->DBGrid1->model()->headerData(w->teilnehmer.position(), Qt::Vertical, Qt::UserRole).toInt(),
             int(ParticipantModel::NoMark));
    QVERIFY(!w->btin->isEnabled() && !w->btout->isEnabled() && !w->linkasso->isEnabled());
    QTest::mouseClick(w->snr, Qt::LeftButton);  // empties the box
    QVERIFY(w->snr->text().isEmpty());
    QTest::keyClick(w->snr, Qt::Key_Return);
    QVERIFY2(w->status->text().contains("Niemand gewählt"), qPrintable(w->status->text()));
    QTest::keyClick(w->snr, Qt::Key_Escape);
    QVERIFY(snapshot(*db) == before);
    // Something found chooses again.
    keysAt("4\n", 0);
    QVERIFY(storedCheckin(*db, 4));
    QVERIFY(!w->DBGrid1->selectionModel()->selectedRows().isEmpty());
}

void WindowTests::scanAfterLetters_data()
{
    QTest::addColumn<int>("delay");  // between the letters typed by hand
    QTest::newRow("typed slowly") << 150;
    QTest::newRow("typed fast") << 40;
}

// Letters typed into the name box, then a scan: the scan's digits are the
// number, not the end of a name.
void WindowTests::scanAfterLetters()
{
    QFETCH(int, delay);
    auto db = regatta();
    Desk w = openDesk(db);
    QTest::mouseClick(w->suche, Qt::LeftButton);
    QTest::keyClicks(w->suche, "Ma", {}, delay);
    QTest::qWait(200);  // the hand goes to the scanner
    keysAt("8\n", 0);
    QVERIFY2(storedCheckin(*db, 8), qPrintable(w->status->text()));
    QCOMPARE(current(*w), 8);
    QVERIFY(!storedCheckin(*db, 7) && !storedCheckin(*db, 1));
    QCOMPARE(w->snr->text(), QString("8"));
    QVERIFY(w->suche->text().isEmpty());  // no stale name beside the number
}

// Ctrl+Delete asks; a scan then closes the question unanswered, deletes
// nobody, and checks the scanned participant in.
void WindowTests::scanClosesDeleteQuestion()
{
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 5);
    w->DBGrid1->setFocus();
    Answerer answerer;
    answerer.answers = {"<keys:7\n>"};
    QTest::keyClick(w->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
    QTRY_VERIFY(storedCheckin(*db, 7));
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(db->rows.size(), std::size_t(7));
    QVERIFY2(w->status->text().contains("Frage „löschen?“ für Max Maier geschlossen") &&
                 w->status->text().contains("nichts gelöscht"),
             qPrintable(w->status->text()));
}

// An undo refused because another desk changed the participant since is
// said in words and leaves the chain: the next Ctrl+Z takes back the action
// before it.
void WindowTests::refusedUndoLeavesChain()
{
    auto db = regatta();
    Desk w = openDesk(db);
    Answerer answerer;
    perform(*w, *db, "nr:1\n");
    perform(*w, *db, "nr:7\n");
    QVERIFY(storedCheckin(*db, 1) && storedCheckin(*db, 7));
    db->byNumber(7)->v[store::Checkindate] = store::DateTime{45001.25};  // another desk, another time
    QTest::keyClick(w->snr, Qt::Key_Z, Qt::ControlModifier);
    const QString refused = w->status->text();
    QVERIFY2(refused.contains("nicht zurückgenommen") && refused.contains("eingecheckt um 16.03.2023 06:00") &&
                 refused.contains("Die nächste Rücknahme gilt der Aktion davor"),
             qPrintable(refused));
    QVERIFY2(!refused.contains(u'=') && !refused.contains("1899") && !refused.contains("checkin"), qPrintable(refused));
    QVERIFY(storedCheckin(*db, 7));
    QTest::keyClick(w->snr, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(!storedCheckin(*db, 1));
    QVERIFY2(w->status->text().contains("zurückgenommen"), qPrintable(w->status->text()));
    QVERIFY(storedCheckin(*db, 7));
}

// F8 (and Alt+B) ask for the payment from anywhere; the control is in the
// Tab chain. Only a deliberate answer pays.
void WindowTests::keyboardPayment()
{
    auto db = regatta();
    Desk w = openDesk(db);
    Answerer answerer;
    moveTo(*w, 1);
    answerer.answers = {"&Ja"};
    QTest::keyClick(w->snr, Qt::Key_F8);
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(storedPaid(*db, 1));
    moveTo(*w, 1234);
    answerer.answers = {"&Nein"};
    QTest::keyClick(w->snr, Qt::Key_B, Qt::AltModifier);
    QCOMPARE(answerer.seen.size(), 2);
    QVERIFY(!storedPaid(*db, 1234));
    QCOMPARE(w->snr->text(), QString("1234"));  // Alt+B typed nothing
    // Tab reaches the control; Space presses it.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->btout->setFocus();
    QTest::keyClick(w->btout, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->linkasso);
    answerer.answers = {"&Ja"};
    QTest::keyClick(w->linkasso, Qt::Key_Space);
    QTRY_VERIFY(storedPaid(*db, 1234));
}

// Another desk's change reaches the status line with the list, in the same
// look for changes.
void WindowTests::statusFollowsList()
{
    auto db = regatta();
    Desk w = openDesk(db);
    moveTo(*w, 12);
    QVERIFY2(w->status->text().contains("noch nicht eingecheckt"), qPrintable(w->status->text()));
    db->byNumber(12)->v[store::Checkin] = true;
    db->byNumber(12)->v[store::Checkindate] = store::nowLocal();
    w->retryWaiting();  // the live view's tick
    QVERIFY(w->DBGrid1->model()->data(w->DBGrid1->model()->index(w->teilnehmer.position(), 4)).toString().startsWith(u'✔'));
    QVERIFY2(w->status->text().contains("seit") && w->status->text().contains("eingecheckt") &&
                 !w->status->text().contains("noch nicht"),
             qPrintable(w->status->text()));
    QVERIFY(!w->btin->isEnabled() && w->btout->isEnabled());
}

// Actions waiting for a locked database: closing says how many wait and
// that the next start writes them; the next start says the database is
// locked (not away) and writes them once it is free; a conflict met then
// stays listed after another restart until it is marked done.
void WindowTests::waitingAcrossRestart()
{
    auto db = regatta();
    const auto openOn = [&] {
        auto w = std::make_unique<Tfcheckin>();
        w->db.database = QStringLiteral("restart-locked.sqlite");
        w->db.openWith(std::make_unique<FakeBackend>(db));
        w->teilnehmer.open();
        w->showCentered();
        if (!QTest::qWaitForWindowActive(w.get()))
            qWarning("window did not become active");
        return w;
    };
    Answerer answerer;
    {
        Desk w = openOn();
        db->failUpdates = store::Reason::Busy;
        perform(*w, *db, "nr:12\n");
        perform(*w, *db, "nr:8\n");
        QVERIFY2(w->status->text().endsWith("Datenbank gesperrt – 2 Aktionen warten"), qPrintable(w->status->text()));
        w->close();
        QTRY_COMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen[0].text, QString("2 Änderungen warten noch auf die Datenbank. Sie werden beim "
                                                "nächsten Start dieses Platzes gespeichert."));
    }
    {
        Desk w = openOn();
        w->replayPending();
        QVERIFY2(w->status->text().contains("Datenbank gesperrt – 2 Aktionen warten"), qPrintable(w->status->text()));
        // Legible: the panel's status line is never squeezed below 13 px.
        QVERIFY(w->status->font().pixelSize() >= 13);
        QVERIFY(!storedCheckin(*db, 12));
        // Another desk checks 8 in at its own time; then the lock goes.
        db->byNumber(8)->v[store::Checkin] = true;
        db->byNumber(8)->v[store::Checkindate] = store::DateTime{45000.5};
        db->failUpdates.reset();
        QTRY_VERIFY_WITH_TIMEOUT(storedCheckin(*db, 12), 20 * Tfcheckin::kLiveViewInterval);
        QTRY_VERIFY(w->konflikte->isVisible());
        QCOMPARE(w->konflikte->text(), QString("⚠ Konflikte (1)"));
        w->close();
        QCOMPARE(answerer.seen.size(), 1);  // nothing waits any more: no word at closing
    }
    Desk w = openOn();
    w->replayPending();  // what the desk does when it opens its database
    QVERIFY(w->konflikte->isVisible());
    QTest::mouseClick(w->konflikte, Qt::LeftButton);
    auto* done = w->conflictList->findChild<QDialogButtonBox*>()->buttons().first();
    QTest::mouseClick(done, Qt::LeftButton);
    QVERIFY(!w->konflikte->isVisible());
    w->close();
    Desk again = openOn();
    again->replayPending();
    QVERIFY(!again->konflikte->isVisible());
}

// A key held down (or a scanner gone wild) fills a box only as far as a
// name goes, and the desk keeps answering.
void WindowTests::heldKey()
{
    Desk w = openDesk(regatta());
    QTest::mouseClick(w->suche, Qt::LeftButton);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 5000; ++i)
        QTest::keyClick(w->suche, Qt::Key_A);
    QCOMPARE(w->suche->text().size(), 60);
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(w->status->text().size() < 200, qPrintable(w->status->text()));
    QTest::qWait(200);  // the hand goes to the scanner
    keysAt("5\n", 0);
    QCOMPARE(current(*w), 5);
}

// While the database does not answer, a participant never read before is
// still found by number or name (the list knows them), said as such, and a
// scan of him or her waits instead of finding nobody; it is written once the
// database answers again.
void WindowTests::awayDatabaseStillFinds()
{
    auto db = std::make_shared<FakeDatabase>();
    for (int i = 1; i <= 300; ++i)
        db->add(i, "V", QStringLiteral("N%1").arg(i, 3, 10, QChar(u'0')));
    Desk w = openBoundedDesk(db, QStringLiteral("away-desk.sqlite"));
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    Answerer answerer;
    db->stalled = true;
    // Never on the screen, never read. Typed here, where each key waits
    // for the database once: a scanner's keys would not be told from a
    // person's, and Enter acts on the number the box shows.
    QTest::mouseClick(w->snr, Qt::LeftButton);
    QTest::keyClicks(w->snr, "250", {}, 120);
    QTest::keyClick(w->snr, Qt::Key_Return, {}, 120);
    QVERIFY2(current(*w) == 250, qPrintable(w->snr->text() + " | " + w->status->text()));
    QVERIFY2(w->status->text().contains("vorgemerkt"), qPrintable(w->status->text()));
    perform(*w, *db, "name:N270");
    QCOMPARE(current(*w), 270);
    QVERIFY2(w->status->text().contains("Nr 270 gefunden – die Datenbank antwortet gerade nicht"),
             qPrintable(w->status->text()));
    QVERIFY(!w->status->text().contains("niemand"));
    // At a scanner's pace the first key's wait for the database makes the
    // rest look like a scan of its own ("60" of "260"): that is refused,
    // never taken for participant 60.
    perform(*w, *db, "nr:260\n");
    const QString said = w->status->text();
    QVERIFY2(said.contains("noch einmal scannen") || (said.contains("vorgemerkt") && current(*w) == 260),
             qPrintable(said));
    db->stalled = false;
    QTRY_VERIFY_WITH_TIMEOUT(storedCheckin(*db, 250), 20 * Tfcheckin::kLiveViewInterval);
    QVERIFY(!storedCheckin(*db, 270) && !storedCheckin(*db, 60));
    QCOMPARE(db->writes, said.contains("vorgemerkt") ? 2 : 1);
}

QTEST_MAIN(WindowTests)
#include "window_tests.moc"

// Started while its database file is not there (a share not connected
// yet): a box and the empty desk say why, nothing can be pressed and no
// figure shows; once the file is there the desk opens it on its own, and
// a scan checks in.
void WindowTests::startWithoutDatabase()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("freigabe");
    const QString path = folder + "/regatta.sqlite";
    Answerer answerer;
    Tfcheckin w;
    w.openDatabase(path);
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY2(answerer.seen[0].text.contains("nicht erreichbar") && answerer.seen[0].text.contains(path),
             qPrintable(answerer.seen[0].text));
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QVERIFY2(w.status->text().contains("Keine Datenbank geöffnet") && w.status->text().contains("Neuer Versuch läuft"),
             qPrintable(w.status->text()));
    for (QWidget* control : std::initializer_list<QWidget*>{w.btin, w.btout, w.linkasso})
        QVERIFY(!control->isEnabled() || !control->isVisible());
    QVERIFY(!w.lin->isVisible() && !w.lout->isVisible());
    QVERIFY(w.lin->text().isEmpty());

    QVERIFY(QDir().mkpath(folder));
    store::sqlite::createTeilnehmerTable(path);
    store::sqlite::insertRows(path, {participant(1, "Anna", "Albers"), participant(2, "Bea", "Bauer")});
    QTRY_VERIFY_WITH_TIMEOUT(w.status->text().contains("jetzt geöffnet"), 20 * Tfcheckin::kLiveViewInterval);
    QVERIFY(w.lout->isVisible());
    QCOMPARE(w.lout->text(), QString("2 Teilnehmer sind noch nicht angekommen"));
    QTest::keyClicks(w.snr, "2");
    QTest::keyClick(w.snr, Qt::Key_Return);
    store::Connection other;
    other.database = path;
    other.open();
    const auto key = keyOfNumber(*other.backend(), 2);
    QVERIFY(key);
    QVERIFY2(other.backend()->readRow(*key)->at(store::Checkin) == store::Value(true), qPrintable(w.status->text()));
    QCOMPARE(answerer.seen.size(), 1);
}

// Ctrl+Z while the check-in's write is still on its way to a server that
// holds it: the desk never says "zurückgenommen" while the change may
// still land. Whether it lands or not, the row ends as it was before, and
// only then is the undo said as done.
void WindowTests::undoWhileWriteOnItsWay_data()
{
    QTest::addColumn<bool>("lands");
    QTest::newRow("the write lands") << true;
    QTest::newRow("the write fails") << false;
}

void WindowTests::undoWhileWriteOnItsWay()
{
    QFETCH(bool, lands);
    auto db = regatta();
    Desk w = openBoundedDesk(db, QStringLiteral("undo-in-flight-%1.sqlite").arg(lands));
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    Answerer answerer;
    moveTo(*w, 12);
    const store::Value before = db->byNumber(12)->v[store::Checkindate];
    db->beforeUpdate = [&] { db->stalled = true; };
    QTest::keyClick(w->snr, Qt::Key_Return);
    QTRY_VERIFY(db->stalled);
    QTest::keyClick(w->snr, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY2(!w->status->text().contains("zurückgenommen.") && w->status->text().contains("unterwegs"),
             qPrintable(w->status->text()));
    if (!lands)
        db->failUpdates = store::Reason::Busy;
    db->stalled = false;
    if (lands)
        QTRY_VERIFY(storedCheckin(*db, 12));
    QTest::qWait(50);
    db->failUpdates.reset();
    QTRY_VERIFY2_WITH_TIMEOUT(w->status->text().contains("zurückgenommen"), qPrintable(w->status->text()),
                              20 * Tfcheckin::kLiveViewInterval);
    QVERIFY(!storedCheckin(*db, 12));
    QCOMPARE(db->byNumber(12)->v[store::Checkindate], before);
    QCOMPARE(db->writes, lands ? 2 : 0);
    // Nothing waits any more, and the undo chain goes on from here.
    QVERIFY(w->desk->view().waiting.empty());
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.texts().join(" | ")));
}

// Another program holds the Access file locked (an import): a scan waits
// only a moment, the window goes on answering and says the action waits;
// once the lock is gone it is stored, once.
void WindowTests::lockedFileKeepsTheWindowAnswering()
{
#ifdef _WIN32
    QSKIP("Die Sperre hält hier ein Python-Skript mit POSIX-Sperren; unter Windows prüfen das die Engine-Tests.");
#endif
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        QSKIP("/usr/bin/python3 fehlt (hält die Sperre der Datei).");
    if (QStandardPaths::findExecutable(QStringLiteral("mdb-export")).isEmpty())
        QFAIL("mdb-export fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test installiert es)");
    QTemporaryDir dir;
    const QString path = dir.filePath("regatta.mdb");
    QCOMPARE(QProcess::execute(ADMIN_EXE, {"create-demo", path, "--rows", "40"}), 0);
    const auto arrived = [&] {
        QProcess p;
        p.start(QStringLiteral("mdb-export"), {"-H", "-Q", "-d", "|", path, "Teilnehmer"});
        p.waitForFinished(20000);
        QStringList in;
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
            if (line.section('|', 4, 4) == "1")
                in << line.section('|', 0, 0);
        return in;
    };
    const QStringList before = arrived();
    const QString nr = [&] {
        for (int n = 1; n <= 40; ++n)
            if (!before.contains(QString::number(n)))
                return QString::number(n);
        return QString();
    }();
    Answerer answerer;
    Tfcheckin w;
    w.openDatabase(path);
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));

    // A lock of the whole file, as another program's writer takes it.
    QProcess holder;
    holder.start(QStringLiteral("/usr/bin/python3"),
                 {"-c", "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'r+b')\n"
                        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                        "print('locked', flush=True)\n"
                        "time.sleep(4)\n",
                  path});
    QVERIFY(holder.waitForReadyRead(20000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    QElapsedTimer t;
    t.start();
    QTest::mouseClick(w.snr, Qt::LeftButton);
    QTest::keyClicks(w.snr, nr);
    QTest::keyClick(w.snr, Qt::Key_Return);
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    QVERIFY2(w.status->text().contains("gesperrt") && w.status->text().contains("wartet"), qPrintable(w.status->text()));
    // Typing meanwhile lands at once.
    t.restart();
    QTest::mouseClick(w.suche, Qt::LeftButton);
    QTest::keyClicks(w.suche, "B");
    QCOMPARE(w.suche->text(), QString("B"));
    QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
    QVERIFY(holder.waitForFinished(20000));
    QTRY_VERIFY_WITH_TIMEOUT(arrived().contains(nr), 30 * Tfcheckin::kLiveViewInterval);
    QCOMPARE(arrived().size(), before.size() + 1);
    QVERIFY2(answerer.seen.isEmpty(), qPrintable(answerer.texts().join(" | ")));
}

// The desk's record can no longer be written between an action's first
// line and its outcome (a disk that filled up; here a file made
// unchangeable): the check-in is stored and said so with the record's
// problem; it is not settled and said again at every tick, and a later
// refusal (nothing can be recorded any more) stays on the line.
void WindowTests::recordDiskFull()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("protokoll");
    QVERIFY(QDir().mkpath(folder));
    const auto recordFile = [&] {
        const QStringList files = QDir(folder).entryList(QDir::Files);
        return files.size() == 1 ? folder + u'/' + files.front() : QString();
    };
    struct Changeable {
        std::function<QString()> file;
        ~Changeable()
        {
            if (!file().isEmpty())
                QProcess::execute("chattr", {"-i", file()});
        }
    } changeable{recordFile};

    auto db = regatta();
    desk::Controller::Settings settings;
    settings.recordFolder = folder;
    Tfcheckin w(nullptr, 0, settings);
    w.db.database = QStringLiteral("full-record.sqlite");
    w.db.openWith(std::make_unique<FakeBackend>(db));
    w.teilnehmer.open();
    w.showCentered();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    Answerer answerer;
    moveTo(w, 12);
    // After the action's first line, before its write.
    bool frozen = false;
    db->beforeUpdate = [&] { frozen = QProcess::execute("chattr", {"+i", recordFile()}) == 0; };
    QTest::keyClick(w.snr, Qt::Key_Return);
    if (!frozen)
        QSKIP("chattr +i geht hier nicht (braucht root und ein Dateisystem wie ext4).");
    QVERIFY(storedCheckin(*db, 12));
    const QString said = w.status->text();
    QVERIFY2(said.contains("eingecheckt – Das Protokoll"), qPrintable(said));
    for (int i = 0; i < 3; ++i) {
        w.retryWaiting();
        QCOMPARE(w.status->text(), said);
    }
    QCOMPARE(db->writes, 1);
    QVERIFY(w.desk->view().waiting.empty());

    moveTo(w, 8);
    QTest::keyClick(w.snr, Qt::Key_Return);
    QVERIFY(!storedCheckin(*db, 8));
    const QString refused = w.status->text();
    QVERIFY2(refused.contains("nicht gespeichert: Das Protokoll"), qPrintable(refused));
    QVERIFY2(refused.contains("keine Berechtigung"), qPrintable(refused));  // in German, never the system's English
    for (int i = 0; i < 3; ++i) {
        w.retryWaiting();
        QCOMPARE(w.status->text(), refused);
    }
    w.close();
}

// A big regatta's counts of six digits keep their words inside the panel.
void WindowTests::sixDigitCountsFit()
{
    auto db = std::make_shared<FakeDatabase>();
    for (int i = 0; i < 123456; ++i)
        db->add(i + 1, "X", "Zett", i < 100000);
    Desk w = openDesk(db);
    w->replayPending();  // as at start: the counts are read
    QCOMPARE(w->lin->text(), QString("100000 Teilnehmer sind schon eingecheckt"));
    for (QLabel* count : {w->lin, w->lout}) {
        QVERIFY(count->isVisible());
        QVERIFY2(count->geometry().right() < w->Panel1->width(), qPrintable(count->objectName()));
        QVERIFY2(count->width() >= count->sizeHint().width(), qPrintable(count->objectName()));
    }
}
