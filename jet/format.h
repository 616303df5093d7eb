// The on-disk layout of Access database files, written down once.
//
// Every structure the engine reads is described here as a table of
// (offset, size, meaning); the code names these constants instead of
// repeating numbers. Three generations share one layout with different
// offsets: Jet3 (Access 97, 2 KiB pages, single-byte text), Jet4 (Access
// 2000-2003, 4 KiB pages, UCS-2 text) and ACE (.accdb, laid out like Jet4).
// All integers are little-endian unless a table says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace jet::format {

// ---------------------------------------------------------------------------
// Page 0: the database header.
//
//   offset size meaning
//   0x00   1    page type 0x00
//   0x04   16   "Standard Jet DB\0" or "Standard ACE DB\0"
//   0x14   1    file version (kVersion*)
//   0x18   126  (Jet3) / 128 (Jet4, ACE): obfuscated with RC4, key kHeaderKey
//   -- inside the obfuscated area:
//   0x18   24   six small counters, the same in every Access-made file
//   0x3A   2    Jet3 text sort order (0x409 = General)
//   0x3C   2    code page of single-byte text (Jet3)
//   0x3E   4    database key: non-zero means the pages are encrypted
//   0x42   20   Jet3 database password (zero when none)
//   0x42   40   Jet4/ACE password, each byte xor-ed with the 4-byte mask
//               below (zero after unmasking when none)
//   0x6E   4    Jet4/ACE text sort order (2 the order, 0x0409 = General;
//               2 its version)
//   0x72   8    creation date (a Date/Time double); its integer part, as a
//               little-endian int32, is the password mask
//   -- after it:
//   0x98   8    Jet4: 0x0654, then "4.0": the engine that wrote the file
// ---------------------------------------------------------------------------
constexpr std::size_t kMagicOffset = 0x04;
constexpr char kMagicJet[] = "Standard Jet DB";
constexpr char kMagicAce[] = "Standard ACE DB";
constexpr std::size_t kMagicSize = 16;  // including the NUL
constexpr std::size_t kVersionOffset = 0x14;
constexpr std::uint8_t kVersionJet3 = 0x00;
constexpr std::uint8_t kVersionJet4 = 0x01;
constexpr std::uint8_t kVersionAce12 = 0x02;  // Access 2007
constexpr std::uint8_t kVersionAce14 = 0x03;  // Access 2010
constexpr std::uint8_t kVersionAce15 = 0x04;  // Access 2013
constexpr std::uint8_t kVersionAce16 = 0x05;  // Access 2016
constexpr std::size_t kHeaderCryptOffset = 0x18;
constexpr std::size_t kHeaderCryptSizeJet3 = 126;
constexpr std::size_t kHeaderCryptSizeJet4 = 128;
constexpr std::uint8_t kHeaderKey[4] = {0xC7, 0xDA, 0x39, 0x6B};

// RC4 over `data` in place; the same call hides and reveals the header block.
inline void rc4(const std::uint8_t* key, std::size_t keyLen, std::uint8_t* data, std::size_t n)
{
    std::uint8_t s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = std::uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[std::size_t(i) % keyLen]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (std::size_t k = 0, i = 0, j = 0; k < n; ++k) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        data[k] ^= s[(s[i] + s[j]) & 0xFF];
    }
}
constexpr std::size_t kCodePageOffset = 0x3C;
constexpr std::size_t kDatabaseKeyOffset = 0x3E;
constexpr std::size_t kPasswordOffset = 0x42;
constexpr std::size_t kPasswordSizeJet3 = 20;
constexpr std::size_t kPasswordSizeJet4 = 40;
constexpr std::size_t kCreationDateOffset = 0x72;
constexpr std::size_t kHeaderCountersOffset = 0x18;
constexpr std::size_t kHeaderCountersSize = 24;
constexpr std::size_t kSortOrderOffsetJet4 = 0x6E;
constexpr std::uint16_t kSortGeneral = 0x0409;  // also in each text column definition
constexpr std::size_t kSortOrderVersionOffsetJet4 = 0x70;  // 0: the legacy codes
constexpr std::size_t kEngineTagOffset = 0x98;
constexpr std::uint32_t kEngineTagJet4 = 0x0654;

