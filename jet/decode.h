// The one decoding layer of the engine: pages, table definitions, rows,
// text, long values and usage maps, as the reader and the writer both see
// them.
//
// Everything here reads bytes through a PageSource (the reader's file, or
// the writer's page images with its pending changes) and checks every
// offset, count, length and page number against the page or the file
// before use. The writer decodes through the same functions, so a file the
// reader refuses is refused by the writer before it touches a byte.
// Failures are thrown as Failure and turned into a Status at the public
// entry points (Database, Writer), so the many checks stay one line each.
#pragma once

#include "jet/database.h"
#include "jet/format.h"
#include "jet/status.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jet::dec {

struct Failure {
    Status status;
};
[[noreturn]] void fail(Status s);
[[noreturn]] void corrupt(const std::string& what);  // Status::corruption(what)
[[noreturn]] void unsupported(const std::string& what);

using Page = std::vector<std::uint8_t>;

// A bounds-checked view of bytes read from the file.
struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    void need(std::size_t at, std::size_t n, const char* what) const
    {
        if (at > size || n > size - at) [[unlikely]]
            pastEnd(what);
    }
    // Out of line, so the check above stays small enough to inline.
    [[noreturn]] static void pastEnd(const char* what);
    std::uint8_t u8(std::size_t at, const char* what = "Feld") const
    {
        need(at, 1, what);
        return data[at];
    }
    std::uint16_t u16(std::size_t at, const char* what = "Feld") const
    {
        need(at, 2, what);
        return std::uint16_t(data[at] | (data[at + 1] << 8));
    }
    std::uint32_t u32(std::size_t at, const char* what = "Feld") const
    {
        need(at, 4, what);
        return std::uint32_t(data[at]) | (std::uint32_t(data[at + 1]) << 8) |
               (std::uint32_t(data[at + 2]) << 16) | (std::uint32_t(data[at + 3]) << 24);
    }
    std::uint64_t u64(std::size_t at, const char* what = "Feld") const
    {
        return std::uint64_t(u32(at, what)) | (std::uint64_t(u32(at + 4, what)) << 32);
    }
    Span sub(std::size_t at, std::size_t n, const char* what) const
    {
        need(at, n, what);
        return {data + at, n};
    }
};
inline Span view(const Page& p) { return {p.data(), p.size()}; }

// Where pages come from. `readPage` fails with Corruption for a page past
// the end of the file and with IOError when it cannot be read.
class PageSource {
public:
    virtual ~PageSource() = default;
    virtual const format::Layout& layout() const = 0;
    virtual std::uint32_t pageCount() const = 0;
    virtual void readPage(std::uint32_t n, Page& into) const = 0;
    Page page(std::uint32_t n) const
    {
        Page p;
        readPage(n, p);
        return p;
    }
};

// Text as stored: single-byte (Jet3, Windows-1252) or UCS-2, possibly in
// its compressed form. Decodes into `out`, reusing its capacity.
void decodeText(const format::Layout& layout, Span bytes, std::u16string& out);

// Row `row` of a data page: [start, end) within the page and the entry's
// flag bits. `exists` is false for a slot the page does not have, and for a
// deleted row unless `evenDeleted`. Throws on an impossible offset or a row
// count that does not fit the page.
struct RowBounds {
    std::size_t start = 0, end = 0;
    std::uint16_t flags = 0;
    bool exists = false;
};
RowBounds rowBounds(const format::Layout& layout, Span page, std::uint32_t row, bool evenDeleted = false);
// The number of row slots of a data page, checked against the page size.
std::uint16_t rowCount(const format::Layout& layout, Span page);
// Free bytes between a data page's offset table and its lowest row.
std::size_t freeSpace(const format::Layout& layout, Span page);

// Throws unless `page` is a data page of the table whose definition
// starts at `owner` (a page a table's usage map names must be one).
void requireDataPage(Span page, std::uint32_t number, std::uint32_t owner, const std::string& table);

// The bytes of a row, following overflow pointers; empty for a deleted or
// missing row. `owner` is the definition page the home page must belong
// to (0: not checked).
std::optional<Page> rowBytes(const PageSource& src, std::uint32_t page, std::uint32_t row, std::uint32_t owner);
// The bytes of the row a row pointer names, on any data page (long values,
// usage maps).
Page pointedRow(const PageSource& src, std::uint32_t pointer, const char* what);

// The pages a usage map names, ascending. A page past the end of the file
// is damage, never silently left out: pages appended later would land in
// this map.
std::vector<std::uint32_t> usedPages(const PageSource& src, std::uint32_t pointer);

// A table definition, with every column's place and length checked
// against its kind. `raw`, when given, receives the definition's bytes
// (continuation pages joined) and its pages, for the writer to patch.
struct DefinitionBytes {
    Page bytes;
    std::vector<std::uint32_t> pages;
};
TableDef readTableDef(const PageSource& src, std::uint32_t page, const std::string& name,
                      DefinitionBytes* raw = nullptr);
// Every page a definition names (its usage maps and those of its indexes
// and long values, and its index pages) must lie inside the file.
void checkReferences(const PageSource& src, const TableDef& t);

// The pages the maps of a table's indexes and long values name are what
// the writer would reuse or add to: index pages of this table (or pages of
// other kinds, which it leaves alone) and long-value pages. Reads every
// such page: for the check, not for every open.
void checkMapPages(const PageSource& src, const TableDef& t);

// The stored width of a fixed-size kind; 0 for kinds of variable or
// unsettled size.
std::uint16_t fixedWidth(std::uint8_t type);

// The columns a decode looks at, by position in TableDef::columns; the
// others stay as they are.
struct Projection {
    std::vector<std::size_t> columns;  // ascending, no repeats
    bool anyVariable = false;
};

// A row's frame: its column count, null mask, variable offsets and the end
// of its fixed part, all checked against the row.
struct RowFrame {
    std::size_t columns = 0;  // as the row says; newer columns are null in it
    std::size_t maskAt = 0;
    std::size_t fixedEnd = 0;  // fixed values lie in [count size, fixedEnd)
    std::vector<std::size_t> offsets;  // variable offsets; the last ends the data
    bool present(Span row, std::size_t number) const
    {
        return number < columns && (row.data[maskAt + number / 8] & (1 << (number % 8))) != 0;
    }
};
// `withOffsets` false skips the variable offsets (a decode of fixed
// columns only); fixedEnd is then the null mask.
void readFrame(const format::Layout& layout, const TableDef& t, Span row, bool withOffsets, RowFrame& frame);
// Where the fixed value of `c` lies in the row, checked against its fixed
// part; nullopt when the row is older than the column.
std::optional<std::size_t> fixedValueAt(const format::Layout& layout, const Column& c, Span row,
                                        const RowFrame& frame);

// Throws unless every fixed value the row has lies inside its fixed part:
// what a decode of any columns checks first.
void checkFixedPart(const format::Layout& layout, const TableDef& t, Span row, const RowFrame& frame);

// Decodes a row into `row` (one value per column, resized to fit); with
// `only`, just the projected columns.
void decodeRowInto(const PageSource& src, const TableDef& t, Span r, const Projection* only, Row& row,
                   RowFrame& frame);
Row decodeRow(const PageSource& src, const TableDef& t, Span r);

}  // namespace jet::dec
