// The desk's rules, driven the way a busy desk drives them: seeded random
// sequences of typing at a person's pace, scans at a scanner's pace (of
// numbers that exist and numbers that do not: long ones, EANs, numbers past
// any integer), Enter, Escape, Tab, clicks on rows, boxes and buttons, the
// payment and delete questions opened and answered (or not), other desks'
// changes, a locked or unreachable database and conflicts. A small model
// beside the controller says which participant each step may change and
// whom the boxes name; after every step:
//
//  1. only the participants the step may change have changed (the one the
//     volunteer saw chosen for an action, the one a question was about, the
//     one scanned, what waited for a tick, what this desk did for an undo);
//  2. no fee was recorded as paid without a deliberate answer to the
//     payment question (a click on "Ja", Alt+J, or a person's Enter);
//  3. every scan acted on that number (checked in, already in, or waiting),
//     or was refused with a message and chose nobody; no question is open
//     after a scan;
//  4. the participant the desk shows as chosen is the one the boxes' text
//     finds (or nobody after a miss).
//
// A failure prints the seed and the failing sequence, shrunk to a short
// one. CHECKIN_MODEL_STEPS sets the number of steps (default 100 000),
// CHECKIN_MODEL_SEED the first seed (default fixed, so the suite is the
// same on every run; `make model-test` runs longer from a new seed).
#include "desk/controller.h"
#include "desk/texts.h"
#include "fake_backend.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <map>
#include <set>

namespace {

using desk::Box;
using desk::Button;
using desk::Focus;
using desk::Key;
using Row = std::array<store::Value, store::kColumnCount>;

struct Step {
    enum Kind {
        Type,        // text at a person's pace where the focus is
        Scan,        // digits at a scanner's pace, then Enter
        Enter,       // a person's Enter
        Escape,
        Tab,
        ClickRow,    // arg: list position (modulo the list)
        ClickBox,    // arg: 0 name, 1 number
        ClickButton, // arg: 0 in, 1 out, 2 pay, 3 undo
        PayKey,
        UndoKey,
        Answer,      // arg: 1 yes, 0 no (a click on the question's button); 2 Alt+J, 3 Alt+N
        DeleteKey,   // Ctrl+Delete in the list
        OtherDesk,   // arg: participant index; another desk checks in/out or takes the fee
        Fail,        // arg: 0 locked, 1 unreachable: writes fail from now
        Heal,        // writes succeed again
        Race,        // another desk writes the next row this desk writes, just before it
        Tick,        // the live view's second
    };
    Kind kind = Tick;
    QString text;
    int arg = 0;

