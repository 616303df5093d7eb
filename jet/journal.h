// The rollback journal that makes a structural write all-or-nothing, and
// the system calls of the write path.
//
// Before a commit overwrites a byte of the database it saves the original
// images of those pages and the file's length in "<file>-journal" and syncs
// it; the invariants are in jet/writer.h. This file owns the journal's
// layout, its checks, the undo and the recovery every writer runs when it
// opens the file; a reader only looks at it (pendingFor).
//
// Every write, sync, truncation and removal of the write path goes through
// the functions below, so a test can make the k-th of them fail with an
// errno, or end the process there, and check what is left on disk.
#pragma once

#include "jet/status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace jet::journal {

// Journal file layout; all numbers little-endian.
//
//   offset size meaning
//   0      8    magic "JETUNDO2"
//   8      4    page size (4096)
//   12     4    zero
//   16     8    length of the database file before the commit
//   24     8    FNV-1a 64 checksum of the 24 bytes before it
//   32     ..   records: page number (4), original image (page size)
//   end-8  8    FNV-1a 64 checksum of everything before it
//
// The header is written once per commit and never changes after, so it
// survives a cut in the records. A journal whose header checks but whose
// records do not add up was still being written: no existing page of the
// database was touched yet, only pages past its old end may have been
// written, so undoing it cuts the file back to that length and no more.
// A whole journal is undone record by record, then cut back.
//
// Journals of the first layout ("JETUNDO1": page size, number of records,
// length, records, checksum; no header checksum) are still undone when
// whole and ignored otherwise, as they always were.
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kHeaderSize = kMagicSize + 4 + 4 + 8 + 8;
constexpr std::size_t kChecksumSize = 8;

// How many new pages (past the file's end when the unit began) the writer
// keeps in memory before it writes them out early (and how many bytes of
// index keys, in pages, before it sorts them out into a run). A test hook
// sets it small, as does the variable CHECKIN_SPILL_PAGES for a whole
// program; 0 restores the default.
void setSpillPages(std::size_t pages);
std::size_t spillPages();

std::string pathFor(const std::string& database);

// A test hook: which operation of the write path goes wrong. Operations
// are counted from 1 across the process since the plan was set.
//
// A power cut is a death that also loses writes and truncations not yet
// synced: all of them, or only the journal's, or only the database's (the
// disk may have kept any part, so the test picks the harmful ones).
// Removals and new names count as lasting at once.
struct FaultPlan {
    enum class Lost { Nothing, Everything, Journal, Database };
    long failAt = 0;      // this operation fails with `error` (0: none does)
    int error = 0;
    bool sticky = false;  // and every one after it, as on a dead disk
    long dieAt = 0;       // the process ends here with _exit; a write
                          // puts half its bytes down first
    Lost lost = Lost::Nothing;  // what dying at dieAt loses
};
void setFaultPlan(const FaultPlan& plan);  // also restarts the count
long operationCount();

// The system calls, counted. Each returns 0, or -1 with errno set.
int writeAt(int fd, const std::uint8_t* data, std::size_t size, off_t at);
int syncData(int fd);
int syncAll(int fd);
int truncateTo(int fd, off_t length);
int removeFile(const std::string& path);
// Syncs the folder holding `path`, so a name made or removed there lasts.
int syncFolderOf(const std::string& path);

// What undoing a journal left beside a database would change: the file's
// length before the cut-off unit, and the pages whose earlier contents the
// journal holds.
struct Pending {
    std::string journal;  // its path
    std::uint64_t lengthBefore = 0, lengthNow = 0;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> images;  // page, content before
};

// For the reader, which never writes, not even to undo: waits while a
// writer holds the file, then says what the journal beside `path` would
// undo; none when there is nothing to undo (no journal, or one the next
// writer just deletes). `fd` is the reader's own descriptor. Undoing is
// left to the next writer that opens the file (Writer::open).
Result<std::optional<Pending>> pendingFor(const std::string& path, int fd);
// The German sentence for it: what was cut off, what undoing would change
// (pages cut off or put back, a table's row count), and who finishes it.
std::string describe(const std::string& path, const Pending& pending, int fd);

}  // namespace jet::journal
