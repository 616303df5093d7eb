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
#include <cerrno>
#include <cstdlib>

namespace jet {

namespace {
// The flag byte in front of each key column: 0x7F for a present value, 0x00 for null, so in an
// ascending column nulls sort before every value; inverted for a descending column they become
// 0xFF and 0x80, and nulls sort last.
constexpr std::uint8_t kFlagAscending = 0x7F;
constexpr std::uint8_t kFlagNull = 0x00;

// Writes the low `bytes` bytes of v, most significant first, so bytewise order matches numeric
// order; for example v = 0x1234 with bytes = 3 gives 00 12 34.
void appendBigEndian(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(char(std::uint8_t(v >> (8 * i))));
}

// Appends the sort bytes of one value. Returns false when the Value's alternative does not match
// the column's type, or the type has no key form here; indexKeyOf then gives no key at all.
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
            // Flipping the sign bit puts negatives below positives bytewise: -1 (0xFFFF) becomes
            // 7F FF, 0 becomes 80 00, 1 becomes 80 01.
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
            // Same sign-bit flip over the 64-bit amount, so -0.0001 (all ones) sorts just below 0
            // (0x8000000000000000).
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
        // Positives get the sign bit set so they sit above all negatives; negatives are inverted
        // whole so a larger magnitude sorts lower: -2.0 (0xC000...) becomes 0x3FFF..., -1.0
        // (0xBFF0...) becomes 0x400F..., 1.0 (0x3FF0...) becomes 0xBFF0...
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

// Builds the whole key, column by column in the index's order. Index columns are found by column
// number, but the value is taken by that column's position in t.columns, so the row must follow
// the definition's order. Gives nullopt when the column is not in the table, the row is too short
// or the value cannot be keyed.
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
        // Inverting flag and value bytes together reverses this column's order only; the columns
        // before and after keep theirs.
        if (!ascending)
            for (char& ch : part)
                ch = char(~std::uint8_t(ch));
        key += part;
    }
    return key;
}

}  // namespace jet