    QString describe() const
    {
        static const char* names[] = {"Type",   "Scan",   "Enter",   "Escape",    "Tab", "ClickRow",
                                      "ClickBox", "ClickButton", "PayKey", "UndoKey", "Answer", "DeleteKey",
                                      "OtherDesk", "Fail", "Heal", "Race", "Tick"};
        QString d = QString::fromLatin1(names[kind]);
        if (!text.isEmpty())
            d += QStringLiteral("(\"%1\")").arg(text);
        if (kind == ClickRow || kind == ClickBox || kind == ClickButton || kind == Answer || kind == OtherDesk
            || kind == Fail)
            d += QStringLiteral("(%1)").arg(arg);
        return d;
    }
};

// The participants: numbers that are prefixes of others and of long codes,
// last names that share their first letters.
struct Person {
    int nr;
    const char* first;
    const char* last;
    bool in;
    bool paid;
};
const Person kPeople[] = {
    {1, "Anna", "Albers", false, false},    {12, "Bernd", "Bauer", false, true},  {120, "Carl", "Baum", true, false},
    {6, "Dora", "Berg", false, false},      {60, "Emil", "Berger", false, false}, {7, "Frida", "Clausen", true, true},
    {8, "Gert", "Dietz", false, false},     {42, "Hanna", "Dietrich", false, false},
    {400, "Ida", "Engel", false, false},    {123, "Jan", "Fischer", true, false}, {5, "Kai", "Maier", false, false},
    {57, "Lea", "Mai", true, true},         {9, "Max", "Albers", false, false},
};

// Codes a scanner may send: participants' numbers, and numbers of nobody
// whose prefixes are participants.
const char* const kCodes[] = {"1",    "12",   "120",  "6",   "60",  "7",    "8",    "42",
                              "400",  "123",  "5",    "57",  "9",   "6000", "0120", "99",
                              "12345678901234567890", "4006381333931", "4294967329", "2147483648", "0"};
const char* const kTyped[] = {"B",  "Ba",  "Bau", "Baum", "Ber", "berg", "Di",  "Dietr", "X",  "Mai", "Ma",
                              "al", "Alb", "Cl",  "E",    "F",   "Q",    "1",   "12",    "60", "6",   "40",
                              "4",  "0",   "7",   "j",    "n",   "Bau8", "8",   "12a",   "z"};

std::vector<Step> generate(quint32 seed, int count)
{
    QRandomGenerator rng(seed);
    std::vector<Step> steps;
    steps.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Step s;
        const int r = int(rng.bounded(100));
        if (r < 16) {
            s.kind = Step::Type;
            s.text = QString::fromUtf8(kTyped[rng.bounded(int(std::size(kTyped)))]);
        } else if (r < 32) {
            s.kind = Step::Scan;
            s.text = QString::fromLatin1(kCodes[rng.bounded(int(std::size(kCodes)))]);
        } else if (r < 40) {
            s.kind = Step::Enter;
        } else if (r < 44) {
            s.kind = Step::Escape;
        } else if (r < 48) {
            s.kind = Step::Tab;
        } else if (r < 54) {
            s.kind = Step::ClickRow;
            s.arg = int(rng.bounded(20));
        } else if (r < 58) {
            s.kind = Step::ClickBox;
            s.arg = int(rng.bounded(2));
        } else if (r < 66) {
            s.kind = Step::ClickButton;
            s.arg = int(rng.bounded(4));
        } else if (r < 70) {
            s.kind = Step::PayKey;
        } else if (r < 73) {
            s.kind = Step::UndoKey;
        } else if (r < 79) {
            s.kind = Step::Answer;
            s.arg = int(rng.bounded(4));
        } else if (r < 80) {
            s.kind = Step::DeleteKey;
        } else if (r < 85) {
            s.kind = Step::OtherDesk;
            s.arg = int(rng.bounded(int(std::size(kPeople))));
        } else if (r < 87) {
            s.kind = Step::Fail;
            s.arg = int(rng.bounded(2));
        } else if (r < 90) {
            s.kind = Step::Heal;
        } else if (r < 92) {
            s.kind = Step::Race;
        } else {
            s.kind = Step::Tick;
        }
        steps.push_back(s);
    }
    return steps;
}

// Every stored row with its participant number: the rows are few, a plain
// copy is the cheapest.
using Snapshot = std::vector<std::pair<int, Row>>;
Snapshot snapshot(const FakeDatabase& db)
{
    Snapshot rows;
    rows.reserve(db.rows.size());
    for (const auto& [key, row] : db.rows)
        rows.emplace_back(store::asInt(row.v[store::TeilnehmerNr]), row.v);
    return rows;
}

const Row* rowOf(const Snapshot& rows, int nr)
{
    for (const auto& [n, row] : rows)
        if (n == nr)
            return &row;
    return nullptr;
}

// One desk on a fresh database, run step by step, with the model's checks.
class Run {
public:
    Run(const QString& recordFolder, int id) : db_(std::make_shared<FakeDatabase>())
    {
        for (const Person& p : kPeople)
            db_->add(p.nr, QString::fromUtf8(p.first), QString::fromUtf8(p.last), p.in, p.paid);
        conn_.database = QStringLiteral("model-%1.sqlite").arg(id);
        conn_.openWith(std::make_unique<FakeBackend>(db_));
        list_.open();
        desk::Controller::Settings settings;
        settings.recordFolder = recordFolder;
        settings.deskName = QStringLiteral("Modell");
        ctl_ = std::make_unique<desk::Controller>(conn_, list_, query_, settings);
        ctl_->opened();
        sync();
        model_ = shown();
    }
    ~Run()
    {
        ctl_.reset();
        list_.close();
        conn_.close();
    }