// Page types: the first byte of every page.
constexpr std::uint8_t kPageHeader = 0x00;
constexpr std::uint8_t kPageData = 0x01;
constexpr std::uint8_t kPageTableDef = 0x02;
constexpr std::uint8_t kPageIndexNode = 0x03;
constexpr std::uint8_t kPageIndexLeaf = 0x04;
constexpr std::uint8_t kPageUsageMap = 0x05;

// The system catalog (MSysObjects) always has its table definition here.
constexpr std::uint32_t kCatalogPage = 2;

// ---------------------------------------------------------------------------
// Catalog rows (MSysObjects): what the columns Id, ParentId, Type and Flags
// hold.
//
//   Type   kObjectTable, kObjectDatabase, kObjectContainer; the top bit
//          (outside kObjectTypeMask) is set on some objects Access keeps
//   Id     a table's is its definition page in the low 24 bits
//          (kObjectIdPage); containers have the fixed ids below, the
//          database object kObjectDatabaseId
//   Flags  kObjectSystem: a system table, never listed as a user's
// ---------------------------------------------------------------------------
constexpr std::int16_t kObjectTable = 1;
constexpr std::int16_t kObjectDatabase = 2;
constexpr std::int16_t kObjectContainer = 3;
constexpr std::int16_t kObjectTypeMask = 0x7FFF;
constexpr std::uint32_t kObjectIdPage = 0x00FFFFFF;
constexpr std::uint32_t kObjectRoot = 0x0F000000;
constexpr std::uint32_t kObjectTables = 0x0F000001;     // parent of every table
constexpr std::uint32_t kObjectDatabases = 0x0F000002;
constexpr std::uint32_t kObjectRelationships = 0x0F000003;
constexpr std::uint32_t kObjectDatabaseId = 0x10000000;
constexpr std::uint32_t kObjectSystem = 0x80000002u;   // either bit marks a system table
constexpr std::uint32_t kObjectSystemMade = 0x80000000u;  // what our writer sets on its system objects

// ---------------------------------------------------------------------------
// A row pointer ("data pointer"), 4 bytes: used by overflow rows, long
// values, usage maps and index entries.
//
//   bits 0-7   row number on the page
//   bits 8-31  page number (so a file has kMaxPages pages at the most)
// ---------------------------------------------------------------------------
constexpr std::uint32_t rowOf(std::uint32_t pointer) { return pointer & 0xFFu; }
constexpr std::uint32_t pageOf(std::uint32_t pointer) { return pointer >> 8; }
constexpr std::uint32_t kMaxPages = 0x00FFFFFF;

// ---------------------------------------------------------------------------
// Data page (also long-value pages, which hold "LVAL" in place of the owner).
//
//   Jet3   Jet4  size meaning
//   0      0     1    page type 0x01
//   2      2     2    free space
//   4      4     4    page of the owning table definition
//   8      12    2    number of entries in the row offset table
//   10     14    2*n  row offset table; entry i locates row i
//
// Rows grow downwards from the end of the page: row i occupies
// [offset(i), end) where end is offset(i-1), or the page size for row 0.
// An entry's low 13 bits are the offset; kRowDeleted marks a deleted row,
// kRowOverflow a row whose 4 bytes are a row pointer to where the row now
// lives (a row that grew and was moved).
// ---------------------------------------------------------------------------
constexpr std::size_t kDataFree = 2;
constexpr std::size_t kDataOwnerOffset = 4;
constexpr std::size_t kMaxRowsPerPage = 255;  // a row pointer has one byte for the row
constexpr std::uint16_t kRowOffsetMask = 0x1FFF;
constexpr std::uint16_t kRowOverflow = 0x4000;
constexpr std::uint16_t kRowDeleted = 0x8000;

