// Parses and runs the SQL subset of sql.h: a tokenizer, a recursive-descent
// parser into a small plan, and a runner that scans the table once,
// decoding only the columns the statement names.
#include "jet/sql.h"

#include "jet/collation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace jet {
namespace {

struct Token {
    enum Kind { Name, Symbol, End } kind;
    std::string text;
    bool bracketed = false;
};

struct SyntaxError {
    std::string message;
};

[[noreturn]] void fail(const std::string& m) { throw SyntaxError{m}; }

std::vector<Token> tokenize(std::string_view s)
{
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        if (std::isspace(c)) {
            ++i;
        } else if (std::isalpha(c) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_'))
                ++j;
            out.push_back({Token::Name, std::string(s.substr(i, j - i))});
            i = j;
        } else if (c == '[') {
            const std::size_t j = s.find(']', i + 1);
            if (j == std::string_view::npos || j == i + 1)
                fail("Syntaxfehler in der Abfrage: unvollständiger Name in eckigen Klammern");
            out.push_back({Token::Name, std::string(s.substr(i + 1, j - i - 1)), true});
            i = j + 1;
        } else if (c == ',' || c == '.' || c == '(' || c == ')' || c == '*' || c == ';') {
            out.push_back({Token::Symbol, std::string(1, char(c))});
            ++i;
        } else {
            // Operators, literals and the like are outside the subset; the
            // parser names them where they stop it.
            out.push_back({Token::Symbol, std::string(1, char(c))});
            ++i;
        }
    }
    out.push_back({Token::End, ""});
    return out;
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

struct ColumnRef {
    std::string table;  // empty when bare
    std::string name;
};

struct Item {
    bool count = false;
    bool countAll = false;  // Count(*)
    ColumnRef column;
    std::string alias;
};

struct OrderKey {
    ColumnRef column;
    bool ascending = true;
};

struct Plan {
    std::vector<Item> items;
    std::string table;
    std::vector<ColumnRef> groupBy;
    std::vector<OrderKey> orderBy;
};

class Parser {
public:
    explicit Parser(std::vector<Token> t) : tokens_(std::move(t)) {}

