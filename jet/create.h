// Creating Access 2000 (Jet4) database files and tables from scratch.
//
// A new file holds what a reader needs to accept it: the header page, the
// global usage map, the system catalog MSysObjects with its indexes and the
// system tables Access expects beside it (MSysACEs, MSysQueries,
// MSysRelationships), all empty but for the catalog's own rows. Tables are
// then added with the column kinds the desk uses and their indexes; rows go
// in through jet::Writer (writer.h).
#pragma once

#include "jet/database.h"
#include "jet/status.h"

#include <string>
#include <vector>

namespace jet {

struct ColumnSpec {
    std::string name;              // UTF-8, at most 64 characters
    ColumnType type = ColumnType::Long;
    std::uint16_t length = 0;      // Text: characters (1..255); else ignored
    bool autonumber = false;       // Long only: numbered by the engine
};

struct IndexSpec {
    std::string name;
    std::vector<std::string> columns;  // 1..10 column names, ascending
    bool primaryKey = false;           // implies unique and required
    bool unique = false;
};

struct TableSpec {
    std::string name;
    std::vector<ColumnSpec> columns;
    std::vector<IndexSpec> indexes;
};

// Writes a new, empty database file at `path`; fails when the file exists.
Status createDatabase(const std::string& path);

// The participant table of the desk, as the regatta office sets it up.
TableSpec participantTableSpec();

}  // namespace jet