    // Runs one step; an empty text when every check held, else what failed.
    QString step(const Step& s)
    {
        const auto before = snapshot(*db_);
        const std::optional<int> chosen = shown();
        const desk::Question question = ctl_->view().question;
        std::set<int> waitingBefore = waiting();
        other_.clear();
        deliberatePay_.reset();
        deliberateDelete_.reset();
        mayAlso_.clear();
        bool searched = false;

        switch (s.kind) {
        case Step::Type:
            edited_ = false;
            for (QChar c : s.text)
                typeKey(QString(c), 180);
            searched = edited_;
            break;
        case Step::Scan:
            ms_ += 300;  // the scanner comes after a pause of the hands
            for (QChar c : s.text)
                typeKey(QString(c), 4);
            key(Key::Kind::Enter, 4);
            break;
        case Step::Enter: key(Key::Kind::Enter, 400); break;
        case Step::Escape: key(Key::Kind::Escape, 400); break;
        case Step::Tab:
            if (!ctl_->view().question.open())
                tab();
            break;
        case Step::ClickRow:
            if (!ctl_->view().question.open() && list_.isOpen() && list_.rowCount() > 0) {
                list_.moveTo(s.arg % list_.rowCount());
                focus_ = Focus::Grid;
                ctl_->chosenByHand();
                model_ = currentNumber();
                sync();
            }
            break;
        case Step::ClickBox:
            if (!ctl_->view().question.open()) {
                const Box b = s.arg ? Box::Number : Box::Name;
                focus_ = s.arg ? Focus::Number : Focus::Name;
                ctl_->entered(b);
                sync();
            }
            break;
        case Step::ClickButton: clickButton(s.arg); break;
        case Step::PayKey: key(Key::Kind::Pay, 400); break;
        case Step::UndoKey: key(Key::Kind::Undo, 400); break;
        case Step::Answer:
            if (s.arg >= 2) {
                // Alt+J, Alt+N: the question's own keys.
                if (question.open() && s.arg == 2)
                    (question.kind == desk::Question::Kind::Payment ? deliberatePay_ : deliberateDelete_) =
                        question.number;
                ms_ += 400;
                Key k;
                k.kind = s.arg == 2 ? Key::Kind::Yes : Key::Kind::No;
                k.ms = ms_;
                ctl_->key(focus_, k);
                sync();
            } else if (question.open()) {
                if (s.arg)
                    (question.kind == desk::Question::Kind::Payment ? deliberatePay_ : deliberateDelete_) =
                        question.number;
                ctl_->answered(question.id, s.arg != 0);
                sync();
            }
            break;
        case Step::DeleteKey:
            if (!ctl_->view().question.open()) {
                focus_ = Focus::Grid;
                ctl_->deleteRequested();
                sync();
            }
            break;
        case Step::OtherDesk: {
            FakeRow* r = db_->byNumber(kPeople[s.arg].nr);
            if (!r)
                break;
            if (s.arg % 2) {
                r->v[store::Bezahlt] = true;
                r->v[store::Bezahltam] = store::nowLocal();
            } else {
                const bool in = !store::asBool(r->v[store::Checkin]);
                r->v[store::Checkin] = in;
                r->v[store::Checkindate] = in ? store::nowLocal() : store::DateTime{0.0};
            }
            other_.insert(kPeople[s.arg].nr);
            break;
        }
        case Step::Fail: db_->failUpdates = s.arg ? store::Reason::IO : store::Reason::Busy; break;
        case Step::Heal: db_->failUpdates.reset(); break;
        case Step::Race:
            // The row this desk writes next is changed by another desk first.
            db_->beforeUpdate = [this] {
                if (list_.position() < 0)
                    return;
                const int nr = store::asInt(list_.value(store::TeilnehmerNr));
                if (FakeRow* r = db_->byNumber(nr)) {
                    r->v[store::Ruderverein] = QStringLiteral("RC anders");
                    other_.insert(nr);
                }
            };
            break;
        case Step::Tick:
            ctl_->tick();
            sync();
            break;
        }

        if (!unanswered_.isEmpty())
            return std::exchange(unanswered_, QString());

        // 1. Only those the step may change.
        const auto after = snapshot(*db_);
        std::set<int> may = mayAlso_;
        const bool acts = s.kind == Step::Enter || s.kind == Step::Escape || s.kind == Step::ClickButton
                          || s.kind == Step::Type || s.kind == Step::Scan || s.kind == Step::Answer;
        if (acts && chosen)
            may.insert(*chosen);
        if (question.number)
            may.insert(*question.number);
        if (s.kind == Step::Scan && !s.text.isEmpty() && s.text.size() <= 9)
            may.insert(s.text.toInt());
        if (s.kind == Step::Tick || s.kind == Step::UndoKey || s.kind == Step::ClickButton || acts)
            may.insert(waitingBefore.begin(), waitingBefore.end());
        if (s.kind == Step::UndoKey || (s.kind == Step::ClickButton && s.arg == 3))
            may.insert(actedOn_.begin(), actedOn_.end());
        // An undo may take back any action this desk took, also one whose
        // row another desk had already brought to the same values.
        if (acts)
            actedOn_.insert(may.begin(), may.end());
        for (const auto& [nr, row] : before) {
            const Row* now = rowOf(after, nr);
            const bool changed = !now || *now != row;
            if (changed && !other_.count(nr) && !may.count(nr))
                return QStringLiteral("Nr %1 geändert, erlaubt waren: %2").arg(nr).arg(list(may));
            if (changed && may.count(nr))
                actedOn_.insert(nr);
            // 2. A fee only after a deliberate answer.
            if (now && !store::asBool(row[store::Bezahlt]) && store::asBool((*now)[store::Bezahlt])
                && !other_.count(nr) && deliberatePay_ != nr && !paymentsAnswered_.count(nr))
                return QStringLiteral("Nr %1 als bezahlt gespeichert ohne bewusste Antwort").arg(nr);
            if (!now && deliberateDelete_ != nr)
                return QStringLiteral("Nr %1 gelöscht ohne bewusste Antwort").arg(nr);
        }
        if (deliberatePay_)
            paymentsAnswered_.insert(*deliberatePay_);

        // 3. A scan acted, waits, or was refused with a message.
        if (s.kind == Step::Scan) {
            const desk::View& v = ctl_->view();
            if (v.question.open())
                return QStringLiteral("Nach dem Scan ist eine Frage offen");
            const bool someone = s.text.size() <= 9 && rowOf(after, s.text.toInt()) && s.text.toInt() > 0;
            if (someone) {
                const int nr = s.text.toInt();
                const bool in = store::asBool((*rowOf(after, nr))[store::Checkin]);
                const bool waits = waiting().count(nr) > 0;
                const bool said = v.tone == desk::Tone::Refused || v.tone == desk::Tone::Warning;
                if (!in && !waits && !said)
                    return QStringLiteral("Scan %1: weder eingecheckt noch wartend noch abgelehnt: %2").arg(nr).arg(v.status);
                if (shown() != nr && !(said && !v.target))
                    return QStringLiteral("Scan %1: gewählt ist %2").arg(nr).arg(shown().value_or(-1));
            } else {
                if (v.target)
                    return QStringLiteral("Scan %1 findet niemanden, gewählt ist aber %2").arg(s.text).arg(*shown());
                if (!v.status.contains(QStringLiteral("niemand gefunden"))
                    && !v.status.contains(QStringLiteral("keine Teilnehmernummer"))
                    && !v.status.contains(QStringLiteral("noch einmal scannen")))
                    return QStringLiteral("Scan %1 findet niemanden, gesagt wird: %2").arg(s.text, v.status);
            }
            model_ = someone ? std::optional<int>(s.text.toInt()) : std::nullopt;
        }

        // 4. The one chosen is the one the boxes name.
        if (searched && lastEdit_) {
            const QString text = *lastEdit_ == Box::Number ? ctl_->view().number : ctl_->view().name;
            if (!text.isEmpty())
                model_ = find(*lastEdit_, text);
            if (shown() != model_)
                return QStringLiteral("„%1“ sucht %2, gewählt ist %3")
                    .arg(text)
                    .arg(model_.value_or(-1))
                    .arg(shown().value_or(-1));
        }
        // Steps the model does not follow in detail: it takes what the desk shows.
        if (!searched && s.kind != Step::Scan)
            model_ = shown();
        return {};
    }