    Plan parse()
    {
        Plan p;
        keyword("SELECT");
        do
            p.items.push_back(item());
        while (symbol(","));
        keyword("FROM");
        p.table = name("Tabellenname");
        if (isKeyword("GROUP")) {
            next();
            keyword("BY");
            do
                p.groupBy.push_back(column());
            while (symbol(","));
        }
        if (isKeyword("ORDER")) {
            next();
            keyword("BY");
            do {
                OrderKey k{column()};
                if (isKeyword("ASC")) {
                    next();
                } else if (isKeyword("DESC")) {
                    next();
                    k.ascending = false;
                }
                p.orderBy.push_back(k);
            } while (symbol(","));
        }
        symbol(";");
        if (peek().kind != Token::End)
            fail("Die Abfrage wird nicht unterstützt: unerwartet '" + peek().text + "'");
        return p;
    }

private:
    const Token& peek() const { return tokens_[pos_]; }
    const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
    bool isKeyword(const char* k) const
    {
        return peek().kind == Token::Name && !peek().bracketed && sameName(peek().text, k);
    }
    void keyword(const char* k)
    {
        if (!isKeyword(k))
            fail(std::string("Syntaxfehler in der Abfrage: ") + k + " erwartet, gefunden '" +
                 (peek().kind == Token::End ? std::string("Ende") : peek().text) + "'");
        next();
    }
    bool symbol(const char* s)
    {
        if (peek().kind == Token::Symbol && peek().text == s) {
            next();
            return true;
        }
        return false;
    }
    std::string name(const char* what)
    {
        if (peek().kind != Token::Name || (!peek().bracketed && reserved(peek().text)))
            fail(std::string("Syntaxfehler in der Abfrage: ") + what + " erwartet, gefunden '" +
                 (peek().kind == Token::End ? std::string("Ende") : peek().text) + "'");
        return next().text;
    }
    static bool reserved(const std::string& w)
    {
        for (const char* k : {"SELECT", "FROM", "WHERE", "GROUP", "ORDER", "BY", "AS", "ASC", "DESC",
                              "HAVING", "JOIN", "UNION", "DISTINCT", "TOP", "INTO"})
            if (sameName(w, k))
                return true;
        return false;
    }
    ColumnRef column()
    {
        ColumnRef r{"", name("Spaltenname")};
        if (symbol(".")) {
            r.table = r.name;
            r.name = name("Spaltenname");
        }
        return r;
    }
    Item item()
    {
        Item it;
        if (isKeyword("COUNT") && tokens_[pos_ + 1].kind == Token::Symbol && tokens_[pos_ + 1].text == "(") {
            next();
            next();
            it.count = true;
            if (symbol("*"))
                it.countAll = true;
            else
                it.column = column();
            if (!symbol(")"))
                fail("Syntaxfehler in der Abfrage: ')' erwartet");
        } else {
            if (peek().kind == Token::Name && tokens_[pos_ + 1].kind == Token::Symbol &&
                tokens_[pos_ + 1].text == "(")
                fail("Die Abfrage wird nicht unterstützt: Funktion '" + peek().text + "'");
            it.column = column();
        }
        if (isKeyword("AS")) {
            next();
            it.alias = name("Name nach AS");
        }
        return it;
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

// Sort and group keys: every value becomes bytes whose bytewise (memcmp)
// order is the statement's order: a rank (null, number, text, bytes), then
// the number or the text's sort key. Each value's bytes are prefix-free, so
// the keys of several columns simply follow each other, and flipping every
// bit of a descending column's bytes reverses its order. Two values group
// together exactly when their bytes are equal.
enum KeyRank : char { kRankNull = 0, kRankNumber = 1, kRankText = 2, kRankBytes = 3 };

// Prefix-free and order-keeping: a zero byte becomes 00 FF, and 00 00 ends.
void appendEscaped(std::string& out, std::string_view bytes)
{
    for (char b : bytes) {
        out.push_back(b);
        if (b == '\0')
            out.push_back(char(0xFF));
    }
    out.append(2, '\0');
}

void appendNumber(std::string& out, double d)
{
    if (std::isnan(d) || d == 0)
        d = 0;  // -0 sorts and groups with 0, NaN with 0 as well
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    u = (u >> 63) != 0 ? ~u : u | (std::uint64_t(1) << 63);
    out.push_back(kRankNumber);
    for (int i = 7; i >= 0; --i)
        out.push_back(char(u >> (8 * i)));
}

void appendKey(std::string& out, const Value& v, bool ascending)
{
    const std::size_t from = out.size();
    if (std::holds_alternative<std::monostate>(v)) {
        out.push_back(kRankNull);
    } else if (const auto* b = std::get_if<bool>(&v)) {
        appendNumber(out, *b ? -1 : 0);  // the stored value
    } else if (const auto* t = std::get_if<std::u16string>(&v)) {
        out.push_back(kRankText);
        appendEscaped(out, textSortKey(*t));
    } else if (const auto* x = std::get_if<std::uint8_t>(&v)) {
        appendNumber(out, *x);
    } else if (const auto* x = std::get_if<std::int16_t>(&v)) {
        appendNumber(out, *x);
    } else if (const auto* x = std::get_if<std::int32_t>(&v)) {
        appendNumber(out, *x);
    } else if (const auto* x = std::get_if<std::int64_t>(&v)) {
        appendNumber(out, double(*x));
    } else if (const auto* x = std::get_if<Money>(&v)) {
        appendNumber(out, double(x->tenThousandths) / 10000.0);
    } else if (const auto* x = std::get_if<float>(&v)) {
        appendNumber(out, *x);
    } else if (const auto* x = std::get_if<double>(&v)) {
        appendNumber(out, *x);
    } else if (const auto* x = std::get_if<Date>(&v)) {
        appendNumber(out, x->days);
    } else if (const auto* x = std::get_if<Decimal>(&v)) {
        appendNumber(out, double(x->magnitude) / std::pow(10.0, x->scale) * (x->negative ? -1 : 1));
    } else if (const auto* x = std::get_if<Guid>(&v)) {
        out.push_back(kRankBytes);
        appendEscaped(out, {reinterpret_cast<const char*>(x->bytes.data()), x->bytes.size()});
    } else if (const auto* x = std::get_if<Bytes>(&v)) {
        out.push_back(kRankBytes);
        appendEscaped(out, {reinterpret_cast<const char*>(x->data()), x->size()});
    }
    if (!ascending)
        for (std::size_t i = from; i < out.size(); ++i)
            out[i] = char(~std::uint8_t(out[i]));
}

// A value's own bytes, its kind first: equal bytes, equal values. Cheap to
// make, unlike a text's sort key.
void appendRaw(std::string& out, const Value& v)
{
    out.push_back(char(v.index()));
    const auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    const auto putSized = [&](const void* p, std::size_t n) {
        const auto size = std::uint32_t(n);
        put(&size, sizeof size);
        put(p, n);
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                putSized(x.data(), x.size() * sizeof(char16_t));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                putSized(x.data(), x.size());
            } else if constexpr (std::is_same_v<T, Money>) {
                put(&x.tenThousandths, sizeof x.tenThousandths);
            } else if constexpr (std::is_same_v<T, Date>) {
                put(&x.days, sizeof x.days);
            } else if constexpr (std::is_same_v<T, Guid>) {
                put(x.bytes.data(), x.bytes.size());
            } else if constexpr (std::is_same_v<T, Decimal>) {
                out.push_back(char(x.negative));
                put(&x.magnitude, sizeof x.magnitude);
                out.push_back(char(x.scale));
            } else {
                static_assert(std::is_arithmetic_v<T>);
                put(&x, sizeof x);
            }
        },
        v);
}

// The sort keys of all rows. Rows with equal values share one key, made
// once: a list holds many equal names, and a text's sort key is the
// costly part. Distinct values and their keys lie one after the other in
// two buffers; a row costs the number of its key.
class SortKeys {
public:
    explicit SortKeys(std::vector<std::pair<int, bool>> columns) : columns_(std::move(columns)) {}
    bool empty() const { return columns_.empty(); }

