// The writer's page layer: the page cache with fcntl locks and ordered,
// synced write-back; data-page rows; usage maps; reading a table definition
// and decoding rows as far as the writer needs them (index keys, update
// checks).
#include "jet/writer_internal.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace jet::wr {

void fail(Status s) { throw Failure{std::move(s)}; }

std::string systemText(int error)
{
    switch (error) {
    case EEXIST: return "die Datei gibt es schon";
    case ENOENT: return "Datei oder Ordner fehlt";
    case EACCES:
    case EPERM: return "keine Berechtigung";
    case EROFS: return "das Laufwerk ist schreibgeschützt";
    case ENOSPC: return "das Laufwerk ist voll";
    case EISDIR: return "das ist ein Ordner";
    case EIO: return "Ein-/Ausgabefehler des Laufwerks";
    default: return std::strerror(error);
    }
}
void corrupt(const std::string& what)
{
    fail(Status::corruption("Die Datenbankdatei ist beschädigt: " + what + "."));
}

RowSpan rowSpan(const std::uint8_t* page, unsigned row)
{
    unsigned rows = get16(page + format::kJet4.dataRowCount);
    if (row >= rows || kDataHeader + 2 * rows > kPage)
        return {};
    auto entry = [&](unsigned i) { return get16(page + kDataHeader + 2 * i); };
    std::uint16_t e = entry(row);
    unsigned begin = e & format::kRowOffsetMask;
    unsigned end = row ? (entry(row - 1) & format::kRowOffsetMask) : kPage;  // rows grow downwards
    if (begin < kDataHeader + 2 * rows || begin > end || end > kPage)
        corrupt("Zeilenversatz außerhalb der Seite");
    return {std::uint16_t(begin), std::uint16_t(end),
            std::uint16_t(e & (format::kRowDeleted | format::kRowOverflow))};
}

std::size_t freeSpace(const std::uint8_t* page)
{
    unsigned rows = get16(page + format::kJet4.dataRowCount);
    unsigned low = rows ? (get16(page + kDataHeader + 2 * (rows - 1)) & format::kRowOffsetMask) : kPage;
    std::size_t top = kDataHeader + 2 * rows;
    return low > top ? low - top : 0;
}

unsigned addRow(std::uint8_t* page, const std::vector<std::uint8_t>& row)
{
    unsigned rows = get16(page + format::kJet4.dataRowCount);
    unsigned low = rows ? (get16(page + kDataHeader + 2 * (rows - 1)) & format::kRowOffsetMask) : kPage;
    unsigned begin = low - unsigned(row.size());
    std::memcpy(page + begin, row.data(), row.size());
    put16(page + kDataHeader + 2 * rows, begin);
    put16(page + format::kJet4.dataRowCount, rows + 1);
    put16(page + kDataFree, std::uint32_t(freeSpace(page)));
    return rows;
}

// ---- usage maps -----------------------------------------------------------

namespace {
struct MapRow {
    std::uint8_t* data;
    std::size_t size;
};
MapRow mapRow(Pager& pager, std::uint32_t pointer)
{
    std::uint8_t* pg = pager.page(format::pageOf(pointer));
    if (pg[0] != format::kPageData)
        corrupt("Belegungstabelle auf falscher Seite");
    RowSpan s = rowSpan(pg, format::rowOf(pointer));
    if (s.end - s.begin < 5)
        corrupt("Belegungstabelle fehlt");
    return {pg + s.begin, std::size_t(s.end - s.begin)};
}
}  // namespace