namespace jet::wr {

// On failure, each index column is keyed alone to find the one at fault, so the refusal can name
// it; a missing column is reported as damage instead.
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
// Holds one page's entries in full; `prefix` is the number of leading bytes every later entry
// shares with the page's first entry and leaves out when written. stored() gives the bytes on the
// page: entries of 10, 12 and 11 bytes with prefix 6 take 33 - 2*6 = 21.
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
    // Adding an entry can only shrink the page's prefix (the minimum of each entry's common start
    // with the first), so the fit test uses the new prefix over all later entries. A page's first
    // entry sets the prefix to its own length, so the next comparison yields the true common
    // start: "abcd1" then "abxy2" gives prefix 2 and 5 + 5 - 2 = 8 bytes.
    std::vector<PageEntries> pages(1);
    std::size_t total = 0;
    for (const auto& e : entries) {
        // Capping an entry at half the page's entry space means one entry alone always fits a
        // fresh page.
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

// Lays out one index page from scratch: the first entry is copied whole, each later one without
// the shared prefix, and after each entry the bit at its end offset within the entry area is set
// in the mask. The free count is what the entries leave of kIdxSpace.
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

// The row pointer that follows the key in a leaf entry: the page as three big-endian bytes, then
// the row's slot.
std::string pointerBytes(std::uint32_t page, std::uint8_t row)
{
    std::string s;
    appendBigEndian(s, page, 3);
    s.push_back(char(row));
    return s;
}
}  // namespace

// ---- entries sorted in runs ------------------------------------------------

namespace {
// Orders by key, then page, then row, the order of the pointer bytes behind the key, so entries
// with equal keys come out in row-location order from memory and from the merged runs alike.
bool before(const IndexEntry& a, const IndexEntry& b)
{
    if (a.key != b.key)
        return a.key < b.key;
    return a.page != b.page ? a.page < b.page : a.row < b.row;
}

[[noreturn]] void tempFailed(int error)
{
    fail(Status::ioError("Die Zwischendatei für den Index kann nicht geschrieben werden: " + systemText(error) + "."));
}

// An unnamed file in the temporary folder: it goes with the process.
int unnamedTempFile()
{
    const int fd = io::openUnnamedTemp();
    if (fd < 0)
        tempFailed(errno);
    return fd;
}
}  // namespace

// A run is one sorted stretch of the temporary file, [at, end) still unread, read through `buffer`
// from `pos`; during the merge `current` is its smallest unconsumed entry.
struct SortedEntries::Run {
    off_t at = 0, end = 0;  // what is left of it in the file
    std::vector<std::uint8_t> buffer;
    std::size_t pos = 0;
    IndexEntry current;
};

SortedEntries::SortedEntries() = default;

SortedEntries::~SortedEntries()
{
    if (fd_ >= 0)
        io::closeFile(fd_);
}

// bytes_ estimates the memory held (entry size plus key bytes); once it reaches what the pager
// holds before spilling, the entries are sorted and written out as a run, so memory stays bounded
// however many rows there are. Every add must come before the first next.
void SortedEntries::add(IndexEntry e)
{
    bytes_ += sizeof(IndexEntry) + e.key.size();
    memory_.push_back(std::move(e));
    // As much as the pager holds before it writes new pages out.
    if (bytes_ >= journal::spillPages() * kPage)
        writeRun();
}

// Runs are laid end to end in one temporary file, starting at end_. Each record is a 2-byte key
// length, the key, a 4-byte page and the row byte, key + 7 bytes in all; records are gathered and
// written about a megabyte at a time. The swap releases the vector's memory, not only its
// contents.
void SortedEntries::writeRun()
{
    std::sort(memory_.begin(), memory_.end(), before);
    if (fd_ < 0)
        fd_ = unnamedTempFile();
    Run run;
    run.at = end_;
    std::vector<std::uint8_t> out;
    auto put = [&](bool last) {
        if (out.size() < (1u << 20) && !last)
            return;
        if (io::writeAt(fd_, out.data(), out.size(), end_) != 0)
            tempFailed(errno);
        end_ += off_t(out.size());
        out.clear();
    };
    for (const IndexEntry& e : memory_) {
        append16(out, std::uint32_t(e.key.size()));
        out.insert(out.end(), e.key.begin(), e.key.end());
        append32(out, e.page);
        out.push_back(e.row);
        put(false);
    }
    put(true);
    run.end = end_;
    runs_.push_back(std::move(run));
    std::vector<IndexEntry>().swap(memory_);
    bytes_ = 0;
}

// need(n) makes sure n unread bytes are in the buffer: it drops the bytes already consumed, then
// reads in chunks of at most 64 KiB, never past the run's end. Fewer than 2 bytes left is the
// run's normal end (false); a record cut short is an error, as is a read that returns nothing
// before the end.
bool SortedEntries::readEntry(Run& r, IndexEntry& out)
{
    auto need = [&](std::size_t n) {
        if (r.buffer.size() - r.pos >= n)
            return true;
        r.buffer.erase(r.buffer.begin(), r.buffer.begin() + std::ptrdiff_t(r.pos));
        r.pos = 0;
        while (r.buffer.size() < n && r.at < r.end) {
            const std::size_t have = r.buffer.size();
            const std::size_t want = std::size_t(std::min<off_t>(r.end - r.at, 64 * 1024));
            r.buffer.resize(have + want);
            const ssize_t got = io::readAt(fd_, r.buffer.data() + have, want, r.at);
            if (got <= 0)
                fail(Status::ioError("Die Zwischendatei für den Index kann nicht gelesen werden: " +
                                     systemText(got < 0 ? errno : EIO) + "."));
            r.buffer.resize(have + std::size_t(got));
            r.at += got;
        }
        return r.buffer.size() >= n;
    };
    if (!need(2))
        return false;
    const std::size_t length = get16(r.buffer.data() + r.pos);
    if (!need(2 + length + 5))
        fail(Status::ioError("Die Zwischendatei für den Index ist unvollständig."));
    const std::uint8_t* p = r.buffer.data() + r.pos + 2;
    out.key.assign(reinterpret_cast<const char*>(p), length);
    out.page = get32(p + length);
    out.row = p[length + 4];
    r.pos += 2 + length + 5;
    return true;
}

// Without runs, the entries in memory are sorted once on the first call and handed out in turn,
// then freed. With runs, the first call writes what is left in memory as a last run and fills a
// heap with one entry per run; each call pops the smallest and refills from the same run.
bool SortedEntries::next(IndexEntry& out)
{
    if (runs_.empty()) {
        // Everything fitted in memory: no file.
        if (at_ == 0)
            std::sort(memory_.begin(), memory_.end(), before);
        if (at_ >= memory_.size()) {
            std::vector<IndexEntry>().swap(memory_);
            return false;
        }
        out = std::move(memory_[at_++]);
        return true;
    }
    // A heap of runs by their current entry, smallest on top.
    const auto later = [&](std::size_t a, std::size_t b) { return before(runs_[b].current, runs_[a].current); };
    if (!merging_) {
        if (!memory_.empty())
            writeRun();
        merging_ = true;
        for (std::size_t i = 0; i < runs_.size(); ++i)
            if (readEntry(runs_[i], runs_[i].current)) {
                heap_.push_back(i);
                std::push_heap(heap_.begin(), heap_.end(), later);
            }
    }
    if (heap_.empty())
        return false;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Run& r = runs_[heap_.back()];
    out = std::move(r.current);
    if (readEntry(r, r.current))
        std::push_heap(heap_.begin(), heap_.end(), later);
    else
        heap_.pop_back();
    return true;
}

// Adapts an already sorted vector to the streaming build, with repeated keys allowed and nothing
// spilled, as removeRow uses it to rebuild after a delete.
std::uint32_t buildIndex(Pager& pager, const WTable& t, RealIndex& idx, const std::vector<IndexEntry>& sorted)
{
    std::size_t i = 0;
    return buildIndex(
        pager, t, idx,
        [&](IndexEntry& e) {
            if (i >= sorted.size())
                return false;
            e = sorted[i++];
            return true;
        },
        false, false);
}

// Rebuilds one index's pages from entries given in sorted order and returns the number of distinct
// keys. Pages named by the index's usage map are reused first, lowest number first, then new pages
// are allocated and claimed in the global map; finally the usage map is rewritten. With
// refuseRepeats, a unique index refuses a repeated key.
std::uint32_t buildIndex(Pager& pager, const WTable& t, RealIndex& idx, const IndexEntries& sorted, bool refuseRepeats,
                         bool spill)
{
    std::set<std::uint32_t> owned = readUsageMap(pager, idx.usedPages);
    std::vector<std::uint32_t> reuse;
    for (auto p : owned) {
        std::uint8_t* pg = pager.page(p);
        // Pages in the map that are not index pages are neither reused nor rewritten, only kept in
        // the map.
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
    // A page number is taken before its page is written so neighbours can already name it in their
    // previous/next links.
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
    // Writes one finished page; the pager may then let it go.
    auto put = [&](std::uint32_t n, std::uint8_t type, const PageEntries& e, std::uint32_t prev, std::uint32_t next) {
        writeIndexPage(pager.page(n), type, t.page, e, prev, next);
        pager.touch(n);
        if (spill)
            pager.spill();
    };
    // The entry naming a finished page one level up: its last entry and
    // the page (a node's own child pointer is replaced).
    auto parentOf = [](const PageEntries& e, std::uint32_t n, bool node) {
        // A leaf's last entry already ends with the 4 row-pointer bytes, and the child's 4-byte
        // page number is added behind them; a node's last entry ends in its own child's number,
        // which is replaced by this page's.
        std::string up = e.entries.back();
        if (node)
            up.resize(up.size() - 4);
        appendBigEndian(up, n, 4);
        return up;
    };

    // The leaves, page by page as the entries come: only the page being
    // filled and one entry per finished page are held.
    const bool unique = refuseRepeats && (idx.flags & format::kIndexUnique);
    std::uint32_t distinct = 0;
    std::string lastKey;
    std::vector<std::string> parents;
    PageEntries leaf;
    std::size_t leafBytes = 0;
    // The first leaf is taken before any entry, so an index with no rows still gets one empty leaf
    // as its first page.
    std::uint32_t current = take(), previous = 0;
    IndexEntry e;
    for (bool any = false; sorted(e); any = true) {
        // Counting distinct keys and spotting repeats only against the previous key relies on the
        // entries arriving sorted.
        if (!any || e.key != lastKey) {
            ++distinct;
            lastKey = e.key;
        } else if (unique) {
            fail(Status::invalidArgument("Ein Wert kommt in einem eindeutigen Index von '" + t.name +
                                         "' doppelt vor; nichts wurde gespeichert."));
        }
        std::string entry = e.key + pointerBytes(e.page, e.row);
        if (entry.size() > kIdxSpace / 2)
            fail(Status::notSupported("Ein Indexeintrag ist zu lang."));
        if (!leaf.entries.empty()) {
            const std::size_t prefix = std::min(commonPrefix(leaf.entries.front(), entry), leaf.prefix);
            const std::size_t n = leaf.entries.size() + 1;
            // The same fit rule as pack, computed incrementally so only the leaf being filled is
            // held.
            if (leafBytes + entry.size() - (n - 1) * prefix <= kIdxSpace) {
                leaf.prefix = prefix;
                leafBytes += entry.size();
                leaf.entries.push_back(std::move(entry));
                continue;
            }
            // Full: finished, now that the next page's number is known.
            const std::uint32_t following = take();
            // A page holding a single entry records prefix 0, as pack does.
            if (leaf.entries.size() <= 1)
                leaf.prefix = 0;
            put(current, format::kPageIndexLeaf, leaf, previous, following);
            parents.push_back(parentOf(leaf, current, false));
            previous = current;
            current = following;
            leaf = {};
        }
        leaf.prefix = entry.size();
        leafBytes = entry.size();
        leaf.entries.push_back(std::move(entry));
    }
    if (leaf.entries.size() <= 1)
        leaf.prefix = 0;
    put(current, format::kPageIndexLeaf, leaf, previous, 0);
    // An empty leaf is named by no parent; that happens only when there were no entries, and then
    // it is the only leaf.
    if (!leaf.entries.empty())
        parents.push_back(parentOf(leaf, current, false));
    leaf = {};

    // The node levels, one entry per page below: few enough to hold.
    if (previous == 0) {
        // No leaf was ever finished, so the single leaf is the whole tree and its first page.
        idx.firstPage = current;
    } else {
        // Each level is packed into pages and all their numbers taken before writing, so siblings
        // link both ways; the parents of that level form the next one, until a level fits on one
        // page, which becomes the index's first page.
        std::vector<std::string> level = std::move(parents);
        while (true) {
            std::vector<PageEntries> pages = pack(level);
            std::vector<std::uint32_t> numbers;
            for (std::size_t i = 0; i < pages.size(); ++i)
                numbers.push_back(take());
            std::vector<std::string> up;
            for (std::size_t i = 0; i < pages.size(); ++i) {
                put(numbers[i], format::kPageIndexNode, pages[i], i ? numbers[i - 1] : 0,
                    i + 1 < pages.size() ? numbers[i + 1] : 0);
                if (!pages[i].entries.empty())
                    up.push_back(parentOf(pages[i], numbers[i], true));
            }
            if (pages.size() == 1) {
                idx.firstPage = numbers[0];
                break;
            }
            level = std::move(up);
        }
    }
    // Pages the smaller tree no longer needs stay owned, as empty leaves
    // outside the tree.
    for (; nextReuse < reuse.size(); ++nextReuse)
        put(reuse[nextReuse], format::kPageIndexLeaf, {}, 0, 0);
    // The map keeps every page it named plus the ones allocated here, including reused pages
    // rewritten as empty leaves outside the tree, so a later rebuild can take them again.
    writeUsageMap(pager, idx.usedPages, owned);
    return distinct;
}

}  // namespace jet::wr
