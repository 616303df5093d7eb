// The writer's page layer: data-page rows, usage maps, table definitions
// and rows. Everything it reads goes through the shared decoding layer
// (decode.h) over the pager's images, so the writer checks exactly what the
// reader checks; only what writing needs is its own (adding rows, writing
// usage maps, patching a definition).
#include "jet/writer_internal.h"

#include <algorithm>
#include <cerrno>

namespace jet::wr {

RowSpan rowSpan(const std::uint8_t* page, unsigned row)
{
    const dec::RowBounds b = dec::rowBounds(format::kJet4, {page, kPage}, row, true);
    if (!b.exists)
        return {};
    return {std::uint16_t(b.start), std::uint16_t(b.end),
            std::uint16_t(b.flags & (format::kRowDeleted | format::kRowOverflow))};
}

std::size_t freeSpace(const std::uint8_t* page) { return dec::freeSpace(format::kJet4, {page, kPage}); }

std::uint8_t* ownedDataPage(Pager& pager, std::uint32_t n, std::uint32_t owner, const std::string& table)
{
    std::uint8_t* pg = pager.page(n);
    if (owner != 0) {
        dec::requireDataPage({pg, kPage}, n, owner, table);
    } else if (pg[0] != format::kPageData || std::memcmp(pg + format::kDataOwnerOffset, "LVAL", 4) != 0) {
        corrupt("Seite " + std::to_string(n) + " der Langwerte von '" + table + "' ist keine Langwertseite");
    }
    freeSpace(pg);  // its offset table must fit the page before rows are added
    return pg;
}

unsigned addRow(std::uint8_t* page, const std::vector<std::uint8_t>& row)
{
    // Below the lowest row, above the grown offset table: checked, so a
    // page whose table or rows lie elsewhere is refused, never overwritten.
    const std::size_t room = freeSpace(page);
    const unsigned rows = dec::rowCount(format::kJet4, {page, kPage});
    if (row.size() + 2 > room || rows >= format::kMaxRowsPerPage)
        corrupt("kein Platz für eine Zeile auf der Seite");
    const unsigned begin = unsigned(format::kJet4.dataRowTable + 2 * rows + room - row.size());
    std::memcpy(page + begin, row.data(), row.size());
    put16(page + format::kJet4.dataRowTable + 2 * rows, begin);
    put16(page + format::kJet4.dataRowCount, rows + 1);
    put16(page + format::kDataFree, std::uint32_t(freeSpace(page)));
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
    const std::vector<std::uint32_t> pages = dec::usedPages(PagerSource(pager), pointer);
    return {pages.begin(), pages.end()};
}

void writeUsageMap(Pager& pager, std::uint32_t pointer, const std::set<std::uint32_t>& pages)
{
    // Only a row that reads as a usage map now is rewritten as one: a
    // pointer to any other row (another table's data) is damage.
    readUsageMap(pager, pointer);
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
    WTable t;
    static_cast<TableDef&>(t) = dec::readTableDef(PagerSource(pager), tdefPage, name, &t.raw);
    std::uint8_t head[format::kHeaderCryptOffset + format::kHeaderCryptSizeJet4];
    std::memcpy(head, pager.page(0), sizeof head);
    format::rc4(format::kHeaderKey, 4, head + format::kHeaderCryptOffset, format::kHeaderCryptSizeJet4);
    t.textOrder = textOrderOf(false, get16(head + format::kSortOrderVersionOffsetJet4));
    return t;
}

void storeTable(Pager& pager, const WTable& t)
{
    std::vector<std::uint8_t> d = t.raw.bytes;
    put32(&d[format::kJet4.tdefRowCount], t.rowCount);
    put32(&d[format::kJet4.tdefAutoNumber], t.autoNumber);
    for (std::size_t k = 0; k < t.realIndexes.size(); ++k) {
        const RealIndex& x = t.realIndexes[k];
        // An index this write did not rebuild keeps the count it has.
        if (k < t.distinctKeys.size())
            put32(&d[x.counterOffset + format::kRealIndexCounterDistinct], t.distinctKeys[k]);
        put32(&d[x.definitionOffset + format::kJet4.realIndexFirst], x.firstPage);
    }
    // Split back onto the definition pages.
    std::size_t o = 0;
    for (std::size_t i = 0; i < t.raw.pages.size(); ++i) {
        std::uint8_t* pg = pager.page(t.raw.pages[i]);
        std::size_t from = i == 0 ? 0 : format::kTdefHeaderSize;
        std::size_t n = kPage - from;
        if (std::memcmp(pg + from, &d[o], n) != 0) {
            std::memcpy(pg + from, &d[o], n);
            pager.touch(t.raw.pages[i]);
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

Row decodeRow(Pager& pager, const WTable& t, const std::uint8_t* r, std::size_t size,
              const std::vector<bool>* wanted)
{
    dec::Projection only;
    if (wanted)
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if ((*wanted)[i]) {
                only.columns.push_back(i);
                only.anyVariable = only.anyVariable || !t.columns[i].fixed();
            }
    Row row;
    dec::RowFrame frame;
    dec::decodeRowInto(PagerSource(pager), t, {r, size}, wanted ? &only : nullptr, row, frame);
    return row;
}

}  // namespace jet::wr