std::set<std::uint32_t> readUsageMap(Pager& pager, std::uint32_t pointer)
{
    std::set<std::uint32_t> pages;
    MapRow m = mapRow(pager, pointer);
    if (m.data[0] == format::kUsageInline) {
        std::uint32_t start = get32(m.data + 1);
        for (std::size_t i = 0; i < (m.size - 5) * 8; ++i)
            if (m.data[5 + i / 8] >> (i % 8) & 1)
                pages.insert(start + std::uint32_t(i));
    } else if (m.data[0] == format::kUsageReference) {
        std::vector<std::uint32_t> refs;
        for (std::size_t k = 0; 1 + 4 * k + 4 <= m.size; ++k)
            refs.push_back(get32(m.data + 1 + 4 * k));
        for (std::size_t k = 0; k < refs.size(); ++k) {
            if (!refs[k])
                continue;
            const std::uint8_t* mp = pager.page(refs[k]);
            if (mp[0] != format::kPageUsageMap)
                corrupt("Belegungsseite hat den falschen Typ");
            for (std::uint32_t i = 0; i < kMapPageBits; ++i)
                if (mp[4 + i / 8] >> (i % 8) & 1)
                    pages.insert(std::uint32_t(k) * kMapPageBits + i);
        }
    } else {
        corrupt("unbekannte Art der Belegungstabelle");
    }
    return pages;
}

void writeUsageMap(Pager& pager, std::uint32_t pointer, const std::set<std::uint32_t>& pages)
{
    MapRow m = mapRow(pager, pointer);
    pager.touch(format::pageOf(pointer));
    std::size_t bits = (m.size - 5) * 8;
    std::uint32_t start = pages.empty() ? 0 : *pages.begin() / 8 * 8;
    if (pages.empty() || *pages.rbegin() - start < bits) {
        std::memset(m.data, 0, m.size);
        m.data[0] = format::kUsageInline;
        put32(m.data + 1, start);
        for (auto p : pages)
            m.data[5 + (p - start) / 8] |= std::uint8_t(1u << ((p - start) % 8));
        return;
    }
    // Too wide for the row: one bitmap page per 32736 pages, referenced here.
    std::vector<std::uint32_t> refs((m.size - 1) / 4, 0);
    if (m.data[0] == format::kUsageReference)
        for (std::size_t k = 0; k < refs.size(); ++k)
            refs[k] = get32(m.data + 1 + 4 * k);
    if (*pages.rbegin() / kMapPageBits >= refs.size())
        fail(Status::notSupported("Die Datei ist für die Belegungstabelle zu groß."));
    for (std::size_t k = 0; k < refs.size(); ++k) {
        std::uint32_t lo = std::uint32_t(k) * kMapPageBits;
        bool needed = pages.lower_bound(lo) != pages.end() && *pages.lower_bound(lo) < lo + kMapPageBits;
        if (!needed && !refs[k])
            continue;
        std::uint8_t* mp;
        if (!refs[k]) {
            mp = pager.allocate(&refs[k]);
            claimInGlobalMap(pager, refs[k]);
            m = mapRow(pager, pointer);  // find the row again after the allocation
        } else {
            mp = pager.page(refs[k]);
            pager.touch(refs[k]);
        }
        std::memset(mp, 0, kPage);
        mp[0] = format::kPageUsageMap;
        mp[1] = 0x01;
        for (auto it = pages.lower_bound(lo); it != pages.end() && *it < lo + kMapPageBits; ++it)
            mp[4 + (*it - lo) / 8] |= std::uint8_t(1u << ((*it - lo) % 8));
    }
    std::memset(m.data, 0, m.size);
    m.data[0] = format::kUsageReference;
    for (std::size_t k = 0; k < refs.size(); ++k)
        put32(m.data + 1 + 4 * k, refs[k]);
}

void claimInGlobalMap(Pager& pager, std::uint32_t page)
{
    if (pager.count() <= 1)
        return;
    std::uint8_t* pg = pager.page(1);
    if (pg[0] != format::kPageData || get16(pg + format::kJet4.dataRowCount) == 0)
        return;
    RowSpan s = rowSpan(pg, 0);
    std::uint8_t* m = pg + s.begin;
    std::size_t size = s.end - s.begin;
    if (size < 5 || m[0] != format::kUsageInline)
        return;  // a referenced global map is left alone: it only lists pages inside the file
    std::uint32_t start = get32(m + 1);
    if (page < start || page - start >= (size - 5) * 8)
        return;
    std::uint32_t bit = page - start;
    if (m[5 + bit / 8] >> (bit % 8) & 1) {
        m[5 + bit / 8] &= std::uint8_t(~(1u << (bit % 8)));
        pager.touch(1);
    }
}

