// The checked decoding the reader and the writer share (decode.h).
//
// Page chains are walked with a visited set or a step limit and long values
// are capped, so a damaged file ends in a German message, never in a crash,
// a hang or a runaway allocation.
#include "jet/decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace jet::dec {

namespace f = format;

// Every check in this file reports by throwing a Failure that carries its Status, so none of these
// helpers returns normally and callers need only one catch for all decoding errors.
void fail(Status s) { throw Failure{std::move(s)}; }

void corrupt(const std::string& what)
{
    throw Failure{Status::corruption(what)};
}

void unsupported(const std::string& what) { throw Failure{Status::notSupported(what)}; }

namespace {

// Long values larger than this are refused rather than read into memory.
constexpr std::uint32_t kMaxLongValue = 64u << 20;

// Windows-1252, the code page of Jet3 files made on Western systems.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte becomes one character. Bytes 0x80 to 0x9F are looked up in kCp1252High, and all other
// bytes keep their value as the code point. For example, 0x41 gives U+0041, and 0x85 gives
// kCp1252High[5].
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
    // The FF FE marker selects the compressed form. Example: FF FE 41 42 00 3A 04 gives 'A' and
    // 'B' as single bytes; the 00 then switches to two bytes per character, so 3A 04 gives U+043A,
    // for three characters in all.
    if (b.size >= 2 && b.data[0] == 0xFF && b.data[1] == 0xFE) {
        out.resize(b.size);  // never more characters than bytes
        char16_t* o = out.data();
        std::size_t n = 0;
        // The compressed form begins in one-byte mode, so the first 0x00 switches to two bytes per
        // character.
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
        // Shrinks the buffer from the byte count to the number of characters actually written.
        out.resize(n);
        return;
    }
    // Plain UCS-2 takes two bytes per character, low byte first. An odd trailing byte is ignored,
    // so 5 bytes give 2 characters.
    out.resize(b.size / 2);
    char16_t* o = out.data();
    for (std::size_t i = 0; i + 1 < b.size; i += 2)
        o[i / 2] = char16_t(b.data[i] | (b.data[i + 1] << 8));
}

std::u16string text(const f::Layout& layout, Span b)
{
    std::u16string out;
    decodeText(layout, b, out);
    return out;
}

// A long value (memo, OLE) from its 12-byte header and what follows.
Span longValue(const PageSource& src, Span field, std::vector<std::uint8_t>& storage)
{
    // The returned span points either into field (inline case) or into storage (the other cases),
    // so storage must outlive the span. The size cap is checked before anything is read or
    // allocated.
    const std::uint32_t head = field.u32(0, "Langwert");
    const std::uint32_t length = head & f::kLongValueLengthMask;
    if (length > kMaxLongValue)
        unsupported("Ein Memo- oder OLE-Wert ist größer als " + std::to_string(kMaxLongValue >> 20) +
                    " MiB und wird nicht gelesen.");
    // For an inline value, when the declared length is longer than the bytes present, the value is
    // cut to what is there rather than refused.
    if ((head & f::kLongValueInline) != 0) {
        if (field.size < f::kLongValueHeader)
            corrupt("Langwert zu kurz");
        const std::size_t n = std::min<std::size_t>(length, field.size - f::kLongValueHeader);
        return field.sub(f::kLongValueHeader, n, "Langwert");
    }
    // For values that are not inline, offset 4 holds the pointer to the row that holds the data.
    std::uint32_t pointer = field.u32(4, "Langwert");
    if ((head & f::kLongValueSingle) != 0) {
        // The single-row case reads one pointed row, which may be flagged deleted, and cuts it to
        // the declared length if the row is longer.
        storage = pointedRow(src, pointer, "Langwert");
        if (storage.size() > length)
            storage.resize(length);
        return {storage.data(), storage.size()};
    }
    // Each row in a multi-row chain starts with a 4-byte pointer to the next row, followed by
    // data. Example: length 5000 with rows holding 2000 data bytes takes 2000, 2000, then 1000,
    // and stops because enough bytes are stored. A zero pointer also ends the chain, and then the
    // value is shorter than declared.
    storage.clear();
    std::set<std::uint32_t> seen;
    while (pointer != 0 && storage.size() < length) {
        // Revisiting a row pointer means the chain loops, which would otherwise never end.
        if (!seen.insert(pointer).second)
            corrupt("Kette eines Langwerts läuft im Kreis");
        const Page part = pointedRow(src, pointer, "Langwert");
        const Span b = view(part);
        const std::uint32_t next = b.u32(0, "Langwert");
        const std::size_t take = std::min<std::size_t>(part.size() - 4, length - storage.size());
        storage.insert(storage.end(), part.begin() + 4, part.begin() + 4 + std::ptrdiff_t(take));
        pointer = next;
    }
    return {storage.data(), storage.size()};
}

