// Shared pieces of the writer side: the page cache with its locks, the
// table definition as the writer needs it (with the positions of every
// field it rewrites), usage maps and index building.
//
// Inside the writer a failure is thrown as Failure and turned back into a
// Status at the public boundary (Writer, createDatabase), so deep helpers
// need no error plumbing and nothing half-done is flushed.
#pragma once

#include "jet/create.h"
#include "jet/database.h"
#include "jet/format.h"
#include "jet/status.h"
#include "jet/writer.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

namespace jet::wr {

constexpr std::uint32_t kPage = 4096;

// Jet4 offsets the reader's layout table does not name, all from the
// format's public descriptions and checked against Access-made files.
//
// Data page: 8 reserved (4), row count at 12, offset table at 14.
constexpr std::size_t kDataFree = 2;
constexpr std::size_t kDataHeader = 14;
constexpr std::size_t kMaxRowsPerPage = 255;  // a row pointer has one byte for it
//
// Table definition header (first page):
//   2  free space of the page minus 8     12 table magic (kTableMagic)
//   8  end offset of the definition       20 next autonumber
//   24 1 when autonumbers are in use      40.. see format.h
constexpr std::size_t kTdefFree = 2;
constexpr std::size_t kTdefLength = 8;
constexpr std::size_t kTdefMagic = 12;
constexpr std::size_t kTdefAutoNumber = 20;
constexpr std::size_t kTdefAutoFlag = 24;
constexpr std::uint32_t kTableMagic = 1625;   // also leads columns and logical indexes
constexpr std::uint32_t kIndexMagic = 1923;   // leads each real index
//
// Real index, 52 bytes: magic 4, 10 x (column 2, order 1), usage map 4,
// first page 4, reserved 4, flags 1, reserved 5.
constexpr std::size_t kRealIdxSize = 52;
constexpr std::size_t kRealIdxMap = 34;
constexpr std::size_t kRealIdxFirst = 38;
constexpr std::size_t kRealIdxFlags = 46;
constexpr std::uint8_t kIdxUnique = 0x01;
constexpr std::uint8_t kIdxIgnoreNulls = 0x02;
constexpr std::uint8_t kIdxRequired = 0x08;
constexpr std::uint8_t kIdxAlways = 0x80;  // set on every index Access 2000+ writes
//
// Index page (node 0x03, leaf 0x04):
//   2 free space  4 table definition page  12 previous  16 next  20 tail
//   24 shared prefix length  27.. entry-end bitmap  0x1E0.. entries
// Entries: flag byte per key column (0x7F ascending, 0x80 descending,
// 0x00/0xFF null) and key bytes, then the row's page (3 bytes) and row (1
// byte) big-endian; node entries add the child page (4 bytes big-endian)
// and name the last entry of that child. Every entry after the first
// leaves out the page's shared prefix.
constexpr std::size_t kIdxFree = 2;
constexpr std::size_t kIdxParent = 4;
constexpr std::size_t kIdxPrev = 12;
constexpr std::size_t kIdxNext = 16;
constexpr std::size_t kIdxTail = 20;
constexpr std::size_t kIdxPrefix = 24;
constexpr std::size_t kIdxMask = 0x1B;
constexpr std::size_t kIdxEntries = 0x1E0;
constexpr std::size_t kIdxSpace = kPage - kIdxEntries;
//
// Usage map rows are 1 + 4 + 64 = 1 + 17 * 4 = 69 bytes.
constexpr std::size_t kMapRowSize = 69;
constexpr std::uint32_t kInlineMapPages = 64 * 8;
constexpr std::uint32_t kMapPageBits = (kPage - 4) * 8;
constexpr std::size_t kMapPageRefs = 17;

inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
inline void append16(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
inline void append32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

struct Failure {
    Status status;
};
[[noreturn]] void fail(Status s);
// The German reason for a failed system call.
std::string systemText(int error);
[[noreturn]] void corrupt(const std::string& what);

// Open-file-description byte-range locks (fcntl); len 0 = to the end.
// Waits about three seconds for another holder, then fails with Busy.
void lockRange(int fd, short type, off_t start, off_t len);
void unlockRange(int fd, off_t start, off_t len);  // never throws

// One commit's rollback journal (layout in jet/journal.h). The first
// constructor saves the original images of `pages` and the file length and
// syncs the journal and its folder; the database is untouched until it
// returns. finish() is the commit point; undo() puts the database back.
// Both throw Failure; a journal that could not be undone stays on disk,
// hot, for the next opener.
class Journal {
public:
    Journal(std::string path, int db, off_t length, const std::vector<std::uint32_t>& pages);
    Journal(std::string path, int db, int fd, std::vector<std::uint8_t> bytes);  // found on disk, whole
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    void finish();
    void undo();
    // Undoes, then fails with `message` (an IOError), noting when the
    // undo is left to the next opener.
    [[noreturn]] void undoAfter(std::string message);

private:
    std::string path_;
    int db_;
    int fd_ = -1;
    std::vector<std::uint8_t> bytes_;
    bool intact_ = false;  // the whole journal is on disk, synced
};
bool journalPresent(const std::string& path);
// Undoes the commit a hot journal at `path` records and removes it; a
// journal never completed is just removed. The caller holds the whole-file
// lock of the database open at `db`.
void recoverJournal(int db, const std::string& path);

// Page images of one file. Pages are read on first use and kept until
// dropped; written back only by flush, in the order the caller gives.
class Pager {
public:
    explicit Pager(int fd);
    std::uint32_t count() const { return count_; }
    std::uint8_t* page(std::uint32_t n);       // for reading and writing
    std::uint8_t* allocate(std::uint32_t* n);  // a zeroed page at the end
    void touch(std::uint32_t n) { dirty_.insert(n); }
    // Writes dirty pages: all but `last` first, then `last`; syncs after
    // each group so nothing points to data not yet on disk. With a journal
    // path the pages it overwrites are saved there first, and a failure
    // puts the file back as it was (writer.h, invariants).
    void flush(const std::set<std::uint32_t>& last, const std::string& journal);
    void drop();  // forgets every image and the allocation count
    void readFresh(std::uint32_t n, std::uint8_t* out) const;
    void writeNow(std::uint32_t n, const std::uint8_t* data) const;

private:
    void writeGroup(const std::vector<std::uint32_t>& pages);
    int fd_;
    std::uint32_t count_ = 0;
    off_t length_ = 0;  // of the file when the images were dropped
    std::map<std::uint32_t, std::vector<std::uint8_t>> images_;
    std::set<std::uint32_t> dirty_;
};

// A row's bytes on a data page: [begin, end) within the page.
struct RowSpan {
    std::uint16_t begin = 0, end = 0;
    std::uint16_t flags = 0;  // format::kRowDeleted / kRowOverflow bits
};
// Locates row `row` of a data page; nullopt-like (begin == end == 0) when
// the page has no such slot. Throws Corruption on an impossible offset.
RowSpan rowSpan(const std::uint8_t* page, unsigned row);

// Usage maps.
std::set<std::uint32_t> readUsageMap(Pager& pager, std::uint32_t pointer);
void writeUsageMap(Pager& pager, std::uint32_t pointer, const std::set<std::uint32_t>& pages);
// Takes a page out of the database's free-page map (page 1) when it is
// listed there, so Access never hands out a page we now use.
void claimInGlobalMap(Pager& pager, std::uint32_t page);
// Appends a row to a data page with room for it; returns its slot.
unsigned addRow(std::uint8_t* page, const std::vector<std::uint8_t>& row);
std::size_t freeSpace(const std::uint8_t* page);

// Column and index definitions with the positions the writer rewrites.
struct WColumn {
    std::string name;
    std::uint8_t type = 0;
    std::uint16_t number = 0, varIndex = 0, fixedOffset = 0, length = 0;
    std::uint8_t flags = 0, extFlags = 0;
    bool fixed() const { return flags & format::kColumnFixed; }
    bool longValue() const { return type == 0x0B || type == 0x0C; }
    std::uint32_t lvUsed = 0, lvFree = 0;  // usage maps of its long-value pages
};
struct WIndex {
    std::vector<std::pair<std::uint16_t, bool>> columns;  // column number, ascending
    std::uint32_t mapPointer = 0, firstPage = 0;
    std::uint8_t flags = 0;
    bool primary = false;  // some logical index on it is the primary key
    std::size_t defOffset = 0;    // of this real index in the definition
    std::size_t counterOffset = 0;
};
struct WTable {
    std::string name;
    std::uint32_t page = 0;
    std::uint32_t rowCount = 0, autoNumber = 0;
    std::uint32_t usedMap = 0, freeMap = 0;
    std::uint16_t maxColumns = 0, varColumns = 0;
    std::vector<WColumn> columns;  // in definition order, as the reader lists them
    std::vector<WIndex> indexes;
    bool foreignKeys = false;  // rows would need checks against other tables
    std::vector<std::uint8_t> def;  // the whole definition, continuation pages joined
    std::vector<std::uint32_t> defPages;
};
WTable readTable(Pager& pager, std::uint32_t tdefPage, std::string name);
// Writes the changeable header fields and index fields back into the
// definition pages (it never changes size).
void storeTable(Pager& pager, const WTable& t);

// Row coding.
std::vector<std::uint8_t> encodeText(std::u16string_view s, bool compressible);
std::u16string decodeText(const std::uint8_t* p, std::size_t n);
// `wanted`, when given, limits decoding to the columns marked there.
Row decodeRow(Pager& pager, const WTable& t, const std::uint8_t* row, std::size_t size,
              const std::vector<bool>* wanted = nullptr);

// Index keys and pages.
std::string indexKey(const WTable& t, const WIndex& idx, const Row& row);
struct IndexEntry {
    std::string key;
    std::uint32_t page = 0;
    std::uint8_t row = 0;
};
// Rewrites the index's pages from `sorted` entries, reusing the pages it
// owns; updates idx.firstPage and its usage map.
void buildIndex(Pager& pager, const WTable& t, WIndex& idx, const std::vector<IndexEntry>& sorted);

}  // namespace jet::wr

namespace jet::wr {

// One unit of work on an open file: the whole-file lock is held for its
// life, a hot journal is undone first, page images start fresh and are
// written back by commit(). An empty journal path is for a file nobody
// else can see yet (createDatabase): it is written without one.
struct Session {
    int fd;
    std::string journal;
    Pager pager;
    Session(int fd, std::string journal);
    ~Session();
    void commit();  // data pages first, then definitions, catalog and page 1
    std::set<std::uint32_t> metaPages;
};

// Locks one page for an in-place change (Writer::update). A journal found
// while holding it is hot (a live commit would hold the whole file), so it
// is undone first: a change made now would be lost to a later undo.
void lockPage(int fd, const std::string& journal, std::uint32_t page);

// Adds a table: its definition page, usage maps and empty index pages. The
// catalog row is the caller's business. Returns the new definition.
WTable createTableIn(Pager& pager, const TableSpec& def, bool system);

// Appends rows to a table (see Writer::insert) inside a session.
std::vector<RowId> insertRows(Session& s, WTable& t, std::vector<Row> rows);

// The catalog: the definition page of a table by name (any case), or 0.
std::uint32_t findTable(Pager& pager, std::string_view name);

// A catalog row for a new user table.
Row catalogRow(const WTable& catalog, std::uint32_t id, std::uint32_t parent, const std::string& name,
               std::int16_t type, std::uint32_t flags, double now);
double nowAsDate();

// Calls visit(page, slot, bytes, size) for every live row of the table, with
// the identity of its home slot and the bytes where its data now lives.
template <class F>
void forEachRow(Pager& pager, const WTable& t, F visit)
{
    for (auto p : readUsageMap(pager, t.usedMap)) {
        if (p >= pager.count())
            continue;
        const std::uint8_t* pg = pager.page(p);
        if (pg[0] != format::kPageData || get32(pg + format::kDataOwnerOffset) != t.page)
            continue;
        unsigned rows = get16(pg + format::kJet4.dataRowCount);
        for (unsigned r = 0; r < rows; ++r) {
            RowSpan s = rowSpan(pg, r);
            if (s.flags & format::kRowDeleted)
                continue;
            const std::uint8_t* home = pg;
            if (s.flags & format::kRowOverflow) {
                if (s.end - s.begin < 4)
                    corrupt("Überlaufzeiger zu kurz");
                std::uint32_t ptr = get32(pg + s.begin);
                home = pager.page(format::pageOf(ptr));
                s = rowSpan(home, format::rowOf(ptr));
                pg = pager.page(p);  // the page map may have grown; keep our page valid
            }
            visit(p, r, home + s.begin, std::size_t(s.end - s.begin));
        }
    }
}

// Position in t.columns of the column named `name` (any case), or -1.
int columnIndex(const WTable& t, std::string_view name);

// Whether the index holds an entry for the row: one that ignores nulls
// leaves out rows whose key columns are all null.
bool indexed(const WTable& t, const WIndex& x, const Row& row);

// The entries every index of the table holds for the rows stored now (one
// list per index, unsorted); only key columns are decoded.
std::vector<std::vector<IndexEntry>> storedIndexEntries(Pager& pager, const WTable& t);
// Puts entries in index order: by key, then by row position.
void sortIndexEntries(std::vector<IndexEntry>& entries);

// Runs one public call and turns what it throws into a Status.
template <class F>
auto guarded(F f) -> decltype(f())
{
    try {
        return f();
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::ioError("Nicht genug Speicher.");
    } catch (const std::bad_variant_access&) {
        return Status::corruption("Die Datenbankdatei ist beschädigt: unerwarteter Wert.");
    } catch (const std::out_of_range&) {
        return Status::corruption("Die Datenbankdatei ist beschädigt: Verweis außerhalb.");
    }
}

}  // namespace jet::wr

namespace jet {

struct Writer::Impl {
    int fd = -1;
    std::string journal;  // path of the file's rollback journal
    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace jet
