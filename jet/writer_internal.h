// Shared pieces of the writer side: the page cache with its locks, the
// table definition as the writer needs it (the shared decoder's, with the
// bytes it patches), usage maps and index building.
//
// Everything the writer reads goes through decode.h. A failure is thrown
// as dec::Failure and turned back into a Status at the public boundary
// (Writer, createDatabase), so deep helpers need no error plumbing and
// nothing half-done is flushed.
#pragma once

#include "jet/create.h"
#include "jet/database.h"
#include "jet/decode.h"
#include "jet/file_io.h"
#include "jet/journal.h"
#include "jet/format.h"
#include "jet/status.h"
#include "jet/writer.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace jet::wr {

// The writer writes Jet4 only; every offset it uses is in format.h.
constexpr std::uint32_t kPage = format::kJet4.pageSize;
// Bytes of an index page that hold entries.
constexpr std::size_t kIdxSpace = kPage - format::kIndexPageEntries;
// Pages one usage map row (inline kind) or one usage map page covers.
constexpr std::uint32_t kInlineMapPages = (format::kUsageRowSize - format::kUsageInlineHeader) * 8;
constexpr std::uint32_t kMapPageBits = (kPage - format::kUsagePageHeader) * 8;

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

// Failures are the decoding layer's: one exception type for reader and
// writer, turned into a Status at the public boundary (guarded).
using dec::corrupt;
using dec::fail;
using dec::Failure;
// The German reason for a failed system call.
using io::systemText;

// Byte-range locks of the open file (io::tryLock); len 0 = to the end.
// Waits about three seconds for another holder, then fails with Busy.
void lockRange(int fd, io::Lock type, off_t start, off_t len);
void unlockRange(int fd, off_t start, off_t len);  // never throws

// One commit's rollback journal (layout in jet/journal.h). The first
// constructor saves the original images of `pages` (none: only the
// length, for a unit that writes new pages early) and the file length and
// syncs the journal and its folder; the database is untouched until it
// returns. save() adds the images of existing pages before the first of
// them is overwritten. finish() is the commit point; undo() puts the
// database back. All throw Failure; a journal that could not be undone
// stays on disk, hot, for the next opener.
class Journal {
public:
    Journal(std::string path, int db, off_t length, const std::vector<std::uint32_t>& pages);
    // Found on disk: whole, or with a whole header only (records 0).
    Journal(std::string path, int db, int fd, std::vector<std::uint8_t> bytes, off_t length, std::size_t recordsAt,
            std::size_t records);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    void save(const std::vector<std::uint32_t>& pages);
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
    off_t length_ = 0;
    std::size_t recordsAt_ = journal::kHeaderSize, records_ = 0;
    bool intact_ = false;  // the whole journal is on disk, synced
};
bool journalPresent(const std::string& path);
// Undoes the commit a hot journal at `path` records and removes it; a
// journal never completed is just removed. The caller holds the whole-file
// lock of the database open at `db`.
void recoverJournal(int db, const std::string& path);

// Page images of one file. Pages are read on first use and kept until
// dropped; written back only by flush, in the order the caller gives --
// except new pages (past the file's end when the images were dropped),
// which spill() may write out early: undoing them needs no image, only
// the file cut back to its length (writer.h, invariants).
class Pager {
public:
    explicit Pager(int fd);
    ~Pager();
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;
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

    // The rollback journal spill() starts; none for a file nobody else
    // can see yet.
    void useJournal(std::string path) { journalPath_ = std::move(path); }
    // Forgets every page image not changed in this unit but those in
    // `keep`; once enough new pages wait (journal::spillPages) it also
    // writes them out -- under a journal that records the file's length
    // first -- and forgets them. Every pointer into other images is void
    // afterwards, and a page changed again must be touched again. Call it
    // only where nothing else is held.
    void spill(const std::set<std::uint32_t>& keep = {});
    // Undoes what spill() wrote when the unit does not commit; never
    // throws (a journal it cannot undo stays, hot, for the next opener).
    void abandon() noexcept;

private:
    void writeRun(const std::vector<std::uint32_t>& pages);  // unsynced
    void writeGroup(const std::vector<std::uint32_t>& pages);
    int fd_;
    std::uint32_t count_ = 0;
    off_t length_ = 0;  // of the file when the images were dropped
    std::map<std::uint32_t, std::vector<std::uint8_t>> images_;
    std::set<std::uint32_t> dirty_;
    std::string journalPath_;
    bool spilled_ = false;              // new pages went out early
    std::unique_ptr<Journal> journal_;  // made by the first spill
};