    // `value(c)` is the row's value of the column numbered `c` at construction.
    template <class ValueOf>
    void add(const ValueOf& value)
    {
        raw_.clear();
        for (auto [c, ascending] : columns_)
            appendRaw(raw_, value(c));
        if (2 * (distinct_.size() + 1) > slots_.size())
            grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = std::hash<std::string_view>()(raw_) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == 0) {
                distinct_.push_back({values_.size(), raw_.size(), keys_.size(), 0});
                values_ += raw_;
                for (auto [c, ascending] : columns_)
                    appendKey(keys_, value(c), ascending);
                distinct_.back().keyLength = keys_.size() - distinct_.back().key;
                slots_[at] = std::uint32_t(distinct_.size());
                rows_.push_back(std::uint32_t(distinct_.size() - 1));
                return;
            }
            const std::uint32_t d = slots_[at] - 1;
            if (valuesOf(d) == raw_) {
                rows_.push_back(d);
                return;
            }
        }
    }

    // Row positions 0..n-1 in key order; equal keys keep their positions'
    // order, so rows the statement cannot tell apart stay in storage order.
    std::vector<std::size_t> order() const
    {
        // The distinct keys sorted, then each given its rank (equal keys of
        // unequal values share one)...
        std::vector<std::uint32_t> sorted(distinct_.size());
        for (std::size_t i = 0; i < sorted.size(); ++i)
            sorted[i] = std::uint32_t(i);
        std::sort(sorted.begin(), sorted.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
        std::vector<std::uint32_t> rank(distinct_.size());
        std::uint32_t ranks = 0;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i > 0 && keyOf(sorted[i]) != keyOf(sorted[i - 1]))
                ++ranks;
            rank[sorted[i]] = ranks;
        }
        // ... and the rows placed by rank, in their own order within one.
        std::vector<std::size_t> start(std::size_t(ranks) + 2, 0);
        for (std::uint32_t d : rows_)
            ++start[rank[d] + 1];
        for (std::size_t r = 1; r < start.size(); ++r)
            start[r] += start[r - 1];
        std::vector<std::size_t> out(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i)
            out[start[rank[rows_[i]]]++] = i;
        return out;
    }