// ---------------------------------------------------------------------------
// Table definition, possibly continued on further pages (the continuation
// pages add their bytes from offset 8 on).
//
//   Jet3   Jet4  size meaning
//   0      0     1    page type 0x02
//   2      2     2    free space of the page (Jet4: minus 8)
//   4      4     4    next table definition page, 0 for none
//   8      8     4    definition length
//   12     16    4    number of rows
//   16     20    4    last autonumber value handed out
//   -      12    4    Jet4: kTableMagic
//   20     24    1    Jet4: 1 when autonumbers are in use
//   20     40    1    table type: 0x4E user, 0x53 system
//   21     41    2    max column number ever used
//   23     43    2    number of variable-length columns
//   25     45    2    number of columns
//   27     47    4    number of logical indexes
//   31     51    4    number of real (physical) indexes
//   35     55    4    row pointer to the usage map of the table's pages
//   39     59    4    row pointer to the map of pages with free space
//   43     63         real index counters: 8 (Jet3) / 12 (Jet4) bytes each
//   then   columns (table below), column names, real indexes, logical
//   indexes, index names, in this order.
// ---------------------------------------------------------------------------
constexpr std::size_t kTdefFree = 2;
constexpr std::size_t kTdefNextPage = 4;
constexpr std::size_t kTdefLength = 8;
constexpr std::size_t kTdefMagicJet4 = 12;
constexpr std::size_t kTdefAutoFlagJet4 = 24;
constexpr std::uint8_t kTableUser = 0x4E;
constexpr std::uint8_t kTableSystem = 0x53;
constexpr std::size_t kTdefHeaderSize = 8;  // repeated on continuation pages

// ---------------------------------------------------------------------------
// Column definition.
//
//   Jet3   Jet4  size meaning
//   0      0     1    column kind (ColumnType)
//   -      1     4    Jet4: kTableMagic
//   1      5     2    column number (the bit in the null mask)
//   3      7     2    index into the variable-length offset table
//   9      11    2    Decimal: precision (1), scale (1)
//   13     15    1    flags (kColumnFixed, ...)
//   -      16    1    Jet4: 0x01 = text may be stored compressed
//   -      17    4    Jet4: unknown
//   14     21    2    offset in the fixed area of the row
//   16     23    2    length in bytes (0 for memo and OLE)
//   size:  18    25
// Names follow all column definitions: a 1-byte (Jet3) or 2-byte (Jet4)
// length and the name in the code page (Jet3) or UCS-2 (Jet4).
// ---------------------------------------------------------------------------
constexpr std::uint8_t kColumnFixed = 0x01;
constexpr std::uint8_t kColumnNullable = 0x02;
constexpr std::uint8_t kColumnAutoLong = 0x04;
constexpr std::uint8_t kColumnAutoGuid = 0x40;
constexpr std::uint8_t kColumnSystem = 0x10;  // on the columns of system tables Access makes
constexpr std::uint8_t kColumnCompressed = 0x01;  // extended flags (Jet4)

// ---------------------------------------------------------------------------
// Real index.
//
//   Jet3   Jet4  size meaning
//   -      0     4    Jet4: kIndexMagic
//   0      4     30   10 x { 2 column number (0xFFFF none), 1 order (bit
//                     0x01 set: ascending, clear: descending) }
//   30     34    4    row pointer to the usage map of the index's pages
//   34     38    4    first index page (the root)
//   -      42    4    reserved
//   38     46    1    flags (kIndexUnique, ...)
//   -      47    5    reserved
//
// Logical index (Jet3 20 bytes, Jet4 28 = 4 + 24):
//   (4 kTableMagic in Jet4), 4 index number, 4 real index number, 1
//   related table type, 4 related index, 4 related table page, 1 cascade
//   updates, 1 cascade deletes, 1 kind (0x01 primary key, 0x02 foreign key).
// Index names follow, length-prefixed like column names. In Jet4 the
// definition ends with the long-value maps: per memo/OLE column, 2 column
// number, 4 usage map, 4 free-space map; 0xFFFF ends the list.
//
// Real index counters before the columns (Jet4, 12 bytes each): 4
// unknown, 4 number of distinct keys, 4 unknown.
// ---------------------------------------------------------------------------
constexpr std::size_t kIndexColumnSlots = 10;
constexpr std::size_t kIndexColumnSlotSize = 2 + 1;
constexpr std::uint8_t kIndexAscending = 0x01;
constexpr std::uint8_t kIndexKindPrimary = 0x01;
constexpr std::uint8_t kIndexKindForeign = 0x02;
constexpr std::uint8_t kIndexUnique = 0x01;
constexpr std::uint8_t kIndexIgnoreNulls = 0x02;
constexpr std::uint8_t kIndexRequired = 0x08;
constexpr std::uint8_t kIndexAlways = 0x80;  // set on every index Access 2000 and later write
constexpr std::size_t kRealIndexSizeJet3 = kIndexColumnSlots * kIndexColumnSlotSize + 4 + 4 + 1;
constexpr std::size_t kRealIndexSizeJet4 = 4 + kIndexColumnSlots * kIndexColumnSlotSize + 4 + 4 + 4 + 1 + 5;
static_assert(kRealIndexSizeJet3 == 39 && kRealIndexSizeJet4 == 52);
constexpr std::size_t kRealIndexCounterDistinct = 4;
constexpr std::size_t kLongValueMapEntry = 2 + 4 + 4;
constexpr std::uint32_t kTableMagic = 1625;  // leads Jet4 columns and logical indexes
constexpr std::uint32_t kIndexMagic = 1923;  // leads each Jet4 real index