// A row's bytes on a data page: [begin, end) within the page, checked by
// the shared decoder (dec::rowBounds); begin == end == 0 when the page has
// no such slot. Deleted rows are located too: the flags tell.
struct RowSpan {
    std::uint16_t begin = 0, end = 0;
    std::uint16_t flags = 0;  // format::kRowDeleted / kRowOverflow bits
};
RowSpan rowSpan(const std::uint8_t* page, unsigned row);

// The pager as the decoding layer's page source: decodes see the pending
// page images of this unit of work.
class PagerSource final : public dec::PageSource {
public:
    explicit PagerSource(Pager& pager) : pager_(pager) {}
    const format::Layout& layout() const override { return format::kJet4; }
    std::uint32_t pageCount() const override { return pager_.count(); }
    void readPage(std::uint32_t n, dec::Page& into) const override
    {
        const std::uint8_t* p = pager_.page(n);
        into.assign(p, p + kPage);
    }

private:
    Pager& pager_;
};

// Usage maps (read through the shared decoder, which refuses maps naming
// pages past the end of the file).
std::set<std::uint32_t> readUsageMap(Pager& pager, std::uint32_t pointer);
void writeUsageMap(Pager& pager, std::uint32_t pointer, const std::set<std::uint32_t>& pages);
// Takes a page out of the database's free-page map (page 1) when it is
// listed there, so Access never hands out a page we now use.
void claimInGlobalMap(Pager& pager, std::uint32_t page);
// Appends a row to a data page with room for it; returns its slot.
unsigned addRow(std::uint8_t* page, const std::vector<std::uint8_t>& row);
// Free bytes of a data page, its offset table checked.
std::size_t freeSpace(const std::uint8_t* page);
// A data page of the table at `owner` (format::kDataOwnerOffset), or of
// long values when `owner` is 0; anything else is damage.
std::uint8_t* ownedDataPage(Pager& pager, std::uint32_t n, std::uint32_t owner, const std::string& table);

// A table definition as the shared decoder reads it, with the bytes and
// pages the writer patches (storeTable).
struct WTable : TableDef {
    dec::DefinitionBytes raw;
    TextOrder textOrder = TextOrder::GeneralLegacy;  // the file's, for text keys
    // Distinct keys per real index, as the last rebuild of each counted
    // them; storeTable writes them into the index counters.
    std::vector<std::uint32_t> distinctKeys;
};
WTable readTable(Pager& pager, std::uint32_t tdefPage, std::string name);
// Writes the changeable header fields and index fields back into the
// definition pages (it never changes size).
void storeTable(Pager& pager, const WTable& t);

// Row coding.
std::vector<std::uint8_t> encodeText(std::u16string_view s, bool compressible);
// `wanted`, when given, limits decoding to the columns marked there.
Row decodeRow(Pager& pager, const WTable& t, const std::uint8_t* row, std::size_t size,
              const std::vector<bool>* wanted = nullptr);

// Index keys and pages.
std::string indexKey(const WTable& t, const RealIndex& idx, const Row& row);
struct IndexEntry {
    std::string key;
    std::uint32_t page = 0;
    std::uint8_t row = 0;
};
// Rewrites the index's pages from `sorted` entries, reusing the pages it
// owns; updates idx.firstPage and its usage map.
// Returns the number of distinct keys among them.
std::uint32_t buildIndex(Pager& pager, const WTable& t, RealIndex& idx, const std::vector<IndexEntry>& sorted);
// The same from entries handed out one at a time in index order (false at
// the end). With `refuseRepeats` a repeated key in a unique index fails
// the call; with `spill` the pager may write finished pages out early
// (Pager::spill): the caller holds no page pointers then.
using IndexEntries = std::function<bool(IndexEntry& next)>;
std::uint32_t buildIndex(Pager& pager, const WTable& t, RealIndex& idx, const IndexEntries& sorted, bool refuseRepeats,
                         bool spill);

