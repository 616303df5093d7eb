// `import` and `export`: the participant list as CSV, for organisers who
// keep their entries in a spreadsheet. Export writes RFC 4180 (comma, CRLF,
// header row) from any database the desk can open, in list order. Import
// reads what spreadsheets write (comma or semicolon, German decimal comma,
// German dates) into an SQLite or Access file or a PostgreSQL server and is
// all-or-nothing: the first bad line is named by its number and nothing is
// stored. A database (or, on a server, the table) that does not exist yet
// is made, of the kind its suffix names.
//
// The file is opened in spreadsheets, so both ways are guarded: export puts
// an apostrophe before a name that a spreadsheet would take for a formula
// (=, +, -, @, tab, CR first) and import takes it off again, so a round
// trip is exact; import reads UTF-8 (Windows-1252 only when the whole file
// is valid there and not in UTF-8), refuses NULs and text after a closing
// quote, and refuses a participant number twice, on every kind of database.
#include "store/sqlite_backend.h"
#include "tools/access_file.h"
#include "tools/command.h"
#include "tools/postgres_server.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTextStream>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace store;

// Export column order: the grid's, then the four the desk writes.
constexpr Column kCsvColumns[] = {TeilnehmerNr, Vorname, NachName, Ruderverein, GesamtBetrag,
                                  Checkin, Checkindate, Bezahlt, Bezahltam};

const QDate kDayZero(1899, 12, 30);

// A text a spreadsheet would run as a formula, also behind apostrophes
// already there: those get one more, so that import's taking one off
// gives back every name exactly.
bool needsApostrophe(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == u'\'')
        ++i;
    if (i == text.size())
        return false;
    const QChar first = text[i];
    return first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t'
           || first == u'\r';
}

// The export's output: values appended straight into one byte buffer,
// handed on a megabyte at a time, so a list of a million participants
// costs no string per value and no more memory than a chunk.
class CsvOut {
public:
    // `sink` takes each full chunk; null keeps everything (standard output
    // gets nothing before the whole list is read).
    explicit CsvOut(std::function<bool(const std::string&)> sink) : sink_(std::move(sink)) {}

    bool row(const std::array<Value, kColumnCount>& values)
    {
        bool first = true;
        for (Column c : kCsvColumns) {
            if (!first)
                buf_ += ',';
            first = false;
            field(c, values[c]);
        }
        buf_ += "\r\n";
        return buf_.size() < kChunk || flush();
    }
    void raw(std::string_view text) { buf_ += text; }
    bool flush()
    {
        if (!sink_)
            return true;
        const bool ok = sink_(buf_);
        buf_.clear();
        return ok;
    }
    const std::string& held() const { return buf_; }

private:
    static constexpr std::size_t kChunk = 1 << 20;