private:
    struct Distinct {
        std::size_t values, valueLength, key, keyLength;
    };
    std::string_view valuesOf(std::uint32_t d) const
    {
        return std::string_view(values_).substr(distinct_[d].values, distinct_[d].valueLength);
    }
    // Compared as unsigned bytes (char_traits<char> does).
    std::string_view keyOf(std::uint32_t d) const
    {
        return std::string_view(keys_).substr(distinct_[d].key, distinct_[d].keyLength);
    }
    void grow()
    {
        slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t d = 0; d < distinct_.size(); ++d) {
            std::size_t at = std::hash<std::string_view>()(valuesOf(d)) & mask;
            while (slots_[at] != 0)
                at = (at + 1) & mask;
            slots_[at] = d + 1;
        }
    }

    std::vector<std::pair<int, bool>> columns_;
    std::string raw_;                   // the row being added
    std::string values_, keys_;         // of the distinct rows
    std::vector<Distinct> distinct_;
    std::vector<std::uint32_t> slots_;  // hash table of distinct rows, +1; 0 is free
    std::vector<std::uint32_t> rows_;   // each row's distinct number
};

int resolve(const TableDef& t, const ColumnRef& r)
{
    if (!r.table.empty() && !sameName(r.table, t.name))
        fail("Die Abfrage wird nicht unterstützt: Tabelle '" + r.table + "' ist nicht die Tabelle '" +
             t.name + "' der FROM-Klausel");
    const int i = t.find(r.name);
    if (i < 0)
        fail("Die Spalte '" + r.name + "' gibt es in der Tabelle '" + t.name + "' nicht");
    return i;
}

bool isLongValue(const Column& c)
{
    return c.type == std::uint8_t(ColumnType::Memo) || c.type == std::uint8_t(ColumnType::Ole);
}

// A statement parsed and checked against its table.
struct Prepared {
    Plan plan;
    QueryResult out;  // table and columns; hidden sort columns after the `visible` ones
    std::size_t visible = 0;
    bool grouped = false;
    std::vector<int> groupCols;
    std::vector<std::pair<int, bool>> orderCols;  // result column, ascending
};

