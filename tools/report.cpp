/*
 * Computes the after-event figures from a SQLite file, a PostgreSQL server or a jet database file,
 * and writes them as a PDF or an HTML page. The figures are: registered, arrived, paid and open
 * fees per club, arrivals over time, payments per day, and who arrived without paying.
 * computeReport picks the reader, and each reader fills a Collect, whose finish sorts clubs and
 * unpaid rows into ReportFigures. Both outputs build the same Tables, Bars and KeyFigures from
 * those figures, and PdfPages carries the vertical position y and breaks pages. The report command
 * checks the target, computes, renders the whole document into memory, and only then writes it
 * through OutputFile.
 */
#include "tools/report.h"

#include "tools/access_file.h"
#include "tools/cli.h"
#include "tools/output_file.h"
#include "tools/command.h"
#include "tools/postgres_server.h"
#include "tools/sqlite_file.h"

#include "jet/database.h"
#include "store/connection_text.h"
#include "store/platform.h"
#include "store/postgres_schema.h"
#include "store/store.h"

#include <QCollator>
#include <QDate>
#include <QDateTime>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace admin {

using store::StoreError;

// Sums every club, the one without a name included; the name of the result stays empty.
ReportFigures::Club ReportFigures::total() const
{
    Club sum;
    for (const Club& c : clubs) {
        sum.registered += c.registered;
        sum.arrived += c.arrived;
        sum.paid += c.paid;
        sum.open += c.open;
    }
    return sum;
}

namespace {

// Day numbers count from here: a time of 45000.5 days is 12:00 on day 45000. dayText and
// Bars::label add such numbers to this date.
const QDate kDayZero(1899, 12, 30);

// What the three backends hand over, row by row, before it is put in order.
struct Collect {
    // Keyed by the club name as read. A NULL club and an empty one both arrive as an empty QString
    // and land in one entry, which is why the readers add with += rather than assign.
    std::map<QString, ReportFigures::Club> clubs;
    ReportFigures out;

