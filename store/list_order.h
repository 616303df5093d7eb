// The list's order worked out on the desk's side. A database sorting the
// list by a German, case-blind collation compares whole rows through that
// collation, which costs many times what reading the rows does; reading
// them unsorted and sorting only their key texts here gives the same order
// (the same comparison, nulls first, ties by row key) at a
// fraction of the cost. Only a plain ORDER BY qualifies: ascending result
// columns, nothing after it; anything else the database sorts itself.
#pragma once

#include "store/store.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::list_order {

struct Plan {
    QString unordered;          // the statement without its ORDER BY clause
    std::vector<QString> keys;  // the result columns it sorts by, in order
};

// nullopt when the statement's order is not plain enough to take over.
std::optional<Plan> plainOrder(const QString& statement);

// The sort keys of every row, gathered in one buffer as the rows come
// (no allocation per row), then sorted once.
class Keys {
public:
    explicit Keys(std::size_t columns) : columns_(columns) {}

    // One call per key column, in key order, for every row.
    void addNull() { spans_.push_back({0, kNull}); }
    void addText(const char16_t* text, std::size_t length);
    // The same for UTF-8 text, as a database hands it out.
    void addUtf8(const char* text, std::size_t length);

    // The rows in sorted order, as indexes into the order they came in;
    // rows equal in every key in the order of `rowKeys` (the same on every
    // desk, however the database handed the rows out).
    std::vector<std::uint32_t> order(const std::vector<std::int64_t>& rowKeys) const;

private:
    static constexpr std::uint32_t kNull = UINT32_MAX;
    struct Span {
        std::uint32_t at, length;
    };
    std::size_t columns_;
    std::u16string text_;
    std::vector<Span> spans_;
};

// UTF-8 text as UTF-16 into `out` (invalid bytes as U+FFFD); plain ASCII,
// by far the most common in a list of names, without a detour.
void utf8ToUtf16(const char* text, std::size_t length, std::u16string& out);

// Puts the rows of a list read unsorted into the order of their keys.
void sortList(Backend::ListResult& list, const Keys& keys);

}  // namespace store::list_order