// Turns one column value's bytes into a Value according to the column's type. need() guards each
// read of a fixed width, so a short slice becomes a corruption error and not an out-of-range read.
Value decodeValue(const PageSource& src, const Column& c, Span b)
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
        // memcpy reinterprets the stored bit pattern as a float without breaking aliasing rules.
        // The same is done for double below.
        std::memcpy(&v, &bits, 4);
        return v;
    }
    case ColumnType::Double:
    case ColumnType::DateTime: {
        need(8);
        const std::uint64_t bits = b.u64(0);
        double v;
        std::memcpy(&v, &bits, 8);
        // DateTime shares the 8-byte double encoding and is only wrapped in Date.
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
        // Example: the words at offsets 1, 5, 9 and 13 are w0 to w3, and the magnitude is ((w0·2³²
        // + w1)·2³² + w2)·2³² + w3. The scale comes from the column, not from the value.
        Decimal v;
        v.negative = (b.data[0] & 0x80) != 0;
        for (int w = 0; w < 4; ++w)
            v.magnitude = (v.magnitude << 32) | b.u32(1 + 4 * std::size_t(w));
        v.scale = c.scale;
        return v;
    }
    case ColumnType::Binary:
        // Binary takes the whole slice, whatever its length, so it needs no length check.
        return jet::Bytes(b.data, b.data + b.size);
    case ColumnType::Text:
        return text(src.layout(), b);
    case ColumnType::Memo:
    case ColumnType::Ole: {
        // storage must live until the text or byte copy below is made, because the span v may
        // point into it.
        std::vector<std::uint8_t> storage;
        const Span v = longValue(src, b, storage);
        if (c.type == std::uint8_t(ColumnType::Memo))
            return text(src.layout(), v);
        return jet::Bytes(v.data, v.data + v.size);
    }
    // Bool has no bytes of its own; decodeRowInto takes its value from the null mask. So reaching
    // here, like any unknown type, is reported as not supported.
    case ColumnType::Bool:
        break;
    }
    unsupported("Die Spalte '" + c.name + "' hat die Art " + columnTypeName(c.type) +
                ", die nicht gelesen werden kann.");
}

void decodeValueInto(const PageSource& src, const Column& c, Span b, Value& out)
{
    // Text is handled separately so that a Value reused across rows keeps its string buffer. Every
    // other type replaces out with a new value.
    if (c.type == std::uint8_t(ColumnType::Text)) {
        // Decoded into the string already there, keeping its capacity.
        auto* s = std::get_if<std::u16string>(&out);
        if (!s)
            s = &out.emplace<std::u16string>();
        decodeText(src.layout(), b, *s);
        return;
    }
    out = decodeValue(src, c, b);
}

// A column's kind, place and length as a row decoder and a writer rely on
// them: a fixed value has its kind's width and lies inside a page; text
// holds at most 255 characters.
void checkColumn(const f::Layout& L, const TableDef& t, const Column& c)
{
    // Checks only the definition, with no row involved. readTableDef runs it on every column after
    // sorting them by number.
    auto bad = [&](const std::string& why) {
        corrupt("die Spalte '" + c.name + "' der Tabelle '" + t.name + "' " + why);
    };
    if (c.number >= t.maxColumns)
        bad("hat eine Nummer außerhalb der Tabelle");
    // Bool returns before the width check, so its width of 1 from fixedWidth is never compared
    // with its length.
    if (c.type == std::uint8_t(ColumnType::Bool))
        return;  // lives in the null mask: place and length are unused
    const std::uint16_t width = fixedWidth(c.type);
    if (c.fixed()) {
        // A width of 0 means an unknown or generation-dependent type. For such types the length is
        // not compared with the type, only checked to be non-zero and inside a page.
        if (width != 0 && c.length != width)
            bad("hat die Länge " + std::to_string(c.length) + " statt " + std::to_string(width) + " für ihre Art");
        if (c.length == 0)
            bad("hat die Länge 0");
        if (std::size_t(c.fixedOffset) + c.length > L.pageSize)
            bad("liegt außerhalb jeder Zeile");
    } else {
        // Access stores some fixed-size kinds among the variable values
        // (the Id and dates of several system tables): allowed.
        if (c.varIndex >= t.varColumns)
            bad("hat einen Platz außerhalb der Tabelle der variablen Werte");
    }
    // In the wide layout the limit is 510 because length counts bytes and each character takes
    // two. Both limits therefore allow 255 characters.
    if (c.type == std::uint8_t(ColumnType::Text) && c.length > (L.wideText ? 510 : 255))
        bad("ist länger als 255 Zeichen");
}