    ReportFigures finish()
    {
        // Case-insensitive German order: "berlin" and "Berlin" sort together but stay separate
        // rows, since the map key compares case.
        QCollator german{QLocale(QLocale::German, QLocale::Germany)};
        german.setCaseSensitivity(Qt::CaseInsensitive);
        for (auto& [name, club] : clubs) {
            club.name = name;
            out.clubs.push_back(club);
        }
        // Stable, so clubs the collator deems equal keep the map's binary order; an empty name
        // sorts after every other.
        std::stable_sort(out.clubs.begin(), out.clubs.end(), [&](const auto& a, const auto& b) {
            if (a.name.isEmpty() != b.name.isEmpty())
                return b.name.isEmpty();  // those without a club last
            return german.compare(a.name, b.name) < 0;
        });
        // Last name, then first name, then number. A row without a number carries 0 from every
        // reader and so comes first among ties.
        std::stable_sort(out.unpaid.begin(), out.unpaid.end(), [&](const auto& a, const auto& b) {
            if (const int c = german.compare(a.lastName, b.lastName))
                return c < 0;
            if (const int c = german.compare(a.firstName, b.firstName))
                return c < 0;
            return a.number < b.number;
        });
        // Moves out, so finish is called once, as the last step of each reader.
        return std::move(out);
    }
};

// One statement per figure, the same on SQLite and PostgreSQL but for how
// a flag, an amount and a time are read from the column's type. Times of
// 30.12.1899 or before (a check-out writes 0) count nowhere.
struct SqlForms {
    std::function<QString(const char*)> yes;     // the flag is set
    std::function<QString(const char*)> amount;  // ten-thousandths, 0 when null
    std::function<QString(const char*, int)> slot;  // whole periods of `seconds` since day zero
    QString table, club;
};

// Yields club, count, arrived, paid and open sum. A paid row adds 0 to the open sum, so only
// unpaid fees count. The club expression, collation included, appears in both SELECT and GROUP BY.
QString clubsSql(const SqlForms& f)
{
    return QStringLiteral("SELECT %1, COUNT(*), SUM(CASE WHEN %2 THEN 1 ELSE 0 END), "
                          "SUM(CASE WHEN %3 THEN 1 ELSE 0 END), SUM(CASE WHEN %3 THEN 0 ELSE %4 END) "
                          "FROM %5 GROUP BY %1")
        .arg(f.club, f.yes("checkin"), f.yes("bezahlt"), f.amount("GesamtBetrag"), f.table);
}
// Counts set arrival flags per 900-second period; checkindate > 0 leaves out zeroed times and
// anything up to day zero.
QString arrivalsSql(const SqlForms& f)
{
    return QStringLiteral("SELECT %1, COUNT(*) FROM %2 WHERE %3 AND checkindate > 0 GROUP BY 1")
        .arg(f.slot("checkindate", 900), f.table, f.yes("checkin"));
}
// Counts payments and sums their fees per 86400-second period, that is per day, for paid rows with
// a positive payment time.
QString cashSql(const SqlForms& f)
{
    return QStringLiteral("SELECT %1, COUNT(*), SUM(%2) FROM %3 WHERE %4 AND bezahltam > 0 GROUP BY 1")
        .arg(f.slot("bezahltam", 86400), f.amount("GesamtBetrag"), f.table, f.yes("bezahlt"));
}
// Rows that arrived but did not pay, with the fee as the fifth column.
QString unpaidSql(const SqlForms& f)
{
    return QStringLiteral("SELECT TeilnehmerNr, NachName, Vorname, Ruderverein, %1 FROM %2 WHERE %3 AND NOT %4")
        .arg(f.amount("GesamtBetrag"), f.table, f.yes("checkin"), f.yes("bezahlt"));
}

// Refused when SqliteFile reports an interrupted write, before any figure is read.
ReportFigures fromSqlite(const QString& path)
{
    SqliteFile file(path);
    if (file.interruptedWrite())
        throw StoreError(QStringLiteral("In '%1' wurde ein Schreibvorgang unterbrochen; bitte die Datei erst mit "
                                        "dem Pult öffnen, das ihn zu Ende bringt.")
                             .arg(path));
    SqlForms f;
    // NULL becomes 0 before the test, so -1 and 1 both count as set.
    f.yes = [](const char* c) { return QStringLiteral("(COALESCE(%1, 0) <> 0)").arg(QLatin1String(c)); };
    f.amount = [](const char* c) { return QStringLiteral("COALESCE(%1, 0)").arg(QLatin1String(c)); };
    // Days times 86400 are rounded to whole seconds, then integer division gives the period. For
    // example, 45000.5 days is 3888043200 s, which is quarter 4320048.
    f.slot = [](const char* c, int seconds) {
        return QStringLiteral("(CAST(round(%1 * 86400) AS INTEGER) / %2)").arg(QLatin1String(c)).arg(seconds);
    };
    f.table = QStringLiteral("Teilnehmer");
    f.club = QStringLiteral("Ruderverein COLLATE BINARY");  // as written, not as the list's order folds it
    Collect all;
    // A NULL column yields a null QString; the length comes from sqlite3_column_bytes.
    const auto text = [](sqlite3_stmt* s, int i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return t ? QString::fromUtf8(t, sqlite3_column_bytes(s, i)) : QString();
    };
    file.query(clubsSql(f), [&](sqlite3_stmt* s) {
        auto& club = all.clubs[text(s, 0)];
        club.registered += sqlite3_column_int64(s, 1);
        club.arrived += sqlite3_column_int64(s, 2);
        club.paid += sqlite3_column_int64(s, 3);
        club.open += sqlite3_column_int64(s, 4);
        return true;
    });
    file.query(arrivalsSql(f), [&](sqlite3_stmt* s) {
        all.out.arrivals[sqlite3_column_int64(s, 0)] += sqlite3_column_int64(s, 1);
        return true;
    });
    file.query(cashSql(f), [&](sqlite3_stmt* s) {
        auto& day = all.out.cash[sqlite3_column_int64(s, 0)];
        day.count += sqlite3_column_int64(s, 1);
        day.amount += sqlite3_column_int64(s, 2);
        return true;
    });
    file.query(unpaidSql(f), [&](sqlite3_stmt* s) {
        ReportFigures::Unpaid u;
        // Tested by type, because sqlite3_column_int64 returns 0 for NULL.
        u.hasNumber = sqlite3_column_type(s, 0) != SQLITE_NULL;
        u.number = sqlite3_column_int64(s, 0);
        u.lastName = text(s, 1);
        u.firstName = text(s, 2);
        u.club = text(s, 3);
        u.amount = sqlite3_column_int64(s, 4);
        all.out.unpaid.push_back(u);
        return true;
    });
    return all.finish();
}

// Reads the column types of teilnehmer first; no rows means to_regclass found no such table.
ReportFigures fromServer(const QString& uri)
{
    PgServer server(uri);
    QSqlQuery q = server.query();
    server.run(q, QStringLiteral("SELECT a.attname, t.typname FROM pg_attribute a JOIN pg_type t ON t.oid = "
                                 "a.atttypid WHERE a.attrelid = to_regclass('teilnehmer') AND a.attnum > 0 AND "
                                 "NOT a.attisdropped"));
    QMap<QString, QString> types;
    while (q.next())
        types.insert(q.value(0).toString(), q.value(1).toString());
    if (types.isEmpty())
        throw StoreError(QStringLiteral("In der Datenbank gibt es die Tabelle 'teilnehmer' nicht."));
    SqlForms f;
    // The integer cast lets the same test read a boolean or a numeric flag.
    f.yes = [](const char* c) {
        return QStringLiteral("(COALESCE(CAST(%1 AS integer), 0) <> 0)").arg(QString::fromLatin1(c).toLower());
    };
    // Amounts in ten-thousandths (bigint) or in euros (numeric, floating).
    const bool units = types.value(QStringLiteral("gesamtbetrag")) != u"int8";
    // A bigint column is already in ten-thousandths and multiplied by 1; numeric 12.5 euros
    // becomes 125000.
    f.amount = [units](const char* c) {
        return QStringLiteral("COALESCE(CAST(round(CAST(%1 AS numeric) * %2) AS bigint), 0)")
            .arg(QString::fromLatin1(c).toLower())
            .arg(units ? 10000 : 1);
    };
    f.slot = [](const char* c, int seconds) {
        return QStringLiteral("(CAST(round(CAST(%1 AS float8) * 86400) AS bigint) / %2)")
            .arg(QString::fromLatin1(c).toLower())
            .arg(seconds);
    };
    f.table = QStringLiteral("teilnehmer");
    f.club = QStringLiteral("ruderverein COLLATE \"C\"");  // as written, not as the list's order folds it
    Collect all;
    // One query object serves all four statements; each run replaces the previous result.
    server.run(q, clubsSql(f));
    while (q.next()) {
        auto& club = all.clubs[q.value(0).toString()];
        club.registered += q.value(1).toLongLong();
        club.arrived += q.value(2).toLongLong();
        club.paid += q.value(3).toLongLong();
        club.open += q.value(4).toLongLong();
    }
    server.run(q, arrivalsSql(f));
    while (q.next())
        all.out.arrivals[q.value(0).toLongLong()] += q.value(1).toLongLong();
    server.run(q, cashSql(f));
    while (q.next()) {
        auto& day = all.out.cash[q.value(0).toLongLong()];
        day.count += q.value(1).toLongLong();
        day.amount += q.value(2).toLongLong();
    }
    server.run(q, unpaidSql(f));
    while (q.next()) {
        ReportFigures::Unpaid u;
        // isNull is asked first because toLongLong turns NULL into 0.
        u.hasNumber = !q.value(0).isNull();
        u.number = q.value(0).toLongLong();
        u.lastName = q.value(1).toString();
        u.firstName = q.value(2).toString();
        u.club = q.value(3).toString();
        u.amount = q.value(4).toLongLong();
        all.out.unpaid.push_back(u);
    }
    return all.finish();
}

// Our engine has no grouping with sums, so the same figures come from one
// scan of the five columns they need, by the same rules as the SQL above.
ReportFigures fromAccess(const QString& path)
{
    auto db = jet::Database::open(store::platform::fileName(path));
    if (!db.ok())
        throw StoreError(QString::fromStdString(db.status().message()));
    auto def = (*db)->table("Teilnehmer");
    if (!def.ok())
        throw StoreError(QString::fromStdString(def.status().message()));
    // Positions in this list are the indexes v(i) below: 0 number, 1 last name, 2 first name, 3
    // club, 4 fee, 5 arrived flag, 6 arrival time, 7 paid flag, 8 payment time.
    const char* names[] = {"TeilnehmerNr", "NachName", "Vorname", "Ruderverein", "GesamtBetrag",
                           "checkin",      "checkindate", "bezahlt", "bezahltam"};
    int at[9];
    std::vector<int> wanted;
    for (int i = 0; i < 9; ++i) {
        at[i] = -1;
        // Names match regardless of case; if two columns match, the later one wins.
        for (std::size_t c = 0; c < def->columns.size(); ++c)
            if (QString::fromUtf8(def->columns[c].name).compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
                at[i] = int(c);
        if (at[i] < 0)
            throw StoreError(QStringLiteral("Der Tabelle 'Teilnehmer' fehlt die Spalte '%1'.")
                                 .arg(QLatin1String(names[i])));
        wanted.push_back(at[i]);
    }
    // Reads any numeric value as a whole number: true as -1, money as ten-thousandths, and a
    // double rounded. Anything else (NULL, text, a date) gives 0 with present false, which marks a
    // row without a participant number.
    const auto whole = [](const jet::Value& v, bool& present) -> std::int64_t {
        present = true;
        if (const auto* b = std::get_if<bool>(&v))
            return *b ? -1 : 0;
        if (const auto* x = std::get_if<std::uint8_t>(&v))
            return *x;
        if (const auto* x = std::get_if<std::int16_t>(&v))
            return *x;
        if (const auto* x = std::get_if<std::int32_t>(&v))
            return *x;
        if (const auto* x = std::get_if<std::int64_t>(&v))
            return *x;
        if (const auto* m = std::get_if<jet::Money>(&v))
            return m->tenThousandths;
        if (const auto* d = std::get_if<double>(&v))
            return std::llround(*d);
        present = false;
        return 0;
    };
    const auto yes = [&](const jet::Value& v) {
        bool present;
        return whole(v, present) != 0;
    };
    // Money is already in ten-thousandths. A double counts as euros (12.5 becomes 125000), and a
    // whole number as whole euros (15 becomes 150000).
    const auto amount = [&](const jet::Value& v) -> std::int64_t {
        if (const auto* m = std::get_if<jet::Money>(&v))
            return m->tenThousandths;
        if (const auto* d = std::get_if<double>(&v))
            return std::llround(*d * 10000);
        bool present;
        return whole(v, present) * 10000;
    };
    // Any other value gives 0, which the > 0 tests below skip, as the SQL skips zeroed times.
    const auto days = [](const jet::Value& v) -> double {
        if (const auto* d = std::get_if<jet::Date>(&v))
            return d->days;
        if (const auto* d = std::get_if<double>(&v))
            return *d;
        return 0;
    };
    const auto text = [](const jet::Value& v) {
        const auto* t = std::get_if<std::u16string>(&v);
        return t ? QString::fromStdU16String(*t) : QString();
    };
    Collect all;
    // A long list takes seconds to read: how far, on a terminal.
    Progress progress("report", "Zeilen");
    progress.setPhase("liest", std::size_t(def->rowCount));
    std::size_t read = 0;
    const jet::Status s = (*db)->scan(*def, wanted, [&](jet::RowId, const jet::Row& row) {
        // Progress is reported only every 256 rows.
        if (++read % 256 == 0)
            progress.update(read);
        const auto& v = [&](int i) -> const jet::Value& { return row[std::size_t(at[i])]; };
        // Same rules as the SQL: the open fee counts only for the unpaid, and arrivals and
        // payments count only with their flag set and a positive time.
        const bool arrived = yes(v(5)), paid = yes(v(7));
        auto& club = all.clubs[text(v(3))];
        ++club.registered;
        club.arrived += arrived;
        club.paid += paid;
        if (!paid)
            club.open += amount(v(4));
        // Rounding to seconds and then dividing as integers gives the same period as the SQL's
        // round and integer division.
        if (const double when = days(v(6)); arrived && when > 0)
            ++all.out.arrivals[std::llround(when * 86400) / 900];
        if (const double when = days(v(8)); paid && when > 0) {
            auto& day = all.out.cash[std::llround(when * 86400) / 86400];
            ++day.count;
            day.amount += amount(v(4));
        }
        if (arrived && !paid) {
            ReportFigures::Unpaid u;
            // whole clears hasNumber when the number is NULL.
            u.number = whole(v(0), u.hasNumber);
            u.lastName = text(v(1));
            u.firstName = text(v(2));
            u.club = text(v(3));
            u.amount = amount(v(4));
            all.out.unpaid.push_back(u);
        }
        return true;
    });
    if (!s.ok())
        throw StoreError(QString::fromStdString(s.message()));
    return all.finish();
}

// --- how the figures read ------------------------------------------------------

const QLocale kGerman(QLocale::German, QLocale::Germany);

// German digit grouping: 1234 prints as "1.234".
QString count(std::int64_t n) { return kGerman.toString(qlonglong(n)); }

// 125000 ten-thousandths print as "12,50 €".
QString euros(std::int64_t tenThousandths)
{
    return kGerman.toString(double(tenThousandths) / 10000.0, 'f', 2) + QStringLiteral(" €");
}

// Adds the day number to day zero and shows the short weekday first.
QString dayText(std::int64_t day) { return kGerman.toString(kDayZero.addDays(day), QStringLiteral("ddd dd.MM.yyyy")); }

// Quarter 4320048 is 48 within its day (4320048 % 96), which is 720 minutes, printed as "12:00".
QString quarterText(std::int64_t quarter)
{
    const std::int64_t minutes = (quarter % 96) * 15;
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Empty when the whole is 0; otherwise rounded to a whole percent.
QString percent(std::int64_t part, std::int64_t whole)
{
    return whole > 0 ? kGerman.toString(100.0 * double(part) / double(whole), 'f', 0) + QStringLiteral(" %")
                     : QString();
}

// The chart's bars: quarter hours on one day, hours or days when the
// arrivals spread wider, so that no more than about a hundred bars are drawn.
struct Bars {
    // first is aligned to step; both count quarter hours since day zero.
    std::int64_t first = 0, step = 1;  // in quarter hours
    std::vector<std::int64_t> counts;
    QString unit;  // "15 Minuten", "Stunde", "Tag"
    bool days = false;  // the bars reach over more than one day: times carry their date
    // Daily bars show only the date; finer bars spanning several days show date and time.
    QString label(std::size_t i) const
    {
        const std::int64_t q = first + std::int64_t(i) * step;
        const QString date = kDayZero.addDays(q / 96).toString(QStringLiteral("dd.MM."));
        return step >= 96 ? date : days ? date + u' ' + quarterText(q) : quarterText(q);
    }
};

// One bar per quarter hour while the span hi - lo is under 112 quarters, per hour under 448, and
// per day beyond. A span of 200 quarters therefore gives step 4 and about 50 bars. Empty periods
// in between are kept as zero bars.
Bars bars(const std::map<std::int64_t, std::int64_t>& arrivals)
{
    Bars b;
    if (arrivals.empty())
        return b;
    const std::int64_t lo = arrivals.begin()->first, hi = arrivals.rbegin()->first;
    b.step = hi - lo < 112 ? 1 : hi - lo < 4 * 112 ? 4 : 96;
    b.unit = b.step == 1 ? QStringLiteral("15 Minuten") : b.step == 4 ? QStringLiteral("Stunde") : QStringLiteral("Tag");
    // Rounds down to a multiple of step, also for negative q. For q = -3 and step 4: -3 % 4 is -3,
    // +4 is 1, % 4 is 1, so the result is -4.
    const auto floorTo = [&](std::int64_t q) { return q - ((q % b.step) + b.step) % b.step; };
    b.first = floorTo(lo);
    // Only finer-than-daily bars whose first and last fall on different days carry dates.
    b.days = b.step < 96 && lo / 96 != hi / 96;
    b.counts.assign(std::size_t((floorTo(hi) - b.first) / b.step + 1), 0);
    for (const auto& [q, n] : arrivals)
        b.counts[std::size_t((floorTo(q) - b.first) / b.step)] += n;
    return b;
}

struct Table {
    QStringList header;
    std::vector<int> rightAligned;  // columns
    std::vector<double> widths;     // parts of the width
    std::vector<QStringList> rows;
    QStringList footer;             // a sum line, or empty
};

Table clubTable(const ReportFigures& r)
{
    // Widths are shares of the page width adding up to 1; the figure columns 1 to 4 are
    // right-aligned.
    Table t{{"Verein", "Gemeldet", "Angekommen", "Bezahlt", "Offen"}, {1, 2, 3, 4}, {0.46, 0.12, 0.15, 0.12, 0.15}, {}, {}};
    for (const auto& c : r.clubs)
        t.rows.push_back({c.name.isEmpty() ? QStringLiteral("(ohne Verein)") : c.name, count(c.registered),
                          count(c.arrived), count(c.paid), euros(c.open)});
    const auto sum = r.total();
    t.footer = {QStringLiteral("Summe"), count(sum.registered), count(sum.arrived), count(sum.paid), euros(sum.open)};
    return t;
}

Table unpaidTable(const ReportFigures& r)
{
    Table t{{"Nr", "Name", "Vorname", "Verein", "Beitrag"}, {0, 4}, {0.08, 0.22, 0.18, 0.39, 0.13}, {}, {}};
    std::int64_t sum = 0;
    for (const auto& u : r.unpaid) {
        t.rows.push_back({u.hasNumber ? QString::number(u.number) : QString(), u.lastName, u.firstName, u.club,
                          euros(u.amount)});
        sum += u.amount;
    }
    // Only for a non-empty list; the number of unpaid sits under the club column.
    if (!r.unpaid.empty())
        t.footer = {QString(), QStringLiteral("Summe"), QString(), count(std::int64_t(r.unpaid.size())) +
                                                                        QStringLiteral(" Teilnehmer"), euros(sum)};
    return t;
}

// Whether payments recorded on `day` were taken at the desk: from the
// first day anyone arrived on. Fees paid before it (a transfer before the
// event, with its date) are no cash, and without arrivals none are.
bool takenAtDesk(const ReportFigures& r, std::int64_t day)
{
    // The first arrival's quarter divided by 96 gives its day. With a first arrival at quarter
    // 4320048 (day 45000), a payment on day 44990 counts as made in advance.
    return !r.arrivals.empty() && day >= r.arrivals.begin()->first / 96;
}

// The payments per day taken at the desk, or (`atDesk` false) those made
// before the event.
Table cashTable(const ReportFigures& r, bool atDesk)
{
    Table t{{"Tag", "Anzahl", "Betrag"}, {1, 2}, {0.42, 0.2, 0.38}, {}, {}};
    std::int64_t n = 0, sum = 0;
    for (const auto& [day, d] : r.cash) {
        if (takenAtDesk(r, day) != atDesk)
            continue;
        t.rows.push_back({dayText(day), count(d.count), euros(d.amount)});
        n += d.count;
        sum += d.amount;
    }
    // A sum line appears only when there is more than one day to add.
    if (t.rows.size() > 1)
        t.footer = {QStringLiteral("Summe"), count(n), euros(sum)};
    return t;
}

// A long narrow table in `k` blocks side by side, read down then across;
// the sum line stays at the end of the last block.
Table sideBySide(const Table& t, int k)
{
    // per is the rows of each block, rounded up: 20 rows in 3 blocks gives 7, 7 and 6, with the
    // last block padded by one empty row. With fewer than 12 rows or fewer than 2 blocks, the
    // table comes back unchanged.
    const std::size_t n = t.rows.size(), per = (n + std::size_t(k) - 1) / std::size_t(k);
    if (k < 2 || n < 12)
        return t;
    Table out;
    const int width = int(t.header.size());
    for (int b = 0; b < k; ++b) {
        out.header += t.header;
        // Each block shifts the right-aligned column numbers by its offset and takes 1/k of every
        // width, so the total stays 1.
        for (int c : t.rightAligned)
            out.rightAligned.push_back(b * width + c);
        for (double w : t.widths)
            out.widths.push_back(w / k);
    }
    for (std::size_t i = 0; i < per; ++i) {
        QStringList row;
        for (int b = 0; b < k; ++b) {
            const std::size_t at = std::size_t(b) * per + i;
            if (at < n)
                row += t.rows[at];
            else
                for (int c = 0; c < width; ++c)
                    row << QString();
        }
        out.rows.push_back(row);
    }
    if (!t.footer.isEmpty()) {
        // Empty cells under the first k-1 blocks put the sum line under the last block.
        for (int c = 0; c < (k - 1) * width; ++c)
            out.footer << QString();
        out.footer += t.footer;
    }
    return out;
}

struct KeyFigure {
    QString label, value, note;
};

// Payments before the first arrival day appear only in the note of the cash figure, not in its
// amount or its count of payments.
std::vector<KeyFigure> keyFigures(const ReportFigures& r)
{
    const auto sum = r.total();
    std::int64_t cash = 0, payments = 0, advance = 0;
    for (const auto& [day, d] : r.cash) {
        if (!takenAtDesk(r, day)) {
            advance += d.amount;
            continue;
        }
        cash += d.amount;
        payments += d.count;
    }
    // The two shares of one whole add up to 100 % as printed.
    const std::int64_t arrivedShare =
        sum.registered > 0 ? std::llround(100.0 * double(sum.arrived) / double(sum.registered)) : 0;
    // Both shares come from one rounding. With 1 of 8 arrived, they read 13 % and 87 %, where
    // rounding 87.5 on its own would give 88.
    const auto share = [&](std::int64_t p) {
        return sum.registered > 0 ? QStringLiteral("%1 %").arg(p) : QString();
    };
    return {{QStringLiteral("Gemeldet"), count(sum.registered), QString()},
            {QStringLiteral("Angekommen"), count(sum.arrived), share(arrivedShare)},
            {QStringLiteral("Noch nicht da"), count(sum.registered - sum.arrived), share(100 - arrivedShare)},
            {QStringLiteral("Bezahlt"), count(sum.paid), percent(sum.paid, sum.registered)},
            {QStringLiteral("Offene Beiträge"), euros(sum.open),
             count(sum.registered - sum.paid) + QStringLiteral(" nicht bezahlt")},
            {QStringLiteral("Bar kassiert"), euros(cash),
             (payments > 0 ? count(payments) + QStringLiteral(" Zahlungen") : QString()) +
                 (advance > 0 ? QStringLiteral("%1vorab bezahlt: %2").arg(payments > 0 ? QStringLiteral("; ") : QString(),
                                                                          euros(advance))
                              : QString())}};
}

// --- PDF ------------------------------------------------------------------

class PdfPages {
public:
    // mm_ is device units per millimetre, about 11.8 at 300 dpi. width and height are the page
    // inside its margins, and header draws page 1 and sets y.
    PdfPages(QPdfWriter& writer, const QString& title) : writer_(writer), painter_(&writer), title_(title)
    {
        const double dpi = writer.resolution();
        mm_ = dpi / 25.4;
        width_ = writer.width();
        height_ = writer.height();
        header();
    }
    QPainter& p() { return painter_; }
    double mm(double v) const { return v * mm_; }
    double width() const { return width_; }
    // Current vertical position in device units; every drawing call advances it, and callers read
    // and set it directly.
    double y = 0;

    void font(double points, bool bold = false)
    {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPointSizeF(points);
        f.setBold(bold);
        painter_.setFont(f);
    }
    // Measured for the current font on the writer's device, with 8% added between lines.
    double lineHeight() const { return QFontMetricsF(painter_.font(), &writer_).height() * 1.08; }

    // Space for `need` more: otherwise a new page.
    void room(double need)
    {
        // Keeps 1 mm clear at the foot of the page.
        if (y + need > height_ - mm(1))
            newPage();
    }
    void newPage()
    {
        writer_.newPage();
        ++page_;
        header();
    }

    void heading(const QString& text)
    {
        font(12, true);
        // Asks room for the heading and two more lines, so a heading is not left alone at the foot
        // of a page.
        room(lineHeight() * 3);
        y += mm(4);
        painter_.drawText(QPointF(0, y + lineHeight() * 0.8), text);
        y += lineHeight() * 1.2;
    }

    void table(const Table& t)
    {
        font(8);
        const double h = lineHeight();
        // Each row asks room for itself, so header and footer lines move to a new page just as
        // body rows do.
        const auto row = [&](const QStringList& cells, bool bold, bool shaded) {
            room(h);
            if (shaded)
                painter_.fillRect(QRectF(0, y, width_, h), QColor(0xF0, 0xF3, 0xF7));
            QFont f = painter_.font();
            f.setBold(bold);
            painter_.setFont(f);
            double x = 0;
            for (qsizetype c = 0; c < cells.size(); ++c) {
                const double w = width_ * t.widths[std::size_t(c)];
                const bool right = std::find(t.rightAligned.begin(), t.rightAligned.end(), int(c)) != t.rightAligned.end();
                const QRectF box(x + mm(1), y, w - mm(2), h);
                // Names may be cut; a figure never is: one too wide for its
                // column is set smaller rather than run into its neighbour.
                if (right) {
                    fitted(box, cells[c], Qt::AlignVCenter | Qt::AlignRight);
                } else {
                    const QString text =
                        QFontMetricsF(painter_.font(), &writer_).elidedText(cells[c], Qt::ElideRight, box.width());
                    painter_.drawText(box, Qt::AlignVCenter | Qt::AlignLeft, text);
                }
                x += w;
            }
            y += h;
        };
        const auto rule = [&] {
            painter_.setPen(QPen(QColor(0x60, 0x60, 0x60), mm(0.2)));
            painter_.drawLine(QPointF(0, y), QPointF(width_, y));
            painter_.setPen(Qt::black);
        };
        row(t.header, true, false);
        rule();
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            // A body row that needs a new page gets a repeated header line and rule above it.
            if (y + h > height_ - mm(1)) {
                newPage();
                font(8);
                row(t.header, true, false);
                rule();
            }
            // Odd rows are shaded, giving alternate stripes.
            row(t.rows[i], false, i % 2 == 1);
            if (onRow)
                onRow();
        }
        if (!t.footer.isEmpty()) {
            rule();
            row(t.footer, true, false);
        }
    }

    // Called after each table row drawn (for a progress display).
    std::function<void()> onRow;

    // `text` in `box`, in a smaller size of the current font when it is
    // wider than the box (down to half the size).
    void fitted(const QRectF& box, const QString& text, Qt::Alignment align)
    {
        const QFont was = painter_.font();
        const double need = QFontMetricsF(was, &writer_).horizontalAdvance(text);
        // The size scales by box width over need, less 2%. For example, 8 pt text needing 120
        // units in a 100-unit box becomes about 6.5 pt; needing 200 units it would be 3.9 pt, held
        // at the floor of 4 pt. The font is restored afterwards.
        if (need > box.width() && need > 0) {
            QFont smaller = was;
            smaller.setPointSizeF(std::max(was.pointSizeF() / 2, was.pointSizeF() * box.width() / need * 0.98));
            painter_.setFont(smaller);
        }
        painter_.drawText(box, align, text);
        painter_.setFont(was);
    }

private:
    // Title on the left and page number on the right in a 5 mm band; y then starts 8 mm down.
    void header()
    {
        font(8);
        painter_.setPen(QColor(0x50, 0x50, 0x50));
        painter_.drawText(QRectF(0, 0, width_, mm(5)), Qt::AlignLeft | Qt::AlignVCenter, title_);
        painter_.drawText(QRectF(0, 0, width_, mm(5)), Qt::AlignRight | Qt::AlignVCenter,
                          QStringLiteral("Seite %1").arg(page_));
        painter_.setPen(Qt::black);
        y = mm(8);
    }

    QPdfWriter& writer_;
    QPainter painter_;
    QString title_;
    double mm_ = 1, width_ = 0, height_ = 0;
    int page_ = 1;
};

// Three boxes per row, each 20 mm high with 3 mm gaps. Six figures make two rows, and y moves down
// by rows times (h + gap).
void drawKeyFigures(PdfPages& pages, const std::vector<KeyFigure>& figures)
{
    QPainter& p = pages.p();
    const int perRow = 3;
    const double gap = pages.mm(3), w = (pages.width() - gap * (perRow - 1)) / perRow, h = pages.mm(20);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const double x = double(i % perRow) * (w + gap), y = pages.y + double(i / perRow) * (h + gap);
        const QRectF box(x, y, w, h);
        p.setPen(QPen(QColor(0xB0, 0xB8, 0xC4), pages.mm(0.3)));
        p.setBrush(QColor(0xF5, 0xF7, 0xFA));
        p.drawRoundedRect(box, pages.mm(1.5), pages.mm(1.5));
        p.setBrush(Qt::NoBrush);
        p.setPen(QColor(0x40, 0x40, 0x40));
        pages.font(8.5);
        p.drawText(box.adjusted(pages.mm(3), pages.mm(2), -pages.mm(3), 0), Qt::AlignLeft | Qt::AlignTop,
                   figures[i].label);
        p.setPen(Qt::black);
        pages.font(16, true);
        // Value and note go through fitted, so a long amount shrinks instead of leaving its box.
        pages.fitted(box.adjusted(pages.mm(3), 0, -pages.mm(3), 0), figures[i].value, Qt::AlignLeft | Qt::AlignVCenter);
        pages.font(8);
        p.setPen(QColor(0x50, 0x50, 0x50));
        pages.fitted(box.adjusted(pages.mm(3), 0, -pages.mm(3), -pages.mm(2)), figures[i].note,
                     Qt::AlignLeft | Qt::AlignBottom);
        p.setPen(Qt::black);
    }
    const auto rows = (figures.size() + perRow - 1) / perRow;
    pages.y += double(rows) * (h + gap);
}

void drawChart(PdfPages& pages, const ReportFigures& r)
{
    const Bars b = bars(r.arrivals);
    pages.heading(b.counts.empty() ? QStringLiteral("Ankünfte")
                                   : QStringLiteral("Ankünfte je %1").arg(b.unit));
    QPainter& p = pages.p();
    if (b.counts.empty()) {
        pages.font(9);
        p.drawText(QPointF(0, pages.y + pages.mm(4)), QStringLiteral("Noch niemand angekommen."));
        pages.y += pages.mm(8);
        return;
    }
    const double height = pages.mm(48), axis = pages.mm(10), top = pages.y;
    pages.room(height + pages.mm(12));
    const std::int64_t most = *std::max_element(b.counts.begin(), b.counts.end());
    // A scale of 1, 2 or 5 times a power of ten, about five lines.
    double tick = 1;
    // Steps run 1, 2, 5, 10, 20, 50…: a tick starting with 2 is multiplied by 2.5, any other by 2.
    // With most 37, ticks 1, 2 and 5 are too fine (37/5 = 7.4 > 6) and 10 stops. The ceiling is
    // then 40, with lines at 0, 10, 20, 30 and 40.
    while (double(most) / tick > 6)
        tick *= (QString::number(tick).startsWith(u'2') ? 2.5 : 2);
    const double ceiling = std::ceil(double(most) / tick) * tick;
    const double left = axis, w = pages.width() - left, base = top + height;
    pages.font(7);
    // The 0.5 slack keeps the top line despite rounding in the repeated additions.
    for (double v = 0; v <= ceiling + 0.5; v += tick) {
        const double yy = base - height * v / ceiling;
        p.setPen(QPen(QColor(0xDD, 0xDD, 0xDD), pages.mm(0.15)));
        p.drawLine(QPointF(left, yy), QPointF(pages.width(), yy));
        p.setPen(QColor(0x50, 0x50, 0x50));
        p.drawText(QRectF(0, yy - pages.mm(2), left - pages.mm(1.5), pages.mm(4)), Qt::AlignRight | Qt::AlignVCenter,
                   count(std::int64_t(v)));
    }
    const double slot = w / double(b.counts.size());
    const double labelWidth = pages.mm(b.days ? 20 : 11);
    // Only every n-th bar gets a label, so that 11 mm labels (20 mm with a date) do not overlap.
    // With 3 mm slots and 11 mm labels, every 4th bar is labelled.
    const int labelEvery = std::max(1, int(std::ceil(labelWidth / slot)));
    for (std::size_t i = 0; i < b.counts.size(); ++i) {
        const double hgt = height * double(b.counts[i]) / ceiling;
        // Bars fill 76% of their slot starting 12% in, so they sit centred.
        p.fillRect(QRectF(left + slot * double(i) + slot * 0.12, base - hgt, slot * 0.76, hgt), QColor(0x2E, 0x6D, 0xB4));
        if (int(i) % labelEvery == 0) {
            p.setPen(QColor(0x50, 0x50, 0x50));
            p.drawText(QRectF(left + slot * double(i) + slot / 2 - labelWidth / 2, base + pages.mm(1), labelWidth,
                              pages.mm(4)),
                       Qt::AlignHCenter | Qt::AlignTop, b.label(i));
        }
    }
    p.setPen(QPen(Qt::black, pages.mm(0.25)));
    p.drawLine(QPointF(left, base), QPointF(pages.width(), base));
    p.setPen(Qt::black);
    // Placed below the bar labels, which reach 5 mm under the axis.
    pages.y = base + pages.mm(7);
}

QString reportTitle(const QString& database)
{
    // A server address is shown through shownAddress and a file by its name alone; the time is the
    // local time of writing.
    const QString name = store::isServerAddress(database) ? store::postgres::shownAddress(database) : QFileInfo(database).fileName();
    return QStringLiteral("Meldestand %1 – erstellt am %2")
        .arg(name, QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")));
}

// Drawn into memory, so that every byte reaches the file through writes
// whose failure is seen (the PDF writer does not report one of its own).
bool writePdf(const ReportFigures& r, const QString& database, QIODevice& target)
{
    QPdfWriter writer(&target);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // Margins are in millimetres; width() and height() then give the area inside them.
    writer.setPageMargins(QMarginsF(16, 14, 16, 14), QPageLayout::Millimeter);
    writer.setResolution(300);
    writer.setTitle(QStringLiteral("Meldestand"));
    writer.setCreator(QStringLiteral("checkin-admin"));
    PdfPages pages(writer, reportTitle(database));
    // Thousands of unpaid or clubs take seconds to set: how far, on a terminal.
    Progress progress("report", "Zeilen");
    // The total counts clubs, unpaid rows and cash days, and onRow advances it for each table row
    // drawn.
    progress.setPhase("zeichnet", r.clubs.size() + r.unpaid.size() + r.cash.size());
    std::size_t drawn = 0;
    pages.onRow = [&] { progress.update(++drawn); };
    pages.font(18, true);
    pages.p().drawText(QPointF(0, pages.y + pages.lineHeight() * 0.8), QStringLiteral("Meldestand"));
    pages.y += pages.lineHeight() * 1.3;
    drawKeyFigures(pages, keyFigures(r));
    drawChart(pages, r);
    pages.heading(QStringLiteral("Bar kassiert je Tag"));
    if (const Table atDesk = cashTable(r, true); atDesk.rows.empty()) {
        pages.font(9);
        pages.p().drawText(QPointF(0, pages.y + pages.mm(4)), QStringLiteral("Keine Zahlungen an der Kasse."));
        pages.y += pages.mm(8);
    } else {
        pages.table(sideBySide(atDesk, 3));
    }
    if (const Table before = cashTable(r, false); !before.rows.empty()) {
        pages.heading(QStringLiteral("Vorab bezahlt je Tag (vor dem ersten Ankunftstag)"));
        pages.table(sideBySide(before, 3));
    }
    pages.heading(QStringLiteral("Nach Verein"));
    pages.table(clubTable(r));
    pages.heading(QStringLiteral("Angekommen, aber nicht bezahlt"));
    if (r.unpaid.empty()) {
        pages.font(9);
        pages.p().drawText(QPointF(0, pages.y + pages.mm(4)), QStringLiteral("Niemand."));
    } else {
        pages.table(unpaidTable(r));
    }
    // end() closes the PDF, and its result tells whether painting succeeded.
    return pages.p().end();
}

// --- HTML -----------------------------------------------------------------

QString escaped(const QString& t) { return t.toHtmlEscaped(); }

// Every cell is HTML-escaped; right-aligned columns get class r, which the page's style aligns
// right.
QString htmlTable(const Table& t)
{
    QString out = QStringLiteral("<table>\n<thead><tr>");
    const auto cells = [&](const QStringList& row, const char* tag) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c) {
            const bool right = std::find(t.rightAligned.begin(), t.rightAligned.end(), int(c)) != t.rightAligned.end();
            line += QStringLiteral("<%1%2>%3</%1>")
                        .arg(QLatin1String(tag), right ? QStringLiteral(" class=\"r\"") : QString(), escaped(row[c]));
        }
        return line;
    };
    out += cells(t.header, "th") + QStringLiteral("</tr></thead>\n<tbody>\n");
    for (const auto& row : t.rows)
        out += QStringLiteral("<tr>") + cells(row, "td") + QStringLiteral("</tr>\n");
    out += QStringLiteral("</tbody>\n");
    if (!t.footer.isEmpty())
        out += QStringLiteral("<tfoot><tr>") + cells(t.footer, "td") + QStringLiteral("</tr></tfoot>\n");
    return out + QStringLiteral("</table>\n");
}