// ---- table definitions ----------------------------------------------------

WTable readTable(Pager& pager, std::uint32_t tdefPage, std::string name)
{
    const auto& L = format::kJet4;
    WTable t;
    t.name = std::move(name);
    t.page = tdefPage;
    std::uint32_t p = tdefPage;
    while (p) {
        if (t.defPages.size() > 64 || std::find(t.defPages.begin(), t.defPages.end(), p) != t.defPages.end())
            corrupt("Tabellendefinition ohne Ende");
        const std::uint8_t* pg = pager.page(p);
        if (pg[0] != format::kPageTableDef)
            corrupt("Tabellendefinition auf falscher Seite");
        if (t.def.empty())
            t.def.assign(pg, pg + kPage);
        else
            t.def.insert(t.def.end(), pg + format::kTdefHeaderSize, pg + kPage);
        t.defPages.push_back(p);
        p = get32(pg + format::kTdefNextPage);
    }
    const std::vector<std::uint8_t>& d = t.def;
    auto need = [&](std::size_t end) {
        if (end > d.size())
            corrupt("Tabellendefinition zu kurz");
    };
    need(L.tdefEnd);
    t.rowCount = get32(&d[L.tdefRowCount]);
    t.autoNumber = get32(&d[kTdefAutoNumber]);
    t.maxColumns = get16(&d[L.tdefMaxColumns]);
    t.varColumns = get16(&d[L.tdefVarColumns]);
    unsigned ncols = get16(&d[L.tdefColumns]);
    std::uint32_t nidx = get32(&d[L.tdefIndexes]);
    std::uint32_t nreal = get32(&d[L.tdefRealIndexes]);
    if (nidx > 1000 || nreal > 1000)
        corrupt("unmögliche Zahl von Indizes");
    t.usedMap = get32(&d[L.tdefUsedPages]);
    t.freeMap = get32(&d[L.tdefUsedPages + 4]);
    std::size_t o = L.tdefEnd + nreal * L.realIndexCounterSize;
    need(o + ncols * L.columnSize);
    for (unsigned i = 0; i < ncols; ++i, o += L.columnSize) {
        WColumn c;
        c.type = d[o];
        c.number = get16(&d[o + L.columnNumber]);
        c.varIndex = get16(&d[o + L.columnVarIndex]);
        c.flags = d[o + L.columnFlags];
        c.extFlags = d[o + L.columnFlags + 1];
        c.fixedOffset = get16(&d[o + L.columnFixedOffset]);
        c.length = get16(&d[o + L.columnLength]);
        t.columns.push_back(c);
    }
    for (auto& c : t.columns) {
        need(o + 2);
        unsigned len = get16(&d[o]);
        need(o + 2 + len);
        c.name = toUtf8(decodeText(&d[o + 2], len));
        o += 2 + len;
    }
    for (std::uint32_t i = 0; i < nreal; ++i, o += kRealIdxSize) {
        need(o + kRealIdxSize);
        WIndex x;
        for (std::size_t k = 0; k < format::kIndexColumnSlots; ++k) {
            std::uint16_t col = get16(&d[o + 4 + 3 * k]);
            if (col != 0xFFFF)
                x.columns.emplace_back(col, d[o + 6 + 3 * k] != 0);
        }
        x.mapPointer = get32(&d[o + kRealIdxMap]);
        x.firstPage = get32(&d[o + kRealIdxFirst]);
        x.flags = d[o + kRealIdxFlags];
        x.defOffset = o;
        x.counterOffset = L.tdefEnd + i * L.realIndexCounterSize;
        t.indexes.push_back(x);
    }
    for (std::uint32_t i = 0; i < nidx; ++i, o += L.logicalIndexSize) {
        need(o + L.logicalIndexSize);
        std::uint32_t real = get32(&d[o + L.logicalIndexReal]);
        if (real < t.indexes.size() && d[o + L.logicalIndexKind] == format::kIndexKindPrimary)
            t.indexes[real].primary = true;
        if (d[o + L.logicalIndexKind] == format::kIndexKindForeign)
            t.foreignKeys = true;
    }
    for (std::uint32_t i = 0; i < nidx; ++i) {
        need(o + 2);
        o += 2 + get16(&d[o]);
    }
    while (true) {
        need(o + 2);
        std::uint16_t col = get16(&d[o]);
        if (col == 0xFFFF)
            break;
        need(o + 10);
        for (auto& c : t.columns)
            if (c.number == col) {
                c.lvUsed = get32(&d[o + 2]);
                c.lvFree = get32(&d[o + 6]);
            }
        o += 10;
    }
    for (auto& c : t.columns)
        if (c.number >= t.maxColumns)
            corrupt("Spaltennummer außerhalb der Tabelle");
    return t;
}