void checkPointer(const PageSource& src, std::uint32_t pointer, const std::string& what)
{
    // A zero pointer means "none" and passes. Any other pointer must name a page below the file's
    // page count.
    if (pointer != 0 && f::pageOf(pointer) >= src.pageCount())
        corrupt(what + " verweist auf Seite " + std::to_string(f::pageOf(pointer)) + " hinter dem Dateiende");
}

}  // namespace

// Out-of-range reads through a Span end here, with the label passed to the reader naming the
// structure in the message.
void Span::pastEnd(const char* what)
{
    corrupt(std::string(what) + " reicht über das Ende hinaus");
}

void decodeText(const f::Layout& layout, Span bytes, std::u16string& out)
{
    if (layout.wideText)
        decodeWide(bytes, out);
    else
        decodeSingleByte(bytes, out);
}

// Checking once that the whole row table fits inside the page lets later readers of its entries
// rely on that.
std::uint16_t rowCount(const f::Layout& L, Span page)
{
    const std::uint16_t count = page.u16(L.dataRowCount, "Zeilentabelle");
    if (L.dataRowTable + 2 * std::size_t(count) > page.size)
        corrupt("die Zeilentabelle einer Datenseite ist länger als die Seite");
    return count;
}

// Free space is the gap between the end of the row table and the lowest row start. Deleted rows
// count too, because their entries keep their offsets. Example: with the table at T and 3 rows,
// top is T+6; if the lowest start is 3000, the result is 3000−T−6. An empty page gives page size −
// T.
std::size_t freeSpace(const f::Layout& L, Span page)
{
    const std::uint16_t count = rowCount(L, page);
    const std::size_t top = L.dataRowTable + 2 * std::size_t(count);
    std::size_t low = page.size;
    for (std::uint32_t r = 0; r < count; ++r)
        low = std::min<std::size_t>(low, page.u16(L.dataRowTable + 2 * r) & f::kRowOffsetMask);
    if (low < top)
        corrupt("eine Zeile überdeckt die Zeilentabelle ihrer Seite");
    return low - top;
}

// Rows are packed downward from the page end, so row 0 ends at the page size and each later row
// ends where the previous entry starts. Example: on a 4096-byte page with entries starting at 4000
// and 3900, row 1 spans 3900 to 4000.
RowBounds rowBounds(const f::Layout& L, Span b, std::uint32_t row, bool evenDeleted)
{
    const std::uint16_t count = rowCount(L, b);
    // A row number past the table gives exists == false rather than an error, so callers can probe
    // rows freely.
    if (row >= count)
        return {};
    const std::size_t table = L.dataRowTable;
    const std::uint16_t entry = b.u16(table + 2 * row, "Zeilentabelle");
    // The previous entry's start ends this row; deleted entries still hold
    // their offsets.
    std::size_t end = b.size;
    if (row > 0)
        end = b.u16(table + 2 * (row - 1), "Zeilentabelle") & f::kRowOffsetMask;
    const std::size_t start = entry & f::kRowOffsetMask;
    RowBounds out;
    // The flag bits are returned even for a deleted row that is skipped, so callers can tell why
    // exists is false.
    out.flags = entry & ~f::kRowOffsetMask;
    if ((entry & f::kRowDeleted) != 0 && !evenDeleted)
        return out;
    // A row must start after the row table and must not reach past the next row's start or the
    // page end.
    if (start < table + 2 * std::size_t(count) || start > end || end > b.size)
        corrupt("Zeile " + std::to_string(row) + " hat eine ungültige Lage");
    out.start = start;
    out.end = end;
    out.exists = true;
    return out;
}

void requireDataPage(Span page, std::uint32_t number, std::uint32_t owner, const std::string& table)
{
    // The page must have the data-page type byte and be owned by this table.
    if (page.u8(0) != f::kPageData || page.u32(f::kDataOwnerOffset) != owner)
        corrupt("Seite " + std::to_string(number) + " der Tabelle '" + table + "' ist keine Datenseite der Tabelle");
}

