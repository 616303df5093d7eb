// Reading Access database files: the engine's public face.
//
// A Database is opened read-only and shared (other programs may have the
// file open and write to it), and never writes; it takes only shared locks,
// so that a read never sees half of another program's write. A file whose last
// structural write was cut off (a rollback journal is left beside it, see
// jet/writer.h) is refused (Interrupted, saying what undoing would change)
// until a Writer has opened it and undone that. It knows the file's generation, the
// user tables of its catalog and their definitions, and reads rows: a scan
// of a whole table or one row by its identity. Nothing is cached but the
// header and the table definitions, so every row read sees the file as it
// is now (a scan reads every page it needs afresh, once). Every call returns its errors as a Status with a German message;
// nothing read from the file is trusted before it is bounds-checked.
#pragma once

#include "jet/collation.h"
#include "jet/status.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jet {

enum class Version { Jet3, Jet4, Ace12, Ace14, Ace15, Ace16 };
const char* versionName(Version v);

// Column kinds as stored in a column definition.
enum class ColumnType : std::uint8_t {
    Bool = 0x01,
    Byte = 0x02,
    Int = 0x03,
    Long = 0x04,
    Money = 0x05,
    Float = 0x06,
    Double = 0x07,
    DateTime = 0x08,
    Binary = 0x09,
    Text = 0x0A,
    Ole = 0x0B,
    Memo = 0x0C,
    Guid = 0x0F,
    Numeric = 0x10,
    Complex = 0x11,
    BigInt = 0x12,
};
// The German name of a kind, also for kinds we do not decode.
std::string columnTypeName(std::uint8_t type);

struct Column {
    std::string name;  // UTF-8
    std::uint8_t type = 0;  // a ColumnType, or an unknown kind
    std::uint16_t number = 0;     // bit in the null mask
    std::uint16_t varIndex = 0;   // entry in the variable offset table
    std::uint16_t fixedOffset = 0;
    std::uint16_t length = 0;
    std::uint8_t flags = 0;
    std::uint8_t extFlags = 0;  // Jet4: text may be stored compressed
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
    std::uint32_t lvUsed = 0, lvFree = 0;  // Jet4 memo/OLE: usage maps of its long-value pages
    bool fixed() const;
    bool autonumber() const;
    bool longValue() const;  // memo or OLE
};

struct IndexColumn {
    std::uint16_t column = 0;  // Column::number
    bool ascending = true;
};

// A real (physical) index: the pages logical indexes share.
struct RealIndex {
    std::vector<IndexColumn> columns;
    std::uint32_t usedPages = 0;  // row pointer to the usage map of its pages
    std::uint32_t firstPage = 0;
    std::uint8_t flags = 0;      // format::kIndex* flags
    bool primaryKey = false;     // a logical index on it is the primary key
    bool foreignKey = false;     // a logical index on it refers to another table
    std::size_t definitionOffset = 0;  // where it lies in the definition
    std::size_t counterOffset = 0;     // its counters in the definition
};

struct Index {
    std::string name;
    std::vector<IndexColumn> columns;
    std::uint32_t firstPage = 0;
    std::uint8_t flags = 0;
    bool primaryKey = false;
    bool foreignKey = false;
};

struct TableDef {
    std::string name;
    std::uint32_t page = 0;      // first table definition page
    std::uint32_t rowCount = 0;  // as the definition says; may drift
    std::uint32_t autoNumber = 0;  // the last autonumber handed out
    std::uint32_t usedPages = 0; // row pointer to the usage map
    std::uint32_t freePages = 0; // row pointer to the map of pages with room
    std::uint16_t maxColumns = 0;  // highest column number ever used, plus one
    std::uint16_t varColumns = 0;  // entries of a row's variable offset table
    std::vector<Column> columns;  // by column number, as rows address them
    std::vector<Index> indexes;   // logical indexes
    std::vector<RealIndex> realIndexes;
    // The fixed part every row with all columns has: the end of the last
    // fixed value, and one past the highest number of a fixed column.
    std::size_t fixedSize = 0;
    std::size_t fixedColumnsEnd = 0;
    bool foreignKeys() const;
    // Position in `columns` of the column named `name` (any case), or -1.
    int find(std::string_view name) const;
};

