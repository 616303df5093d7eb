// Index keys and index pages as the writer builds them.
//
// A key is the concatenation, per index column, of a flag byte and the
// value's sort bytes, so that comparing keys bytewise gives the index
// order: numbers big-endian with the sign bit flipped, text in the
// database's text order (collation.h). Descending columns store every byte
// inverted. Pages are rebuilt bottom-up from the sorted entries: leaves
// filled front to back and chained, then node levels naming the last entry
// of each child, until one page remains: the index's first page.
#include "jet/collation.h"
#include "jet/index_key.h"
#include "jet/writer_internal.h"

#include <algorithm>

namespace jet {

namespace {
constexpr std::uint8_t kFlagAscending = 0x7F;
constexpr std::uint8_t kFlagNull = 0x00;

void appendBigEndian(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(char(std::uint8_t(v >> (8 * i))));
}

bool appendValue(std::string& out, const Column& c, const Value& v, TextOrder order)
{
    switch (ColumnType(c.type)) {
    case ColumnType::Byte:
        if (const auto* x = std::get_if<std::uint8_t>(&v)) {
            out.push_back(char(*x));
            return true;
        }
        return false;
    case ColumnType::Int:
        if (const auto* x = std::get_if<std::int16_t>(&v)) {
            appendBigEndian(out, std::uint16_t(*x) ^ 0x8000u, 2);
            return true;
        }
        return false;
    case ColumnType::Long:
        if (const auto* x = std::get_if<std::int32_t>(&v)) {
            appendBigEndian(out, std::uint32_t(*x) ^ 0x80000000u, 4);
            return true;
        }
        return false;
    case ColumnType::Money:
        if (const auto* x = std::get_if<Money>(&v)) {
            appendBigEndian(out, std::uint64_t(x->tenThousandths) ^ (1ull << 63), 8);
            return true;
        }
        return false;
    case ColumnType::DateTime:
    case ColumnType::Double: {
        double d;
        if (const auto* x = std::get_if<Date>(&v))
            d = x->days;
        else if (const auto* y = std::get_if<double>(&v))
            d = *y;
        else
            return false;
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        bits = (bits >> 63) ? ~bits : bits ^ (1ull << 63);  // negatives sort reversed
        appendBigEndian(out, bits, 8);
        return true;
    }
    case ColumnType::Text:
        if (const auto* x = std::get_if<std::u16string>(&v)) {
            out += textSortKey(*x, true, order);
            return true;
        }
        return false;
    default: return false;
    }
}
}  // namespace

std::optional<std::string> indexKeyOf(const TableDef& t, const RealIndex& idx, const Row& row, TextOrder order)
{
    std::string key;
    for (const auto& [number, ascending] : idx.columns) {
        const std::uint16_t wanted = number;
        auto it = std::find_if(t.columns.begin(), t.columns.end(),
                               [wanted](const Column& c) { return c.number == wanted; });
        if (it == t.columns.end())
            return std::nullopt;
        const std::size_t at = std::size_t(it - t.columns.begin());
        if (at >= row.size())
            return std::nullopt;
        const Value& v = row[at];
        std::string part;
        if (std::holds_alternative<std::monostate>(v)) {
            part.push_back(char(kFlagNull));
        } else {
            part.push_back(char(kFlagAscending));
            if (!appendValue(part, *it, v, order))
                return std::nullopt;
        }
        if (!ascending)
            for (char& ch : part)
                ch = char(~std::uint8_t(ch));
        key += part;
    }
    return key;
}

}  // namespace jet