// Returns a copy of a row's bytes, following overflow pointers for at most 8 hops. An owner of 0
// turns off the ownership checks. A missing row, a deleted first row, a page that is not a data
// page or a page owned by another table gives nullopt. A bad overflow chain throws.
std::optional<Page> rowBytes(const PageSource& src, std::uint32_t page, std::uint32_t row, std::uint32_t owner)
{
    const f::Layout& L = src.layout();
    for (int hop = 0; hop < 8; ++hop) {
        Page p = src.page(page);
        if (p[0] != f::kPageData)
            return std::nullopt;
        if (owner != 0 && view(p).u32(f::kDataOwnerOffset) != owner)
            return std::nullopt;
        // The target of an overflow pointer carries the deleted flag, so
        // that scans do not see the row twice.
        const RowBounds r = rowBounds(L, view(p), row, hop > 0);
        // The deleted flag counts only on the first hop, where it means the row is gone. Later
        // hops read rows with evenDeleted set.
        if (!r.exists || (hop == 0 && (r.flags & f::kRowDeleted) != 0))
            return std::nullopt;
        if ((r.flags & f::kRowOverflow) != 0) {
            // The first 4 bytes of an overflow row are the pointer to where the row now lives.
            if (r.end - r.start < 4)
                corrupt("Überlaufverweis zu kurz");
            const std::uint32_t ptr = view(p).u32(r.start, "Überlaufverweis");
            page = f::pageOf(ptr);
            row = f::rowOf(ptr);
            // A moved row stays on the table's own pages: one that points
            // into another table would be read, and deleted, as this one.
            if (owner != 0) {
                const Page target = src.page(page);
                if (target[0] != f::kPageData || view(target).u32(f::kDataOwnerOffset) != owner)
                    corrupt("eine verschobene Zeile zeigt auf Seite " + std::to_string(page) +
                            ", die nicht zu ihrer Tabelle gehört");
            }
            continue;
        }
        return Page(p.begin() + std::ptrdiff_t(r.start), p.begin() + std::ptrdiff_t(r.end));
    }
    corrupt("zu viele Überlaufverweise hintereinander");
}

// Like rowBytes but strict: one hop, rows flagged deleted are accepted, and every failure throws
// instead of returning nullopt. It is used for long-value rows and page maps.
Page pointedRow(const PageSource& src, std::uint32_t pointer, const char* what)
{
    Page p = src.page(f::pageOf(pointer));
    if (p[0] != f::kPageData)
        corrupt(std::string(what) + " zeigt auf keine Datenseite");
    const RowBounds r = rowBounds(src.layout(), view(p), f::rowOf(pointer), true);
    if (!r.exists)
        corrupt(std::string(what) + " zeigt auf keine Zeile");
    return Page(p.begin() + std::ptrdiff_t(r.start), p.begin() + std::ptrdiff_t(r.end));
}

// Reads the page map a pointer names and returns the pages whose bits are set, sorted and without
// duplicates. Any listed page past the end of the file is reported as corruption.
std::vector<std::uint32_t> usedPages(const PageSource& src, std::uint32_t pointer)
{
    const std::size_t pageSize = src.layout().pageSize;
    const std::uint32_t pages = src.pageCount();
    const Page map = pointedRow(src, pointer, "Seitenverzeichnis");
    const Span m = view(map);
    std::vector<std::uint32_t> out;
    const std::uint8_t kind = m.u8(0, "Seitenverzeichnis");
    // Bit b of byte i stands for page first + 8·i + b. Example: with first = 100, a byte 2 of 0x05
    // names pages 116 and 118. The sum is done in 64 bits so that a large first cannot wrap past
    // the end-of-file check.
    auto addBits = [&](Span bits, std::uint64_t first) {
        for (std::size_t i = 0; i < bits.size; ++i) {
            if (bits.data[i] == 0)
                continue;
            for (int bit = 0; bit < 8; ++bit) {
                if ((bits.data[i] & (1 << bit)) == 0)
                    continue;
                const std::uint64_t page = first + i * 8 + std::uint64_t(bit);
                if (page >= pages)
                    corrupt("ein Seitenverzeichnis nennt Seite " + std::to_string(page) +
                            " hinter dem Dateiende (die Datei ist wohl abgeschnitten)");
                out.push_back(std::uint32_t(page));
            }
        }
    };
    if (kind == f::kUsageInline) {
        const std::uint32_t first = m.u32(1, "Seitenverzeichnis");
        // The inline form stores the first page number after the kind byte and the bitmap after
        // the header. The length is clamped to zero instead of wrapping when the row is shorter
        // than the header.
        addBits(m.sub(f::kUsageInlineHeader, m.size - std::min(m.size, f::kUsageInlineHeader), "Seitenverzeichnis"),
                first);
    } else if (kind == f::kUsageReference) {
        // In the reference form, each 4-byte slot after the kind byte names a map page that covers
        // perPage pages. Slot i begins at page perPage·i, and empty slots (0) are skipped.
        const std::uint64_t perPage = (pageSize - f::kUsagePageHeader) * 8;
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; 1 + 4 * i + 4 <= m.size; ++i) {
            const std::uint32_t mapPage = m.u32(1 + 4 * i);
            if (mapPage == 0)
                continue;
            // A map page listed twice would add the same bits twice and make one page's coverage
            // look like two, so it is refused.
            if (!seen.insert(mapPage).second)
                corrupt("ein Seitenverzeichnis nennt Seite " + std::to_string(mapPage) + " zweimal");
            const Page p = src.page(mapPage);
            if (p[0] != f::kPageUsageMap)
                corrupt("Seitenverzeichnis zeigt auf eine falsche Seite");
            addBits(view(p).sub(f::kUsagePageHeader, pageSize - f::kUsagePageHeader, "Seitenverzeichnis"),
                    perPage * i);
        }
    } else {
        corrupt("unbekannte Art von Seitenverzeichnis");
    }
    // Both forms may name a page more than once, so sorting and then std::unique leave each page
    // once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Gives the byte width of kinds with a fixed size, and 0 for all others. readTableDef and
