// The checks of an Access file (check.h). The texts are the ones the admin
// tool has always printed; its tests read them.
#include "jet/check.h"

#include "jet/database.h"
#include "jet/decode.h"
#include "jet/file_io.h"
#include "jet/format.h"
#include "jet/index_key.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string_view>
#include <memory>
#include <set>

namespace jet {

std::size_t CheckReport::problems() const
{
    std::size_t n = 0;
    for (const CheckLine& l : lines)
        n += l.problem ? 1 : 0;
    return n;
}

namespace {

class Lines {
public:
    explicit Lines(CheckReport& r) : report_(r) {}
    void line(std::string text) { report_.lines.push_back({false, std::move(text)}); }
    void problem(std::string text) { report_.lines.push_back({true, std::move(text)}); }

private:
    CheckReport& report_;
};

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// The first byte of every page (its kind); a cut-off end is reported on
// the way, all-zero pages are collected into `zeros`.
std::vector<std::uint8_t> pageKinds(const std::string& path, std::uint32_t pageSize, Lines& out,
                                    std::vector<std::uint32_t>& zeros)
{
    const int fd = io::openFile(path, io::kRead);
    if (fd < 0) {
        out.problem(std::string("Die Datei kann nicht gelesen werden: ") + io::systemText(errno) + ".");
        return {};
    }
    struct Close {
        int fd;
        ~Close() { io::closeFile(fd); }
    } close{fd};
    std::vector<std::uint8_t> kinds;
    std::vector<char> page(pageSize);
    std::size_t tail = 0;
    for (std::uint32_t n = 0;; ++n) {
        const ssize_t got = io::readAt(fd, page.data(), pageSize, off_t(n) * off_t(pageSize));
        if (got < 0) {
            out.problem(std::string("Die Datei kann nicht gelesen werden: ") + io::systemText(errno) + ".");
            return kinds;
        }
        if (std::size_t(got) < pageSize) {
            tail = std::size_t(got);
            break;
        }
        kinds.push_back(std::uint8_t(page[0]));
        bool zero = true;
        for (char c : page)
            zero = zero && c == 0;
        if (n > 0 && zero)
            zeros.push_back(n);
    }
    if (tail != 0)
        out.problem("Die Datei endet mitten in Seite " + std::to_string(kinds.size()) + " ("
                    + std::to_string(tail) + " Bytes sind keine ganze Seite); sie ist wohl abgeschnitten.");
    return kinds;
}

// The file's pages for the shared decoder, read straight from the file.
class FileSource final : public dec::PageSource {
public:
    FileSource(const std::string& path, const format::Layout& layout, std::uint32_t pages)
        : fd_(io::openFile(path, io::kRead)), layout_(layout), pages_(pages)
    {
    }
    ~FileSource() override
    {
        if (fd_ >= 0)
            io::closeFile(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    const format::Layout& layout() const override { return layout_; }
    std::uint32_t pageCount() const override { return pages_; }
    void readPage(std::uint32_t n, dec::Page& into) const override
    {
        if (n >= pages_)
            dec::corrupt("Verweis auf Seite " + std::to_string(n) + " hinter dem Dateiende");
        into.assign(layout_.pageSize, 0);
        const off_t at = off_t(n) * off_t(layout_.pageSize);
        if (fd_ < 0 || io::readAt(fd_, into.data(), into.size(), at) != ssize_t(into.size()))
            dec::fail(Status::ioError("Seite " + std::to_string(n) + " kann nicht gelesen werden."));
    }

private:
    int fd_;
    const format::Layout& layout_;
    std::uint32_t pages_;
};

struct StoredEntry {
    std::string key;  // without the row pointer
    RowId row = 0;
};

// The entries of one index page, prefixes restored: bit i of the page's
// bitmap marks the end of an entry at byte i of its entry area.
std::vector<std::string> pageEntries(const dec::Page& p, bool jet3, std::uint32_t number)
{
    const std::size_t mask = jet3 ? format::kIndexPageMaskJet3 : format::kIndexPageMask;
    const std::size_t area = jet3 ? format::kIndexPageEntriesJet3 : format::kIndexPageEntries;
    const std::size_t prefix = dec::Span{p.data(), p.size()}.u16(jet3 ? format::kIndexPagePrefixJet3
                                                                      : format::kIndexPagePrefix);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = mask; i < area; ++i)
        for (int b = 0; b < 8; ++b) {
            if (!(p[i] & (1u << b)))
                continue;
            const std::size_t end = (i - mask) * 8 + std::size_t(b);
            if (end <= start || area + end > p.size())
                dec::corrupt("Indexseite " + std::to_string(number) + " hat eine ungültige Eintragsliste");
            std::string e(reinterpret_cast<const char*>(p.data() + area + start), end - start);
            if (!out.empty()) {
                if (prefix > out.front().size())
                    dec::corrupt("Indexseite " + std::to_string(number) + " hat ein ungültiges gemeinsames Präfix");
                e = out.front().substr(0, prefix) + e;
            }
            out.push_back(std::move(e));
            start = end;
        }
    return out;
}

std::uint32_t bigEndian(const std::string& s, std::size_t at, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | std::uint8_t(s[at + std::size_t(i)]);
    return v;
}

// The leaf entries of the index tree starting at `first`, in stored order,
// one at a time: down the first entries of the node pages, then along the
// leaf chain. Only the page being read is held.
void readIndex(const dec::PageSource& src, std::uint32_t first, std::uint32_t owner,
               const std::function<void(const StoredEntry&)>& visitEntry)
{
    const bool jet3 = src.layout().pageSize == format::kJet3.pageSize;
    std::set<std::uint32_t> seen;
    dec::Page p;
    std::uint32_t page = first;
    const auto visit = [&](std::uint32_t n) {
        if (!seen.insert(n).second)
            dec::corrupt("die Indexseiten bilden einen Kreis (Seite " + std::to_string(n) + ")");
        src.readPage(n, p);
        if (p[0] != format::kPageIndexNode && p[0] != format::kPageIndexLeaf)
            dec::corrupt("Seite " + std::to_string(n) + " im Indexbaum ist keine Indexseite");
        if (dec::Span{p.data(), p.size()}.u32(format::kIndexPageOwner) != owner)
            dec::corrupt("Indexseite " + std::to_string(n) + " gehört zu einer anderen Tabelle");
    };
    visit(page);
    while (p[0] == format::kPageIndexNode) {
        const std::vector<std::string> entries = pageEntries(p, jet3, page);
        if (entries.empty() || entries.front().size() < 4)
            dec::corrupt("Indexknotenseite " + std::to_string(page) + " ist leer");
        page = bigEndian(entries.front(), entries.front().size() - 4, 4);
        visit(page);
    }
    const std::size_t nextAt = jet3 ? format::kIndexPageNextJet3 : format::kIndexPageNext;
    StoredEntry entry;
    while (true) {
        if (p[0] != format::kPageIndexLeaf)
            dec::corrupt("Seite " + std::to_string(page) + " in der Kette der Indexblätter ist kein Indexblatt");
        for (const std::string& e : pageEntries(p, jet3, page)) {
            if (e.size() < 5)
                dec::corrupt("Indexseite " + std::to_string(page) + " hat einen zu kurzen Eintrag");
            entry.key.assign(e, 0, e.size() - 4);
            entry.row = makeRowId(bigEndian(e, e.size() - 4, 3), std::uint8_t(e.back()));
            visitEntry(entry);
        }
        page = dec::Span{p.data(), p.size()}.u32(nextAt);
        if (page == 0)
            return;
        visit(page);
    }
}

std::string rowName(RowId id)
{
    return "Zeile " + std::to_string(id >> 8) + "/" + std::to_string(id & 0xFF);
}

// What the check keeps of a live row for one index: not the row, only
// the fingerprint of the key Access computes for it, so a table of any
// length is checked in little memory. Two keys that differ have the same
// fingerprint with a chance of one in 2^64.
struct RowKey {
    RowId id = 0;
    std::uint64_t fingerprint = 0;
    bool hasKey = false;   // false: the column kinds have no key encoding here
    bool belongs = true;   // false: all key columns null in an index that leaves those out
    bool indexed = false;  // seen in the index
};

// The keys of a table's live rows for one index, sorted by row, with
// where each page's rows begin: finding the row of an index entry costs
// one look into a small table and a few neighbours, not a search through
// a million.
class LiveRows {
public:
    void add(RowKey k) { rows_.push_back(k); }
    void index()
    {
        if (!std::is_sorted(rows_.begin(), rows_.end(), [](const RowKey& a, const RowKey& b) { return a.id < b.id; }))
            std::sort(rows_.begin(), rows_.end(), [](const RowKey& a, const RowKey& b) { return a.id < b.id; });
        const std::size_t pages = rows_.empty() ? 0 : std::size_t(rows_.back().id >> 8) + 1;
        start_.assign(pages + 1, 0);
        std::size_t at = 0;
        for (std::size_t p = 0; p <= pages; ++p) {
            while (at < rows_.size() && std::size_t(rows_[at].id >> 8) < p)
                ++at;
            start_[p] = at;
        }
    }
    RowKey* find(RowId id)
    {
        const std::size_t page = std::size_t(id >> 8);
        if (id < 0 || page + 1 >= start_.size())
            return nullptr;
        for (std::size_t i = start_[page]; i < start_[page + 1]; ++i)
            if (rows_[i].id == id)
                return &rows_[i];
        return nullptr;
    }
    const std::vector<RowKey>& rows() const { return rows_; }
    void clear()
    {
        std::vector<RowKey>().swap(rows_);
        std::vector<std::size_t>().swap(start_);
    }

private:
    std::vector<RowKey> rows_;
    std::vector<std::size_t> start_;  // by page: position of its first row
};

std::uint64_t fingerprint(std::string_view key) { return std::hash<std::string_view>{}(key); }

RowKey rowKey(const TableDef& def, const RealIndex& real, RowId id, const Row& row, TextOrder order)
{
    RowKey k;
    k.id = id;
    const std::optional<std::string> key = indexKeyOf(def, real, row, order);
    k.hasKey = key.has_value();
    if (key)
        k.fingerprint = fingerprint(*key);
    bool allNull = true;
    for (const IndexColumn& c : real.columns)
        for (std::size_t i = 0; i < def.columns.size() && i < row.size(); ++i)
            if (def.columns[i].number == c.column && !std::holds_alternative<std::monostate>(row[i]))
                allNull = false;
    k.belongs = !(allNull && (real.flags & format::kIndexIgnoreNulls));
    return k;
}

// One real index against the table's live rows (`rows`):
// every entry where the order puts it, pointing at a live row, with the
// key Access computes for that row; every row that belongs in the index in
// it exactly once.
void checkIndex(const dec::PageSource& src, const TableDef& def, const RealIndex& real, const std::string& label,
                LiveRows& rows, Lines& out, bool& ok)
{
    // Held back until the whole index has been read: an index that cannot
    // be read is reported by that alone.
    std::vector<std::string> found;
    const auto problem = [&](const std::string& text) { found.push_back(label + ": " + text); };
    constexpr int kMaxLines = 3;  // per kind of fault: the first few say enough
    int misordered = 0, dangling = 0, twice = 0, wrongKey = 0;
    bool first = true;
    StoredEntry prev;
    try {
        readIndex(src, real.firstPage, def.page, [&](const StoredEntry& e) {
            if (!first) {
                const bool before = prev.key < e.key || (prev.key == e.key && prev.row < e.row);
                if (!before && misordered++ < kMaxLines)
                    problem("der Eintrag für " + rowName(e.row) + " steht vor einem kleineren; die Reihenfolge ist gestört.");
            }
            first = false;
            prev.key = e.key;
            prev.row = e.row;
            RowKey* const row = rows.find(e.row);
            if (!row) {
                if (dangling++ < kMaxLines)
                    problem("ein Eintrag verweist auf " + rowName(e.row) + ", die es nicht gibt.");
                return;
            }
            if (row->indexed) {
                if (twice++ < kMaxLines)
                    problem(rowName(e.row) + " steht mehrfach im Index.");
                return;
            }
            row->indexed = true;
            if (row->hasKey && row->fingerprint != fingerprint(e.key) && wrongKey++ < kMaxLines)
                problem("der Schlüssel des Eintrags für " + rowName(e.row) +
                        " weicht von dem ab, den Access für die Zeile berechnet; sie ist über den Index nicht auffindbar.");
        });
    } catch (const dec::Failure& f) {
        ok = false;
        out.problem(label + ": " + f.status.message());
        return;
    }
    std::size_t missing = 0;
    for (const RowKey& k : rows.rows())
        if (!k.indexed && k.belongs)
            ++missing;
    if (missing > 0)
        problem(std::to_string(missing) + (missing == 1 ? " Zeile fehlt" : " Zeilen fehlen") + " im Index.");
    for (std::string& text : found)
        out.problem(std::move(text));
    if (!found.empty())
        ok = false;
}

// The pages a table's definition names: its definition pages, the pages
// holding its usage maps and the pages those maps list.
void addReferences(const dec::PageSource& src, const TableDef& def, std::set<std::uint32_t>& used)
{
    dec::DefinitionBytes raw;
    dec::readTableDef(src, def.page, def.name, &raw);
    used.insert(raw.pages.begin(), raw.pages.end());
    std::vector<std::uint32_t> maps{def.usedPages, def.freePages};
    for (const RealIndex& r : def.realIndexes) {
        maps.push_back(r.usedPages);
        used.insert(r.firstPage);
    }
    for (const Column& c : def.columns) {
        maps.push_back(c.lvUsed);
        maps.push_back(c.lvFree);
    }
    for (std::uint32_t m : maps) {
        if (m == 0)
            continue;
        used.insert(format::pageOf(m));
        for (std::uint32_t n : dec::usedPages(src, m))
            used.insert(n);
    }
}

// Counts the rows read for a progress display.
struct RowsRead {
    const CheckProgress& progress;
    std::uint64_t done = 0, total = 0;
    void step()
    {
        if (progress && ++done % 256 == 0)
            progress(done, total);
    }
};

void checkTable(const Database& db, const dec::PageSource& src, const std::string& name,
                const std::vector<std::uint8_t>& kinds, Lines& out, RowsRead& read)
{
    auto def = db.table(name);
    if (!def.ok()) {
        out.problem("Tabelle " + quoted(name) + ": " + def.status().message());
        return;
    }
    std::uint64_t rows = 0;
    // Per real index (foreign keys share their pages with another), the
    // key of every live row.
    std::vector<LiveRows> keys(def->realIndexes.size());
    const TextOrder order = db.textOrder();
    const Status s = db.scan(*def, [&](RowId id, const Row& r) {
        ++rows;
        read.step();
        for (std::size_t k = 0; k < def->realIndexes.size(); ++k)
            if (!def->realIndexes[k].foreignKey)
                keys[k].add(rowKey(*def, def->realIndexes[k], id, r, order));
        return true;
    });
    if (!s.ok()) {
        out.problem("Tabelle " + quoted(name) + " nach " + std::to_string(rows) + " Zeilen: " + s.message());
        return;
    }
    bool ok = true;
    if (const Status pages = db.checkPages(*def); !pages.ok()) {
        ok = false;
        out.problem("Tabelle " + quoted(name) + ": " + pages.message());
    }
    if (rows != def->rowCount) {
        ok = false;
        out.problem("Tabelle " + quoted(name) + ": die Tabellendefinition nennt " + std::to_string(def->rowCount)
                    + " Zeilen, gelesen wurden " + std::to_string(rows)
                    + "; Zeilen fehlen oder die Seitenliste ist beschädigt.");
    }
    bool treesOk = true;
    for (const Index& index : def->indexes) {
        if (index.foreignKey)
            continue;  // shares its pages with the index it refers to
        const std::uint32_t p = index.firstPage;
        const bool indexPage = p < kinds.size()
                               && (kinds[p] == format::kPageIndexNode || kinds[p] == format::kPageIndexLeaf);
        if (!indexPage) {
            ok = treesOk = false;
            out.problem("Tabelle " + quoted(name) + ", Index " + quoted(index.name) + ": Seite "
                        + std::to_string(p) + ", auf der er beginnt, ist keine Indexseite.");
        }
    }
    if (treesOk) {
        for (std::size_t k = 0; k < def->realIndexes.size(); ++k) {
            const RealIndex& real = def->realIndexes[k];
            if (real.foreignKey)
                continue;
            LiveRows& live = keys[k];
            live.index();
            std::string names;
            for (const Index& index : def->indexes)
                if (index.firstPage == real.firstPage && !index.foreignKey)
                    names += (names.empty() ? "" : ", ") + quoted(index.name);
            checkIndex(src, *def, real, "Tabelle " + quoted(name) + ", Index " + (names.empty() ? "ohne Namen" : names),
                       live, out, ok);
            live.clear();
        }
    }
    if (ok)
        out.line("Tabelle " + quoted(name) + ": " + std::to_string(rows) + " Zeilen, "
                 + std::to_string(def->indexes.size()) + " Indizes gelesen.");
}

// Every table the catalog lists, system tables included, by definition page.
std::vector<std::uint32_t> catalogTables(const Database& db)
{
    std::vector<std::uint32_t> pages{format::kCatalogPage};
    auto cat = db.table("MSysObjects");
    if (!cat.ok())
        return pages;
    const int id = cat->find("Id"), type = cat->find("Type");
    if (id < 0 || type < 0)
        return pages;
    db.scan(*cat, {id, type}, [&](RowId, const Row& r) {
        const auto* t = std::get_if<std::int16_t>(&r[std::size_t(type)]);
        const auto* i = std::get_if<std::int32_t>(&r[std::size_t(id)]);
        if (t && i && (*t & format::kObjectTypeMask) == format::kObjectTable)
            pages.push_back(std::uint32_t(*i) & format::kObjectIdPage);
        return true;
    });
    return pages;
}

// A page of zeros is lost content only where something names it; Access
// leaves unnamed zero pages behind when a file grows.
void reportZeroPages(const Database& db, const dec::PageSource& src, const std::vector<std::uint32_t>& zeros,
                     Lines& out)
{
    if (zeros.empty())
        return;
    std::set<std::uint32_t> used{0, 1, format::kCatalogPage};
    for (std::uint32_t page : catalogTables(db)) {
        try {
            TableDef def = dec::readTableDef(src, page, "Tabelle auf Seite " + std::to_string(page));
            addReferences(src, def, used);
        } catch (const dec::Failure&) {
            // A definition that cannot be read is reported with its table.
        }
    }
    for (std::uint32_t n : zeros)
        if (used.count(n))
            out.problem("Seite " + std::to_string(n) + " enthält nur Nullen; ihr Inhalt ist verloren.");
}

}  // namespace

CheckReport checkAccessFile(const std::string& path, const CheckProgress& progress)
{
    CheckReport report;
    Lines out(report);
    auto db = Database::open(path);
    if (!db.ok()) {
        out.problem(db.status().message());
        report.refused = true;
        return report;
    }
    out.line(std::string("Access-Datei (") + versionName((*db)->version()) + "), "
             + std::to_string((*db)->pageCount()) + " Seiten zu " + std::to_string((*db)->pageSize())
             + " Bytes.");
    std::vector<std::uint32_t> zeros;
    const auto kinds = pageKinds(path, (*db)->pageSize(), out, zeros);
    const FileSource src(path, (*db)->version() == Version::Jet3 ? format::kJet3 : format::kJet4,
                         std::uint32_t(kinds.size()));
    reportZeroPages(**db, src, zeros, out);
    RowsRead read{progress};
    const std::vector<std::string> names = (*db)->tableNames();
    if (progress) {
        for (const std::string& name : names)
            if (auto def = (*db)->table(name); def.ok())
                read.total += def->rowCount;
    }
    checkTable(**db, src, "MSysObjects", kinds, out, read);  // the catalog itself
    for (const std::string& name : names)
        checkTable(**db, src, name, kinds, out, read);
    return report;
}

}  // namespace jet
