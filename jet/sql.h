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
// stored value (true is -1, so true comes first). Anything outside the
// subset is refused with a German message naming what was found, never
// guessed at.
#pragma once

#include "jet/database.h"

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

}  // namespace jet
