// Every sentence the desk says (see texts.h).
#include "desk/texts.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <cmath>

namespace desk {

using namespace store;

namespace text {

namespace {

// With a number, "Nr. 7 " plus an empty name is trimmed to "Nr. 7"; without a number, the name
// alone comes back, trimmed.
QString who(const std::optional<std::int32_t>& number, const QString& name)
{
    return (number ? QStringLiteral("Nr. %1 %2").arg(*number).arg(name) : name).trimmed();
}

}  // namespace

// First and last name joined; when both are blank, "Nr <number>" stands in, and a nonblank club
// follows in brackets, as in "Anna Berg (X)".
QString person(const Row& v)
{
    QString name = (asText(v[Vorname]) + u' ' + asText(v[NachName])).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Nr %1").arg(asInt(v[TeilnehmerNr]));
    const QString club = asText(v[Ruderverein]).trimmed();
    return club.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, club);
}

QString numberedPerson(const Row& v)
{
    // Puts the participant's number before the person text, whatever person chose as the name.
    return QStringLiteral("Nr %1 %2").arg(asInt(v[TeilnehmerNr])).arg(person(v));
}

// The value counts days from 30.12.1899, with the fraction as the time of day; a non-DateTime
// value, zero, a non-finite value or more than 3e6 days either way gives an empty text.
QString time(const Value& v)
{
    const auto* t = std::get_if<DateTime>(&v);
    if (!t || t->days == 0.0 || !std::isfinite(t->days) || std::fabs(t->days) > 3e6)
        return {};
    const double whole = std::floor(t->days);
    // The fraction is rounded to milliseconds, and the modulo keeps the result inside one day: 0.5
    // gives 43200000 ms, 12:00, and a fraction rounding to a whole day gives 0.
    const int ms = int(std::lround((t->days - whole) * 86400000.0)) % 86400000;
    const QDateTime at(QDate(1899, 12, 30).addDays(qint64(whole)), QTime::fromMSecsSinceStartOfDay(ms));
    // A time of today shows only the clock; any other day shows date and clock.
    return at.date() == QDate::currentDate() ? at.toString(QStringLiteral("HH:mm"))
                                             : at.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString shortTime(const Value& v)
{
    const QString t = time(v);
    // A time of today is five characters and comes back whole; any other keeps day, month and the
    // year's last two digits and drops the clock.
    return t.size() > 5 ? t.left(6) + t.mid(8, 2) : t;  // "14.06.2026 10:42" -> "14.06.26"
}

QString ready()
{
    return QStringLiteral("Bereit: Namen oder Nummer eingeben oder den Ausweis scannen");
}

QString amount(const Value& v)
{
    // The store keeps ten-thousandths: 250000 becomes 25.0 and is formatted as currency in the
    // default locale; a value that is no Currency gives an empty text.
    if (const auto* c = std::get_if<Currency>(&v))
        return QLocale().toCurrencyString(static_cast<double>(c->tenThousandths) / 10000.0);
    return QString();
}

QString flag(bool on)
{
    // A check mark for on, a dash for off.
    return on ? QStringLiteral("✔") : QStringLiteral("–");
}

QString quoted(const QString& typed)
{
    // Longer texts are cut to 30 characters plus an ellipsis, so a 31-character entry shows its
    // first 30 and "…", inside German quotes.
    constexpr int kShown = 30;
    const QString t = typed.size() > kShown ? typed.left(kShown) + u'…' : typed;
    return QStringLiteral("„%1“").arg(t);
}

QString actWord(Act a)
{
    switch (a) {
    case Act::CheckIn: return QStringLiteral("Check-in");
    case Act::CheckOut: return QStringLiteral("Check-out");
    case Act::Payment: return QStringLiteral("Zahlung");
    }
    // Reached only for an Act value outside the three cases.
    return {};
}

QString emptyList()
{
    return QStringLiteral("Die Teilnehmerliste ist leer, es gibt niemanden einzuchecken. "
                          "Das Regattabüro muss zuerst die Teilnehmer in die Datenbank eintragen");
}

QString readOnly()
{
    return QStringLiteral("Nur lesen: diese Datenbank kann hier nicht geändert werden (schreibgeschützt). "
                          "Einchecken, Auschecken und Zahlungen sind abgeschaltet");
}

QString readOnlyTip()
{
    // readOnly ends without a period; the tooltip adds one.
    return readOnly() + u'.';
}

QString noDatabase()
{
    return QStringLiteral("Keine Datenbank geöffnet – nichts gespeichert");
}

QString recordUnwritable(const QString& why)
{
    // `why` is put in as given, after the sentence that nothing was stored.
    return QStringLiteral("Das Protokoll dieses Platzes kann nicht geschrieben werden – nichts gespeichert: %1")
        .arg(why);
}

QString alreadyOpenHere(const QString& database)
{
    // The text for a second window on a database this machine already has open, naming the shared
    // record and undo as the reason to stay in the first window.
    return QStringLiteral("Checkin ist auf diesem Rechner schon für die Datenbank '%1' geöffnet. Bitte im "
                          "offenen Fenster weiterarbeiten: zwei Fenster würden sich ein Protokoll teilen, und "
                          "„Rückgängig“ im einen nähme zurück, was im anderen gebucht wurde.")
        .arg(database);
}

QString notFound(bool numberBox, const QString& typed)
{
    // In the number box the entry is trimmed, quoted and stripped of its quote marks again,
    // keeping only the 30-character cut: " 12 " gives "Nr 12: niemand gefunden"; a name keeps its
    // quotes.
    return numberBox ? QStringLiteral("Nr %1: niemand gefunden").arg(quoted(typed.trimmed()).mid(1).chopped(1))
                     : QStringLiteral("%1: niemand gefunden").arg(quoted(typed));
}

QString nobodyFound(bool numberBox, const QString& typed)
{
    // The same finding, with the note that nothing was changed.
    return notFound(numberBox, typed) + QStringLiteral(" – nichts geändert");
}

QString cannotSearch(bool numberBox, const QString& typed)
{
    // Shows the entry the way notFound does, number without quotes, name with them.
    return QStringLiteral("%1 kann gerade nicht gesucht werden: keine Teilnehmerliste geöffnet")
        .arg(numberBox ? QStringLiteral("Nr %1").arg(quoted(typed.trimmed()).mid(1).chopped(1)) : quoted(typed));
}

QString nobodyChosen()
{
    return QStringLiteral("Niemand gewählt – bitte Namen oder Nummer eingeben; nichts geändert");
}

QString notANumber(const QString& typed)
{
    return QStringLiteral("%1 ist keine Teilnehmernummer").arg(quoted(typed));
}

QString loneSign(const QString& typed)
{
    // The entry is trimmed before it is quoted.
    return QStringLiteral("%1 ist noch keine Teilnehmernummer – bitte die Ziffern eingeben").arg(quoted(typed.trimmed()));
}

QString scanNotANumber(const QString& code)
{
    return QStringLiteral("Gescannt: %1 ist keine Teilnehmernummer – nichts geändert").arg(quoted(code));
}

QString scanFailed(const QString& code, const QString& why)
{
    // The code goes through quoted for its 30-character cut, then loses the quote marks.
    return QStringLiteral("Nr %1 nicht gesucht: %2 – nichts geändert").arg(quoted(code).mid(1).chopped(1), why);
}

QString scanUnclear(const QString& shown, const QString& scanned)
{
    // Both numbers are cut and unquoted the same way, the one shown in the field first.
    return QStringLiteral("Nr %1 oder Nr %2? Getippt und gescannt in einem Feld – bitte noch einmal scannen; "
                          "nichts geändert")
        .arg(quoted(shown).mid(1).chopped(1), quoted(scanned).mid(1).chopped(1));
}

QString unread(std::int32_t number)
{
    return QStringLiteral("Nr %1 gefunden – die Datenbank antwortet gerade nicht, Name und Stand sind noch nicht "
                          "gelesen; eine Aktion wird vorgemerkt")
        .arg(number);
}

// One clause per waiting event, joined with "; "; an empty list gives an empty text.
QString waitingOnRow(const std::vector<DeskEvent>& waiting)
{
    QStringList parts;
    for (const DeskEvent& e : waiting)
        parts << QStringLiteral("%1 wartet auf die Datenbank").arg(actionWord(e.action));
    return parts.join(QStringLiteral("; "));
}

QString describe(const Row& v, const std::vector<DeskEvent>& waiting)
{
    // The line grows in order: who, check-in state, an open fee, then one note per waiting action.
    QString text = numberedPerson(v) + QStringLiteral(": ");
    if (asBool(v[Checkin])) {
        const QString since = time(v[Checkindate]);
        // Without a displayable check-in time the line says only "eingecheckt".
        text += since.isEmpty() ? QStringLiteral("eingecheckt") : QStringLiteral("seit %1 eingecheckt").arg(since);
    } else {
        text += QStringLiteral("noch nicht eingecheckt");
    }
    if (!asBool(v[Bezahlt]))
        text += QStringLiteral(" · Beitrag %1 noch offen (F8: kassieren)").arg(amount(v[GesamtBetrag]));
    for (const DeskEvent& e : waiting)
        text += QStringLiteral(" · %1 wartet auf die Datenbank").arg(actionWord(e.action));
    return text;
}

QString stored(Act a, const Row& v, const QString& otherDeskChanged)
{
    // The clock is the moment the text is made, not a time read from the row.
    const QString clock = QTime::currentTime().toString(QStringLiteral("HH:mm"));
    QString text;
    switch (a) {
    case Act::CheckIn:
        text = QStringLiteral("%1 %2 eingecheckt").arg(clock, person(v));
        if (!asBool(v[Bezahlt]))
            text += QStringLiteral(" · Beitrag %1 noch offen").arg(amount(v[GesamtBetrag]));
        break;
    case Act::CheckOut: text = QStringLiteral("%1 %2 ausgecheckt").arg(clock, person(v)); break;
    case Act::Payment:
        text = QStringLiteral("%1 %2: Beitrag %3 bar bezahlt").arg(clock, person(v), amount(v[GesamtBetrag]));
        break;
    }
    // A nonempty `otherDeskChanged` adds that the action was stored while another desk had just
    // changed that part.
    if (!otherDeskChanged.isEmpty())
        text += QStringLiteral(" – gespeichert, aber ein anderer Platz hatte gerade %1 geändert").arg(otherDeskChanged);
    return text;
}

QString already(Act a, const Row& v)
{
    const QString p = person(v);
    // Payment reads its paid-at time, the other acts their check-in time; check-out's text does
    // not use it.
    const QString at = time(v[a == Act::Payment ? Bezahltam : Checkindate]);
    switch (a) {
    case Act::CheckIn:
        return at.isEmpty() ? QStringLiteral("%1 ist schon eingecheckt").arg(p)
                            : QStringLiteral("%1 ist schon seit %2 eingecheckt").arg(p, at);
    case Act::CheckOut: return QStringLiteral("%1 ist nicht eingecheckt – nichts geändert").arg(p);
    case Act::Payment:
        return at.isEmpty() ? QStringLiteral("%1 hat schon bezahlt – nicht noch einmal kassieren").arg(p)
                            : QStringLiteral("%1 hat schon um %2 bezahlt – nicht noch einmal kassieren").arg(p, at);
    }
    return {};
}

QString alreadyElsewhere(Act a, const Row& v)
{
    // The same text as already, marked as done at another desk.
    return already(a, v) + QStringLiteral(" (an einem anderen Platz)");
}

QString pending(Act a, const Row& v, bool alreadyWaiting)
{
    // A second request for an act that already waits is not noted again, and the text says so.
    if (alreadyWaiting)
        return QStringLiteral("%1 von %2 wartet schon auf die Datenbank – nicht noch einmal vorgemerkt")
            .arg(actWord(a), person(v));
    return QStringLiteral("%1 von %2 vorgemerkt – wird gespeichert, sobald die Datenbank wieder antwortet")
        .arg(actWord(a), person(v));
}

QString paymentWaitsAlready(const Row& v)
{
    // Warns against taking the fee a second time while the first payment still waits.
    return QStringLiteral("Die Zahlung von %1 wartet schon auf die Datenbank – nicht noch einmal kassieren")
        .arg(person(v));
}

QString failure(Act a, const Row& v, const StoreError& e)
{
    const QString p = person(v);
    // Each store reason gets its own sentence; Busy asks for another press, ReadOnly gives the
    // general read-only line, and any other reason shows the store's message.
    switch (e.reason()) {
    case Reason::RowGone:
        return QStringLiteral("%1 wurde an einem anderen Platz gelöscht – nichts gespeichert").arg(p);
    case Reason::Busy:
        return QStringLiteral("%1 von %2 nicht gespeichert: die Datenbank ist gerade gesperrt. "
                              "Bitte gleich noch einmal drücken")
            .arg(actWord(a), p);
    case Reason::ReadOnly: return readOnly();
    default: return QStringLiteral("%1 von %2 nicht gespeichert: %3").arg(actWord(a), p, e.message());
    }
}

QString changedWords(const std::vector<DeskResult::Difference>& changes)
{
    QStringList words;
    // Keeps each word once, in the order of its first column, so a change to Checkin and
    // Checkindate gives "Check-in" only once.
    auto add = [&](const QString& w) {
        if (!words.contains(w))
            words << w;
    };
    for (const auto& d : changes) {
        // Columns without a case here add no word.
        switch (d.column) {
        case Checkin: case Checkindate: add(QStringLiteral("Check-in")); break;
        case Bezahlt: case Bezahltam: add(QStringLiteral("Zahlung")); break;
        case Vorname: case NachName: add(QStringLiteral("Name")); break;
        case Ruderverein: add(QStringLiteral("Verein")); break;
        case GesamtBetrag: add(QStringLiteral("Beitrag")); break;
        case TeilnehmerNr: add(QStringLiteral("Nummer")); break;
        }
    }
    return words.join(QStringLiteral(", "));
}

QString changes(const std::vector<DeskResult::Difference>& changes)
{
    // Finds the value another desk left in column `c`, or null when that column did not change.
    const auto found = [&](Column c) -> const Value* {
        for (const auto& d : changes)
            if (d.column == c)
                return &d.found;
        return nullptr;
    };
    QStringList parts;
    const Value* in = found(Checkin);
    const Value* inAt = found(Checkindate);
    if (in || inAt) {
        // Checkin decides when it changed; otherwise a check-in time that time can display means
        // checked in, so a time set to zero reads as "ausgecheckt".
        const bool checkedIn = in ? asBool(*in) : inAt && time(*inAt).size();
        const QString at = inAt ? time(*inAt) : QString();
        parts << (checkedIn ? (at.isEmpty() ? QStringLiteral("eingecheckt") : QStringLiteral("eingecheckt um %1").arg(at))
                            : QStringLiteral("ausgecheckt"));
    }
    const Value* paid = found(Bezahlt);
    const Value* paidAt = found(Bezahltam);
    if (paid || paidAt) {
        // Same rule for payment: Bezahlt decides, else a displayable paid-at time; neither gives
        // "Zahlung zurückgenommen".
        const bool isPaid = paid ? asBool(*paid) : paidAt && time(*paidAt).size();
        const QString at = paidAt ? time(*paidAt) : QString();
        parts << (isPaid ? (at.isEmpty() ? QStringLiteral("bezahlt") : QStringLiteral("bezahlt um %1").arg(at))
                         : QStringLiteral("Zahlung zurückgenommen"));
    }
    // Name, club, fee and number changes follow, in the order they came, each with its new value.
    for (const auto& d : changes) {
        switch (d.column) {
        case Vorname: parts << QStringLiteral("Vorname %1").arg(quoted(asText(d.found))); break;
        case NachName: parts << QStringLiteral("Name %1").arg(quoted(asText(d.found))); break;
        case Ruderverein: parts << QStringLiteral("Verein %1").arg(quoted(asText(d.found))); break;
        case GesamtBetrag: parts << QStringLiteral("Beitrag %1").arg(amount(d.found)); break;
        case TeilnehmerNr: parts << QStringLiteral("Nummer %1").arg(asInt(d.found)); break;
        default: break;
        }
    }
    return parts.join(QStringLiteral(", "));
}

QString paymentQuestion(const Row& v)
{
    // The question shows name and club with the fee, on lines below the question.
    return QStringLiteral("Beitrag bar bezahlt?\n\n%1: %2").arg(person(v), amount(v[GesamtBetrag]));
}

QString deleteQuestion(const Row& v)
{
    // Uses the numbered person so the deletion question names the exact row.
    return QStringLiteral("Teilnehmer %1 löschen?\n\nDer Datensatz wird aus der Datenbank entfernt.")
        .arg(numberedPerson(v));
}

QString questionClosed(bool payment, const Row& v, bool)
{
    // The name is built here without the club, and "Nr <number>" stands in when it is blank.
    const QString name = (asText(v[Vorname]) + u' ' + asText(v[NachName])).trimmed();
    const QString who = name.isEmpty() ? QStringLiteral("Nr %1").arg(asInt(v[TeilnehmerNr])) : name;
    return payment ? QStringLiteral("Frage „Beitrag bar bezahlt?“ für %1 geschlossen – nichts kassiert").arg(who)
                   : QStringLiteral("Frage „löschen?“ für %1 geschlossen – nichts gelöscht").arg(who);
}

QString answerForOther()
{
    return QStringLiteral("Die Frage galt jemand anderem als dem gewählten Teilnehmer – nichts geändert");
}

QString deleted(const Row& v)
{
    // The line tells the volunteer that Ctrl+Z brings the row back.
    return QStringLiteral("%1 gelöscht (Strg+Z holt den Datensatz zurück)").arg(numberedPerson(v));
}

QString notDeleted(const Row& v, const QString& why)
{
    return QStringLiteral("%1 nicht gelöscht: %2").arg(numberedPerson(v), why);
}

QString notUndone(const QString& why)
{
    return QStringLiteral("Nicht zurückgenommen: %1").arg(why);
}

QString countIn(qint64 count, int waitingNet)
{
    // Waiting check-ins are said beside the database's figure, never added
    // in, so neither number is ever a guess.
    const QString note = waitingNet ? QStringLiteral(" (%1%2 wartend)")
                                          .arg(QChar(waitingNet > 0 ? u'+' : u'\u2212'))
                                          .arg(std::abs(waitingNet))
                                    : QString();
    return QStringLiteral("%1 Teilnehmer sind schon eingecheckt%2").arg(count).arg(note);
}

QString countOut(qint64 count)
{
    return QStringLiteral("%1 Teilnehmer sind noch nicht angekommen").arg(count);
}

QString cash(const Desk::Cash& c)
{
    // One payment is "Zahlung", any other count "Zahlungen", then the sum as currency.
    QString text = QStringLiteral("Kasse: %1 %2, %3")
                       .arg(c.count)
                       .arg(c.count == 1 ? QStringLiteral("Zahlung") : QStringLiteral("Zahlungen"))
                       .arg(amount(c.sum));
    // Money taken while the database was away is in the box already; it is
    // counted apart until the database has it, never twice.
    if (c.waitingCount)
        text += QStringLiteral(" (+%1 wartend, %2)").arg(c.waitingCount).arg(amount(c.waitingSum));
    return text;
}

bool saysDiskFull(const QString& error)
{
    // The store's words for a full disk (its own, and the system's).
    return error.contains(QStringLiteral("Datenträger ist voll")) || error.contains(QStringLiteral("Laufwerk ist voll"))
           || error.contains(QStringLiteral("kein Platz mehr"));
}

QString waitingNote(Reason why, int waiting, bool diskFull)
{
    // No waiting action gives an empty text.
    if (!waiting)
        return {};
    // A full disk is named first, then a busy database; any other reason reads as no connection:
    // Busy with 3 waiting gives "Datenbank gesperrt – 3 Aktionen warten".
    return QStringLiteral("%1 – %2 %3")
        .arg(diskFull ? QStringLiteral("Datenträger voll")
             : why == Reason::Busy ? QStringLiteral("Datenbank gesperrt")
                                   : QStringLiteral("Keine Verbindung"))
        .arg(waiting)
        .arg(waiting == 1 ? QStringLiteral("Aktion wartet") : QStringLiteral("Aktionen warten"));
}

QString conflictsButton(int count)
{
    // The waiting conflicts' count, in brackets after a warning sign.
    return QStringLiteral("⚠ Konflikte (%1)").arg(count);
}

QString conflictsTip()
{
    return QStringLiteral("Wartende Aktionen, die ein anderer Platz inzwischen anders gespeichert hat – nichts "
                          "davon wurde überschrieben");
}

QString conflictListTitle()
{
    return QStringLiteral("Konflikte – nicht gespeicherte Aktionen");
}

QString conflictsDone()
{
    return QStringLiteral("Erledigt – aus der Liste nehmen");
}

QString payTip()
{
    return QStringLiteral("Beitrag bar kassieren (F8 oder Alt+B)");
}

QString undoTip()
{
    return QStringLiteral("Nimmt die letzte Aktion dieses Platzes zurück (auch mehrmals)");
}

QString retried(const std::vector<DeskResult>& results)
{
    QStringList stored;
    int problems = 0;
    for (const auto& r : results) {
        // Stored and AlreadyDone count as written; every other kind is counted as a problem and
        // not named.
        if (r.kind != DeskResult::Kind::Stored && r.kind != DeskResult::Kind::AlreadyDone) {
            ++problems;
            continue;
        }
        // A blank name falls back to the number, with 0 when the result has none.
        const QString w = r.name.isEmpty() ? QStringLiteral("Nr %1").arg(r.number.value_or(0)) : r.name;
        switch (r.action) {
        case DeskAction::CheckIn: stored << QStringLiteral("%1 eingecheckt").arg(w); break;
        case DeskAction::CheckOut: stored << QStringLiteral("%1 ausgecheckt").arg(w); break;
        case DeskAction::Payment: stored << QStringLiteral("%1: Zahlung").arg(w); break;
        case DeskAction::Undo:
            // An undo names the action it took back when the result knows it.
            stored << (r.undone ? QStringLiteral("%1: %2 zurückgenommen").arg(w, actionWord(*r.undone))
                                : QStringLiteral("%1: zurückgenommen").arg(w));
            break;
        default: stored << QStringLiteral("%1: %2").arg(w, actionWord(r.action)); break;
        }
    }
    QString text = QStringLiteral("Die Datenbank antwortet wieder: ");
    // One written action is named and marked as having waited; several are only counted; with
    // none, only the opening phrase stays before any problem count.
    if (stored.size() == 1)
        text += stored.front() + QStringLiteral(" (hatte gewartet) – gespeichert");
    else if (!stored.isEmpty())
        text += QStringLiteral("%1 wartende Aktionen gespeichert").arg(stored.size());
    if (problems)
        text += (stored.isEmpty() ? QString() : QStringLiteral(" · "))
                + QStringLiteral("%1 nicht gespeichert (an einem anderen Platz inzwischen geändert oder nicht "
                                 "mehr möglich) – siehe „Konflikte“")
                      .arg(problems);
    return text;
}

QString replayed(const std::vector<DeskResult>& results, const QString& opened)
{
    int stored = 0;
    QStringList problems;
    for (const auto& r : results) {
        // Written results are counted; every other result adds its own full sentence.
        if (r.kind == DeskResult::Kind::Stored || r.kind == DeskResult::Kind::AlreadyDone)
            ++stored;
        else
            problems << r.text();
    }
    QString text = opened.isEmpty() ? QString() : opened + QStringLiteral(" · ");
    // "vom letzten Mal" appears only when nothing failed and no opening text leads the line.
    if (problems.isEmpty() && opened.isEmpty())
        text += QStringLiteral("%1 wartende Änderung(en) vom letzten Mal gespeichert").arg(stored);
    else
        text += QStringLiteral("%1 wartende Änderung(en) gespeichert").arg(stored);
    if (!problems.isEmpty())
        text += QStringLiteral("; nicht gespeichert: %1").arg(problems.join(u' '));
    return text;
}

QString replayFailed(const QString& opened, const QString& why)
{
    // The opening text, when there is one, leads the line with a separator.
    return (opened.isEmpty() ? QString() : opened + QStringLiteral(" · "))
           + QStringLiteral("Wartende Änderungen noch nicht geschrieben: %1").arg(why);
}

QString reopenFailed(const QString& why, bool listKept)
{
    // `listKept` chooses between actions waiting and nothing being stored until the file opens
    // again.
    return QStringLiteral("Die Datenbankdatei lässt sich an ihrem Ort nicht neu öffnen: %1 – %2, "
                          "der Platz versucht es weiter")
        .arg(why, listKept ? QStringLiteral("Aktionen warten") : QStringLiteral("bis dahin wird nichts gespeichert"));
}

QString reopened(bool replaced)
{
    // Says whether the file had been replaced or had only been out of reach.
    return replaced ? QStringLiteral("Die Datenbankdatei wurde ersetzt (kopiert, verschoben oder "
                                     "wiederhergestellt) und ist neu geöffnet")
                    : QStringLiteral("Die Datenbankdatei war nicht erreichbar und ist neu geöffnet");
}

// The line has room for the cause; the library's own words were in the box.
static QString causeOnly(const QString& why)
{
    // Cuts the server's own message off; a text that begins with that phrase stays whole, since
    // the index must be above zero.
    const qsizetype quote = why.indexOf(QStringLiteral(" Meldung des Servers:"));
    return quote > 0 ? why.left(quote) : why;
}

QString notOpened(const QString& why, bool retrying, int waiting)
{
    QString line = QStringLiteral("Keine Datenbank geöffnet: %1").arg(causeOnly(why));
    // A period is added only when the cause does not end with one.
    if (!line.endsWith(u'.'))
        line += u'.';
    // While retrying, the line says a new attempt runs; otherwise it asks for the settings file to
    // be corrected and a restart.
    line += retrying ? QStringLiteral(" Neuer Versuch läuft; bis dahin wird nichts gespeichert.")
                     : QStringLiteral(" Bitte die Einstellungsdatei berichtigen und den Platz neu starten.");
    if (waiting > 0)
        line += QStringLiteral(" %1 Aktion(en) vom letzten Mal warten auf die Datenbank.").arg(waiting);
    return line;
}

QString fromCopy(const QString& why, const QDateTime& taken, int waiting)
{
    QString reason = causeOnly(why);
    // The cause's own period is dropped, since the sentence puts one after it.
    if (reason.endsWith(u'.'))
        reason.chop(1);
    // The copy's time shows day, month and clock, without the year.
    QString line = QStringLiteral("%1. Der Platz arbeitet mit der Liste vom %2; jede Aktion wartet und wird "
                                  "gespeichert, sobald die Datenbank antwortet.")
                       .arg(reason, taken.toString(QStringLiteral("dd.MM. HH:mm")));
    if (waiting > 0)
        line += QStringLiteral(" %1 Aktion(en) vom letzten Mal warten.").arg(waiting);
    return line;
}

QString openedLate() { return QStringLiteral("Die Datenbank ist jetzt geöffnet"); }

QString conflict(const DeskResult& r, const DeskEvent* e)
{
    // The result's own sentence comes first; the event, when found, adds what this desk had wanted
    // and when.
    QString line = r.text();
    if (e) {
        QStringList wanted;
        if (e->columns.test(Checkin))
            wanted << (asBool(e->after[Checkin]) ? QStringLiteral("einchecken") : QStringLiteral("auschecken"));
        if (e->columns.test(Bezahlt))
            wanted << QStringLiteral("Beitrag %1 kassieren").arg(amount(e->amount ? Value(*e->amount) : Value()));
        line += QStringLiteral("\nDieser Platz (%1) wollte um %2: %3")
                    .arg(e->desk, e->time.toString(QStringLiteral("HH:mm")), wanted.join(QStringLiteral(", ")));
    }
    // Every payment conflict ends with a request to find out whether the fee was taken twice.
    if (r.action == DeskAction::Payment)
        line += QStringLiteral("\nDer Beitrag ist an einem anderen Platz schon verbucht – bitte klären, "
                               "ob zweimal kassiert wurde.");
    return line;
}

QString closing(int waiting)
{
    // Singular or plural in both sentences, chosen by whether exactly one change waits.
    return QStringLiteral("%1 %2 noch auf die Datenbank. %3 beim nächsten Start dieses Platzes gespeichert.")
        .arg(waiting)
        .arg(waiting == 1 ? QStringLiteral("Änderung wartet") : QStringLiteral("Änderungen warten"))
        .arg(waiting == 1 ? QStringLiteral("Sie wird") : QStringLiteral("Sie werden"));
}

}  // namespace text

QString DeskResult::text() const
{
    // Who the result is about, from number and name as the result holds them.
    const QString w = text::who(number, name);
    // For an undo the action taken back is named when known, so "Check-in von …" rather than
    // "Rückgängig".
    const QString what = action == DeskAction::Undo && undone ? actionWord(*undone) : actionWord(action);
    const QString notDone = action == DeskAction::Undo ? QStringLiteral("nicht zurückgenommen")
                                                       : QStringLiteral("nicht gespeichert");
    QString out;
    switch (kind) {
    case Kind::Stored:
        out = action == DeskAction::Undo ? QStringLiteral("%1 von %2 zurückgenommen.").arg(what, w)
                                         : QStringLiteral("%1 von %2 gespeichert.").arg(what, w);
        break;
    case Kind::AlreadyDone:
        switch (action) {
        case DeskAction::CheckIn: out = QStringLiteral("%1 ist schon eingecheckt; nichts geändert.").arg(w); break;
        case DeskAction::CheckOut: out = QStringLiteral("%1 ist nicht eingecheckt; nichts geändert.").arg(w); break;
        case DeskAction::Payment: out = QStringLiteral("%1 hat schon bezahlt; nichts geändert.").arg(w); break;
        case DeskAction::Deletion: out = QStringLiteral("%1 war schon gelöscht.").arg(w); break;
        case DeskAction::Undo: out = QStringLiteral("%1 von %2 war schon zurückgenommen.").arg(what, w); break;
        }
        break;
    case Kind::Conflict:
        // The differences another desk left are spelled out by text::changes; with none, the
        // result's error stands instead.
        out = QStringLiteral("%1 von %2 %3: ").arg(what, w, notDone)
              + (changedElsewhere.empty() ? error
                                          : QStringLiteral("ein anderer Platz hat inzwischen %1.")
                                                .arg(text::changes(changedElsewhere)));
        break;
    case Kind::Pending:
        // An undo that waits, a second request for something already waiting, and any other
        // waiting action each get their own sentence; the error explains the wait.
        out = action == DeskAction::Undo && !alreadyWaiting
                  ? QStringLiteral("Rückgängig für %1 von %2 wartet: %3 Zurückgenommen wird, sobald die Datenbank "
                                   "wieder antwortet.")
                        .arg(what, w, error)
              : alreadyWaiting
                  ? QStringLiteral("%1 von %2 wartet schon auf die Datenbank; nicht noch einmal vorgemerkt.").arg(what, w)
                  : QStringLiteral("%1 von %2 wartet: %3 Gespeichert wird, sobald die Datenbank wieder antwortet.")
                        .arg(what, w, error);
        break;
    case Kind::Refused: out = QStringLiteral("%1 von %2 %3: %4").arg(what, w, notDone, error); break;
    case Kind::Discarded: out = QStringLiteral("%1 von %2 verworfen; nichts gespeichert.").arg(what, w); break;
    case Kind::Nothing:
        // With nothing to act on, an undo says there is nothing left to take back and any other
        // action that no one was chosen.
        out = action == DeskAction::Undo ? QStringLiteral("Nichts mehr rückgängig zu machen.")
                                         : QStringLiteral("Kein Teilnehmer ausgewählt.");
        break;
    }
    // A record problem is added after every kind, so the volunteer learns when the record could
    // not be written.
    if (!recordProblem.isEmpty())
        out += u' ' + recordProblem;
    return out;
}

}  // namespace desk