// Values. Text is UTF-16; Yes/No is bool; Date/Time days since 1899-12-30.
struct Money {
    std::int64_t tenThousandths = 0;
    friend bool operator==(Money, Money) = default;
};
struct Date {
    double days = 0;
    friend bool operator==(Date, Date) = default;
};
struct Guid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Guid&, const Guid&) = default;
};
struct Decimal {
    bool negative = false;
    unsigned __int128 magnitude = 0;
    std::uint8_t scale = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};
using Bytes = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::int32_t,
                           std::int64_t, Money, float, double, Date, std::u16string, Bytes, Guid,
                           Decimal>;
using Row = std::vector<Value>;  // one value per TableDef::columns entry

// Identity of a row: its home page and its slot there. Stays the same when
// the row's data is moved to an overflow page.
using RowId = std::int64_t;
constexpr RowId makeRowId(std::uint32_t page, std::uint32_t row) { return (RowId(page) << 8) | row; }

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    static Result<std::unique_ptr<Database>> open(const std::string& path);

    // Opening, a table's definition, a scan, a tally and a page check each
    // read the file in one state: they wait while another program writes
    // tables, rows or indexes (a structural write, see jet/writer.h), at
    // most this long (about three seconds at first), then fail with Busy.
    // A desk that must not wait on its window's thread sets it short and
    // keeps what it read last. readRow takes no such wait: one row lies on
    // one page (or two), and a writer may call it under its page lock.
    void setReadWait(std::chrono::milliseconds wait);

    Version version() const;
    // The text order of the file's indexes, from its header.
    TextOrder textOrder() const;
    std::uint32_t pageSize() const;
    std::uint32_t pageCount() const;

    // User tables (no system tables), in catalog order.
    const std::vector<std::string>& tableNames() const;
    // The definition of a table by name, any case. System tables too.
    Result<TableDef> table(std::string_view name) const;

    // Calls `visit` for every live row of the table in storage order; stops
    // early when it returns false. The row passed to `visit` is reused for
    // the next one: copy what must outlive the call.
    Status scan(const TableDef& table,
                const std::function<bool(RowId, const Row&)>& visit) const;
    // The same scan decoding only the columns at these positions of
    // `table.columns` (the row still has one entry per column; the others
    // are null). For searches and counts that look at one or two columns
    // of a wide table: values not asked for cost nothing.
    Status scan(const TableDef& table, const std::vector<int>& columns,
                const std::function<bool(RowId, const Row&)>& visit) const;
    // Rows tallied by a few columns, reading nothing of a row but its null
    // mask and the bounds of its fixed part (checked as any decode checks
    // them): bit i of a row's pattern is set when columns[i] (a position
    // in table.columns) is Yes, or, for another kind, holds a value. What
    // a count grouped by Yes/No columns needs. Each column must be one
    // `tallies` accepts; at most kMaxTallyColumns.
    struct Tally {
        std::vector<std::uint32_t> rows;       // by pattern: how many rows have it
        std::vector<std::uint32_t> firstSeen;  // the patterns found, in storage order of their first row
    };
    static constexpr std::size_t kMaxTallyColumns = 12;
    // Yes/No columns, and those of a fixed-size kind in the fixed part: a
    // value the null mask says is there always decodes, never to null.
    static bool tallies(const Column& c);
    Result<Tally> tally(const TableDef& table, const std::vector<int>& columns) const;
    // Reads every page the maps of the table's indexes and long values
    // name and checks its kind: what a writer would reuse or add to. For a
    // whole-file check; scans do not need it.
    Status checkPages(const TableDef& table) const;
    // Reads one row afresh; an empty optional when the row is gone.
    Result<std::optional<Row>> readRow(const TableDef& table, RowId id) const;

    struct Impl;

private:
    explicit Database(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Text helpers for callers without a Unicode library.
std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);

}  // namespace jet