QString htmlChart(const ReportFigures& r)
{
    const Bars b = bars(r.arrivals);
    if (b.counts.empty())
        return QStringLiteral("<p>Noch niemand angekommen.</p>\n");
    const std::int64_t most = *std::max_element(b.counts.begin(), b.counts.end());
    // A fixed 700 by 220 drawing that the browser scales. Bars reach up to 190 units for the
    // largest count, whose number is the only axis label.
    const double w = 700, h = 220, left = 36, base = 200, slot = (w - left) / double(b.counts.size());
    QString svg = QStringLiteral("<svg viewBox=\"0 0 %1 %2\" width=\"100%\" role=\"img\" aria-label=\"Ankünfte je %3\">\n")
                      .arg(w)
                      .arg(h + 10)
                      .arg(b.unit);
    svg += QStringLiteral("<text x=\"%1\" y=\"12\" class=\"axis\" text-anchor=\"end\">%2</text>\n").arg(left - 4).arg(most);
    svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"#000\"/>\n").arg(left).arg(base).arg(w);
    // Labels every n-th bar, allowing 44 units per label, or 80 when dates are shown.
    const int labelEvery = std::max(1, int(std::ceil((b.days ? 80 : 44) / slot)));
    for (std::size_t i = 0; i < b.counts.size(); ++i) {
        const double bh = (base - 10) * double(b.counts[i]) / double(most);
        // The title element gives each bar a hover text with its period and count.
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#2e6db4\"><title>%5: %6</title></rect>\n")
                   .arg(left + slot * double(i) + slot * 0.12, 0, 'f', 1)
                   .arg(base - bh, 0, 'f', 1)
                   .arg(slot * 0.76, 0, 'f', 1)
                   .arg(bh, 0, 'f', 1)
                   .arg(b.label(i))
                   .arg(b.counts[i]);
        if (int(i) % labelEvery == 0)
            svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\" text-anchor=\"middle\">%3</text>\n")
                       .arg(left + slot * (double(i) + 0.5), 0, 'f', 1)
                       .arg(base + 14)
                       .arg(b.label(i));
    }
    return svg + QStringLiteral("</svg>\n");
}

