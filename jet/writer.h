// Writing into Jet4 (Access 2000-2003) and ACE (Access 2007 and later,
// laid out like Jet4) files: new tables (Jet4 only), new rows, in-place
// updates of fixed-size values and deleted rows. Access 97 files are only
// read.
//
// A Writer keeps the file open read-write. Every call is one unit: it takes
// an exclusive lock, works on page images in memory, and only when all
// checks have passed writes the pages back and syncs the file before
// returning. A failed call leaves the file as it was, also when a write or
// sync fails or the disk is full; a crash or power loss leaves it as it was
// or as the call made it, put right by the next program that opens it.
// Locks are byte-range locks of the open file (jet/file_io.h), so two
// desks -- or two Writers in one process -- never interleave their page writes;
// Access itself does not honour them. No call waits more than about three
// seconds for a lock another program holds: it fails with Busy.
//
// How structural writes (insert, remove, createTable) survive failures,
// with the rollback journal "<file>-journal" (layout in jet/journal.h; the
// steps in Pager::flush, Journal and recoverJournal):
//
//  1. A structural write holds the whole-file write lock from reading its
//     first page to its last sync (Session). So while a journal exists and
//     nobody holds that lock, the journal is hot: its writer died.
//
//  2. Before the first byte of the database is overwritten, the journal
//     holds the original image of every existing page the commit will
//     write, and the file's original length, followed by a checksum over
//     all of it; the journal is fsynced and so is its folder (its name must
//     last too). Pages past the original end need no image: cutting the
//     file back to its length undoes them.
//
//  2a. A long unit (insertBatches) writes new pages, those past the
//     original end, early, a few megabytes at a time, and forgets their
//     images, so its memory does not grow with the file. Before the first
//     such write the journal's header, naming the original length with its
//     own checksum, is on disk, synced, with its folder. The header never
//     changes after; the images of existing pages are added behind it only
//     at the commit (step 2). So a journal whose header checks but whose
//     records do not is a unit that touched nothing but the file's tail:
//     undoing it cuts the file back to that length (and does nothing when
//     the file is no longer). A unit that fails or is abandoned before the
//     commit is undone the same way at once.
//
//  3. Only then are the pages written: new data first, a sync, then the
//     pages that point to it (definitions, maps, catalog, page 1), a sync.
//     Nothing durable in the database points at bytes that are not durable,
//     even without the journal.
//
//  4. The commit point is the journal emptied (truncated to nothing) and
//     fsynced, after the database's last sync. An empty journal, or one
//     whose header does not check, was never started or is finished, and
//     in both cases the database needs nothing from it: it is deleted. So is
//     one naming a longer original file than the database now is (a commit
//     only appends, an undo cuts back to exactly that length): it belongs
//     to another file. Removing the emptied journal is tidying; if that
//     fails the call still succeeds.
//
//  5. Any failure before the commit point is undone at once in this
//     process: original images back, the file cut to its length, synced,
//     then the journal emptied, synced and removed; the call fails. If the
//     commit point's sync failed, the journal is written whole again first,
//     because the database is only touched while a whole journal is on
//     disk. If undoing fails, the journal stays, hot.
//
//  6. A hot journal is undone by whoever next takes the whole-file lock:
//     Writer::open, the start of every Session (a peer may have died since
//     we opened) and a desk post that finds a journal beside the page it
//     locked. Database::open never undoes (a reader writes nothing): it
//     waits for the whole-file lock and refuses the file (Interrupted) while
//     a journal lies beside it that would change it. Undoing is
//     repeatable: a crash while undoing leaves the journal to undo again.
//
//  7. Undoing empties the journal only after the database is synced, and a
//     journal that could not be emptied fails the call: left whole, a later
//     undo would roll back changes made after it.
//
//  8. Desk posts (update) change one page in place under that page's lock,
//     with one sync, and no journal: one page write, which only a power
//     loss in its middle could tear. The page lock conflicts with a structural write's whole-file
//     lock, so a post waits for a running commit and a commit for a post.
//
// createDatabase builds the file under a temporary name and moves it into
// place whole without replacing anything, so no half-made file is ever
// seen under the real name.
#pragma once

#include "jet/create.h"
#include "jet/database.h"
#include "jet/status.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jet {

class Writer {
public:
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Opens an existing Jet4 or ACE (Access 2007 and later) file for
    // writing. Access 97 files and encrypted files are refused, and ACE
    // files get no new tables (createTable says so).
    static Result<std::unique_ptr<Writer>> open(const std::string& path);

    Status createTable(const TableSpec& def);

    // Appends rows. Each row has one value per column in the order of the
    // table definition, as jet::Database returns rows (for tables made by
    // createTable: the order of the definition). A
    // null autonumber value is numbered by the engine. Text is checked
    // against the column's length, every index of the table is rebuilt, a
    // unique or primary key violation refuses the whole batch. Returns the
    // new rows' identities in input order.
    Result<std::vector<RowId>> insert(std::string_view table, const std::vector<Row>& rows);

    // The same unit for a list too long to hold: `next` fills the (empty)
    // batch it is given and returns false when there are no more rows; the
    // batches are placed one after another, and the indexes, maps and
    // definition written once at the end. All or nothing like insert: a
    // bad value in any batch refuses them all, and an exception `next`
    // throws passes through with nothing written. Returns the number of
    // rows.
    using Batches = std::function<bool(std::vector<Row>& batch)>;
    Result<std::size_t> insertBatches(std::string_view table, const Batches& next);

    // Changes fixed-size, non-indexed columns of one row in place (Yes/No,
    // Date/Time, Currency, numbers; null for all but Yes/No). The page is
    // locked, read afresh, `stillValid` sees the row as stored (a Row as
    // jet::Database reads it) and may veto; then the page is written and
    // synced before the call returns. Two Writers, in one process or in
    // two, never interleave these steps on one page.
    // Elsewhere: written and synced, but the file at the path does not
    // show it (checkPathAfterWrites): another file was put there.
    enum class Update { Done, Vetoed, Gone, Elsewhere };

    // On a network file system a file replaced at its path cannot be told by
    // its identity (such file systems make up inode numbers per path). With
    // this on, update() reads the page it wrote back through a new
    // descriptor on the path, and says Elsewhere when that file does not
    // show it.
    void checkPathAfterWrites(bool on);
    using Change = std::pair<std::string, Value>;  // column name, new value
    Result<Update> update(std::string_view table, RowId row, const std::vector<Change>& changes,
                          const std::function<bool(const Row&)>& stillValid = {});

    // Deletes one row (writer_delete.cpp): its slot, and the slot its data
    // was moved to, are marked deleted, its long values freed, every index
    // of the table rebuilt without it and the table's row count lowered;
    // synced before the call returns. Done, or Gone when the row was
    // already deleted (nothing written then).
    Result<Update> remove(std::string_view table, RowId row);

    struct Impl;

private:
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How long a write waits for another program's lock on the file before it
// fails as busy (3 s unless set; for the whole process).
void setLockWait(std::chrono::milliseconds wait);

}  // namespace jet