Result<Prepared> prepare(const Database& db, std::string_view statement)
{
    Prepared p;
    try {
        p.plan = Parser(tokenize(statement)).parse();
    } catch (const SyntaxError& e) {
        return Status::invalidArgument(e.message + ".");
    }
    const Plan& plan = p.plan;
    Result<TableDef> table = db.table(plan.table);
    if (!table.ok())
        return table.status();

    QueryResult& out = p.out;
    out.table = *table;
    const TableDef& t = out.table;
    p.grouped = !plan.groupBy.empty() ||
                std::any_of(plan.items.begin(), plan.items.end(), [](const Item& i) { return i.count; });
    // out.columns grows past the items when ORDER BY names columns not
    // selected (hidden sort columns): only the first `visible` have an item.
    p.visible = plan.items.size();
    const std::size_t visible = p.visible;
    try {
        int expr = 1000;
        for (const Item& it : plan.items) {
            QueryColumn qc;
            if (it.count) {
                qc.type = std::uint8_t(ColumnType::Long);
                qc.name = it.alias.empty() ? "Expr" + std::to_string(expr++) : it.alias;
                if (!it.countAll)
                    qc.source = resolve(t, it.column);  // counted column, checked now
            } else {
                qc.source = resolve(t, it.column);
                qc.type = t.columns[std::size_t(qc.source)].type;
                qc.name = it.alias.empty() ? t.columns[std::size_t(qc.source)].name : it.alias;
            }
            out.columns.push_back(qc);
        }
        for (const ColumnRef& g : plan.groupBy) {
            const int c = resolve(t, g);
            if (isLongValue(t.columns[std::size_t(c)]))
                fail("Die Abfrage wird nicht unterstützt: Gruppieren nach Memo- oder OLE-Spalte '" + g.name + "'");
            p.groupCols.push_back(c);
        }
        if (p.grouped) {
            for (std::size_t i = 0; i < plan.items.size(); ++i)
                if (!plan.items[i].count &&
                    std::find(p.groupCols.begin(), p.groupCols.end(), out.columns[i].source) == p.groupCols.end())
                    fail("Die Spalte '" + plan.items[i].column.name +
                         "' steht weder in GROUP BY noch in einer Aggregatfunktion");
        }
        for (const OrderKey& k : plan.orderBy) {
            // A bare name may be a result alias (ORDER BY Anzahl).
            int result = -1;
            if (k.column.table.empty())
                for (std::size_t i = 0; i < visible; ++i)
                    if (!plan.items[i].alias.empty() && sameName(plan.items[i].alias, k.column.name))
                        result = int(i);
            if (result < 0) {
                const int c = resolve(t, k.column);
                if (isLongValue(t.columns[std::size_t(c)]))
                    fail("Die Abfrage wird nicht unterstützt: Sortieren nach Memo- oder OLE-Spalte '" +
                         k.column.name + "'");
                if (p.grouped && std::find(p.groupCols.begin(), p.groupCols.end(), c) == p.groupCols.end())
                    fail("Die Spalte '" + k.column.name + "' in ORDER BY steht nicht in GROUP BY");
                // A selected column, or a hidden one an earlier key added.
                for (std::size_t i = 0; i < out.columns.size() && result < 0; ++i)
                    if ((i >= visible || !plan.items[i].count) && out.columns[i].source == c)
                        result = int(i);
                if (result < 0) {
                    // Sorting by a column not selected: carry it as a hidden column.
                    out.columns.push_back({t.columns[std::size_t(c)].name, t.columns[std::size_t(c)].type, c});
                    result = int(out.columns.size() - 1);
                }
            }
            p.orderCols.emplace_back(result, k.ascending);
        }
    } catch (const SyntaxError& e) {
        return Status::invalidArgument(e.message + ".");
    }
    return p;
}

// Count columns of a grouped statement: those counting every row, and
// those skipping nulls.
struct Counts {
    std::vector<std::size_t> all, values;  // result columns
};

Counts countsOf(const Prepared& p)
{
    Counts c;
    for (std::size_t i = 0; i < p.visible; ++i)
        if (p.plan.items[i].count)
            (p.plan.items[i].countAll ? c.all : c.values).push_back(i);
    return c;
}