// checkColumn use the 0 to skip the width check.
std::uint16_t fixedWidth(std::uint8_t type)
{
    // 0x11 and up mean different things in different generations: their
    // width is not checked.
    switch (static_cast<ColumnType>(type)) {
    case ColumnType::Bool:
    case ColumnType::Byte: return 1;
    case ColumnType::Int: return 2;
    case ColumnType::Long:
    case ColumnType::Float: return 4;
    case ColumnType::Money:
    case ColumnType::Double:
    case ColumnType::DateTime: return 8;
    case ColumnType::Guid: return 16;
    case ColumnType::Numeric: return 17;
    default: return 0;
    }
}

// Builds a TableDef from the definition pages. The first page is kept whole, and each later page
// adds its bytes after the header, so the offsets in Layout apply to the joined bytes. When raw is
// given, it receives those joined bytes and the page list.
TableDef readTableDef(const PageSource& src, std::uint32_t page, const std::string& name, DefinitionBytes* raw)
{
    const f::Layout& L = src.layout();
    // Gather the definition from its chain of pages.
    DefinitionBytes own;
    DefinitionBytes& got = raw ? *raw : own;
    got = {};
    Page& def = got.bytes;
    for (std::uint32_t p = page; p != 0;) {
        // The page list serves as the visited set and also caps the chain at 64 pages, so a
        // looping or runaway chain ends in an error.
        if (std::find(got.pages.begin(), got.pages.end(), p) != got.pages.end() || got.pages.size() >= 64)
            corrupt("Kette der Tabellendefinition von '" + name + "' ist ungültig");
        const Page bytes = src.page(p);
        if (bytes[0] != f::kPageTableDef)
            corrupt("Seite " + std::to_string(p) + " ist keine Tabellendefinition");
        def.insert(def.end(), bytes.begin() + std::ptrdiff_t(def.empty() ? 0 : f::kTdefHeaderSize), bytes.end());
        got.pages.push_back(p);
        p = view(bytes).u32(f::kTdefNextPage);
    }
    const Span d = view(def);

    TableDef t;
    t.name = name;
    t.page = page;
    t.rowCount = d.u32(L.tdefRowCount, "Tabellendefinition");
    t.autoNumber = d.u32(L.tdefAutoNumber, "Tabellendefinition");
    t.maxColumns = d.u16(L.tdefMaxColumns, "Tabellendefinition");
    t.varColumns = d.u16(L.tdefVarColumns, "Tabellendefinition");
    t.usedPages = d.u32(L.tdefUsedPages, "Tabellendefinition");
    t.freePages = d.u32(L.tdefUsedPages + 4, "Tabellendefinition");
    const std::uint16_t columnCount = d.u16(L.tdefColumns, "Tabellendefinition");
    const std::uint32_t indexCount = d.u32(L.tdefIndexes, "Tabellendefinition");
    const std::uint32_t realIndexCount = d.u32(L.tdefRealIndexes, "Tabellendefinition");
    // Index counts are bounded before they size vectors and scale offsets, so a damaged count
    // cannot cause a huge allocation.
    if (indexCount > 1000 || realIndexCount > 1000)
        corrupt("unplausible Zahl von Indizes in '" + name + "'");

    // The column records start after one counter per real index. All their bytes are checked once
    // with need, so the reads in the loop need no labels.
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
        if (L.wideText)
            c.extFlags = d.u8(at + L.columnFlags + 1);
        c.fixedOffset = d.u16(at + L.columnFixedOffset);
        c.length = d.u16(at + L.columnLength);
    }
    // Names follow all column records, in the same order, each preceded by a 1- or 2-byte length,
    // depending on the layout.
    for (Column& c : t.columns) {
        const std::size_t len = L.nameLengthSize == 1 ? d.u8(at, "Spaltenname") : d.u16(at, "Spaltenname");
        at += L.nameLengthSize;
        c.name = toUtf8(text(L, d.sub(at, len, "Spaltenname")));
        at += len;
    }
    // Columns are stored in definition order; rows address them by number.
    std::stable_sort(t.columns.begin(), t.columns.end(),
                     [](const Column& a, const Column& b) { return a.number < b.number; });
    // The stable sort puts equal numbers next to each other, so comparing neighbours finds every
    // duplicate.
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        checkColumn(L, t, t.columns[i]);
        if (i > 0 && t.columns[i].number == t.columns[i - 1].number)
            corrupt("zwei Spalten der Tabelle '" + name + "' haben dieselbe Nummer");
    }
    // Each fixed value has bytes of its own: a writer would store one
    // value over another.
    std::vector<const Column*> fixed;
    for (const Column& c : t.columns)
        if (c.fixed() && c.type != std::uint8_t(ColumnType::Bool))
            fixed.push_back(&c);
    std::sort(fixed.begin(), fixed.end(), [](const Column* a, const Column* b) { return a->fixedOffset < b->fixedOffset; });
    for (const Column* c : fixed) {
        // fixedSize becomes the furthest end of any fixed value, and fixedColumnsEnd becomes one
        // past the highest fixed column number. checkFixedPart uses both. Example: values at 0
        // with length 4 and at 4 with length 8 give fixedSize 12.
        t.fixedSize = std::max<std::size_t>(t.fixedSize, std::size_t(c->fixedOffset) + c->length);
        t.fixedColumnsEnd = std::max<std::size_t>(t.fixedColumnsEnd, std::size_t(c->number) + 1);
    }
    // After sorting by offset, only neighbours need comparing. In the example above, a third value
    // at 10 with length 2 would overlap the one ending at 12.
    for (std::size_t i = 1; i < fixed.size(); ++i)
        if (std::size_t(fixed[i - 1]->fixedOffset) + fixed[i - 1]->length > fixed[i]->fixedOffset)
            corrupt("die Spalten '" + fixed[i - 1]->name + "' und '" + fixed[i]->name + "' der Tabelle '" + name +
                    "' liegen übereinander");

    // Each real index has a fixed number of column slots, and 0xFFFF marks an empty slot. Every
    // named column must exist, so later key building finds each one.
    t.realIndexes.resize(realIndexCount);
    for (std::uint32_t k = 0; k < realIndexCount; ++k) {
        RealIndex& r = t.realIndexes[k];
        const Span e = d.sub(at, L.realIndexSize, "Indexdefinition");
        for (std::size_t s = 0; s < f::kIndexColumnSlots; ++s) {
            const std::size_t o = L.realIndexColumns + f::kIndexColumnSlotSize * s;
            const std::uint16_t col = e.u16(o);
            if (col == 0xFFFF)
                continue;
            if (std::none_of(t.columns.begin(), t.columns.end(), [&](const Column& c) { return c.number == col; }))
                corrupt("ein Index der Tabelle '" + name + "' nennt eine Spalte, die es nicht gibt");
            r.columns.push_back({col, (e.u8(o + 2) & f::kIndexAscending) != 0});
        }
        r.usedPages = e.u32(L.realIndexMap);
        r.firstPage = e.u32(L.realIndexFirst);
        r.flags = e.u8(L.realIndexFlags);
        // The byte positions of the definition entry and of the counter are kept so these bytes
        // can be found again in the joined definition.
        r.definitionOffset = at;
        r.counterOffset = L.tdefEnd + std::size_t(k) * L.realIndexCounterSize;
        at += L.realIndexSize;
    }
    // Several logical indexes can share one real index. Each copies its columns and pages, and the
    // primary and foreign-key marks are combined into the real index with OR.
    std::vector<Index> logical(indexCount);
    for (Index& ix : logical) {
        const Span e = d.sub(at, L.logicalIndexSize, "Indexdefinition");
        const std::uint32_t real = e.u32(L.logicalIndexReal);
        if (real >= t.realIndexes.size())
            corrupt("Index verweist auf einen fehlenden Index");
        RealIndex& r = t.realIndexes[real];
        ix.columns = r.columns;
        ix.firstPage = r.firstPage;
        ix.flags = r.flags;
        const std::uint8_t kind = e.u8(L.logicalIndexKind);
        ix.primaryKey = kind == f::kIndexKindPrimary;
        ix.foreignKey = kind == f::kIndexKindForeign;
        r.primaryKey = r.primaryKey || ix.primaryKey;
        r.foreignKey = r.foreignKey || ix.foreignKey;
        at += L.logicalIndexSize;
    }
    for (Index& ix : logical) {
        const std::size_t len = L.nameLengthSize == 1 ? d.u8(at, "Indexname") : d.u16(at, "Indexname");
        at += L.nameLengthSize;
        ix.name = toUtf8(text(L, d.sub(at, len, "Indexname")));
        at += len;
    }
    t.indexes = std::move(logical);
    // Jet4 lists the long-value page maps of memo and OLE columns last.
    // Readers do without them; a writer without them stores no long value.
    if (L.wideText) {
        // Each entry is a column number followed by the used and free map pointers at +2 and +6.
        // The list ends at 0xFFFF or at a truncated entry, and entries for columns that are not
        // long-value columns are ignored.
        while (at + 2 <= d.size) {
            const std::uint16_t col = d.u16(at);
            if (col == 0xFFFF)
                break;
            if (at + f::kLongValueMapEntry > d.size)
                break;
            for (Column& c : t.columns)
                if (c.number == col && c.longValue()) {
                    c.lvUsed = d.u32(at + 2);
                    c.lvFree = d.u32(at + 6);
                }
            at += f::kLongValueMapEntry;
        }
    }
    return t;
}