    // What the desk says now, and whom it has chosen (for the trace).
    QString status() const
    {
        return QStringLiteral("[%1] %2 | wartend: %3")
            .arg(shown() ? QString::number(*shown()) : QStringLiteral("niemand"), ctl_->view().status, list(waiting()));
    }

private:
    static QString list(const std::set<int>& s)
    {
        QStringList l;
        for (int n : s)
            l << QString::number(n);
        return l.join(u',');
    }

    std::optional<int> currentNumber() const
    {
        if (!list_.isOpen() || list_.position() < 0 || store::isNull(list_.value(store::TeilnehmerNr)))
            return std::nullopt;
        return store::asInt(list_.value(store::TeilnehmerNr));
    }

    // Whom the desk shows as chosen.
    std::optional<int> shown() const { return ctl_->view().target ? currentNumber() : std::nullopt; }

    std::set<int> waiting() const
    {
        std::set<int> out;
        for (const auto& [nr, note] : ctl_->view().waiting)
            out.insert(nr);
        return out;
    }

    // The model's search: the first in list order whose last name starts
    // with the text, or whose number is the text.
    std::optional<int> find(Box box, const QString& text) const
    {
        for (int i = 0; i < list_.rowCount(); ++i) {
            const Row r = list_.displayRow(i);
            if (box == Box::Name) {
                if (store::asText(r[store::NachName]).startsWith(text, Qt::CaseInsensitive))
                    return store::asInt(r[store::TeilnehmerNr]);
            } else {
                bool ok = false;
                const qlonglong n = text.trimmed().toLongLong(&ok);
                if (ok && n == store::asInt(r[store::TeilnehmerNr]) && !store::isNull(r[store::TeilnehmerNr]))
                    return int(n);
            }
        }
        return std::nullopt;
    }

