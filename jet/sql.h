// A small, honest SQL front end: the subset the desk's statements use.
//
//   SELECT item {, item} FROM table
//     [GROUP BY column {, column}]
//     [ORDER BY column [ASC|DESC] {, column [ASC|DESC]}] [;]
//   item   := column [AS name] | Count(column | *) [AS name]
//   column := name | table.name        (names in [brackets] allowed)
//
// Names match without regard to case. ORDER BY sorts text in the
// database's text order (see collation.h), nulls first, Yes/No by its
// stored value (true is -1, so true comes first); rows equal in every key
// keep their storage order. Anything outside the subset is refused with a
// German message naming what was found, never guessed at.
#pragma once

#include "jet/database.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace jet {

struct QueryColumn {
    std::string name;    // as the statement returns it
    std::uint8_t type;   // a ColumnType; Count gives Long
    int source = -1;     // position in TableDef::columns, -1 for Count
};

struct QueryResult {
    TableDef table;
    std::vector<QueryColumn> columns;
    std::vector<Row> rows;     // values in `columns` order
    std::vector<RowId> ids;    // one per row for a plain select; empty when grouped
};

Result<QueryResult> runQuery(const Database& db, std::string_view statement);

// A plain select run for the order of its rows alone, as a list that reads
// its rows later by identity wants it: the scan decodes only the ORDER BY
// columns and the result columns named in `carry` (any case), and keeps no
// row. Rows come in the same order as from runQuery. `visit` gets each
// row's carried values (in `carry` order; null for a name the statement
// does not return) in storage order; order[i] says which visit, counted
// from 0, saw the i-th row of the result. A grouped statement is refused
// unless it has no rows.
struct RowOrder {
    TableDef table;
    std::vector<QueryColumn> columns;
    std::vector<RowId> ids;          // in the statement's order
    std::vector<std::size_t> order;  // for each of `ids`, its place in storage order
};
Result<RowOrder> orderRows(const Database& db, std::string_view statement, const std::vector<std::string>& carry,
                           const std::function<void(const Row&)>& visit);

}  // namespace jet