// First checks that every stored pointer lies inside the file. Then it reads each page map through
// usedPages, which throws on a bad map, and discards the resulting lists.
void checkReferences(const PageSource& src, const TableDef& t)
{
    const std::string of = "die Tabelle '" + t.name + "'";
    checkPointer(src, t.usedPages, of);
    checkPointer(src, t.freePages, of);
    for (const RealIndex& r : t.realIndexes) {
        checkPointer(src, r.usedPages, "ein Index der Tabelle '" + t.name + "'");
        if (r.firstPage >= src.pageCount())
            corrupt("ein Index der Tabelle '" + t.name + "' beginnt auf Seite " + std::to_string(r.firstPage) +
                    " hinter dem Dateiende");
    }
    for (const Column& c : t.columns) {
        checkPointer(src, c.lvUsed, "die Spalte '" + c.name + "'");
        checkPointer(src, c.lvFree, "die Spalte '" + c.name + "'");
    }
    usedPages(src, t.usedPages);
    for (const RealIndex& r : t.realIndexes)
        if (r.usedPages != 0)
            usedPages(src, r.usedPages);
    for (const Column& c : t.columns)
        if (c.lvUsed != 0)
            usedPages(src, c.lvUsed);
}

// Pages named by an index map that are index pages must belong to this table, which is identified
// by its definition page. Other page kinds on the map are not checked here, and foreign-key
// indexes are skipped. Every page on a long-value map must be a data page tagged "LVAL" where the
// owner would be. One buffer p is reused for all reads.
void checkMapPages(const PageSource& src, const TableDef& t)
{
    Page p;
    for (const RealIndex& r : t.realIndexes) {
        if (r.usedPages == 0 || r.foreignKey)
            continue;
        for (std::uint32_t n : usedPages(src, r.usedPages)) {
            src.readPage(n, p);
            if ((p[0] == f::kPageIndexNode || p[0] == f::kPageIndexLeaf) &&
                view(p).u32(f::kIndexPageOwner) != t.page)
                corrupt("ein Index der Tabelle '" + t.name + "' nennt Seite " + std::to_string(n) +
                        ", eine Indexseite einer anderen Tabelle");
        }
    }
    for (const Column& c : t.columns) {
        if (c.lvUsed == 0)
            continue;
        for (std::uint32_t n : usedPages(src, c.lvUsed)) {
            src.readPage(n, p);
            if (p[0] != f::kPageData || std::memcmp(p.data() + f::kDataOwnerOffset, "LVAL", 4) != 0)
                corrupt("Seite " + std::to_string(n) + " der Langwerte von '" + c.name + "' in '" + t.name +
                        "' ist keine Langwertseite");
        }
    }
}

