// Text forms of values and CSV output (see export.h).
#include "jet/export.h"

#include <cmath>
#include <cstdio>

namespace jet {
namespace {

std::string trimZeros(std::string s)
{
    if (s.find('.') == std::string::npos)
        return s;
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// Fixed-point with `digits` significant digits, trailing zeros dropped.
std::string formatFloating(double v, int digits)
{
    if (v == 0 || !std::isfinite(v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v == 0 ? 0.0 : v);
        return buf;
    }
    int decimals = digits - int(std::floor(std::log10(std::fabs(v)))) - 1;
    decimals = std::max(0, std::min(decimals, 40));
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return trimZeros(buf);
}

// `n` in decimal, at least `width` characters, zeros after the sign: what
// printf's "%0*lld" writes.
std::string padded(long long n, std::size_t width)
{
    std::string digits = std::to_string(n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                                              : static_cast<unsigned long long>(n));
    const std::size_t room = n < 0 ? width - 1 : width;
    if (digits.size() < room)
        digits.insert(0, room - digits.size(), '0');
    return n < 0 ? "-" + digits : digits;
}

std::string formatDate(double days)
{
    if (!std::isfinite(days) || std::fabs(days) > 3e6)
        return formatFloating(days, 15);
    // Negative values count days backwards; the time of day is always
    // forwards from midnight.
    double whole = std::trunc(days);
    long long seconds = std::llround(std::fabs(days - whole) * 86400.0);
    if (seconds >= 86400) {
        seconds -= 86400;
        whole += days < 0 ? -1 : 1;
    }
    // Days since 1899-12-30 to a civil date.
    long long z = static_cast<long long>(whole) + 693899;  // days since 0000-03-01
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // Built piece by piece: a fixed buffer would rest on the range check
    // above to never cut a date short.
    return padded(y, 4) + '-' + padded(m, 2) + '-' + padded(d, 2) + ' ' + padded(seconds / 3600, 2) + ':' +
           padded((seconds / 60) % 60, 2) + ':' + padded(seconds % 60, 2);
}

std::string formatDecimal(const Decimal& v)
{
    std::string digits;
    unsigned __int128 m = v.magnitude;
    do {
        digits.insert(digits.begin(), char('0' + int(m % 10)));
        m /= 10;
    } while (m != 0);
    if (v.scale > 0) {
        if (digits.size() <= v.scale)
            digits.insert(0, v.scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - v.scale, 1, '.');
    }
    return (v.negative ? "-" : "") + digits;
}

std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
    }
    return out;
}

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string formatValue(const Value& value)
{
    return std::visit(
        Overload{
            [](std::monostate) { return std::string(); },
            [](bool b) { return std::string(b ? "1" : "0"); },
            [](std::uint8_t v) { return std::to_string(v); },
            [](std::int16_t v) { return std::to_string(v); },
            [](std::int32_t v) { return std::to_string(v); },
            [](std::int64_t v) { return std::to_string(v); },
            [](Money m) {
                const std::uint64_t a = m.tenThousandths < 0 ? 0 - std::uint64_t(m.tenThousandths)
                                                             : std::uint64_t(m.tenThousandths);
                char buf[40];
                std::snprintf(buf, sizeof buf, "%s%llu.%04llu", m.tenThousandths < 0 ? "-" : "",
                              static_cast<unsigned long long>(a / 10000),
                              static_cast<unsigned long long>(a % 10000));
                return std::string(buf);
            },
            [](float v) { return formatFloating(v, 7); },
            [](double v) { return formatFloating(v, 15); },
            [](Date d) { return formatDate(d.days); },
            [](const std::u16string& s) { return toUtf8(s); },
            [](const Bytes& b) { return hex(b.data(), b.size()); },
            [](const Guid& g) {
                // The first three groups are stored little-endian.
                const auto& b = g.bytes;
                const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
                std::uint8_t o[16];
                for (int i = 0; i < 16; ++i)
                    o[i] = b[order[i]];
                // Appended in order into one string: 38 characters, no temporaries.
                std::string text;
                text.reserve(38);
                text += '{';
                text += hex(o, 4);
                text += '-';
                text += hex(o + 4, 2);
                text += '-';
                text += hex(o + 6, 2);
                text += '-';
                text += hex(o + 8, 2);
                text += '-';
                text += hex(o + 10, 6);
                text += '}';
                return text;
            },
            [](const Decimal& d) { return formatDecimal(d); },
        },
        value);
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

Status writeCsv(const Database& db, const TableDef& table, std::ostream& out)
{
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        out << (i ? "," : "") << table.columns[i].name;
    out << "\r\n";
    const Status s = db.scan(table, [&](RowId, const Row& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i)
                out << ',';
            if (std::holds_alternative<std::monostate>(row[i]))
                continue;
            std::string text = formatValue(row[i]);
            if (quotedInCsv(table.columns[i])) {
                std::string q = "\"";
                for (char ch : text) {
                    if (ch == '"')
                        q += '"';
                    q += ch;
                }
                text = q + '"';
            }
            out << text;
        }
        out << "\r\n";
        return bool(out);
    });
    if (!s.ok())
        return s;
    // A scan stopped by a failing stream is no complete table.
    if (!out)
        return Status::ioError("Die CSV-Ausgabe kann nicht geschrieben werden.");
    return s;
}

}  // namespace jet