    void number(std::int64_t v, int width = 0)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        for (auto n = end - digits; n < width; ++n)
            buf_ += '0';
        buf_.append(digits, end);
    }

    // Quoted when it holds a separator, a quote or a line break; an
    // apostrophe before a formula start.
    void text(const QString& t)
    {
        bool quote = false;
        for (const QChar ch : t)
            if (ch == u',' || ch == u'"' || ch == u'\n' || ch == u'\r') {
                quote = true;
                break;
            }
        if (quote)
            buf_ += '"';
        if (needsApostrophe(t))
            buf_ += '\'';
        const std::size_t at = buf_.size();
        buf_.resize(at + std::size_t(encoder_.requiredSpace(t.size())));
        char* end = encoder_.appendToBuffer(buf_.data() + at, t);
        buf_.resize(std::size_t(end - buf_.data()));
        if (quote) {
            // Doubled quotes, from the back so each is seen once.
            for (std::size_t i = buf_.size(); i-- > at;)
                if (buf_[i] == '"')
                    buf_.insert(i, 1, '"');
            buf_ += '"';
        }
    }

    void field(Column c, const Value& v)
    {
        if (isNull(v))
            return;
        switch (columnKind(c)) {
        case Kind::Flag:
            buf_ += asBool(v) ? "-1" : "0";
            return;
        case Kind::Integer:
            if (const auto* i = std::get_if<std::int32_t>(&v))
                return number(*i);
            break;
        case Kind::Currency:
            if (const auto* m = std::get_if<Currency>(&v)) {
                // Exact decimal text: "15.5", "-0.0001", "60".
                const bool negative = m->tenThousandths < 0;
                const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(m->tenThousandths)
                                                : static_cast<std::uint64_t>(m->tenThousandths);
                if (negative)
                    buf_ += '-';
                char digits[24];
                buf_.append(digits, std::to_chars(digits, digits + sizeof digits, magnitude / 10000).ptr);
                if (auto frac = magnitude % 10000) {
                    int width = 4;
                    while (frac % 10 == 0)
                        frac /= 10, --width;
                    buf_ += '.';
                    number(std::int64_t(frac), width);
                }
                return;
            }
            break;
        case Kind::DateTime:
            if (const auto* d = std::get_if<DateTime>(&v); d && dateTime(d->days))
                return;
            break;
        case Kind::Text:
            return text(asText(v));
        }
        // Whatever the fast forms above leave, in the desk's own words.
        QString t = asText(v);
        if (columnKind(c) == Kind::DateTime)
            t.replace(QLatin1Char(' '), QLatin1Char('T'));
        const QByteArray bytes = t.toUtf8();
        buf_.append(bytes.constData(), std::size_t(bytes.size()));
    }

    // "yyyy-MM-ddThh:mm:ss.zzz" for the years of four digits, as the desk
    // shows a stored time (wall clock, no time zone); false leaves the rest
    // to the desk's own formatting.
    bool dateTime(double days)
    {
        if (!std::isfinite(days) || std::abs(days) > 3e6)
            return false;
        const double whole = std::floor(days);
        auto ms = std::llround((days - whole) * 86400000.0);
        auto day = static_cast<std::int64_t>(whole);
        if (ms >= 86400000) {
            ++day;
            ms -= 86400000;
        }
        // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
        const std::int64_t z = day - 25569 + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t y = yoe + era * 400 + (m <= 2);
        if (y < 1000 || y > 9999)
            return false;
        number(y, 4);
        buf_ += '-';
        number(m, 2);
        buf_ += '-';
        number(d, 2);
        buf_ += 'T';
        number(ms / 3600000, 2);
        buf_ += ':';
        number(ms / 60000 % 60, 2);
        buf_ += ':';
        number(ms / 1000 % 60, 2);
        buf_ += '.';
        number(ms % 1000, 3);
        return true;
    }

    std::function<bool(const std::string&)> sink_;
    std::string buf_;
    QStringEncoder encoder_{QStringEncoder::Utf8};
};

int exportCsv(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin export DB CSV\n");
        return admin::Usage;
    }
    const QString target = QString::fromStdString(args[1]);
    if (target != u"-" && QFileInfo::exists(target)) {
        std::fprintf(stderr, "export: Die Datei '%s' gibt es schon; sie wird nicht überschrieben.\n",
                     args[1].c_str());
        return admin::Failure;
    }
    Connection db;
    db.database = QString::fromStdString(args[0]);
    db.open();
    ParticipantList list(db);
    list.open();

    // Into a file chunk by chunk; a read or write failing half-way removes
    // it, so no list that looks complete is left behind.
    QFile out(target);
    const bool toFile = target != u"-";
    if (toFile && !out.open(QIODevice::NewOnly)) {
        std::fprintf(stderr, "export: '%s' kann nicht geschrieben werden.\n", args[1].c_str());
        return admin::Failure;
    }
    CsvOut csv(toFile ? std::function<bool(const std::string&)>([&](const std::string& chunk) {
        return out.write(chunk.data(), qint64(chunk.size())) == qint64(chunk.size());
    })
                      : nullptr);
    bool written = true;
    try {
        for (std::size_t i = 0; i < std::size(kCsvColumns); ++i) {
            if (i > 0)
                csv.raw(",");
            csv.raw(columnName(kCsvColumns[i]));
        }
        csv.raw("\r\n");
        for (int i = 0; i < list.rowCount() && written; ++i) {
            list.moveTo(i);
            written = csv.row(list.current().values);
        }
        written = written && csv.flush() && (!toFile || out.flush());
    } catch (...) {
        if (toFile)
            out.remove();
        throw;
    }
    if (!toFile) {
        const std::string& text = csv.held();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return admin::Ok;
    }
    if (!written) {
        std::fprintf(stderr, "export: '%s' kann nicht geschrieben werden.\n", args[1].c_str());
        out.remove();
        return admin::Failure;
    }
    std::printf("%d Teilnehmer nach %s geschrieben.\n", list.rowCount(), args[1].c_str());
    return admin::Ok;
}