QString html(const ReportFigures& r, const QString& database)
{
    // Class p2 starts the club table on a new printed page, and .k lays out the key figures three
    // to a row, as in the PDF.
    QString out = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n<title>Meldestand</title>\n<style>\n"
        "body{font-family:'DejaVu Sans',Arial,sans-serif;margin:2em auto;max-width:60em;color:#111}\n"
        ".k{display:grid;grid-template-columns:repeat(3,1fr);gap:.6em}\n"
        ".k div{border:1px solid #b0b8c4;border-radius:6px;background:#f5f7fa;padding:.5em .8em}\n"
        ".k b{display:block;font-size:1.6em}\n.k small{color:#555}\n"
        "table{border-collapse:collapse;width:100%;font-size:.9em}\nth,td{padding:.2em .5em;text-align:left}\n"
        "thead th{border-bottom:1px solid #555}\ntbody tr:nth-child(even){background:#f0f3f7}\n"
        "tfoot td{border-top:1px solid #555;font-weight:bold}\n.r{text-align:right}\n"
        ".axis{font-size:10px;fill:#555}\n@media print{h2{break-after:avoid}.p2{break-before:page}}\n"
        "</style>\n</head>\n<body>\n");
    out += QStringLiteral("<p><small>%1</small></p>\n<h1>Meldestand</h1>\n<div class=\"k\">\n").arg(escaped(reportTitle(database)));
    for (const auto& k : keyFigures(r))
        out += QStringLiteral("<div>%1<b>%2</b><small>%3</small></div>\n")
                   .arg(escaped(k.label), escaped(k.value), escaped(k.note));
    // The unit is named only when someone arrived, as in the PDF heading.
    out += QStringLiteral("</div>\n<h2>Ankünfte%1</h2>\n")
               .arg(r.arrivals.empty() ? QString() : QStringLiteral(" je ") + bars(r.arrivals).unit);
    out += htmlChart(r);
    out += QStringLiteral("<h2>Bar kassiert je Tag</h2>\n");
    const Table atDesk = cashTable(r, true), before = cashTable(r, false);
    out += atDesk.rows.empty() ? QStringLiteral("<p>Keine Zahlungen an der Kasse.</p>\n") : htmlTable(atDesk);
    if (!before.rows.empty())
        out += QStringLiteral("<h2>Vorab bezahlt je Tag (vor dem ersten Ankunftstag)</h2>\n") + htmlTable(before);
    out += QStringLiteral("<h2 class=\"p2\">Nach Verein</h2>\n") + htmlTable(clubTable(r));
    out += QStringLiteral("<h2>Angekommen, aber nicht bezahlt</h2>\n");
    out += r.unpaid.empty() ? QStringLiteral("<p>Niemand.</p>\n") : htmlTable(unpaidTable(r));
    return out + QStringLiteral("</body>\n</html>\n");
}