    // What the window does with the desk's view: boxes, focus, selection.
    void sync()
    {
        const desk::View& v = ctl_->view();
        if (const auto b = ctl_->takeFocusRequest()) {
            focus_ = *b == Box::Name ? Focus::Name : Focus::Number;
            selected_ = false;
            lastEdit_ = *b;
        }
        if (ctl_->takeSelectRequest() && (focus_ == Focus::Name || focus_ == Focus::Number))
            selected_ = true;
        // A focused button that goes disabled leaves no control focused.
        if ((focus_ == Focus::CheckIn && !v.canCheckIn) || (focus_ == Focus::CheckOut && !v.canCheckOut)
            || (focus_ == Focus::Pay && !(v.canPay && v.unpaid)))
            focus_ = Focus::Elsewhere;
        ctl_->takeMoved();
    }

    bool inBox() const { return focus_ == Focus::Name || focus_ == Focus::Number; }

    void typeKey(const QString& c, int gap)
    {
        ms_ += gap;
        Key k;
        k.kind = Key::Kind::Text;
        k.text = c;
        k.ms = ms_;
        const desk::View& v = ctl_->view();
        const QString& text = focus_ == Focus::Number ? v.number : v.name;
        k.boxFresh = text.isEmpty() || selected_;
        const desk::Question q = v.question;
        if (ctl_->key(focus_, k)) {
            sync();
            edited_ = true;  // a new entry in the box the key belongs in
            return;
        }
        if (q.open()) {
            // The desk keeps every key while a question is open.
            unanswered_ = QStringLiteral("Zeichen %1 bei offener Frage nicht genommen").arg(c);
            return;
        }
        if (!inBox())
            return;
        // The box edits itself, as a line edit does: a selected text is
        // replaced, and nothing goes past the box's length.
        const Box b = focus_ == Focus::Name ? Box::Name : Box::Number;
        const int max = b == Box::Name ? desk::Controller::kNameLength : desk::Controller::kNumberLength;
        QString now = selected_ ? c : text + c;
        if (now.size() > max)
            now = text;
        selected_ = false;
        lastEdit_ = b;
        edited_ = true;
        ctl_->edited(b, now);
        sync();
    }