// --- import -------------------------------------------------------------------

struct Record {
    int line = 0;  // where the record starts, 1-based
    QStringList fields;
};

// RFC 4180 with either separator; quoted fields may hold separators,
// doubled quotes and line breaks. Record by record, so a long file is never
// held as fields all at once.
class CsvRecords {
public:
    CsvRecords(const QString& text, QChar separator) : text_(text), separator_(separator) {}

    // The next record; false at the end or on an error (then `error` says
    // which line).
    bool next(Record& out, QString& error)
    {
        Record current{line_, {}};
        QString field;
        bool quoted = false, wasQuoted = false;
        auto endField = [&] {
            current.fields << field;
            field.clear();
            wasQuoted = false;
        };
        const QString& text = text_;
        for (; i_ < text.size(); ++i_) {
            const QChar ch = text[i_];
            if (quoted) {
                if (ch == u'"') {
                    if (i_ + 1 < text.size() && text[i_ + 1] == u'"') {
                        field += u'"';
                        ++i_;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (ch == u'\n')
                        ++line_;
                    field += ch;
                }
                continue;
            }
            if (wasQuoted && ch != separator_ && ch != u'\r' && ch != u'\n') {
                error = QStringLiteral("Zeile %1: Text nach dem schließenden Anführungszeichen").arg(line_);
                return false;
            }
            if (ch == u'"' && field.isEmpty() && !wasQuoted) {
                quoted = wasQuoted = true;
            } else if (ch == u'"') {
                error = QStringLiteral("Zeile %1: Anführungszeichen mitten im Feld").arg(line_);
                return false;
            } else if (ch == separator_) {
                endField();
            } else if (ch == u'\r' || ch == u'\n') {
                if (ch == u'\r' && i_ + 1 < text.size() && text[i_ + 1] == u'\n')
                    ++i_;
                ++i_;
                endField();
                ++line_;
                if (!(current.fields.size() == 1 && current.fields[0].isEmpty())) {
                    out = std::move(current);
                    return true;
                }
                current = Record{line_, {}};  // blank lines are skipped
                --i_;
            } else {
                field += ch;
            }
        }
        if (quoted) {
            error = QStringLiteral("Zeile %1: Anführungszeichen wird nicht geschlossen").arg(current.line);
            return false;
        }
        if (!field.isEmpty() || !current.fields.isEmpty()) {
            endField();
            out = std::move(current);
            return true;
        }
        return false;
    }

private:
    const QString& text_;
    QChar separator_;
    qsizetype i_ = 0;
    int line_ = 1;
};

// Where the first byte that is not UTF-8 sits, -1 when all are (overlong
// forms and surrogates count as not UTF-8).
qsizetype firstNonUtf8(const QByteArray& b)
{
    for (qsizetype i = 0; i < b.size();) {
        const auto c = static_cast<unsigned char>(b[i]);
        int more = 0;
        char32_t cp = 0, least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return i;
        }
        if (i + more >= b.size())
            return i;
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(b[i + k]);
            if ((next & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += more + 1;
    }
    return -1;
}

// Windows-1252, the other code page German spreadsheets save CSV in; nullopt
// when a byte has no character there.
std::optional<QString> fromWindows1252(const QByteArray& b)
{
    static const char16_t k80to9F[32] = {
        0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    QString text;
    text.reserve(b.size());
    for (const char ch : b) {
        const auto c = static_cast<unsigned char>(ch);
        const char16_t u = c >= 0x80 && c < 0xA0 ? k80to9F[c - 0x80] : char16_t(c);
        if (u == 0)
            return std::nullopt;
        text += QChar(u);
    }
    return text;
}

// The file's text, or an error naming the line. `note` tells when the file
// was read as Windows-1252.
std::optional<QString> decodeCsv(const QByteArray& bytes, QString& error, QString& note)
{
    const auto lineAt = [&](qsizetype at) { return bytes.left(at).count('\n') + 1; };
    // A NUL is part of no name and no number; a file full of them is UTF-16.
    if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0) {
        error = QStringLiteral("Zeile %1: die Datei enthält ein NUL-Zeichen (Byte 0). Bitte in der "
                               "Tabellenkalkulation als CSV in UTF-8 speichern.")
                    .arg(lineAt(nul));
        return std::nullopt;
    }
    const qsizetype bad = firstNonUtf8(bytes);
    if (bad < 0) {
        QString text = QString::fromUtf8(bytes);
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        return text;
    }
    if (auto text = fromWindows1252(bytes)) {
        note = QStringLiteral("Hinweis: die Datei ist nicht in UTF-8 gespeichert; sie wurde als "
                              "Windows-1252 gelesen.");
        return text;
    }
    error = QStringLiteral("Zeile %1: die Datei ist kein gültiges UTF-8. Bitte in der Tabellenkalkulation "
                           "als CSV in UTF-8 speichern.")
                .arg(lineAt(bad));
    return std::nullopt;
}

// Exact decimal amount in ten-thousandths: "25,50", "25.5", "1.234,50 €".
std::optional<std::int64_t> parseAmount(QString t)
{
    t.remove(QChar(0x20AC)).remove(QLatin1String("EUR")).remove(QLatin1Char(' ')).remove(QChar(0xA0));
    const qsizetype comma = t.lastIndexOf(u','), point = t.lastIndexOf(u'.');
    const qsizetype decimal = std::max(comma, point);
    QString whole = decimal < 0 ? t : t.left(decimal);
    QString frac = decimal < 0 ? QString() : t.mid(decimal + 1);
    whole.remove(decimal == comma ? u'.' : u',');  // the other one groups thousands
    bool negative = whole.startsWith(u'-');
    if (negative || whole.startsWith(u'+'))
        whole.remove(0, 1);
    if (whole.isEmpty() && frac.isEmpty())
        return std::nullopt;
    if (frac.size() > 4 || whole.size() > 14)
        return std::nullopt;
    for (QChar ch : whole + frac)
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
    const std::int64_t units = whole.isEmpty() ? 0 : whole.toLongLong();
    const std::int64_t parts = frac.isEmpty() ? 0 : frac.leftJustified(4, u'0').toLongLong();
    const std::int64_t value = units * 10000 + parts;
    return negative ? -value : value;
}

// The ISO forms export writes ("2024-06-15T09:30:00.000"), without the
// cost of trying every format through the date parser, and as the wall
// clock's time in no time zone, so a day the clocks change keeps 02:30 and
// 10:00 as written; nullopt leaves the other forms to the parser.
std::optional<double> parseIsoDate(const QString& t)
{
    const qsizetype n = t.size();
    if (n != 10 && n != 19 && n != 23)
        return std::nullopt;
    const auto digits = [&](qsizetype at, qsizetype count) {
        int v = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            const char16_t c = t[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            v = v * 10 + (c - u'0');
        }
        return v;
    };
    if (t[4] != u'-' || t[7] != u'-')
        return std::nullopt;
    const int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    int h = 0, mi = 0, sec = 0, ms = 0;
    if (n >= 19) {
        if ((t[10] != u'T' && t[10] != u' ') || t[13] != u':' || t[16] != u':')
            return std::nullopt;
        h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
    }
    if (n == 23) {
        if (t[19] != u'.')
            return std::nullopt;
        ms = digits(20, 3);
    }
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || ms < 0 || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    const QDate day(y, mo, d);
    if (!day.isValid() || y < 1)
        return std::nullopt;
    return static_cast<double>(kDayZero.daysTo(day)) + QTime(h, mi, sec, ms).msecsSinceStartOfDay() / 86400000.0;
}

std::optional<double> parseDate(const QString& t)
{
    if (const auto fast = parseIsoDate(t))
        return fast;
    QDateTime at;
    for (const char* f : {"yyyy-MM-ddThh:mm:ss.zzz", "yyyy-MM-dd hh:mm:ss.zzz", "yyyy-MM-ddThh:mm:ss",
                          "yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm", "yyyy-MM-dd", "dd.MM.yyyy hh:mm:ss",
                          "dd.MM.yyyy hh:mm", "d.M.yyyy hh:mm", "dd.MM.yyyy", "d.M.yyyy"}) {
        at = QDateTime::fromString(t, QString::fromLatin1(f));
        if (at.isValid())
            break;
    }
    if (!at.isValid()) {
        const QDate day = QDate::fromString(t, QStringLiteral("d.M.yyyy"));
        if (!day.isValid())
            return std::nullopt;
        at = QDateTime(day, QTime(0, 0));
    }
    return static_cast<double>(kDayZero.daysTo(at.date()))
           + at.time().msecsSinceStartOfDay() / 86400000.0;
}

// A field as a message shows it: long ones cut, so a message stays a line.
QString shown(const QString& field)
{
    constexpr qsizetype kShown = 40;
    if (field.size() <= kShown + 10)
        return field;
    return field.left(kShown) + QStringLiteral("… (%1 Zeichen)").arg(field.size());
}

// Reads one field into its column's kind; an error text names the problem.
Value parseField(Column c, const QString& raw, QString& error)
{
    const QString t = raw.trimmed();
    const QString name = QString::fromLatin1(columnName(c));
    switch (columnKind(c)) {
    case Kind::Text: {
        // The apostrophe our export put before a formula start.
        const QString text = raw.startsWith(u'\'') && needsApostrophe(raw) ? raw.mid(1) : raw;
        const int limit = c == Ruderverein ? 80 : 50;
        if (text.size() > limit)
            error = QStringLiteral("'%1' ist länger als %2 Zeichen").arg(name).arg(limit);
        return text.isEmpty() ? Value{} : Value{text};
    }
    case Kind::Integer: {
        if (t.isEmpty())
            return {};
        bool ok = false;
        const int n = t.toInt(&ok);
        if (!ok)
            error = QStringLiteral("'%1' ist keine ganze Zahl für '%2'").arg(shown(t), name);
        return std::int32_t(n);
    }
    case Kind::Flag: {
        const QString l = t.toLower();
        if (l.isEmpty() || l == u"0" || l == u"nein" || l == u"false" || l == u"falsch" || l == u"n")
            return false;
        if (l == u"-1" || l == u"1" || l == u"ja" || l == u"true" || l == u"wahr" || l == u"x" || l == u"j")
            return true;
        error = QStringLiteral("'%1' ist kein Ja/Nein-Wert für '%2'").arg(shown(t), name);
        return {};
    }
    case Kind::DateTime: {
        if (t.isEmpty())
            return {};
        const auto days = parseDate(t);
        if (!days)
            error = QStringLiteral("'%1' ist kein Datum für '%2'").arg(shown(t), name);
        return DateTime{days.value_or(0)};
    }
    case Kind::Currency: {
        if (t.isEmpty())
            return {};
        const auto amount = parseAmount(t);
        if (!amount)
            error = QStringLiteral("'%1' ist kein Betrag für '%2'").arg(shown(t), name);
        return Currency{amount.value_or(0)};
    }
    }
    return {};
}

// The number identifies a participant: one the file repeats, or that the
// database holds already, is refused alike on every kind of database.
// Empty when every number is new.
QString duplicateNumber(const QString& dbPath, const std::vector<std::pair<std::int32_t, int>>& numbers)
{
    std::map<std::int32_t, int> first;  // number -> line
    for (const auto& [number, line] : numbers) {
        const auto [at, isNew] = first.emplace(number, line);
        if (!isNew)
            return QStringLiteral("Zeile %1: die Teilnehmernummer %2 steht schon in Zeile %3; jede Nummer "
                                  "bezeichnet genau einen Teilnehmer.")
                .arg(line)
                .arg(number)
                .arg(at->second);
    }
    if (first.empty() || (!admin::isPostgresUri(dbPath) && !QFileInfo::exists(dbPath)))
        return {};
    try {
        Connection db;
        db.database = dbPath;
        if (admin::isPostgresUri(dbPath) || admin::isAccessPath(dbPath))
            db.open();
        else
            db.openWith(sqlite::openReadOnly(dbPath));  // a refused import leaves every byte
        ParticipantList list(db);
        list.open();
        for (const auto& [number, line] : first) {
            if (list.locate(QStringLiteral("TeilnehmerNr"), QString::number(number)))
                return QStringLiteral("Zeile %1: die Teilnehmernummer %2 gibt es in der Datenbank schon; jede "
                                      "Nummer bezeichnet genau einen Teilnehmer.")
                    .arg(line)
                    .arg(number);
        }
    } catch (const StoreError&) {
        // No table yet (the import makes it), or a fault the import itself
        // reports with its own words.
    }
    return {};
}

// The header: column names in any case and order; NachName is required.
// Empty when it is good, else the message.
QString readHeader(const Record& rec, std::vector<Column>& columns)
{
    for (const QString& h : rec.fields) {
        std::optional<Column> found;
        for (Column c : kCsvColumns)
            if (h.trimmed().compare(QString::fromLatin1(columnName(c)), Qt::CaseInsensitive) == 0)
                found = c;
        if (!found)
            return QStringLiteral("Zeile 1: unbekannte Spalte '%1'").arg(shown(h));
        if (std::find(columns.begin(), columns.end(), *found) != columns.end())
            return QStringLiteral("Zeile 1: Spalte '%1' kommt doppelt vor").arg(h);
        columns.push_back(*found);
    }
    if (std::find(columns.begin(), columns.end(), NachName) == columns.end())
        return QStringLiteral("Zeile 1: die Spalte 'NachName' fehlt");
    return {};
}

// One record as a row; empty when it is good, else the message.
QString parseRecord(const Record& rec, const std::vector<Column>& columns, sqlite::Row& row)
{
    if (rec.fields.size() != qsizetype(columns.size()))
        return QStringLiteral("Zeile %1: %2 Felder statt %3").arg(rec.line).arg(rec.fields.size()).arg(columns.size());
    row[Checkin] = false;
    row[Bezahlt] = false;
    QString error;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        row[columns[i]] = parseField(columns[i], rec.fields[qsizetype(i)], error);
        if (!error.isEmpty())
            return QStringLiteral("Zeile %1: %2").arg(rec.line).arg(error);
    }
    return {};
}

// Rows parsed and written at a time into an Access file.
constexpr std::size_t kBatch = 10000;

int importCsv(const std::vector<std::string>& args)
{
    if (args.size() != 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin import DB CSV\n");
        return admin::Usage;
    }
    const QString dbPath = QString::fromStdString(args[0]);
    QFile in(QString::fromStdString(args[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "import: '%s' kann nicht gelesen werden.\n", args[1].c_str());
        return admin::Failure;
    }
    const auto fail = [](const QString& message) {
        std::fprintf(stderr, "import: %s\n", message.toLocal8Bit().constData());
        return admin::Failure;
    };
    QString decodeError, note;
    const std::optional<QString> decoded = decodeCsv(in.readAll(), decodeError, note);
    if (!decoded)
        return fail(decodeError);
    if (!note.isEmpty())
        std::printf("%s\n", note.toUtf8().constData());
    const QString& text = *decoded;

    const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
    const QChar separator = firstLine.count(u';') > firstLine.count(u',') ? u';' : u',';

    // First pass: the whole file is read and every value checked, keeping
    // only the participant numbers; a fault in the form of the file is
    // named first, then one in the header, then the first bad value.
    QString error, headerError, valueError;
    std::vector<Column> columns;
    std::vector<std::pair<std::int32_t, int>> numbers;  // with their lines, in file order
    std::size_t rowCount = 0;
    {
        CsvRecords records(text, separator);
        Record rec;
        bool header = true;
        while (records.next(rec, error)) {
            if (header) {
                header = false;
                headerError = readHeader(rec, columns);
                continue;
            }
            ++rowCount;
            if (!headerError.isEmpty() || !valueError.isEmpty())
                continue;
            sqlite::Row row{};
            valueError = parseRecord(rec, columns, row);
            if (valueError.isEmpty() && !isNull(row[TeilnehmerNr]))
                numbers.emplace_back(asInt(row[TeilnehmerNr]), rec.line);
        }
        if (!error.isEmpty())
            return fail(error);
        if (header)
            return fail(QStringLiteral("Die Datei ist leer; es fehlt die Kopfzeile."));
    }
    if (!headerError.isEmpty())
        return fail(headerError);
    if (!valueError.isEmpty())
        return fail(valueError);
    if (const QString twice = duplicateNumber(dbPath, numbers); !twice.isEmpty())
        return fail(twice);
    std::vector<std::pair<std::int32_t, int>>().swap(numbers);

    // Second pass: the rows again, now to be stored. `lines` maps a row to
    // where it starts in the file, for a message from the database.
    std::vector<int> lines;
    lines.reserve(rowCount);
    CsvRecords records(text, separator);
    Record rec;
    records.next(rec, error);  // the header
    // Fills a batch of at most `max` rows; false when none are left.
    const auto nextRows = [&](std::vector<sqlite::Row>& batch, std::size_t max) {
        while (batch.size() < max && records.next(rec, error)) {
            sqlite::Row row{};
            if (const QString bad = parseRecord(rec, columns, row); !bad.isEmpty())
                throw StoreError(bad);  // the file changed since the first pass
            batch.push_back(row);
            lines.push_back(rec.line);
        }
        return !batch.empty();
    };
    const auto rowName = [&](std::size_t i) { return QStringLiteral("Zeile %1").arg(lines[i]); };

    if (admin::isPostgresUri(dbPath)) {
        try {
            std::vector<sqlite::Row> rows;
            nextRows(rows, rowCount);
            admin::storeParticipants(dbPath, rows, rowName, admin::TableMode::CreateWhenMissing);
        } catch (const StoreError& e) {
            return fail(e.message());
        }
        std::printf("%zu Teilnehmer aus %s übernommen.\n", rowCount, args[1].c_str());
        return admin::Ok;
    }
    const bool created = !QFileInfo::exists(dbPath);
    try {
        if (admin::isAccessPath(dbPath)) {
            if (created)
                admin::createParticipantFile(dbPath);
            // A batch at a time into one unit of the writer: all or nothing
            // still, without the whole list in memory.
            admin::appendParticipants(
                dbPath, [&](std::vector<sqlite::Row>& batch) { return nextRows(batch, kBatch); }, rowName);
        } else {
            if (created)
                sqlite::createTeilnehmerTable(dbPath);
            std::vector<sqlite::Row> rows;
            nextRows(rows, rowCount);
            sqlite::insertRows(dbPath, rows);
        }
    } catch (const StoreError& e) {
        if (created)
            QFile::remove(dbPath);  // only the file made just now
        return fail(e.message());
    }
    std::printf("%zu Teilnehmer aus %s übernommen.\n", rowCount, args[1].c_str());
    return admin::Ok;
}

const admin::Register exportCommand({"export", "export DB CSV",
                                     "Schreibt die Teilnehmerliste als CSV-Datei (RFC 4180, mit "
                                     "Kopfzeile); '-' schreibt auf die Standardausgabe.",
                                     exportCsv});
const admin::Register importCommand({"import", "import DB CSV",
                                     "Übernimmt Teilnehmer aus einer CSV-Datei (mit Kopfzeile) "
                                     "in die Tabelle Teilnehmer, ganz oder gar nicht; fehlt die "
                                     "Datenbank, wird sie angelegt (.mdb: Access 2000, postgresql://…: die Tabelle "
                                     "teilnehmer auf dem Server, sonst SQLite).",
                                     importCsv});

}  // namespace
