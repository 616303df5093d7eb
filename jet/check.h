// Checking a whole Access file: the read-only inspection behind
// `checkin-admin check`, in the engine so the writer's own tests and fuzzer
// hold every write to the same judgement the organiser sees.
//
// Every page is looked at (a cut-off end; all-zero pages, which are damage
// only where a definition, usage map or index names them), every table of
// the catalog is read row by row (long values included) and its count
// compared with the one its definition keeps, and every index entry is
// verified: in order, pointing at a live row, with the key Access computes
// for that row, every row that belongs in the index in it exactly once.
// Nothing is written, not even to undo a write left cut off: that is
// reported. The lines are German, ready to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace jet {

struct CheckLine {
    bool problem = false;  // printed as "PROBLEM: <text>"
    std::string text;      // UTF-8
};

struct CheckReport {
    std::vector<CheckLine> lines;  // in the order they were found
    // The file was not opened (damaged, no Access file, or a cut-off write
    // waits to be undone): its one problem line says why, nothing else
    // was read.
    bool refused = false;
    std::size_t problems() const;
    bool clean() const { return problems() == 0; }
};

// Checks the Access file at `path` (a file name as the system takes it).
// `progress` (when set) hears of the rows read so far, of all the tables'
// definitions name.
using CheckProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
CheckReport checkAccessFile(const std::string& path, const CheckProgress& progress = {});

}  // namespace jet