// ---------------------------------------------------------------------------
// Index page (node 0x03, leaf 0x04), Jet4:
//
//   offset size meaning
//   0      1    page type
//   2      2    free space
//   4      4    table definition page
//   12     4    previous page of the same level, 0 for none
//   16     4    next page of the same level, 0 for none
//   20     4    tail page
//   24     2    length of the prefix every entry after the first leaves out
//   27     453  entry-end bitmap: bit i set = an entry ends at byte i of the
//               entry area
//   0x1E0       entries
//
// An entry: per key column a flag byte (0x7F ascending, 0x80 descending,
// 0x00/0xFF null) and the key bytes, then the row's page (3 bytes) and row
// (1 byte) big-endian; node entries add the child page (4 bytes big-endian)
// and name the last entry of that child.
// ---------------------------------------------------------------------------
constexpr std::size_t kIndexPageFree = 2;
constexpr std::size_t kIndexPageOwner = 4;
constexpr std::size_t kIndexPagePrev = 12;
constexpr std::size_t kIndexPageNext = 16;
constexpr std::size_t kIndexPageTail = 20;
constexpr std::size_t kIndexPagePrefix = 24;
constexpr std::size_t kIndexPageMask = 0x1B;
constexpr std::size_t kIndexPageEntries = 0x1E0;
static_assert(kIndexPageMask + (4096 - kIndexPageEntries + 7) / 8 <= kIndexPageEntries);
// Jet3 index pages (2 KiB) lack the 4 bytes before the page chain: the
// same fields, earlier.
constexpr std::size_t kIndexPageNextJet3 = 12;
constexpr std::size_t kIndexPagePrefixJet3 = 0x14;
constexpr std::size_t kIndexPageMaskJet3 = 0x16;
constexpr std::size_t kIndexPageEntriesJet3 = 0xF8;

// ---------------------------------------------------------------------------
// Row layout.
//
//   Jet3                          Jet4
//   1   number of columns         2   number of columns
//   ... fixed-length values       ... fixed-length values
//   ... variable-length values    ... variable-length values
//   1   end of variable data      2   end of variable data
//   1*n variable offsets, last    2*n variable offsets, last first
//       first
//   1*j jump table (see below)
//   1   number of variable cols   2   number of variable columns
//   (n+7)/8 null mask: bit c set = column c not null; Yes/No values live
//           here (set = true)
//
// Jet3 offsets are one byte; for rows of 256 bytes or more a jump table
// holds, for each 256-byte boundary, the number of the first variable
// offset entry at or past it. There are (row length - 1) / 256 entries; an
// entry that would point past the last real offset is a dummy and ignored.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Long value (memo, OLE) header in the row, 12 bytes:
//   0  4  length (low 30 bits) and storage kind (top 2 bits):
//         kLongValueInline   data follows the header in the row
//         kLongValueSingle   one row (pointer at 4) holds all the data
//         kLongValueChain    chained rows (pointer at 4); each starts with a
//                            4-byte pointer to the next, 0 at the end
//   4  4  row pointer
//   8  4  unused
// ---------------------------------------------------------------------------
constexpr std::size_t kLongValueHeader = 12;
constexpr std::uint32_t kLongValueInline = 0x80000000u;
constexpr std::uint32_t kLongValueSingle = 0x40000000u;
constexpr std::uint32_t kLongValueLengthMask = 0x3FFFFFFFu;

