// Text forms of values and CSV output (see export.h). Everything appends
// to one buffer: a dump of a large table spends its time here, and a
// string or a printf per value cost more than reading the rows.
#include "jet/export.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace jet {

// Maps a day count from 1899-12-30 to a proleptic Gregorian date by counting in 400-year eras from
// 0000-03-01, with years that start in March so that 29 February falls at the end of one. Traced
// for days 0: z 693899, era 4, doe 109511, yoe 299, doy 304, mp 9, so d is 30, m is 12 and the
// year is 299 + 1600 = 1899.
CivilDate civilDate(long long days)
{
    const long long z = days + 693899;  // days since 0000-03-01
    // Subtracting 146096 first makes the division round towards minus infinity for negative z, so
    // doe stays in [0, 146096].
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 (mp 10 and 11) belong to the following civil year, which is why one is added
    // there.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

namespace {

// A string used as an output buffer: `room` makes space for at most `k`
// more bytes and hands out where they go, `used` says how many were
// written. No check per character, no zero-filling per value.
class Out {
public:
    // Writing starts at the string's current length, so appendValue adds to whatever the caller's
    // string already holds.
    explicit Out(std::string& s) : s_(s), len_(s.size()) {}
    // The string is grown ahead of use, so the destructor cuts it back to the bytes actually
    // written.
    ~Out() { s_.resize(len_); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // Growth at least doubles, so appends are amortized constant time. A pointer from room is
    // valid only until the next call, because a resize can move the buffer.
    char* room(std::size_t k)
    {
        if (len_ + k > s_.size())
            s_.resize(std::max(2 * s_.size(), len_ + k + 256));
        return s_.data() + len_;
    }
    void used(std::size_t k) { len_ += k; }
    void put(char c) { *room(1) = c, ++len_; }
    void put(const char* p, std::size_t n) { std::memcpy(room(n), p, n), len_ += n; }
    std::size_t size() const { return len_; }
    std::string_view view() const { return {s_.data(), len_}; }
    void clear() { len_ = 0; }

private:
    std::string& s_;
    std::size_t len_;
};

// Writes `n` backwards ending before `end`; returns where it starts.
char* digitsBefore(char* end, unsigned long long n)
{
    // A do-while loop, so zero still writes one '0'.
    do {
        *--end = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return end;
}

// `n` in decimal, at least `width` characters, zeros after the sign: what
// printf's "%0*lld" writes.
void appendPadded(Out& out, long long n, std::size_t width)
{
    // The magnitude is negated in unsigned arithmetic, so the most negative long long does not
    // overflow.
    const unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = digitsBefore(end, magnitude);
    // The width includes the sign, as with printf: -5 with width 4 gives "-005".
    const std::size_t room = n < 0 && width > 0 ? width - 1 : width;
    while (std::size_t(end - p) < room)
        *--p = '0';
    if (n < 0)
        *--p = '-';
    out.put(p, std::size_t(end - p));
}

// Two digits of a number below 100.
inline void put2(char* p, long long v)
{
    // v must lie in [0, 99], or the characters are not digits.
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
}

template <class Int>
void appendInteger(Out& out, Int v)
{
    // 24 bytes are enough for any 64-bit integer: 20 digits and a sign.
    char* p = out.room(24);
    const auto r = std::to_chars(p, p + 24, v);
    out.used(std::size_t(r.ptr - p));
}

// Fixed-point with `digits` significant digits, trailing zeros dropped.
// std::to_chars rounds exactly as printf's "%.*f" does.
void appendFloating(Out& out, double v, int digits)
{
    // Negative zero also compares equal here, so it prints as "0" without a sign.
    if (v == 0) {
        out.put('0');
        return;
    }
    if (std::isinf(v)) {
        v < 0 ? out.put("-inf", 4) : out.put("inf", 3);
        return;
    }
    if (std::isnan(v)) {
        std::signbit(v) ? out.put("-nan", 4) : out.put("nan", 3);
        return;
    }
    // The number of decimals gives `digits` significant digits. For 1234.5678 with 15 digits,
    // floor(log10) is 3, so 11 decimals; for 0.001234 with 7, floor(log10) is -3, so 9 decimals,
    // which prints "0.001234000" before trimming.
    int decimals = digits - int(std::floor(std::log10(std::fabs(v)))) - 1;
    // Large values get no decimals and print every integer digit. Tiny values stop at 40 decimals.
    decimals = std::max(0, std::min(decimals, 40));
    // The largest double in fixed notation has 309 integer digits; with 40 decimals, a sign and a
    // point it still fits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    const char* end = r.ptr;
    // Zeros are trimmed only when there is a decimal point, so "100" keeps its zeros.
    if (std::memchr(buf, '.', std::size_t(end - buf))) {
        while (end > buf && end[-1] == '0')
            --end;
        if (end > buf && end[-1] == '.')
            --end;
    }
    out.put(buf, std::size_t(end - buf));
}

void appendDate(Out& out, double days)
{
    // Beyond three million days, or for inf and nan, the value is written as a plain number
    // instead of a date.
    if (!std::isfinite(days) || std::fabs(days) > 3e6) {
        appendFloating(out, days, 15);
        return;
    }
    // Negative values count days backwards; the time of day is always
    // forwards from midnight.
    double whole = std::trunc(days);
    // For -1.25 this gives whole -1 and 21600 seconds, so 1899-12-29 06:00:00.
    long long seconds = std::llround(std::fabs(days - whole) * 86400.0);
    // A fraction that rounds up to a full day moves the date one day, in the direction of the
    // sign: 0.9999999 becomes 1899-12-31 00:00:00.
    if (seconds >= 86400) {
        seconds -= 86400;
        whole += days < 0 ? -1 : 1;
    }
    const auto [y, m, d] = civilDate(static_cast<long long>(whole));
    // Nineteen characters, "YYYY-MM-DD HH:MM:SS", with the year written as two two-digit halves.
    if (y >= 1000 && y <= 9999) {  // nearly every date: one fixed-width write
        char* p = out.room(19);
        put2(p, y / 100);
        put2(p + 2, y % 100);
        p[4] = '-';
        put2(p + 5, m);
        p[7] = '-';
        put2(p + 8, d);
        p[10] = ' ';
        put2(p + 11, seconds / 3600);
        p[13] = ':';
        put2(p + 14, (seconds / 60) % 60);
        p[16] = ':';
        put2(p + 17, seconds % 60);
        out.used(19);
        return;
    }
    // Years outside four digits, including negative ones, take the padded path, which writes a
    // sign and more digits when needed.
    appendPadded(out, y, 4);
    out.put('-');
    appendPadded(out, m, 2);
    out.put('-');
    appendPadded(out, d, 2);
    out.put(' ');
    appendPadded(out, seconds / 3600, 2);
    out.put(':');
    appendPadded(out, (seconds / 60) % 60, 2);
    out.put(':');
    appendPadded(out, seconds % 60, 2);
}

void appendMoney(Out& out, Money m)
{
    // The magnitude is negated in unsigned arithmetic, so the minimum int64 value does not
    // overflow.
    const std::uint64_t a =
        m.tenThousandths < 0 ? 0 - std::uint64_t(m.tenThousandths) : std::uint64_t(m.tenThousandths);
    char buf[32];
    char* end = buf + sizeof buf;
    // The four decimals are written from the right, then the point, then the whole part: -12345
    // gives "-1.2345", and 0 gives "0.0000".
    const unsigned frac = unsigned(a % 10000);
    end[-4] = char('0' + frac / 1000);
    end[-3] = char('0' + frac / 100 % 10);
    end[-2] = char('0' + frac / 10 % 10);
    end[-1] = char('0' + frac % 10);
    end[-5] = '.';
    char* p = digitsBefore(end - 5, a / 10000);
    if (m.tenThousandths < 0)
        *--p = '-';
    out.put(p, std::size_t(end - p));
}

void appendDecimal(Out& out, const Decimal& v)
{
    char buf[48];  // 2^128 has 39 digits
    char* end = buf + sizeof buf;
    char* p = end;
    unsigned __int128 m = v.magnitude;
    do {
        *--p = char('0' + int(m % 10));
        m /= 10;
    } while (m != 0);
    std::size_t digits = std::size_t(end - p);
    if (v.negative)
        out.put('-');
    if (v.scale == 0) {
        out.put(p, digits);
        return;
    }
    // At least one digit before the point.
    const std::size_t whole = digits > v.scale ? digits - v.scale : 0;
    // When every digit is a decimal, zeros are padded after "0.": magnitude 5 with scale 3 gives
    // "0.005". Trailing zeros are kept.
    if (whole == 0) {
        out.put('0');
        out.put('.');
        for (std::size_t i = digits; i < v.scale; ++i)
            out.put('0');
        out.put(p, digits);
        return;
    }
    out.put(p, whole);
    out.put('.');
    out.put(p + whole, digits - whole);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendHex(Out& out, const std::uint8_t* p, std::size_t n)
{
    // Two upper-case hex digits per byte, high nibble first.
    char* o = out.room(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        *o++ = kHexDigits[p[i] >> 4];
        *o++ = kHexDigits[p[i] & 15];
    }
    out.used(2 * n);
}

void appendGuid(Out& out, const Guid& g)
{
    // The first three groups are stored little-endian.
    static constexpr std::uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::uint8_t o[16];
    for (int i = 0; i < 16; ++i)
        o[i] = g.bytes[kOrder[i]];
    out.put('{');
    appendHex(out, o, 4);
    out.put('-');
    appendHex(out, o + 4, 2);
    out.put('-');
    appendHex(out, o + 6, 2);
    out.put('-');
    appendHex(out, o + 8, 2);
    out.put('-');
    appendHex(out, o + 10, 6);
    out.put('}');
}

// UTF-16 as UTF-8 (a lone surrogate becomes U+FFFD, as toUtf8 does), with
// every double quote doubled when `doubleQuotes`. Three bytes per unit at
// most: a doubled quote takes two, a pair of surrogates four.
void appendText(Out& out, std::u16string_view text, bool doubleQuotes)
{
    // Three bytes per unit is the largest output: a doubled quote is 2, a BMP character is 3, and
    // a surrogate pair takes 4 bytes for its 2 units.
    char* const start = out.room(3 * text.size());
    char* o = start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c < 0x80) {
            if (c == '"' && doubleQuotes)
                *o++ = '"';
            *o++ = char(c);
            continue;
        }
        // Only a high surrogate directly followed by a low one forms a pair. Any other surrogate
        // becomes U+FFFD below.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        } else {
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        }
    }
    out.used(std::size_t(o - start));
}

// Merges the lambdas below into one visitor for std::visit.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Null writes nothing. `doubleQuotes` only affects text values.
void append(Out& out, const Value& value, bool doubleQuotes)
{
    std::visit(Overload{
                   [](std::monostate) {},
                   [&](bool b) { out.put(b ? '1' : '0'); },
                   [&](std::uint8_t v) { appendInteger(out, unsigned(v)); },
                   [&](std::int16_t v) { appendInteger(out, int(v)); },
                   [&](std::int32_t v) { appendInteger(out, v); },
                   [&](std::int64_t v) { appendInteger(out, v); },
                   [&](Money m) { appendMoney(out, m); },
                   [&](float v) { appendFloating(out, v, 7); },
                   [&](double v) { appendFloating(out, v, 15); },
                   [&](Date d) { appendDate(out, d.days); },
                   [&](const std::u16string& s) { appendText(out, s, doubleQuotes); },
                   [&](const Bytes& b) { appendHex(out, b.data(), b.size()); },
                   [&](const Guid& g) { appendGuid(out, g); },
                   [&](const Decimal& d) { appendDecimal(out, d); },
               },
               value);
}

}  // namespace

void appendValue(std::string& text, const Value& value)
{
    // Out's destructor trims `text` to the written length when this returns.
    Out out(text);
    append(out, value, false);
}

std::string formatValue(const Value& value)
{
    std::string text;
    appendValue(text, value);
    return text;
}

bool quotedInCsv(const Column& c)
{
    switch (static_cast<ColumnType>(c.type)) {
    case ColumnType::Text:
    case ColumnType::Memo:
    case ColumnType::Ole:
    case ColumnType::Binary:
    case ColumnType::DateTime:
    case ColumnType::Guid:
        return true;
    default:
        return false;
    }
}

namespace {
// Leading apostrophes are skipped before the first other character is tested: "''=1" counts,
// "'abc" does not. An empty text, or one of only apostrophes, does not count.
bool formulaStart(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == u'\'')
        ++i;
    if (i == text.size())
        return false;
    const char16_t c = text[i];
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r';
}
}  // namespace