void storeTable(Pager& pager, const WTable& t)
{
    std::vector<std::uint8_t> d = t.def;
    put32(&d[format::kJet4.tdefRowCount], t.rowCount);
    put32(&d[kTdefAutoNumber], t.autoNumber);
    for (const auto& x : t.indexes) {
        put32(&d[x.counterOffset + 4], t.rowCount);
        put32(&d[x.defOffset + kRealIdxFirst], x.firstPage);
    }
    // Split back onto the definition pages.
    std::size_t o = 0;
    for (std::size_t i = 0; i < t.defPages.size(); ++i) {
        std::uint8_t* pg = pager.page(t.defPages[i]);
        std::size_t from = i == 0 ? 0 : format::kTdefHeaderSize;
        std::size_t n = kPage - from;
        if (std::memcmp(pg + from, &d[o], n) != 0) {
            std::memcpy(pg + from, &d[o], n);
            pager.touch(t.defPages[i]);
        }
        o += n;
    }
}

// ---- text and rows ----------------------------------------------------------

std::vector<std::uint8_t> encodeText(std::u16string_view s, bool compressible)
{
    std::vector<std::uint8_t> out;
    bool narrow = compressible && s.size() > 2 &&
                  std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= 1 && c <= 0xFF; });
    if (narrow) {
        out = {0xFF, 0xFE};
        for (char16_t c : s)
            out.push_back(std::uint8_t(c));
    } else {
        for (char16_t c : s)
            append16(out, c);
    }
    return out;
}

std::u16string decodeText(const std::uint8_t* p, std::size_t n)
{
    std::u16string s;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        bool narrow = true;
        for (std::size_t i = 2; i < n;) {
            if (p[i] == 0) {
                narrow = !narrow;
                ++i;
            } else if (narrow) {
                s.push_back(p[i++]);
            } else if (i + 1 < n) {
                s.push_back(char16_t(p[i] | p[i + 1] << 8));
                i += 2;
            } else {
                break;
            }
        }
        return s;
    }
    for (std::size_t i = 0; i + 1 < n; i += 2)
        s.push_back(char16_t(p[i] | p[i + 1] << 8));
    return s;
}

namespace {
Bytes readLongValue(Pager& pager, const std::uint8_t* h, std::size_t avail)
{
    std::uint32_t word = get32(h);
    std::uint32_t len = word & format::kLongValueLengthMask;
    Bytes out;
    if (word & format::kLongValueInline) {
        if (len > avail - format::kLongValueHeader)
            corrupt("Memo länger als die Zeile");
        return Bytes(h + format::kLongValueHeader, h + format::kLongValueHeader + len);
    }
    std::uint32_t ptr = get32(h + 4);
    bool single = word & format::kLongValueSingle;
    for (int hops = 0; ptr && out.size() < len; ++hops) {
        if (hops > 1 << 20)
            corrupt("Memo-Kette ohne Ende");
        const std::uint8_t* pg = pager.page(format::pageOf(ptr));
        RowSpan s = rowSpan(pg, format::rowOf(ptr));
        if (pg[0] != format::kPageData || s.begin == s.end)
            corrupt("Memo verweist ins Leere");
        const std::uint8_t* r = pg + s.begin;
        std::size_t n = s.end - s.begin;
        if (single) {
            out.assign(r, r + std::min<std::size_t>(n, len));
            break;
        }
        if (n < 4)
            corrupt("Memo-Teil zu kurz");
        ptr = get32(r);
        out.insert(out.end(), r + 4, r + std::min<std::size_t>(n, 4 + (len - out.size())));
    }
    if (out.size() != len)
        corrupt("Memo kürzer als angegeben");
    return out;
}
}  // namespace