namespace jet::wr {

std::string indexKey(const WTable& t, const RealIndex& idx, const Row& row)
{
    if (auto key = indexKeyOf(t, idx, row, t.textOrder))
        return *key;
    for (const auto& ic : idx.columns) {
        auto it = std::find_if(t.columns.begin(), t.columns.end(),
                               [&](const Column& c) { return c.number == ic.column; });
        if (it == t.columns.end())
            corrupt("Index über eine fehlende Spalte");
        RealIndex one;
        one.columns = {ic};
        if (!indexKeyOf(t, one, row, t.textOrder))
            fail(Status::notSupported("Spalte '" + it->name + "' kann nicht indiziert werden."));
    }
    corrupt("Index über eine fehlende Spalte");
}

namespace {
struct PageEntries {
    std::vector<std::string> entries;  // full bytes of each entry
    std::size_t prefix = 0;
    std::size_t stored() const
    {
        std::size_t n = 0;
        for (auto& e : entries)
            n += e.size();
        return entries.empty() ? 0 : n - (entries.size() - 1) * prefix;
    }
};

std::size_t commonPrefix(const std::string& a, const std::string& b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// Packs entries into pages front to back, each page as full as it gets.
std::vector<PageEntries> pack(const std::vector<std::string>& entries)
{
    std::vector<PageEntries> pages(1);
    std::size_t total = 0;
    for (const auto& e : entries) {
        if (e.size() > kIdxSpace / 2)
            fail(Status::notSupported("Ein Indexeintrag ist zu lang."));
        PageEntries& cur = pages.back();
        if (!cur.entries.empty()) {
            std::size_t prefix = commonPrefix(cur.entries.front(), e);
            prefix = std::min(prefix, cur.prefix);
            std::size_t n = cur.entries.size() + 1;
            if (total + e.size() - (n - 1) * prefix <= kIdxSpace) {
                cur.entries.push_back(e);
                cur.prefix = prefix;
                total += e.size();
                continue;
            }
            pages.emplace_back();
            total = 0;
        }
        PageEntries& fresh = pages.back();
        fresh.entries.push_back(e);
        fresh.prefix = e.size();
        total = e.size();
    }
    for (auto& p : pages)
        if (p.entries.size() <= 1)
            p.prefix = 0;
    return pages;
}

void writeIndexPage(std::uint8_t* pg, std::uint8_t type, std::uint32_t tdef, const PageEntries& e,
                    std::uint32_t prev, std::uint32_t next)
{
    std::memset(pg, 0, kPage);
    pg[0] = type;
    pg[1] = 0x01;
    put32(pg + format::kIndexPageOwner, tdef);
    put32(pg + format::kIndexPagePrev, prev);
    put32(pg + format::kIndexPageNext, next);
    put16(pg + format::kIndexPagePrefix, std::uint32_t(e.prefix));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < e.entries.size(); ++i) {
        const std::string& s = e.entries[i];
        std::size_t skip = i == 0 ? 0 : e.prefix;
        std::memcpy(pg + format::kIndexPageEntries + pos, s.data() + skip, s.size() - skip);
        pos += s.size() - skip;
        pg[format::kIndexPageMask + pos / 8] |= std::uint8_t(1u << (pos % 8));  // marks where an entry ends
    }
    put16(pg + format::kIndexPageFree, std::uint32_t(kIdxSpace - pos));
}

std::string pointerBytes(std::uint32_t page, std::uint8_t row)
{
    std::string s;
    appendBigEndian(s, page, 3);
    s.push_back(char(row));
    return s;
}
}  // namespace

std::uint32_t buildIndex(Pager& pager, const WTable& t, RealIndex& idx, const std::vector<IndexEntry>& sorted)
{
    std::set<std::uint32_t> owned = readUsageMap(pager, idx.usedPages);
    std::vector<std::uint32_t> reuse;
    for (auto p : owned) {
        std::uint8_t* pg = pager.page(p);
        if (pg[0] != format::kPageIndexLeaf && pg[0] != format::kPageIndexNode)
            continue;
        // An index page of another table in this map is damage: reusing it
        // would overwrite that table's index.
        if (get32(pg + format::kIndexPageOwner) != t.page)
            corrupt("ein Index der Tabelle '" + t.name + "' nennt Seite " + std::to_string(p) +
                    ", eine Indexseite einer anderen Tabelle");
        reuse.push_back(p);
    }
    std::size_t nextReuse = 0;
    auto take = [&]() {
        std::uint32_t n;
        if (nextReuse < reuse.size()) {
            n = reuse[nextReuse++];
            pager.touch(n);
            return n;
        }
        pager.allocate(&n);
        claimInGlobalMap(pager, n);
        owned.insert(n);
        return n;
    };

    std::vector<std::string> level;
    level.reserve(sorted.size());
    for (const auto& e : sorted)
        level.push_back(e.key + pointerBytes(e.page, e.row));
    std::uint8_t type = format::kPageIndexLeaf;
    while (true) {
        std::vector<PageEntries> pages = pack(level);
        std::vector<std::uint32_t> numbers;
        for (std::size_t i = 0; i < pages.size(); ++i)
            numbers.push_back(take());
        std::vector<std::string> parents;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            writeIndexPage(pager.page(numbers[i]), type, t.page, pages[i], i ? numbers[i - 1] : 0,
                           i + 1 < pages.size() ? numbers[i + 1] : 0);
            if (!pages[i].entries.empty()) {
                std::string up = pages[i].entries.back();
                if (type == format::kPageIndexNode)
                    up.resize(up.size() - 4);  // a node entry names its own child: replace it
                appendBigEndian(up, numbers[i], 4);
                parents.push_back(std::move(up));
            }
        }
        if (pages.size() == 1) {
            idx.firstPage = numbers[0];
            break;
        }
        level = std::move(parents);
        type = format::kPageIndexNode;
    }
    // Pages the smaller tree no longer needs stay owned, as empty leaves
    // outside the tree.
    for (; nextReuse < reuse.size(); ++nextReuse) {
        writeIndexPage(pager.page(reuse[nextReuse]), format::kPageIndexLeaf, t.page, {}, 0, 0);
        pager.touch(reuse[nextReuse]);
    }
    writeUsageMap(pager, idx.usedPages, owned);
    std::uint32_t distinct = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        distinct += (i == 0 || sorted[i].key != sorted[i - 1].key) ? 1 : 0;
    return distinct;
}

}  // namespace jet::wr
