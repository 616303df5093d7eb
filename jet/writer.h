// Writing into Jet4 (Access 2000-2003) files: new tables, new rows,
// in-place updates of fixed-size values and deleted rows.
//
// A Writer keeps the file open read-write. Every call is one unit: it takes
// an exclusive lock, works on page images in memory, and only when all
// checks have passed writes the pages back (data before the pages that
// point to it) and syncs the file before returning. A failed call leaves
// the file as it was. Locks are open-file-description byte-range locks
// (fcntl), so two desks -- or two Writers in one process -- never
// interleave their page writes; Access itself does not honour them.
#pragma once

#include "jet/create.h"
#include "jet/database.h"
#include "jet/status.h"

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

    // Opens an existing Jet4 file for writing. Other generations, and
    // encrypted files, are refused.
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

    // Changes fixed-size, non-indexed columns of one row in place (Yes/No,
    // Date/Time, Currency, numbers; null for all but Yes/No). The page is
    // locked, read afresh, `stillValid` sees the row as stored (a Row as
    // jet::Database reads it) and may veto; then the page is written and
    // synced before the call returns. Two Writers, in one process or in
    // two, never interleave these steps on one page.
    enum class Update { Done, Vetoed, Gone };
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

}  // namespace jet