// Grouping by Yes/No columns and counting only rows or values of
// fixed-size columns (the desk's count by check-in): the null masks tell
// everything, so the engine tallies them without decoding a value. Returns
// false when the statement asks for more.
Result<bool> runFlagGroups(const Database& db, Prepared& p)
{
    QueryResult& out = p.out;
    const TableDef& t = out.table;
    const Counts counts = countsOf(p);
    const auto isFlag = [&](int c) { return t.columns[std::size_t(c)].type == std::uint8_t(ColumnType::Bool); };
    if (!std::all_of(p.groupCols.begin(), p.groupCols.end(), isFlag))
        return false;
    // The tallied columns: group columns first, then the counted ones.
    std::vector<int> tallied;
    const auto bitOf = [&](int c) {
        const auto at = std::find(tallied.begin(), tallied.end(), c);
        if (at != tallied.end())
            return std::size_t(at - tallied.begin());
        tallied.push_back(c);
        return tallied.size() - 1;
    };
    for (int c : p.groupCols)
        bitOf(c);
    const std::size_t groupBits = tallied.size();
    // A Yes/No column is never null: counting it counts every row (its
    // bit in a pattern is its value, not its presence).
    Counts byRow{counts.all, {}};
    std::vector<std::size_t> valueBits;
    for (std::size_t i : counts.values) {
        const int c = out.columns[i].source;
        if (isFlag(c)) {
            byRow.all.push_back(i);
            continue;
        }
        if (!Database::tallies(t.columns[std::size_t(c)]))
            return false;
        byRow.values.push_back(i);
        valueBits.push_back(bitOf(c));
    }
    if (tallied.size() > Database::kMaxTallyColumns)
        return false;

    Result<Database::Tally> tally = db.tally(t, tallied);
    if (!tally.ok())
        return tally.status();
    // Every other result column is a group column (prepare checked).
    const auto groupBit = [&](int c) {
        return std::size_t(std::find(tallied.begin(), tallied.begin() + std::ptrdiff_t(groupBits), c) -
                           tallied.begin());
    };
    const std::uint32_t groupMask = (std::uint32_t(1) << groupBits) - 1;
    std::vector<std::size_t> rowOf(std::size_t(groupMask) + 1, std::size_t(-1));
    for (std::uint32_t pattern : tally->firstSeen) {
        const std::uint32_t group = pattern & groupMask;
        std::size_t& at = rowOf[group];
        if (at == std::size_t(-1)) {
            at = out.rows.size();
            Row r(out.columns.size());
            for (std::size_t i = 0; i < out.columns.size(); ++i) {
                if (i < p.visible && p.plan.items[i].count)
                    r[i] = std::int32_t(0);
                else
                    r[i] = (group >> groupBit(out.columns[i].source) & 1) != 0;
            }
            out.rows.push_back(std::move(r));
        }
        Row& r = out.rows[at];
        const auto n = std::int32_t(tally->rows[pattern]);
        for (std::size_t i : byRow.all)
            r[i] = std::get<std::int32_t>(r[i]) + n;
        for (std::size_t k = 0; k < byRow.values.size(); ++k)
            if ((pattern >> valueBits[k] & 1) != 0)
                r[byRow.values[k]] = std::get<std::int32_t>(r[byRow.values[k]]) + n;
    }
    return true;
}

// The groups of a grouped statement, one result row each in the order
// first seen; counts included, not yet sorted.
Status runGroups(const Database& db, Prepared& p)
{
    Result<bool> byFlags = runFlagGroups(db, p);
    if (!byFlags.ok())
        return byFlags.status();
    if (*byFlags)
        return {};

    QueryResult& out = p.out;
    const TableDef& t = out.table;
    std::vector<int> needed = p.groupCols;
    for (const QueryColumn& c : out.columns)
        if (c.source >= 0)
            needed.push_back(c.source);
    const Counts counts = countsOf(p);
    std::unordered_map<std::string, std::size_t> groups;
    std::string key;  // reused: a group already seen costs no allocation
    Status s = db.scan(t, needed, [&](RowId, const Row& row) {
        key.clear();
        for (int c : p.groupCols)
            appendKey(key, row[std::size_t(c)], true);
        auto [it, added] = groups.try_emplace(key, out.rows.size());
        if (added) {
            Row r(out.columns.size());
            for (std::size_t i = 0; i < out.columns.size(); ++i) {
                const bool isCount = i < p.visible && p.plan.items[i].count;
                r[i] = isCount ? Value(std::int32_t(0)) : row[std::size_t(out.columns[i].source)];
            }
            out.rows.push_back(std::move(r));
        }
        Row& r = out.rows[it->second];
        for (std::size_t i : counts.all)
            r[i] = std::get<std::int32_t>(r[i]) + 1;
        for (std::size_t i : counts.values)
            if (!std::holds_alternative<std::monostate>(row[std::size_t(out.columns[i].source)]))
                r[i] = std::get<std::int32_t>(r[i]) + 1;
        return true;
    });
    return s;
}

}  // namespace