int report(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin report DB DATEI.pdf|DATEI.html\n");
        return Usage;
    }
    const QString database = QString::fromStdString(args[0]);
    const QString target = QString::fromStdString(args[1]);
    // Lower-cased so ".PDF" is accepted; .htm and .html both give HTML.
    const QString suffix = QFileInfo(target).suffix().toLower();
    if (suffix != u"pdf" && suffix != u"html" && suffix != u"htm") {
        std::fprintf(stderr, "report: '%s' hat keine bekannte Endung; möglich sind .pdf und .html.\n", args[1].c_str());
        return Usage;
    }
    // Checked before the possibly slow computeReport; OutputFile::open checks again when the file
    // is made.
    if (const QString problem = newFileProblem(target, partPath(target)); !problem.isEmpty()) {
        std::fprintf(stderr, "report: %s\n", problem.toUtf8().constData());
        return Failure;
    }
    const ReportFigures figures = computeReport(database);
    // Written beside the target and renamed into place: no half-drawn
    // report under the name, and no file that appeared meanwhile replaced.
    OutputFile out(target, QString::fromStdString(args[1]));
    // Ctrl+C while the file is written removes it instead of leaving half.
    InterruptGuard guard;
    // The whole document is built in memory before any file exists.
    QByteArray bytes;
    bool ok = true;
    if (suffix == u"pdf") {
        QBuffer buffer(&bytes);
        ok = buffer.open(QIODevice::WriteOnly) && writePdf(figures, database, buffer);
    } else {
        bytes = html(figures, database).toUtf8();
    }
    if (!ok) {
        std::fprintf(stderr, "report: der Bericht für '%s' ließ sich nicht zeichnen.\n", args[1].c_str());
        return Failure;
    }
    // An interrupt is checked only after writing; abandon then removes the part, and nothing
    // appears under the name.
    ok = out.open() && out.write(bytes);
    if (interrupted()) {
        out.abandon();
        std::fprintf(stderr, "report: abgebrochen; es wurde nichts geschrieben.\n");
        return kInterruptedExit;
    }
    // publish runs only after a good open and write, and error() gives the reason for whichever
    // step failed.
    if (!ok || !out.publish()) {
        std::fprintf(stderr, "report: %s\n", out.error().toUtf8().constData());
        return Failure;
    }
    const auto sum = figures.total();
    std::printf("Bericht nach %s geschrieben: %lld gemeldet, %lld angekommen, %lld bezahlt, offen %s.\n",
                args[1].c_str(), static_cast<long long>(sum.registered), static_cast<long long>(sum.arrived),
                static_cast<long long>(sum.paid), euros(sum.open).toUtf8().constData());
    return Ok;
}

const Register reg({"report", "report DB DATEI.pdf|DATEI.html",
                    "Schreibt den Bericht nach der Veranstaltung: gemeldet, angekommen, bezahlt, offene "
                    "Beiträge, Ankünfte je 15 Minuten als Grafik, eine Tabelle je Verein, wer angekommen, aber "
                    "nicht bezahlt ist, und die Bareinnahmen je Tag.",
                    report});

}  // namespace

// A server address goes to PostgreSQL. Anything else must be a regular file and is read through
// jet when isAccessFile accepts it, otherwise as SQLite.
ReportFigures computeReport(const QString& database)
{
    if (store::isServerAddress(database))
        return fromServer(database);
    store::requireRegularFile(database);
    return store::isAccessFile(database) ? fromAccess(database) : fromSqlite(database);
}

}  // namespace admin
