// Parses and runs the SQL subset of sql.h: a tokenizer, a recursive-descent
// parser into a small plan, and a runner that scans the table once,
// decoding only the columns the statement names.
#include "jet/sql.h"

#include "jet/collation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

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

// Sort and group keys: one comparable form per value kind.
struct Key {
    int rank = 0;  // 0 null, 1 number, 2 text, 3 bytes
    double number = 0;
    std::string bytes;
    friend bool operator<(const Key& a, const Key& b)
    {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (a.rank == 1)
            return a.number < b.number;
        return a.bytes < b.bytes;
    }
    friend bool operator==(const Key& a, const Key& b) { return !(a < b) && !(b < a); }
};

Key keyOf(const Value& v)
{
    Key k;
    if (std::holds_alternative<std::monostate>(v))
        return k;
    if (const auto* b = std::get_if<bool>(&v)) {
        k.rank = 1;
        k.number = *b ? -1 : 0;  // the stored value
    } else if (const auto* t = std::get_if<std::u16string>(&v)) {
        k.rank = 2;
        k.bytes = textSortKey(*t);
    } else if (const auto* x = std::get_if<std::uint8_t>(&v)) {
        k.rank = 1, k.number = *x;
    } else if (const auto* x = std::get_if<std::int16_t>(&v)) {
        k.rank = 1, k.number = *x;
    } else if (const auto* x = std::get_if<std::int32_t>(&v)) {
        k.rank = 1, k.number = *x;
    } else if (const auto* x = std::get_if<std::int64_t>(&v)) {
        k.rank = 1, k.number = double(*x);
    } else if (const auto* x = std::get_if<Money>(&v)) {
        k.rank = 1, k.number = double(x->tenThousandths) / 10000.0;
    } else if (const auto* x = std::get_if<float>(&v)) {
        k.rank = 1, k.number = *x;
    } else if (const auto* x = std::get_if<double>(&v)) {
        k.rank = 1, k.number = *x;
    } else if (const auto* x = std::get_if<Date>(&v)) {
        k.rank = 1, k.number = x->days;
    } else if (const auto* x = std::get_if<Decimal>(&v)) {
        k.rank = 1;
        k.number = double(x->magnitude) / std::pow(10.0, x->scale) * (x->negative ? -1 : 1);
    } else if (const auto* x = std::get_if<Guid>(&v)) {
        k.rank = 3, k.bytes.assign(x->bytes.begin(), x->bytes.end());
    } else if (const auto* x = std::get_if<Bytes>(&v)) {
        k.rank = 3, k.bytes.assign(x->begin(), x->end());
    }
    if (k.rank == 1 && std::isnan(k.number))
        k.number = 0;
    return k;
}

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

}  // namespace

Result<QueryResult> runQuery(const Database& db, std::string_view statement)
{
    Plan plan;
    try {
        plan = Parser(tokenize(statement)).parse();
    } catch (const SyntaxError& e) {
        return Status::invalidArgument(e.message + ".");
    }
    Result<TableDef> table = db.table(plan.table);
    if (!table.ok())
        return table.status();

    QueryResult out;
    out.table = *table;
    const TableDef& t = out.table;
    const bool grouped = !plan.groupBy.empty() ||
                         std::any_of(plan.items.begin(), plan.items.end(), [](const Item& i) { return i.count; });
    std::vector<int> groupCols;
    std::vector<std::pair<int, bool>> orderCols;  // result column, ascending
    // out.columns grows past the items when ORDER BY names columns not
    // selected (hidden sort columns): only the first `visible` have an item.
    const std::size_t visible = plan.items.size();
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
            groupCols.push_back(c);
        }
        if (grouped) {
            for (std::size_t i = 0; i < plan.items.size(); ++i)
                if (!plan.items[i].count &&
                    std::find(groupCols.begin(), groupCols.end(), out.columns[i].source) == groupCols.end())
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
                if (grouped && std::find(groupCols.begin(), groupCols.end(), c) == groupCols.end())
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
            orderCols.emplace_back(result, k.ascending);
        }
    } catch (const SyntaxError& e) {
        return Status::invalidArgument(e.message + ".");
    }

    // One scan: plain rows, or groups keyed by the group columns. Only the
    // columns the statement names are decoded.
    std::vector<int> needed;
    for (const QueryColumn& c : out.columns)
        if (c.source >= 0)
            needed.push_back(c.source);
    needed.insert(needed.end(), groupCols.begin(), groupCols.end());
    std::map<std::vector<Key>, std::size_t> groups;
    std::vector<Key> key;  // reused: a group already seen costs no allocation
    Status s = db.scan(t, needed, [&](RowId id, const Row& row) {
        if (!grouped) {
            Row r;
            r.reserve(out.columns.size());
            for (const QueryColumn& c : out.columns)
                r.push_back(row[std::size_t(c.source)]);
            out.rows.push_back(std::move(r));
            out.ids.push_back(id);
            return true;
        }
        key.clear();
        for (int c : groupCols)
            key.push_back(keyOf(row[std::size_t(c)]));
        auto it = groups.find(key);
        if (it == groups.end()) {
            it = groups.emplace(key, out.rows.size()).first;
            Row r(out.columns.size());
            for (std::size_t i = 0; i < out.columns.size(); ++i) {
                const bool isCount = i < visible && plan.items[i].count;
                r[i] = isCount ? Value(std::int32_t(0)) : row[std::size_t(out.columns[i].source)];
            }
            out.rows.push_back(std::move(r));
        }
        Row& r = out.rows[it->second];
        for (std::size_t i = 0; i < visible; ++i) {
            const Item& item = plan.items[i];
            if (item.count && (item.countAll || !std::holds_alternative<std::monostate>(
                                                    row[std::size_t(out.columns[i].source)])))
                r[i] = std::get<std::int32_t>(r[i]) + 1;
        }
        return true;
    });
    if (!s.ok())
        return s;

    // Sort; equal keys keep storage order.
    std::vector<std::size_t> order(out.rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    if (!orderCols.empty()) {
        std::vector<std::vector<Key>> keys(out.rows.size());
        for (std::size_t i = 0; i < out.rows.size(); ++i)
            for (auto [c, asc] : orderCols)
                keys[i].push_back(keyOf(out.rows[i][std::size_t(c)]));
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            for (std::size_t k = 0; k < orderCols.size(); ++k) {
                if (keys[a][k] == keys[b][k])
                    continue;
                return orderCols[k].second ? keys[a][k] < keys[b][k] : keys[b][k] < keys[a][k];
            }
            return false;
        });
    }
    std::vector<Row> rows;
    std::vector<RowId> ids;
    rows.reserve(order.size());
    for (std::size_t i : order) {
        out.rows[i].resize(visible);
        rows.push_back(std::move(out.rows[i]));
        if (!grouped)
            ids.push_back(out.ids[i]);
    }
    out.rows = std::move(rows);
    out.ids = std::move(ids);
    out.columns.resize(visible);
    return out;
}

}  // namespace jet