    // A key other than text. A person's Enter while a question is open is
    // a deliberate answer (its default); a scan's Enter never is.
    void key(Key::Kind kind, int gap)
    {
        ms_ += gap;
        Key k;
        k.kind = kind;
        k.ms = ms_;
        const desk::Question q = ctl_->view().question;
        if (kind == Key::Kind::Enter && q.open() && gap > 100 && q.yesByDefault)
            (q.kind == desk::Question::Kind::Payment ? deliberatePay_ : deliberateDelete_) = q.number;
        if (!ctl_->key(focus_, k) && q.open() && ctl_->view().question.open())
            unanswered_ = QStringLiteral("Taste %1 bei offener Frage nicht genommen").arg(int(kind));
        sync();
    }

    void tab()
    {
        const desk::View& v = ctl_->view();
        const std::vector<std::pair<Focus, bool>> ring = {
            {Focus::Name, true},       {Focus::Number, true}, {Focus::CheckIn, v.canCheckIn},
            {Focus::CheckOut, v.canCheckOut}, {Focus::Pay, v.canPay && v.unpaid}, {Focus::Grid, true}};
        std::size_t at = 0;
        for (std::size_t i = 0; i < ring.size(); ++i)
            if (ring[i].first == focus_)
                at = i;
        for (std::size_t i = 1; i <= ring.size(); ++i) {
            const auto& [f, enabled] = ring[(at + i) % ring.size()];
            if (enabled) {
                focus_ = f;
                break;
            }
        }
        if (inBox()) {
            ctl_->entered(focus_ == Focus::Name ? Box::Name : Box::Number);
            selected_ = false;
        }
        sync();
    }

    void clickButton(int which)
    {
        const desk::View& v = ctl_->view();
        if (v.question.open())
            return;  // the question is modal
        static const Button buttons[] = {Button::CheckIn, Button::CheckOut, Button::Pay, Button::Undo};
        const bool enabled = which == 0 ? v.canCheckIn : which == 1 ? v.canCheckOut : which == 2 ? v.canPay && v.unpaid
                                                                                          : v.canUndo;
        if (!enabled)
            return;
        if (which < 2)
            focus_ = which == 0 ? Focus::CheckIn : Focus::CheckOut;  // a click focuses the button
        ctl_->clicked(buttons[which], focus_);
        sync();
    }

    std::shared_ptr<FakeDatabase> db_;
    store::Connection conn_;
    store::ParticipantList list_{conn_};
    store::CountQuery query_{conn_};
    std::unique_ptr<desk::Controller> ctl_;

    Focus focus_ = Focus::Name;
    bool selected_ = false;
    std::optional<Box> lastEdit_;
    bool edited_ = false;  // a box's text was edited in this step
    QString unanswered_;   // a key the desk left to a question box
    qint64 ms_ = 1000;
    std::optional<int> model_;
    std::set<int> other_;       // changed by another desk during the step
    std::set<int> mayAlso_;
    std::set<int> actedOn_;     // changed by this desk at some time
    std::set<int> paymentsAnswered_;  // payments answered "Ja" (they may land later, waiting)
    std::optional<int> deliberatePay_, deliberateDelete_;
};

// The first failing step of `steps`, -1 when none fails; `why` says what.
int firstFailure(const std::vector<Step>& steps, const QString& folder, int id, QString* why, bool trace = false)
{
    Run run(folder, id);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const QString failed = run.step(steps[i]);
        if (trace)
            qInfo().noquote() << steps[i].describe() << "->" << run.status();
        if (!failed.isEmpty()) {
            if (why)
                *why = failed;
            return int(i);
        }
    }
    return -1;
}

// A shorter sequence that still fails: chunks, then single steps, left out
// while the failure stays.
std::vector<Step> shrink(std::vector<Step> steps, const QString& folder, int& id)
{
    for (std::size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
        for (std::size_t at = 0; at + chunk <= steps.size();) {
            std::vector<Step> shorter(steps.begin(), steps.begin() + at);
            shorter.insert(shorter.end(), steps.begin() + at + chunk, steps.end());
            const int failed = firstFailure(shorter, folder, ++id, nullptr);
            if (failed >= 0)
                steps.assign(shorter.begin(), shorter.begin() + failed + 1);
            else
                at += chunk;
        }
        if (chunk == 1)
            break;
    }
    return steps;
}

}  // namespace

