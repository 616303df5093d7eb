// The list's order on the desk's side (see list_order.h).
#include "store/list_order.h"

#include "store/text_order.h"

#include <QRegularExpression>

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace store::list_order {

std::optional<Plan> plainOrder(const QString& statement)
{
    // The last ORDER BY outside quotes and brackets.
    static const QRegularExpression orderBy(QStringLiteral("\\Gorder\\s+by\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    int depth = 0;
    QChar quote;
    qsizetype at = -1, clause = -1;
    for (qsizetype i = 0; i < statement.size(); ++i) {
        const QChar ch = statement[i];
        if (!quote.isNull()) {
            if (ch == quote)
                quote = QChar();
        } else if (ch == u'\'' || ch == u'"' || ch == u'[' || ch == u'`') {
            quote = ch == u'[' ? QChar(u']') : ch;
        } else if (ch == u'(') {
            ++depth;
        } else if (ch == u')') {
            --depth;
        } else if (depth == 0 && (ch == u'o' || ch == u'O') && (i == 0 || !statement[i - 1].isLetterOrNumber())) {
            if (const auto m = orderBy.match(statement, i); m.hasMatch()) {
                at = i;
                clause = m.capturedEnd();
            }
        }
    }
    if (at < 0 || !quote.isNull() || depth != 0)
        return std::nullopt;
    QString items = statement.mid(clause).trimmed();
    if (items.endsWith(u';'))
        items.chop(1);
    // Plain names, table-qualified or not, ascending.
    static const QRegularExpression item(
        QStringLiteral("^\\s*(?:[A-Za-z_][A-Za-z0-9_]*\\.)?([A-Za-z_][A-Za-z0-9_]*)(?:\\s+asc)?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    Plan plan;
    for (const QString& part : items.split(u',')) {
        const auto m = item.match(part);
        if (!m.hasMatch())
            return std::nullopt;
        plan.keys.push_back(m.captured(1));
    }
    plan.unordered = statement.left(at);
    return plan;
}

void Keys::addText(const char16_t* text, std::size_t length)
{
    spans_.push_back({std::uint32_t(text_.size()), std::uint32_t(length)});
    text_.append(text, length);
}

void Keys::addUtf8(const char* text, std::size_t length)
{
    const std::size_t at = text_.size();
    std::size_t i = 0;
    for (; i < length && static_cast<unsigned char>(text[i]) < 0x80; ++i)
        text_ += char16_t(static_cast<unsigned char>(text[i]));
    if (i < length) {
        text_.resize(at);
        const QString wide = QString::fromUtf8(text, qsizetype(length));
        text_.append(reinterpret_cast<const char16_t*>(wide.utf16()), std::size_t(wide.size()));
    }
    spans_.push_back({std::uint32_t(at), std::uint32_t(text_.size() - at)});
}

void utf8ToUtf16(const char* text, std::size_t length, std::u16string& out)
{
    out.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const QString wide = QString::fromUtf8(text, qsizetype(length));
            out.assign(reinterpret_cast<const char16_t*>(wide.utf16()), std::size_t(wide.size()));
            return;
        }
        out[i] = char16_t(byte);
    }
}

namespace {

// The first key of a row in 64 bits: up to twelve leading ASCII letters,
// five bits each, case folded, from the top; bit 0 set for any text (0 is
// null). Where two such prefixes first differ in two letters, that decides
// the German order; anything else (a null, an accent, a sign, the end of a
// text) is left to the full comparison.
std::uint64_t prefixOf(std::u16string_view text)
{
    std::uint64_t key = 1;
    for (std::size_t i = 0; i < text.size() && i < 12; ++i) {
        const char16_t c = text[i];
        if (c >= 0x80 || (c | 0x20) < 'a' || (c | 0x20) > 'z')
            break;
        key |= std::uint64_t((c | 0x20) - 'a' + 1) << (59 - 5 * i);
    }
    return key;
}

// -1 / 1 when the prefixes decide, 0 when the full comparison must.
int comparePrefixes(std::uint64_t a, std::uint64_t b)
{
    if (a == b || a == 0 || b == 0)
        return 0;
    const int top = 63 - __builtin_clzll(a ^ b);
    if (top < 4)
        return 0;
    const int shift = 4 + (top - 4) / 5 * 5;
    if (((a >> shift) & 31) == 0 || ((b >> shift) & 31) == 0)
        return 0;
    return a < b ? -1 : 1;
}

}  // namespace

std::vector<std::uint32_t> Keys::order(const std::vector<std::int64_t>& rowKeys) const
{
    const std::size_t rows = columns_ == 0 ? 0 : spans_.size() / columns_;
    const std::u16string_view text = text_;
    const auto textOf = [&](Span s) { return text.substr(s.at, s.length); };

    // Each distinct text of a column is compared once: the texts are
    // ranked (equal in the list's order, equal rank; null 0), and the rows
    // then sorted by their ranks. Lists repeat names and first names a lot.
    std::vector<std::uint32_t> ranks(spans_.size());
    for (std::size_t c = 0; c < columns_; ++c) {
        std::unordered_map<std::u16string_view, std::uint32_t> ids;
        ids.reserve(rows);
        std::vector<std::u16string_view> distinct;
        for (std::size_t r = 0; r < rows; ++r) {
            const Span s = spans_[r * columns_ + c];
            if (s.length == kNull) {
                ranks[r * columns_ + c] = kNull;
                continue;
            }
            const auto [at, added] = ids.try_emplace(textOf(s), std::uint32_t(distinct.size()));
            if (added)
                distinct.push_back(at->first);
            ranks[r * columns_ + c] = at->second;
        }
        struct Entry {
            std::uint64_t prefix;
            std::uint32_t id;
        };
        std::vector<Entry> sorted(distinct.size());
        for (std::size_t i = 0; i < distinct.size(); ++i)
            sorted[i] = {prefixOf(distinct[i]), std::uint32_t(i)};
        std::sort(sorted.begin(), sorted.end(), [&](const Entry& a, const Entry& b) {
            if (const int r = comparePrefixes(a.prefix, b.prefix))
                return r < 0;
            return compareListText(distinct[a.id], distinct[b.id]) < 0;
        });
        std::vector<std::uint32_t> rankOf(distinct.size());
        std::uint32_t rank = 0;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i == 0 || compareListText(distinct[sorted[i - 1].id], distinct[sorted[i].id]) != 0)
                ++rank;
            rankOf[sorted[i].id] = rank;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint32_t& x = ranks[r * columns_ + c];
            x = x == kNull ? 0 : rankOf[x];
        }
    }

    std::vector<std::uint32_t> order(rows);
    if (columns_ <= 2) {
        // The ranks packed into one number beside the row key: the sort
        // then compares plain numbers it holds, not rows looked up.
        struct Entry {
            std::uint64_t ranks;
            std::int64_t key;
            std::uint32_t row;
        };
        std::vector<Entry> entries(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint64_t packed = 0;
            for (std::size_t c = 0; c < columns_; ++c)
                packed = packed << 32 | ranks[r * columns_ + c];
            entries[r] = {packed, rowKeys[r], std::uint32_t(r)};
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.ranks != b.ranks ? a.ranks < b.ranks : a.key < b.key;
        });
        for (std::size_t r = 0; r < rows; ++r)
            order[r] = entries[r].row;
        return order;
    }
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t c = 0; c < columns_; ++c)
            if (ranks[a * columns_ + c] != ranks[b * columns_ + c])
                return ranks[a * columns_ + c] < ranks[b * columns_ + c];
        return rowKeys[a] < rowKeys[b];
    });
    return order;
}

namespace {

template <typename T>
void applyOrder(std::vector<T>& items, const std::vector<std::uint32_t>& order)
{
    if (items.empty())
        return;
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const std::uint32_t i : order)
        sorted.push_back(std::move(items[i]));
    items.swap(sorted);
}

}  // namespace

void sortList(Backend::ListResult& list, const Keys& keys)
{
    const auto order = keys.order(list.keys);
    applyOrder(list.keys, order);
    applyOrder(list.names, order);
    applyOrder(list.numbers, order);
}

}  // namespace store::list_order