Row decodeRow(Pager& pager, const WTable& t, const std::uint8_t* r, std::size_t size,
              const std::vector<bool>* wanted)
{
    Row row(t.columns.size());
    if (size < 2)
        corrupt("Zeile zu kurz");
    unsigned ncols = get16(r);
    std::size_t maskSize = (ncols + 7) / 8;
    if (2 + maskSize > size)
        corrupt("Zeile zu kurz");
    const std::uint8_t* mask = r + size - maskSize;
    std::vector<std::uint16_t> offs;
    if (t.varColumns) {
        if (size < maskSize + 4)
            corrupt("Zeile zu kurz");
        unsigned nvar = get16(r + size - maskSize - 2);
        if (size < maskSize + 4 + 2 * nvar)
            corrupt("Zeile zu kurz");
        for (unsigned i = 0; i <= nvar; ++i)  // the last entry is the end of the data
            offs.push_back(get16(r + size - maskSize - 4 - 2 * i));
    }
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (wanted && !(*wanted)[i])
            continue;
        const WColumn& c = t.columns[i];
        bool present = c.number < ncols && (mask[c.number / 8] >> (c.number % 8) & 1);
        if (c.type == std::uint8_t(ColumnType::Bool)) {
            row[i] = present;
            continue;
        }
        if (!present)
            continue;
        const std::uint8_t* p;
        std::size_t n;
        if (c.fixed()) {
            p = r + 2 + c.fixedOffset;
            n = c.length;
            if (2 + std::size_t(c.fixedOffset) + n > size)
                corrupt("fester Wert außerhalb der Zeile");
        } else {
            if (c.varIndex + 1 >= offs.size())
                continue;
            std::size_t a = offs[c.varIndex], b = offs[c.varIndex + 1];
            if (a > b || b > size)
                corrupt("variabler Wert außerhalb der Zeile");
            p = r + a;
            n = b - a;
        }
        switch (ColumnType(c.type)) {
        case ColumnType::Byte: row[i] = std::uint8_t(p[0]); break;
        case ColumnType::Int: row[i] = std::int16_t(get16(p)); break;
        case ColumnType::Long: row[i] = std::int32_t(get32(p)); break;
        case ColumnType::Money: {
            std::uint64_t v = get32(p) | std::uint64_t(get32(p + 4)) << 32;
            row[i] = Money{std::int64_t(v)};
            break;
        }
        case ColumnType::Float: {
            float f;
            std::memcpy(&f, p, 4);
            row[i] = f;
            break;
        }
        case ColumnType::Double:
        case ColumnType::DateTime: {
            double v;
            std::memcpy(&v, p, 8);
            if (c.type == std::uint8_t(ColumnType::Double))
                row[i] = v;
            else
                row[i] = Date{v};
            break;
        }
        case ColumnType::Text: row[i] = decodeText(p, n); break;
        case ColumnType::Binary: row[i] = Bytes(p, p + n); break;
        case ColumnType::Memo:
        case ColumnType::Ole: {
            if (n < format::kLongValueHeader)
                corrupt("Memo-Kopf zu kurz");
            Bytes b = readLongValue(pager, p, n);
            if (c.type == std::uint8_t(ColumnType::Memo))
                row[i] = decodeText(b.data(), b.size());
            else
                row[i] = std::move(b);
            break;
        }
        default: row[i] = Bytes(p, p + n); break;  // kinds the desk never writes
        }
    }
    return row;
}

}  // namespace jet::wr