Status writeCsv(const Database& db, const TableDef& table, const CsvSink& sink, bool guardFormulas)
{
    constexpr std::size_t kPiece = 1 << 20;
    std::string buf;
    // Resizing and then clearing keeps the capacity, so a piece of up to kPiece plus one record
    // usually needs no reallocation.
    buf.resize(kPiece + (64 << 10));
    buf.clear();
    Out out(buf);
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i)
            out.put(',');
        // Header names are written as they are, without quotes or escaping.
        out.put(table.columns[i].name.data(), table.columns[i].name.size());
    }
    out.put("\r\n", 2);
    std::vector<char> quoted;
    for (const Column& c : table.columns)
        quoted.push_back(quotedInCsv(c) ? 1 : 0);
    bool sinkOk = true;
    const Status s = db.scan(table, [&](RowId, const Row& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i)
                out.put(',');
            if (std::holds_alternative<std::monostate>(row[i]))
                continue;
            if (quoted[i]) {
                out.put('"');
                // Only values held as text are checked for a formula start. The guarding
                // apostrophe goes inside the quotes, before the text.
                if (const auto* t = std::get_if<std::u16string>(&row[i]); guardFormulas && t && formulaStart(*t))
                    out.put('\'');
                append(out, row[i], true);
                out.put('"');
            } else {
                append(out, row[i], false);
            }
        }
        out.put("\r\n", 2);
        // Flushing happens only after a whole record, so every piece ends at a record boundary.
        if (out.size() >= kPiece) {
            sinkOk = sink(out.view());
            out.clear();
        }
        // Returning false stops the scan once the sink has failed.
        return sinkOk;
    });
    // A failed scan is reported ahead of any output problem, and the unflushed tail is dropped.
    if (!s.ok())
        return s;
    // The last, partial piece is handed over only if every earlier piece was accepted.
    if (sinkOk && out.size() > 0)
        sinkOk = sink(out.view());
    // A scan stopped by a failing output is no complete table.
    if (!sinkOk)
        return Status::ioError("Die CSV-Ausgabe kann nicht geschrieben werden.");
    return s;
}

Status writeCsv(const Database& db, const TableDef& table, std::ostream& out)
{
    // The sink reports the stream's state after each write, so a failing stream stops the scan.
    return writeCsv(db, table, [&](std::string_view piece) {
        out.write(piece.data(), std::streamsize(piece.size()));
        return bool(out);
    });
}

}  // namespace jet