// A row starts with its column count and ends with a null mask of ceil(columns/8) bytes, so 10
// columns give 2 mask bytes. Before the mask sit the count of variable values and their offsets,
// which run backwards. Without offsets the fixed part reaches the mask.
void readFrame(const f::Layout& L, const TableDef& t, Span r, bool withOffsets, RowFrame& frame)
{
    const std::size_t rc = L.rowCountSize;
    frame.columns = rc == 1 ? r.u8(0, "Zeile") : r.u16(0, "Zeile");
    const std::size_t maskSize = (frame.columns + 7) / 8;
    r.need(rc, maskSize, "Nullmaske");
    frame.maskAt = r.size - maskSize;
    frame.fixedEnd = frame.maskAt;
    std::vector<std::size_t>& offsets = frame.offsets;
    offsets.clear();
    if (!withOffsets || t.varColumns == 0)
        return;
    const std::size_t countAt = frame.maskAt - rc;
    r.need(countAt, rc, "Zeile");
    const std::size_t varCount = rc == 1 ? r.u8(countAt) : r.u16(countAt);
    offsets.resize(varCount + 1);
    // With 2-byte counts, entry i lies at countAt − 2(i+1). There are varCount+1 entries, and the
    // last marks the end of the last value.
    if (rc == 2) {
        if (countAt < 2 * (varCount + 1))
            corrupt("Offsettabelle einer Zeile reicht über den Anfang hinaus");
        for (std::size_t i = 0; i <= varCount; ++i)
            offsets[i] = r.u16(countAt - 2 * (i + 1));
    } else {
        // One-byte offsets reach only 255, so a row has one jump byte per 256 bytes beyond the
        // first, stored just below the count. Each jump byte holds the index of the first offset
        // that lies one more 256-byte step higher. Example: with a jump byte of 3, offsets 0 to 2
        // add 0 and offsets 3 onward add 256.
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
    // Variable data starts where the fixed part ends.
    if (offsets[0] < rc || offsets[0] > frame.maskAt)
        corrupt("die variablen Werte einer Zeile beginnen außerhalb der Zeile");
    // The fixed part ends where the first variable value begins, so fixedValueAt measures fixed
    // values against that point.
    frame.fixedEnd = offsets[0];
}

// Returns nullopt when the row holds fewer columns than this column's number, as when the column
// was added after the row was written. Otherwise it returns the value's position after the column
// count, after checking that it fits in the fixed part.
std::optional<std::size_t> fixedValueAt(const f::Layout& L, const Column& c, Span, const RowFrame& frame)
{
    if (c.number >= frame.columns)
        return std::nullopt;
    const std::size_t at = L.rowCountSize + c.fixedOffset;
    if (at + c.length > frame.fixedEnd)
        corrupt("fester Wert der Spalte '" + c.name + "' liegt außerhalb des festen Teils der Zeile");
    return at;
}

void checkFixedPart(const f::Layout& L, const TableDef& t, Span r, const RowFrame& frame)
{
    // Every fixed column the row has owns a slot in its fixed part, null
    // or not: a definition that places one elsewhere does not fit the row,
    // whichever columns a decode looks at.
    if (frame.columns >= t.fixedColumnsEnd) {
        // When the row covers every fixed column, one comparison against the furthest fixed end
        // replaces checking each column.
        if (L.rowCountSize + t.fixedSize > frame.fixedEnd)
            corrupt("die festen Werte einer Zeile reichen über ihren festen Teil hinaus");
    } else {
        // For shorter rows, each fixed column is checked on its own. Columns past the row's count
        // are skipped through fixedValueAt's nullopt.
        for (const Column& c : t.columns)
            if (c.fixed() && c.type != std::uint8_t(ColumnType::Bool))
                fixedValueAt(L, c, r, frame);
    }
}

// The offset table is parsed only when a decoded column is variable. The row gets one slot per
// column, but with a projection only the listed slots are written, so the others keep whatever a
// reused row held.
void decodeRowInto(const PageSource& src, const TableDef& t, Span r, const Projection* only, Row& row,
                   RowFrame& frame)
{
    const f::Layout& L = src.layout();
    const bool anyVariable = only ? only->anyVariable
                                  : std::any_of(t.columns.begin(), t.columns.end(),
                                                [](const Column& c) { return !c.fixed(); });
    readFrame(L, t, r, anyVariable, frame);
    checkFixedPart(L, t, r, frame);
    row.resize(t.columns.size());
    const std::size_t decoded = only ? only->columns.size() : t.columns.size();
    for (std::size_t k = 0; k < decoded; ++k) {
        const std::size_t i = only ? only->columns[k] : k;
        const Column& c = t.columns[i];
        Value& out = row[i];
        if (c.type == std::uint8_t(ColumnType::Bool)) {
            // For Bool, the mask bit is the value itself, not a null flag.
            out = frame.present(r, c.number);
            continue;
        }
        if (!frame.present(r, c.number)) {
            out = std::monostate{};
            continue;
        }
        if (c.fixed()) {
            const std::optional<std::size_t> at = fixedValueAt(L, c, r, frame);
            decodeValueInto(src, c, r.sub(*at, c.length, "Wert"), out);
        } else {
            // Offsets has varCount+1 entries, so value k needs entries k and k+1.
            if (std::size_t(c.varIndex) + 1 >= frame.offsets.size()) {
                out = std::monostate{};  // the column was added after the row was written
                continue;
            }
            const std::size_t start = frame.offsets[c.varIndex];
            const std::size_t end = frame.offsets[c.varIndex + 1];
            // A value must not run backwards or into the null mask.
            if (start > end || end > frame.maskAt)
                corrupt("variabler Wert der Spalte '" + c.name + "' liegt außerhalb der Zeile");
            decodeValueInto(src, c, r.sub(start, end - start, "Wert"), out);
        }
    }
}

// Decodes all columns with a fresh row and frame. decodeRowInto with a reused row and frame avoids
// allocating for every row.
Row decodeRow(const PageSource& src, const TableDef& t, Span r)
{
    Row row;
    RowFrame frame;
    decodeRowInto(src, t, r, nullptr, row, frame);
    return row;
}

}  // namespace jet::dec
