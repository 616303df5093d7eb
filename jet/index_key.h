// The key bytes of an index entry, as Access computes them: shared by the
// writer, which stores them, and the whole-file check, which recomputes
// every stored entry's key from its row.
#pragma once

#include "jet/collation.h"
#include "jet/database.h"

#include <optional>
#include <string>

namespace jet {

// The key of `row` (one value per column of `t`) in index `idx`: per
// column a flag byte and the value's sort bytes, every byte inverted for a
// descending column. Empty optional when a column's kind has no key
// encoding here (the writer refuses such indexes; the check leaves their
// keys alone).
std::optional<std::string> indexKeyOf(const TableDef& t, const RealIndex& idx, const Row& row, TextOrder order);

}  // namespace jet
