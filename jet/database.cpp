// Reads pages, the catalog, table definitions and rows of Access files.
//
// Inside this file failures are thrown as `Failure` and turned into a Status
// at the public entry points, so the many bounds checks stay one line each.
// Every offset, count, length and page number read from the file is checked
// against the page or the file before use; page chains are walked with a
// visited set or a step limit, and long values are capped, so a damaged
// file ends in a German message, never in a crash, a hang or a runaway
// allocation.
#include "jet/database.h"

#include "jet/format.h"
#include "jet/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace jet {

namespace f = format;

namespace {

struct Failure {
    Status status;
};

[[noreturn]] void corrupt(const std::string& what)
{
    throw Failure{Status::corruption("Die Datenbankdatei ist beschädigt: " + what + ".")};
}

// errno in German: the message reaches the desk's error box unchanged.
std::string systemError(int error)
{
    switch (error) {
    case ENOENT: return "Datei nicht gefunden";
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EISDIR: return "ist ein Verzeichnis";
    case ENOTDIR: return "ein Teil des Pfads ist kein Verzeichnis";
    case EIO: return "Ein-/Ausgabefehler";
    case EMFILE:
    case ENFILE: return "zu viele offene Dateien";
    default: return "Systemfehler " + std::to_string(error);
    }
}

[[noreturn]] void unsupported(const std::string& what)
{
    throw Failure{Status::notSupported(what)};
}

// Long values larger than this are refused rather than read into memory.
constexpr std::uint32_t kMaxLongValue = 64u << 20;

using Page = std::vector<std::uint8_t>;

// A bounds-checked view of bytes read from the file.
struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    void need(std::size_t at, std::size_t n, const char* what) const
    {
        if (at > size || n > size - at)
            corrupt(std::string(what) + " reicht über das Ende hinaus");
    }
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

Span view(const Page& p) { return {p.data(), p.size()}; }

// Windows-1252, the code page of Jet3 files made on Western systems.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The decoders write into a string the caller may reuse, so a scan that
// decodes one text column per row does not allocate per row.
void decodeSingleByte(Span b, std::u16string& out)
{
    out.resize(b.size);
    char16_t* o = out.data();
    for (std::size_t i = 0; i < b.size; ++i) {
        const std::uint8_t c = b.data[i];
        o[i] = c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : char16_t(c);
    }
}

// UCS-2, or its compressed form: after FF FE the text starts with one byte
// per character; a 0x00 byte switches between one and two bytes per
// character.
void decodeWide(Span b, std::u16string& out)
{
    if (b.size >= 2 && b.data[0] == 0xFF && b.data[1] == 0xFE) {
        out.resize(b.size);  // never more characters than bytes
        char16_t* o = out.data();
        std::size_t n = 0;
        bool compressed = true;
        std::size_t i = 2;
        while (i < b.size) {
            if (b.data[i] == 0) {
                compressed = !compressed;
                ++i;
            } else if (compressed) {
                o[n++] = b.data[i++];
            } else if (i + 1 < b.size) {
                o[n++] = char16_t(b.data[i] | (b.data[i + 1] << 8));
                i += 2;
            } else {
                break;
            }
        }
        out.resize(n);
        return;
    }
    out.resize(b.size / 2);
    char16_t* o = out.data();
    for (std::size_t i = 0; i + 1 < b.size; i += 2)
        o[i / 2] = char16_t(b.data[i] | (b.data[i + 1] << 8));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = a[i], y = b[i];
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

// The columns a scan decodes, by position in TableDef::columns; the others
// stay null. Variable-length columns need the row's offset table, fixed
// ones only their offset, so a scan of fixed columns skips the table.
struct Projection {
    std::vector<std::size_t> columns;  // ascending, no repeats
    bool anyVariable = false;
};

// Buffers one scan reuses from row to row.
struct RowScratch {
    std::vector<std::size_t> offsets;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Database::Impl {
    int fd = -1;
    Version version = Version::Jet4;
    const f::Layout* layout = &f::kJet4;
    std::uint32_t pages = 0;
    std::vector<std::string> userTables;
    std::vector<std::pair<std::string, std::uint32_t>> catalog;  // all tables: name, page

    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }

    std::size_t pageSize() const { return layout->pageSize; }

    Page read(std::uint32_t page) const
    {
        // The file may grow while we have it open (another desk adds data):
        // check against its size now rather than at open.
        struct stat st{};
        if (::fstat(fd, &st) != 0)
            throw Failure{Status::ioError(std::string("Die Datenbankdatei kann nicht gelesen werden: ") +
                                          systemError(errno) + ".")};
        const std::uint64_t count = std::uint64_t(st.st_size) / pageSize();
        if (page >= count)
            corrupt("Verweis auf Seite " + std::to_string(page) + " außerhalb der Datei");
        Page p;
        readRun(page, 1, p);
        return p;
    }

    void textInto(Span b, std::u16string& out) const
    {
        if (layout->wideText)
            decodeWide(b, out);
        else
            decodeSingleByte(b, out);
    }
    std::u16string text(Span b) const
    {
        std::u16string out;
        textInto(b, out);
        return out;
    }

    // Locates row `row` of a data page: [start, end) within the page.
    // A deleted row gives {0, 0} unless `evenDeleted`.
    std::pair<std::size_t, std::size_t> rowBounds(Span b, std::uint32_t row,
                                                  std::uint16_t* flagsOut, bool evenDeleted = false) const
    {
        const std::uint16_t count = b.u16(layout->dataRowCount, "Zeilentabelle");
        if (row >= count)
            return {0, 0};
        const std::size_t table = layout->dataRowTable;
        const std::uint16_t entry = b.u16(table + 2 * row, "Zeilentabelle");
        std::size_t end = pageSize();
        // The previous live entry's start ends this row; deleted entries
        // still hold their offsets.
        if (row > 0)
            end = b.u16(table + 2 * (row - 1), "Zeilentabelle") & f::kRowOffsetMask;
        const std::size_t start = entry & f::kRowOffsetMask;
        if (flagsOut)
            *flagsOut = entry & ~f::kRowOffsetMask;
        if ((entry & f::kRowDeleted) != 0 && !evenDeleted)
            return {0, 0};
        if (start < table + 2 * std::size_t(count) || start > end || end > pageSize())
            corrupt("Zeile " + std::to_string(row) + " hat eine ungültige Lage");
        return {start, end};
    }

    // The bytes of a row, following overflow pointers; empty optional for a
    // deleted or missing row. `owner` is the table definition page the home
    // page must belong to (0: long-value rows, not checked).
    std::optional<Page> rowBytes(std::uint32_t page, std::uint32_t row, std::uint32_t owner) const
    {
        for (int hop = 0; hop < 8; ++hop) {
            Page p = read(page);
            if (p[0] != f::kPageData)
                return std::nullopt;
            if (owner != 0 && view(p).u32(f::kDataOwnerOffset) != owner)
                return std::nullopt;
            std::uint16_t flags = 0;
            auto [start, end] = rowBounds(view(p), row, &flags, hop > 0);
            // The target of an overflow pointer carries the deleted flag, so
            // that scans do not see the row twice.
            if (end == 0 || (hop == 0 && (flags & f::kRowDeleted) != 0))
                return std::nullopt;
            if ((flags & f::kRowOverflow) != 0) {
                const std::uint32_t ptr = view(p).u32(start, "Überlaufverweis");
                if (end - start < 4)
                    corrupt("Überlaufverweis zu kurz");
                page = f::pageOf(ptr);
                row = f::rowOf(ptr);
                owner = 0;  // overflow rows may live on any data page
                continue;
            }
            return Page(p.begin() + std::ptrdiff_t(start), p.begin() + std::ptrdiff_t(end));
        }
        corrupt("zu viele Überlaufverweise hintereinander");
    }

    // The bytes of the row a row pointer names, on any data page (long values, usage maps).
    Page pointedRow(std::uint32_t pointer, const char* what) const
    {
        Page p = read(f::pageOf(pointer));
        if (p[0] != f::kPageData)
            corrupt(std::string(what) + " zeigt auf keine Datenseite");
        std::uint16_t flags = 0;
        auto [start, end] = rowBounds(view(p), f::rowOf(pointer), &flags, true);
        if (end == 0)
            corrupt(std::string(what) + " zeigt auf keine Zeile");
        return Page(p.begin() + std::ptrdiff_t(start), p.begin() + std::ptrdiff_t(end));
    }

    // The pages the usage map names, ascending.
    std::vector<std::uint32_t> usedPages(std::uint32_t pointer) const
    {
        const Page map = pointedRow(pointer, "Seitenverzeichnis");
        const Span m = view(map);
        std::vector<std::uint32_t> out;
        const std::uint8_t kind = m.u8(0, "Seitenverzeichnis");
        auto addBits = [&](Span bits, std::uint64_t first) {
            for (std::size_t i = 0; i < bits.size; ++i) {
                if (bits.data[i] == 0)
                    continue;
                for (int bit = 0; bit < 8; ++bit) {
                    if ((bits.data[i] & (1 << bit)) == 0)
                        continue;
                    const std::uint64_t page = first + i * 8 + std::uint64_t(bit);
                    if (page < pages)
                        out.push_back(std::uint32_t(page));
                }
            }
        };
        if (kind == f::kUsageInline) {
            const std::uint32_t first = m.u32(1, "Seitenverzeichnis");
            addBits(m.sub(f::kUsageInlineHeader, m.size - f::kUsageInlineHeader, "Seitenverzeichnis"),
                    first);
        } else if (kind == f::kUsageReference) {
            const std::uint64_t perPage = (pageSize() - f::kUsagePageHeader) * 8;
            std::set<std::uint32_t> seen;
            for (std::size_t i = 0; 1 + 4 * i + 4 <= m.size; ++i) {
                const std::uint32_t mapPage = m.u32(1 + 4 * i);
                if (mapPage == 0 || !seen.insert(mapPage).second)
                    continue;
                const Page p = read(mapPage);
                if (p[0] != f::kPageUsageMap)
                    corrupt("Seitenverzeichnis zeigt auf eine falsche Seite");
                addBits(view(p).sub(f::kUsagePageHeader, pageSize() - f::kUsagePageHeader,
                                    "Seitenverzeichnis"),
                        perPage * i);
            }
        } else {
            corrupt("unbekannte Art von Seitenverzeichnis");
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // A long value (memo, OLE) from its 12-byte header and what follows.
    Span longValue(Span field, std::vector<std::uint8_t>& storage) const
    {
        const std::uint32_t head = field.u32(0, "Langwert");
        const std::uint32_t length = head & f::kLongValueLengthMask;
        if (length > kMaxLongValue)
            unsupported("Ein Memo- oder OLE-Wert ist größer als " +
                        std::to_string(kMaxLongValue >> 20) + " MiB und wird nicht gelesen.");
        if ((head & f::kLongValueInline) != 0) {
            const std::size_t n = std::min<std::size_t>(length, field.size - f::kLongValueHeader);
            return field.sub(f::kLongValueHeader, n, "Langwert");
        }
        std::uint32_t pointer = field.u32(4, "Langwert");
        if ((head & f::kLongValueSingle) != 0) {
            storage = pointedRow(pointer, "Langwert");
            if (storage.size() > length)
                storage.resize(length);
            return {storage.data(), storage.size()};
        }
        storage.clear();
        std::set<std::uint32_t> seen;
        while (pointer != 0 && storage.size() < length) {
            if (!seen.insert(pointer).second)
                corrupt("Kette eines Langwerts läuft im Kreis");
            const Page part = pointedRow(pointer, "Langwert");
            const Span b = view(part);
            const std::uint32_t next = b.u32(0, "Langwert");
            const std::size_t take = std::min<std::size_t>(part.size() - 4, length - storage.size());
            storage.insert(storage.end(), part.begin() + 4, part.begin() + 4 + std::ptrdiff_t(take));
            pointer = next;
        }
        return {storage.data(), storage.size()};
    }

    TableDef readTableDef(std::uint32_t page, const std::string& name) const;
    Row decodeRow(const TableDef& t, const Page& row) const;
    void decodeRowInto(const TableDef& t, Span r, const Projection* only, Row& row, RowScratch& scratch) const;
    Value decodeValue(const Column& c, Span b) const;
    void decodeValueInto(const Column& c, Span b, Value& out) const;
    void readRun(std::uint32_t first, std::size_t count, std::vector<std::uint8_t>& into) const;
    Status scan(const TableDef& t, const Projection* only,
                const std::function<bool(RowId, const Row&)>& visit) const;
    void loadCatalog();
};

// ---------------------------------------------------------------------------
// Table definitions.

TableDef Database::Impl::readTableDef(std::uint32_t page, const std::string& name) const
{
    const f::Layout& L = *layout;
    // Gather the definition from its chain of pages.
    Page def;
    std::set<std::uint32_t> seen;
    for (std::uint32_t p = page; p != 0;) {
        if (!seen.insert(p).second || seen.size() > 64)
            corrupt("Kette der Tabellendefinition von '" + name + "' ist ungültig");
        const Page bytes = read(p);
        if (bytes[0] != f::kPageTableDef)
            corrupt("Seite " + std::to_string(p) + " ist keine Tabellendefinition");
        def.insert(def.end(), bytes.begin() + (def.empty() ? 0 : f::kTdefHeaderSize), bytes.end());
        p = view(bytes).u32(f::kTdefNextPage);
    }
    const Span d = view(def);

    TableDef t;
    t.name = name;
    t.page = page;
    t.rowCount = d.u32(L.tdefRowCount, "Tabellendefinition");
    t.usedPages = d.u32(L.tdefUsedPages, "Tabellendefinition");
    const std::uint16_t columnCount = d.u16(L.tdefColumns, "Tabellendefinition");
    const std::uint32_t indexCount = d.u32(L.tdefIndexes, "Tabellendefinition");
    const std::uint32_t realIndexCount = d.u32(L.tdefRealIndexes, "Tabellendefinition");
    if (indexCount > 1000 || realIndexCount > 1000 || realIndexCount > indexCount + 1000)
        corrupt("unplausible Zahl von Indizes in '" + name + "'");

    std::size_t at = L.tdefEnd + std::size_t(realIndexCount) * L.realIndexCounterSize;
    d.need(at, std::size_t(columnCount) * L.columnSize, "Spaltendefinition");
    t.columns.resize(columnCount);
    for (std::size_t i = 0; i < columnCount; ++i, at += L.columnSize) {
        Column& c = t.columns[i];
        c.type = d.u8(at);
        c.number = d.u16(at + L.columnNumber);
        c.varIndex = d.u16(at + L.columnVarIndex);
        c.precision = d.u8(at + L.columnMisc);
        c.scale = d.u8(at + L.columnMisc + 1);
        c.flags = d.u8(at + L.columnFlags);
        c.fixedOffset = d.u16(at + L.columnFixedOffset);
        c.length = d.u16(at + L.columnLength);
    }
    for (Column& c : t.columns) {
        const std::size_t len = L.nameLengthSize == 1 ? d.u8(at, "Spaltenname") : d.u16(at, "Spaltenname");
        at += L.nameLengthSize;
        c.name = toUtf8(text(d.sub(at, len, "Spaltenname")));
        at += len;
    }
    // Columns are stored in definition order; rows address them by number.
    std::stable_sort(t.columns.begin(), t.columns.end(),
                     [](const Column& a, const Column& b) { return a.number < b.number; });

    struct Real {
        std::vector<IndexColumn> columns;
        std::uint32_t firstPage;
        std::uint8_t flags;
    };
    std::vector<Real> reals(realIndexCount);
    for (Real& r : reals) {
        const Span e = d.sub(at, L.realIndexSize, "Indexdefinition");
        for (std::size_t s = 0; s < f::kIndexColumnSlots; ++s) {
            const std::size_t o = L.realIndexColumns + 3 * s;
            const std::uint16_t col = e.u16(o);
            if (col != 0xFFFF)
                r.columns.push_back({col, e.u8(o + 2) != 0x02});
        }
        r.firstPage = e.u32(L.realIndexColumns + 30 + 4);
        r.flags = e.u8(L.realIndexColumns + 30 + 8);
        at += L.realIndexSize;
    }
    std::vector<Index> logical(indexCount);
    for (Index& ix : logical) {
        const Span e = d.sub(at, L.logicalIndexSize, "Indexdefinition");
        const std::uint32_t real = e.u32(L.logicalIndexReal);
        if (real >= reals.size())
            corrupt("Index verweist auf einen fehlenden Index");
        ix.columns = reals[real].columns;
        ix.firstPage = reals[real].firstPage;
        ix.flags = reals[real].flags;
        const std::uint8_t kind = e.u8(L.logicalIndexKind);
        ix.primaryKey = kind == f::kIndexKindPrimary;
        ix.foreignKey = kind == f::kIndexKindForeign;
        at += L.logicalIndexSize;
    }
    for (Index& ix : logical) {
        const std::size_t len = L.nameLengthSize == 1 ? d.u8(at, "Indexname") : d.u16(at, "Indexname");
        at += L.nameLengthSize;
        ix.name = toUtf8(text(d.sub(at, len, "Indexname")));
        at += len;
    }
    t.indexes = std::move(logical);
    return t;
}

// ---------------------------------------------------------------------------
// Rows.

Value Database::Impl::decodeValue(const Column& c, Span b) const
{
    auto need = [&](std::size_t n) {
        if (b.size < n)
            corrupt("Wert der Spalte '" + c.name + "' ist zu kurz");
    };
    switch (static_cast<ColumnType>(c.type)) {
    case ColumnType::Byte:
        need(1);
        return b.data[0];
    case ColumnType::Int:
        need(2);
        return std::int16_t(b.u16(0));
    case ColumnType::Long:
    case ColumnType::Complex:
        need(4);
        return std::int32_t(b.u32(0));
    case ColumnType::BigInt:
        need(8);
        return std::int64_t(b.u64(0));
    case ColumnType::Money:
        need(8);
        return Money{std::int64_t(b.u64(0))};
    case ColumnType::Float: {
        need(4);
        const std::uint32_t bits = b.u32(0);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    case ColumnType::Double:
    case ColumnType::DateTime: {
        need(8);
        const std::uint64_t bits = b.u64(0);
        double v;
        std::memcpy(&v, &bits, 8);
        if (c.type == std::uint8_t(ColumnType::DateTime))
            return Date{v};
        return v;
    }
    case ColumnType::Guid: {
        need(16);
        Guid g;
        std::memcpy(g.bytes.data(), b.data, 16);
        return g;
    }
    case ColumnType::Numeric: {
        // 1 byte sign (0x80 negative), then the 128-bit magnitude as four
        // little-endian 32-bit words, most significant word first.
        need(17);
        Decimal v;
        v.negative = (b.data[0] & 0x80) != 0;
        for (int w = 0; w < 4; ++w)
            v.magnitude = (v.magnitude << 32) | b.u32(1 + 4 * std::size_t(w));
        v.scale = c.scale;
        return v;
    }
    case ColumnType::Binary:
        return jet::Bytes(b.data, b.data + b.size);
    case ColumnType::Text:
        return text(b);
    case ColumnType::Memo:
    case ColumnType::Ole: {
        std::vector<std::uint8_t> storage;
        const Span v = longValue(b, storage);
        if (c.type == std::uint8_t(ColumnType::Memo))
            return text(v);
        return jet::Bytes(v.data, v.data + v.size);
    }
    case ColumnType::Bool:
        break;
    }
    unsupported("Die Spalte '" + c.name + "' hat die Art " + columnTypeName(c.type) +
                ", die nicht gelesen werden kann.");
}

void Database::Impl::decodeValueInto(const Column& c, Span b, Value& out) const
{
    if (c.type == std::uint8_t(ColumnType::Text)) {
        // Decoded into the string already there, keeping its capacity.
        auto* s = std::get_if<std::u16string>(&out);
        if (!s)
            s = &out.emplace<std::u16string>();
        textInto(b, *s);
        return;
    }
    out = decodeValue(c, b);
}

Row Database::Impl::decodeRow(const TableDef& t, const Page& bytes) const
{
    Row row;
    RowScratch scratch;
    decodeRowInto(t, view(bytes), nullptr, row, scratch);
    return row;
}

// Decodes the row into `row` (one value per column, resized to fit); with
// `only`, just the projected columns. The others are left untouched: a scan
// reuses one row, so they stay null from its first row on.
void Database::Impl::decodeRowInto(const TableDef& t, Span r, const Projection* only, Row& row,
                                   RowScratch& scratch) const
{
    const std::size_t rc = layout->rowCountSize;
    const std::size_t inRow = rc == 1 ? r.u8(0, "Zeile") : r.u16(0, "Zeile");
    const std::size_t maskSize = (inRow + 7) / 8;
    r.need(rc, maskSize, "Nullmaske");
    const std::size_t maskAt = r.size - maskSize;
    auto present = [&](std::size_t number) {
        return number < inRow && (r.data[maskAt + number / 8] & (1 << (number % 8))) != 0;
    };

    const bool anyVariable = only ? only->anyVariable
                                  : std::any_of(t.columns.begin(), t.columns.end(),
                                                [](const Column& c) { return !c.fixed(); });
    std::vector<std::size_t>& offsets = scratch.offsets;  // varCount + 1 entries, the last ends the data
    offsets.clear();
    if (anyVariable) {
        const std::size_t countAt = maskAt - rc;
        r.need(countAt, rc, "Zeile");
        const std::size_t varCount = rc == 1 ? r.u8(countAt) : r.u16(countAt);
        offsets.resize(varCount + 1);
        if (rc == 2) {
            r.need(countAt >= 2 * (varCount + 1) ? countAt - 2 * (varCount + 1) : r.size, 2 * (varCount + 1),
                   "Offsettabelle");
            for (std::size_t i = 0; i <= varCount; ++i)
                offsets[i] = r.u16(countAt - 2 * (i + 1));
        } else {
            std::size_t jumps = (r.size - 1) / 256;
            if (countAt < jumps + 1 + varCount)
                corrupt("Offsettabelle einer Zeile reicht über den Anfang hinaus");
            const std::size_t firstOffset = countAt - jumps - 1;  // offsets run downwards from here
            // A last jump entry beyond the real offsets is a dummy.
            if ((firstOffset - varCount) / 256 < jumps)
                --jumps;
            std::size_t used = 0;
            for (std::size_t i = 0; i <= varCount; ++i) {
                while (used < jumps && i == r.u8(countAt - 1 - used))
                    ++used;
                offsets[i] = r.u8(firstOffset - i) + 256 * used;
            }
        }
    }

    row.resize(t.columns.size());
    const std::size_t decoded = only ? only->columns.size() : t.columns.size();
    for (std::size_t k = 0; k < decoded; ++k) {
        const std::size_t i = only ? only->columns[k] : k;
        const Column& c = t.columns[i];
        Value& out = row[i];
        if (c.type == std::uint8_t(ColumnType::Bool)) {
            out = present(c.number);
            continue;
        }
        if (!present(c.number)) {
            out = std::monostate{};
            continue;
        }
        if (c.fixed()) {
            const std::size_t at = rc + c.fixedOffset;
            if (at + c.length > maskAt)
                corrupt("fester Wert der Spalte '" + c.name + "' liegt außerhalb der Zeile");
            decodeValueInto(c, r.sub(at, c.length, "Wert"), out);
        } else {
            if (std::size_t(c.varIndex) + 1 >= offsets.size()) {
                out = std::monostate{};  // the column was added after the row was written
                continue;
            }
            const std::size_t start = offsets[c.varIndex];
            const std::size_t end = offsets[c.varIndex + 1];
            if (start > end || end > maskAt)
                corrupt("variabler Wert der Spalte '" + c.name + "' liegt außerhalb der Zeile");
            decodeValueInto(c, r.sub(start, end - start, "Wert"), out);
        }
    }
}

// Reads `count` pages from `first` on, which follow each other in the
// file, with one read call. The caller has checked them against the file
// size; a file cut short meanwhile is reported as damage.
void Database::Impl::readRun(std::uint32_t first, std::size_t count, std::vector<std::uint8_t>& into) const
{
    const std::size_t bytes = count * pageSize();
    into.resize(bytes);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd, into.data() + done, bytes - done,
                                  off_t(std::uint64_t(first) * pageSize() + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure{Status::ioError(std::string("Die Datenbankdatei kann nicht gelesen werden: ") +
                                          systemError(errno) + ".")};
        if (n == 0)
            corrupt("Seite " + std::to_string(first + done / pageSize()) + " ist unvollständig");
        done += std::size_t(n);
    }
}



void Database::Impl::loadCatalog()
{
    const TableDef objects = readTableDef(f::kCatalogPage, "MSysObjects");
    const int id = objects.find("Id");
    const int name = objects.find("Name");
    const int type = objects.find("Type");
    const int flags = objects.find("Flags");
    if (id < 0 || name < 0 || type < 0 || flags < 0)
        corrupt("der Katalog hat nicht die erwarteten Spalten");
    constexpr std::int16_t kTypeTable = 1;
    constexpr std::uint32_t kSystemFlags = 0x80000002u;
    for (std::uint32_t page : usedPages(objects.usedPages)) {
        const Page p = read(page);
        if (p[0] != f::kPageData || view(p).u32(f::kDataOwnerOffset) != f::kCatalogPage)
            continue;
        const std::uint16_t count = view(p).u16(layout->dataRowCount);
        for (std::uint32_t rowNo = 0; rowNo < count; ++rowNo) {
            std::optional<Page> bytes = rowBytes(page, rowNo, f::kCatalogPage);
            if (!bytes)
                continue;
            const Row row = decodeRow(objects, *bytes);
            const auto* t = std::get_if<std::int16_t>(&row[std::size_t(type)]);
            const auto* n = std::get_if<std::u16string>(&row[std::size_t(name)]);
            const auto* i = std::get_if<std::int32_t>(&row[std::size_t(id)]);
            if (!t || !n || !i || *t != kTypeTable)
                continue;
            const auto* fl = std::get_if<std::int32_t>(&row[std::size_t(flags)]);
            const std::uint32_t fv = fl ? std::uint32_t(*fl) : 0;
            const std::string utf8 = toUtf8(*n);
            catalog.emplace_back(utf8, std::uint32_t(*i) & 0x00FFFFFFu);
            if ((fv & kSystemFlags) == 0)
                userTables.push_back(utf8);
        }
    }
}

// ---------------------------------------------------------------------------
// Public interface.

bool Column::fixed() const { return (flags & f::kColumnFixed) != 0; }
bool Column::autonumber() const { return (flags & (f::kColumnAutoLong | f::kColumnAutoGuid)) != 0; }

int TableDef::find(std::string_view wanted) const
{
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (equalsIgnoreCase(columns[i].name, wanted))
            return int(i);
    return -1;
}

const char* versionName(Version v)
{
    switch (v) {
    case Version::Jet3: return "Jet3 (Access 97)";
    case Version::Jet4: return "Jet4 (Access 2000-2003)";
    case Version::Ace12: return "ACE (Access 2007)";
    case Version::Ace14: return "ACE (Access 2010)";
    case Version::Ace15: return "ACE (Access 2013)";
    case Version::Ace16: return "ACE (Access 2016)";
    }
    return "?";
}

std::string columnTypeName(std::uint8_t type)
{
    switch (static_cast<ColumnType>(type)) {
    case ColumnType::Bool: return "Ja/Nein";
    case ColumnType::Byte: return "Byte";
    case ColumnType::Int: return "Integer";
    case ColumnType::Long: return "Long Integer";
    case ColumnType::Money: return "Währung";
    case ColumnType::Float: return "Single";
    case ColumnType::Double: return "Double";
    case ColumnType::DateTime: return "Datum/Uhrzeit";
    case ColumnType::Binary: return "Binär";
    case ColumnType::Text: return "Text";
    case ColumnType::Ole: return "OLE-Objekt";
    case ColumnType::Memo: return "Memo";
    case ColumnType::Guid: return "Replikations-ID";
    case ColumnType::Numeric: return "Dezimal";
    case ColumnType::Complex: return "Anlage/Mehrfachwert";
    case ColumnType::BigInt: return "Große Zahl";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "unbekannt (0x%02X)", type);
    return buf;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Version Database::version() const { return impl_->version; }
std::uint32_t Database::pageSize() const { return std::uint32_t(impl_->pageSize()); }
std::uint32_t Database::pageCount() const { return impl_->pages; }
const std::vector<std::string>& Database::tableNames() const { return impl_->userTables; }

Result<std::unique_ptr<Database>> Database::open(const std::string& path)
{
    auto impl = std::make_unique<Impl>();
    // Non-blocking, so a named pipe under the name cannot hang us.
    impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (impl->fd < 0)
        return Status::ioError("Die Datenbankdatei '" + path + "' kann nicht geöffnet werden: " +
                               systemError(errno) + ".");
    try {
        struct stat st{};
        if (::fstat(impl->fd, &st) != 0 || S_ISDIR(st.st_mode))
            return Status::ioError("'" + path + "' ist keine lesbare Datei.");
        if (!S_ISREG(st.st_mode))
            return Status::notSupported("'" + path + "' ist keine Access-Datenbank (keine gewöhnliche Datei).");
        ::fcntl(impl->fd, F_SETFL, ::fcntl(impl->fd, F_GETFL) & ~O_NONBLOCK);
        // A write interrupted by a crash is undone before anything is read.
        if (Status undone = journal::recoverForReader(path, impl->fd); !undone.ok())
            return undone;
        std::uint8_t head[f::kHeaderCryptOffset + f::kHeaderCryptSizeJet4 + 8] = {};
        const ssize_t n = ::pread(impl->fd, head, sizeof head, 0);
        const Status notAccess = Status::notSupported("Die Datei '" + path + "' ist keine Access-Datenbank.");
        if (n < ssize_t(sizeof head) || head[0] != f::kPageHeader)
            return notAccess;
        const bool jet = std::memcmp(head + f::kMagicOffset, f::kMagicJet, f::kMagicSize) == 0;
        const bool ace = std::memcmp(head + f::kMagicOffset, f::kMagicAce, f::kMagicSize) == 0;
        if (!jet && !ace)
            return notAccess;
        switch (head[f::kVersionOffset]) {
        case f::kVersionJet3: impl->version = Version::Jet3; break;
        case f::kVersionJet4: impl->version = Version::Jet4; break;
        case f::kVersionAce12: impl->version = Version::Ace12; break;
        case f::kVersionAce14: impl->version = Version::Ace14; break;
        case f::kVersionAce15: impl->version = Version::Ace15; break;
        case f::kVersionAce16: impl->version = Version::Ace16; break;
        default:
            return Status::notSupported("Die Access-Datenbank '" + path +
                                        "' hat ein unbekanntes Dateiformat (Version " +
                                        std::to_string(head[f::kVersionOffset]) + ").");
        }
        const bool jet3 = impl->version == Version::Jet3;
        if (jet3 != (jet && head[f::kVersionOffset] == f::kVersionJet3))
            return notAccess;
        impl->layout = jet3 ? &f::kJet3 : &f::kJet4;

        f::rc4(f::kHeaderKey, 4, head + f::kHeaderCryptOffset,
               jet3 ? f::kHeaderCryptSizeJet3 : f::kHeaderCryptSizeJet4);
        const Span h{head, sizeof head};
        const Status encrypted = Status::notSupported(
            "Die Access-Datenbank '" + path +
            "' ist verschlüsselt oder mit einem Kennwort geschützt; solche Dateien werden nicht unterstützt.");
        if (h.u32(f::kDatabaseKeyOffset) != 0)
            return encrypted;
        if (jet3) {
            for (std::size_t i = 0; i < f::kPasswordSizeJet3; ++i)
                if (head[f::kPasswordOffset + i] != 0)
                    return encrypted;
        } else {
            double created;
            const std::uint64_t bits = h.u64(f::kCreationDateOffset);
            std::memcpy(&created, &bits, 8);
            const std::int32_t maskValue =
                (created > -2e9 && created < 2e9) ? static_cast<std::int32_t>(created) : 0;
            std::uint8_t mask[4];
            for (int i = 0; i < 4; ++i)
                mask[i] = std::uint8_t(std::uint32_t(maskValue) >> (8 * i));
            for (std::size_t i = 0; i < f::kPasswordSizeJet4; ++i)
                if ((head[f::kPasswordOffset + i] ^ mask[i % 4]) != 0)
                    return encrypted;
        }

        impl->pages = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(st.st_size) / impl->pageSize(),
                                                            0xFFFFFFu));
        if (impl->pages <= f::kCatalogPage)
            return Status::corruption("Die Datenbankdatei '" + path + "' ist unvollständig.");
        if (impl->read(f::kCatalogPage)[0] != f::kPageTableDef)
            return Status::corruption("Die Datenbankdatei '" + path +
                                      "' ist beschädigt oder verschlüsselt: der Katalog fehlt.");
        impl->loadCatalog();
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::corruption("Die Datenbankdatei ist beschädigt: zu wenig Speicher beim Lesen.");
    }
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Result<TableDef> Database::table(std::string_view name) const
{
    for (const auto& [n, page] : impl_->catalog) {
        if (!equalsIgnoreCase(n, name))
            continue;
        try {
            return impl_->readTableDef(page, n);
        } catch (const Failure& e) {
            return e.status;
        } catch (const std::bad_alloc&) {
            return Status::corruption("Die Datenbankdatei ist beschädigt: zu wenig Speicher beim Lesen.");
        }
    }
    return Status::invalidArgument("Die Tabelle '" + std::string(name) + "' gibt es in der Datenbank nicht.");
}

Status Database::scan(const TableDef& t, const std::function<bool(RowId, const Row&)>& visit) const
{
    return impl_->scan(t, nullptr, visit);
}

Status Database::scan(const TableDef& t, const std::vector<int>& columns,
                      const std::function<bool(RowId, const Row&)>& visit) const
{
    Projection only;
    for (int c : columns) {
        if (c < 0 || std::size_t(c) >= t.columns.size())
            return Status::invalidArgument("Die Tabelle '" + t.name + "' hat keine Spalte Nummer " +
                                           std::to_string(c) + ".");
        only.columns.push_back(std::size_t(c));
        only.anyVariable = only.anyVariable || !t.columns[std::size_t(c)].fixed();
    }
    std::sort(only.columns.begin(), only.columns.end());
    only.columns.erase(std::unique(only.columns.begin(), only.columns.end()), only.columns.end());
    return impl_->scan(t, &only, visit);
}

Status Database::Impl::scan(const TableDef& t, const Projection* only,
                            const std::function<bool(RowId, const Row&)>& visit) const
{
    // Pages are read in runs of neighbours, each with one read call; rows
    // are decoded in place from the run into one reused row. Nothing
    // outlives the call, so the next scan reads the file afresh.
    constexpr std::size_t kRunPages = 64;
    try {
        const std::vector<std::uint32_t> pages = usedPages(t.usedPages);
        struct stat st{};
        if (::fstat(fd, &st) != 0)
            throw Failure{Status::ioError(std::string("Die Datenbankdatei kann nicht gelesen werden: ") +
                                          systemError(errno) + ".")};
        const std::uint64_t inFile = std::uint64_t(st.st_size) / pageSize();
        std::vector<std::uint8_t> run;
        Row row;
        RowScratch scratch;
        for (std::size_t i = 0; i < pages.size();) {
            if (pages[i] >= inFile)
                corrupt("Verweis auf Seite " + std::to_string(pages[i]) + " außerhalb der Datei");
            std::size_t n = 1;
            while (i + n < pages.size() && n < kRunPages && pages[i + n] == pages[i] + n && pages[i + n] < inFile)
                ++n;
            readRun(pages[i], n, run);
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t page = pages[i + k];
                const Span p{run.data() + k * pageSize(), pageSize()};
                // The table's own usage map names this page: anything but one of
                // its data pages means rows were lost, and skipping it quietly
                // would show the desk a list that is silently short.
                if (p.data[0] != f::kPageData || p.u32(f::kDataOwnerOffset) != t.page)
                    return Status::corruption("Die Datenbankdatei ist beschädigt: Seite " +
                                              std::to_string(page) + " der Tabelle '" + t.name +
                                              "' ist keine Datenseite der Tabelle.");
                const std::uint16_t count = p.u16(layout->dataRowCount);
                for (std::uint32_t r = 0; r < count; ++r) {
                    std::uint16_t flags = 0;
                    auto [start, end] = rowBounds(p, r, &flags);
                    if ((flags & f::kRowDeleted) != 0 || end == 0)
                        continue;
                    if ((flags & f::kRowOverflow) != 0) {
                        const std::optional<Page> moved = rowBytes(page, r, t.page);
                        if (!moved)
                            continue;
                        decodeRowInto(t, view(*moved), only, row, scratch);
                    } else {
                        decodeRowInto(t, p.sub(start, end - start, "Zeile"), only, row, scratch);
                    }
                    if (!visit(makeRowId(page, r), row))
                        return {};
                }
            }
            i += n;
        }
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::corruption("Die Datenbankdatei ist beschädigt: zu wenig Speicher beim Lesen.");
    }
    return {};
}

Result<std::optional<Row>> Database::readRow(const TableDef& t, RowId id) const
{
    if (id < 0 || (id >> 8) > 0xFFFFFF)
        return std::optional<Row>{};
    try {
        const auto page = std::uint32_t(id >> 8);
        if (page >= impl_->pages)
            return std::optional<Row>{};
        std::optional<Page> bytes = impl_->rowBytes(page, std::uint32_t(id & 0xFF), t.page);
        if (!bytes)
            return std::optional<Row>{};
        return std::optional<Row>{impl_->decodeRow(t, *bytes)};
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::corruption("Die Datenbankdatei ist beschädigt: zu wenig Speicher beim Lesen.");
    }
}

// ---------------------------------------------------------------------------

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string fromUtf8(std::string_view s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::uint32_t c;
        std::size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        if (i + n > s.size()) { out.push_back(0xFFFD); break; }
        for (std::size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

}  // namespace jet