Result<QueryResult> runQuery(const Database& db, std::string_view statement)
{
    Result<Prepared> prepared = prepare(db, statement);
    if (!prepared.ok())
        return prepared.status();
    Prepared& p = *prepared;
    QueryResult& out = p.out;
    const std::size_t visible = p.visible;
    SortKeys keys(p.orderCols);

    if (p.grouped) {
        if (Status s = runGroups(db, p); !s.ok())
            return s;
        if (!keys.empty())
            for (const Row& r : out.rows)
                keys.add([&](int c) -> const Value& { return r[std::size_t(c)]; });
    } else {
        // One scan, decoding only the columns the statement names.
        std::vector<int> needed;
        for (const QueryColumn& c : out.columns)
            needed.push_back(c.source);
        Status s = db.scan(out.table, needed, [&](RowId id, const Row& row) {
            Row r;
            r.reserve(out.columns.size());
            for (const QueryColumn& c : out.columns)
                r.push_back(row[std::size_t(c.source)]);
            if (!keys.empty())
                keys.add([&](int c) -> const Value& { return r[std::size_t(c)]; });
            out.rows.push_back(std::move(r));
            out.ids.push_back(id);
            return true;
        });
        if (!s.ok())
            return s;
    }

    if (!keys.empty()) {
        const std::vector<std::size_t> order = keys.order();
        std::vector<Row> rows;
        std::vector<RowId> ids;
        rows.reserve(order.size());
        ids.reserve(out.ids.size());
        for (std::size_t i : order) {
            rows.push_back(std::move(out.rows[i]));
            if (!p.grouped)
                ids.push_back(out.ids[i]);
        }
        out.rows = std::move(rows);
        out.ids = std::move(ids);
    }
    for (Row& r : out.rows)
        r.resize(visible);
    out.columns.resize(visible);
    return std::move(out);
}

Result<RowOrder> orderRows(const Database& db, std::string_view statement, const std::vector<std::string>& carry,
                           const std::function<void(const Row&)>& visit)
{
    Result<Prepared> prepared = prepare(db, statement);
    if (!prepared.ok())
        return prepared.status();
    Prepared& p = *prepared;
    RowOrder result;
    result.table = p.out.table;
    result.columns.assign(p.out.columns.begin(), p.out.columns.begin() + std::ptrdiff_t(p.visible));
    if (p.grouped) {
        // Groups have no identity to list; none at all is an empty list.
        if (Status s = runGroups(db, p); !s.ok())
            return s;
        if (!p.out.rows.empty())
            return Status::invalidArgument(
                "Die Abfrage liefert gruppierte Zeilen und kann nicht als Liste geöffnet werden.");
        return result;
    }

    const TableDef& t = result.table;
    std::vector<int> needed;
    for (auto [c, ascending] : p.orderCols)
        needed.push_back(p.out.columns[std::size_t(c)].source);
    std::vector<int> carried;  // table column of each carried name, or -1
    for (const std::string& name : carry) {
        int source = -1;
        for (const QueryColumn& c : result.columns)
            if (source < 0 && sameName(c.name, name))
                source = c.source;
        carried.push_back(source);
        if (source >= 0)
            needed.push_back(source);
    }
    SortKeys keys(p.orderCols);
    Row values(carry.size());
    std::vector<RowId> ids;
    Status s = db.scan(t, needed, [&](RowId id, const Row& row) {
        keys.add([&](int c) -> const Value& { return row[std::size_t(p.out.columns[std::size_t(c)].source)]; });
        for (std::size_t i = 0; i < carried.size(); ++i)
            if (carried[i] >= 0)
                values[i] = row[std::size_t(carried[i])];
        ids.push_back(id);
        if (visit)
            visit(values);
        return true;
    });
    if (!s.ok())
        return s;
    if (keys.empty()) {
        result.order.resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
            result.order[i] = i;
    } else {
        result.order = keys.order();
    }
    result.ids.reserve(ids.size());
    for (std::size_t i : result.order)
        result.ids.push_back(ids[i]);
    return result;
}

}  // namespace jet