// Index entries of any number of rows, handed back in index order with
// memory bounded by a run: a run of entries is sorted in memory and, once
// it is large, written to an unnamed temporary file; the runs are merged
// as they are read back.
class SortedEntries {
public:
    SortedEntries();
    ~SortedEntries();
    SortedEntries(const SortedEntries&) = delete;
    SortedEntries& operator=(const SortedEntries&) = delete;
    void add(IndexEntry e);
    // After the last add: the next entry in index order; false at the end.
    bool next(IndexEntry& out);

private:
    struct Run;
    void writeRun();
    bool readEntry(Run& r, IndexEntry& out);
    std::vector<IndexEntry> memory_;
    std::size_t bytes_ = 0;
    std::size_t at_ = 0;  // next of memory_ when nothing went to the file
    int fd_ = -1;
    off_t end_ = 0;
    std::vector<Run> runs_;
    std::vector<std::size_t> heap_;
    bool merging_ = false;
};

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
    bool committed = false;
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
// The same batch by batch (see Writer::insertBatches); returns the number
// of rows.
std::size_t insertBatchesOf(Session& s, WTable& t, const Writer::Batches& next);

// The catalog: the definition page of a table by name (any case), or 0.
std::uint32_t findTable(Pager& pager, std::string_view name);

// A catalog row for a new user table.
Row catalogRow(const WTable& catalog, std::uint32_t id, std::uint32_t parent, const std::string& name,
               std::int16_t type, std::uint32_t flags, double now);
double nowAsDate();

// Checks a value against its column and brings integers to the column's
// width (InvalidArgument when it does not fit).
Value fitValue(const Column& c, Value v);
// Stores a fitted value of a fixed-size column at `p`.
void putFixed(std::uint8_t* p, const Column& c, const Value& v);

// Calls visit(page, slot, bytes, size) for every live row of the table, with
// the identity of its home slot and the bytes where its data now lives.
// With `release` the images of pages only read are let go page by page
// (Pager::spill): for a caller that holds no page pointers.
template <class F>
void forEachRow(Pager& pager, const WTable& t, F visit, bool release = false)
{
    const PagerSource src(pager);
    for (auto p : readUsageMap(pager, t.usedPages)) {
        // Images stay where they are while others are loaded: pg outlives
        // the reads of moved rows.
        const std::uint8_t* pg = ownedDataPage(pager, p, t.page, t.name);
        const unsigned rows = dec::rowCount(format::kJet4, {pg, kPage});
        for (unsigned r = 0; r < rows; ++r) {
            const RowSpan s = rowSpan(pg, r);
            if (s.flags & format::kRowDeleted)
                continue;
            if (s.flags & format::kRowOverflow) {
                // Where the row now lives, through the shared decoder.
                const std::optional<dec::Page> moved = dec::rowBytes(src, p, r, t.page);
                if (moved)
                    visit(p, r, moved->data(), moved->size());
                continue;
            }
            visit(p, r, pg + s.begin, std::size_t(s.end - s.begin));
        }
        if (release)
            pager.spill();
    }
}

// Position in t.columns of the column named `name` (any case), or -1.
int columnIndex(const WTable& t, std::string_view name);

// Whether the index holds an entry for the row: one that ignores nulls
// leaves out rows whose key columns are all null.
bool indexed(const WTable& t, const RealIndex& x, const Row& row);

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
        return Status::outOfMemory();
    } catch (const std::bad_variant_access&) {
        return Status::corruption("unerwarteter Wert");
    } catch (const std::out_of_range&) {
        return Status::corruption("Verweis außerhalb");
    }
}

}  // namespace jet::wr

namespace jet {

struct Writer::Impl {
    int fd = -1;
    std::string path;
    std::string journal;  // path of the file's rollback journal
    bool checkPath = false;
    bool ace = false;     // Access 2007 or later
    ~Impl()
    {
        if (fd >= 0)
            io::closeFile(fd);
    }
};

}  // namespace jet
