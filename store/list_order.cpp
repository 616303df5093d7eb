// The list's order on the desk's side (see list_order.h).
#include "store/list_order.h"

#include "store/text_order.h"

#include <QRegularExpression>

#include <algorithm>
#include <numeric>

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

std::vector<std::uint32_t> Keys::order() const
{
    const std::size_t rows = columns_ == 0 ? 0 : spans_.size() / columns_;
    std::vector<std::uint32_t> order(rows);
    std::iota(order.begin(), order.end(), 0u);
    const std::u16string_view text = text_;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t c = 0; c < columns_; ++c) {
            const Span x = spans_[a * columns_ + c], y = spans_[b * columns_ + c];
            if (x.length == kNull || y.length == kNull) {
                if (x.length == y.length)
                    continue;
                return x.length == kNull;  // nulls first
            }
            if (const int r = compareListText(text.substr(x.at, x.length), text.substr(y.at, y.length)))
                return r < 0;
        }
        return false;
    });
    return order;
}

}  // namespace store::list_order