// ---------------------------------------------------------------------------
// Usage map (the row a table's usage pointer names):
//   kind 0: 1 kind, 4 first page covered, then a bitmap (bit i = page
//           first + i belongs to the table)
//   kind 1: 1 kind, then 4-byte page numbers of usage map pages (type
//           0x05); map page k covers pages from k * (page size - 4) * 8, its
//           bitmap starts at offset 4.
// ---------------------------------------------------------------------------
constexpr std::uint8_t kUsageInline = 0x00;
constexpr std::uint8_t kUsageReference = 0x01;
constexpr std::size_t kUsageInlineHeader = 1 + 4;
constexpr std::size_t kUsagePageHeader = 4;
// The rows our writer makes for a usage map: kind, first page, 64 bytes of
// bitmap, which also holds 17 page references in the referencing kind.
constexpr std::size_t kUsageRowSize = kUsageInlineHeader + 64;
constexpr std::size_t kUsageRowRefs = (kUsageRowSize - 1) / 4;
static_assert(kUsageRowSize == 1 + 4 * 17);

// Offsets that differ between the generations.
struct Layout {
    std::size_t pageSize;
    bool wideText;  // UCS-2 (Jet4, ACE) rather than single-byte text
    // data page
    std::size_t dataRowCount;
    std::size_t dataRowTable;
    // table definition
    std::size_t tdefRowCount;
    std::size_t tdefAutoNumber;
    std::size_t tdefTableType;
    std::size_t tdefMaxColumns;
    std::size_t tdefVarColumns;
    std::size_t tdefColumns;
    std::size_t tdefIndexes;
    std::size_t tdefRealIndexes;
    std::size_t tdefUsedPages;
    std::size_t tdefEnd;        // first real index counter
    std::size_t realIndexCounterSize;
    // column definition
    std::size_t columnSize;
    std::size_t columnNumber;
    std::size_t columnVarIndex;
    std::size_t columnMisc;
    std::size_t columnFlags;
    std::size_t columnFixedOffset;
    std::size_t columnLength;
    std::size_t nameLengthSize;
    // indexes
    std::size_t realIndexSize;
    std::size_t realIndexColumns;  // start of the 10 column slots
    std::size_t realIndexMap;
    std::size_t realIndexFirst;
    std::size_t realIndexFlags;
    std::size_t logicalIndexSize;
    std::size_t logicalIndexReal;  // real index number
    std::size_t logicalIndexKind;
    // row
    std::size_t rowCountSize;  // 1 or 2: column count, variable count, offsets
};

constexpr Layout kJet3{
    2048, false,
    8, 10,
    12, 16, 20, 21, 23, 25, 27, 31, 35, 43, 8,
    18, 1, 3, 9, 13, 14, 16, 1,
    kRealIndexSizeJet3, 0, 30, 34, 38, 20, 4, 19,
    1,
};

constexpr Layout kJet4{
    4096, true,
    12, 14,
    16, 20, 40, 41, 43, 45, 47, 51, 55, 63, 12,
    25, 5, 7, 11, 15, 21, 23, 2,
    kRealIndexSizeJet4, 4, 34, 38, 46, 28, 8, 23,
    2,
};
static_assert(kJet4.realIndexFlags == kJet4.realIndexColumns + kIndexColumnSlots * kIndexColumnSlotSize + 4 + 4 + 4);
static_assert(kJet3.realIndexFlags == kJet3.realIndexColumns + kIndexColumnSlots * kIndexColumnSlotSize + 4 + 4);

}  // namespace jet::format