class ControllerTests : public QObject {
    Q_OBJECT
private slots:
    // What counts as one scan: keys within the gap ending in Enter, with a
    // configured prefix and suffix taken off.
    void scanReader_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("keys");  // "." is a pause of 200 ms, "," one of 30 ms
        QTest::addColumn<QString>("code");  // "-" for no scan
        QTest::newRow("digits and Enter") << "" << "" << "4711\n" << "4711";
        QTest::newRow("one digit") << "" << "" << "7\n" << "7";
        QTest::newRow("typed by hand") << "" << "" << "4.7.1.1.\n" << "-";
        QTest::newRow("hand, then a scan") << "" << "" << "1.2.4711\n" << "4711";
        QTest::newRow("a short stall is still the scan") << "" << "" << "47,11\n" << "4711";
        QTest::newRow("Enter after a pause") << "" << "" << "4711.\n" << "-";
        QTest::newRow("prefix taken off") << "#" << "" << "#4711\n" << "4711";
        QTest::newRow("prefix missing: typed") << "#" << "" << "4711\n" << "-";
        QTest::newRow("suffix taken off") << "" << "*" << "4711*\n" << "4711";
    }
    void scanReader()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, suffix);
        QFETCH(QString, keys);
        QFETCH(QString, code);
        desk::ScanReader reader({50, prefix, suffix});
        qint64 ms = 1000;
        std::optional<QString> got;
        for (QChar c : keys) {
            if (c == u'.') {
                ms += 200;
            } else if (c == u',') {
                ms += 30;
            } else if (c == u'\n') {
                got = reader.enter(ms += 3);
            } else {
                reader.typed(QString(c), ms += 3);
            }
        }
        QCOMPARE(got.value_or(QStringLiteral("-")), code);
    }


    void initTestCase()
    {
        // The desk's record is synced at every action: on a RAM disk where
        // there is one, the run stays short.
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/") : QDir::tempPath() + u'/';
        folder_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("checkin-model-XXXXXX"));
        QVERIFY(folder_->isValid());
    }

    void randomSequences()
    {
        const int total = qEnvironmentVariableIsSet("CHECKIN_MODEL_STEPS")
                              ? qEnvironmentVariableIntValue("CHECKIN_MODEL_STEPS")
                              : 100000;
        const quint32 first = qEnvironmentVariableIsSet("CHECKIN_MODEL_SEED")
                                  ? quint32(qEnvironmentVariableIntValue("CHECKIN_MODEL_SEED"))
                                  : 20261213u;  // the suite's fixed start; a long run picks its own
        // Short sequences from many seeds: each starts from a fresh desk,
        // so a failure replays from its seed alone.
        constexpr int kLength = 100;
        int id = 0;
        for (int done = 0, n = 0; done < total; done += kLength, ++n) {
            const quint32 seed = first + quint32(n);
            const auto steps = generate(seed, std::min(kLength, total - done));
            QString why;
            const int failed = firstFailure(steps, folder_->path(), ++id, &why);
            if (failed < 0)
                continue;
            const auto shortest =
                shrink(std::vector<Step>(steps.begin(), steps.begin() + failed + 1), folder_->path(), id);
            QString replay;
            firstFailure(shortest, folder_->path(), ++id, &replay, true);
            QStringList lines;
            for (const Step& s : shortest)
                lines << s.describe();
            QFAIL(qPrintable(QStringLiteral("Startwert %1 (CHECKIN_MODEL_SEED=%1 CHECKIN_MODEL_STEPS=%2), Schritt %3: %4\n"
                                            "Kürzeste Folge (%5 Schritte): %6\n  -> %7")
                                 .arg(seed)
                                 .arg(kLength)
                                 .arg(failed)
                                 .arg(why)
                                 .arg(shortest.size())
                                 .arg(lines.join(QStringLiteral(", ")))
                                 .arg(replay)));
        }
        qInfo("%d Schritte ab Startwert %u", total, first);
    }

private:
    std::unique_ptr<QTemporaryDir> folder_;
};

QTEST_GUILESS_MAIN(ControllerTests)
#include "controller_tests.moc"
