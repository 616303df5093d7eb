// Deleting rows. A deleted row keeps its bytes; only its entry in the page's
// offset table gets the deleted flag, which is how every reader (Access
// included) skips it, and its space is reclaimed when Access compacts the
// file. Overflow rows lose both slots. Long values of the row are freed the
// same way, piece by piece, as far as their chain checks out: a chain that
// looks wrong is left alone rather than risk flagging another row's data.
// Indexes are rebuilt from the remaining rows, as insert rebuilds them.
#include "jet/writer.h"
#include "jet/writer_internal.h"

#include <algorithm>

namespace jet::wr {

namespace {

constexpr std::uint32_t kMaxLongValuePieces = 1u << 20;

// The page and slot of a live row of `t` on a data page of the table, or
// nullptr when the slot does not hold one.
std::uint8_t* liveSlot(Pager& pager, const WTable& t, std::uint32_t page, unsigned slot, RowSpan* span)
{
    if (page < 3 || page >= pager.count())
        return nullptr;
    std::uint8_t* pg = pager.page(page);
    if (pg[0] != format::kPageData || get32(pg + format::kDataOwnerOffset) != t.page)
        return nullptr;
    *span = rowSpan(pg, slot);
    if (span->begin == span->end || (span->flags & format::kRowDeleted))
        return nullptr;
    return pg;
}

// Access sets both flag bits on a row it deletes (see the fixtures), and
// some readers, mdbtools among them, skip a row only by the overflow bit.
void markDeleted(Pager& pager, std::uint32_t page, std::uint8_t* pg, unsigned slot)
{
    std::uint8_t* entry = pg + format::kJet4.dataRowTable + 2 * slot;
    put16(entry, get16(entry) | format::kRowDeleted | format::kRowOverflow);
    pager.touch(page);
}

// Flags the pieces of one long value deleted. Only rows on long-value
// pages that are still live are touched; the walk stops at the first
// piece that does not fit.
void freeLongValue(Pager& pager, const std::uint8_t* header)
{
    const std::uint32_t word = get32(header);
    if (word & format::kLongValueInline)
        return;
    const bool single = word & format::kLongValueSingle;
    std::uint32_t ptr = get32(header + 4);
    for (std::uint32_t hops = 0; ptr && hops < kMaxLongValuePieces; ++hops) {
        const std::uint32_t page = format::pageOf(ptr);
        if (page < 3 || page >= pager.count())
            return;
        std::uint8_t* pg = pager.page(page);
        if (pg[0] != format::kPageData || std::memcmp(pg + format::kDataOwnerOffset, "LVAL", 4) != 0)
            return;
        const RowSpan s = rowSpan(pg, format::rowOf(ptr));
        if (s.begin == s.end || s.flags)
            return;
        const std::uint32_t next = single || s.end - s.begin < 4 ? 0 : get32(pg + s.begin);
        markDeleted(pager, page, pg, format::rowOf(ptr));
        ptr = next;
    }
}

// The long-value headers (memo, OLE) of a row's present values.
void freeLongValues(Pager& pager, const WTable& t, const std::uint8_t* r, std::size_t size)
{
    const dec::Span row{r, size};
    dec::RowFrame frame;
    dec::readFrame(format::kJet4, t, row, true, frame);
    for (const Column& c : t.columns) {
        if (!c.longValue() || !frame.present(row, c.number) || std::size_t(c.varIndex) + 1 >= frame.offsets.size())
            continue;
        const std::size_t a = frame.offsets[c.varIndex], b = frame.offsets[c.varIndex + 1u];
        if (a <= b && b <= frame.maskAt && b - a >= format::kLongValueHeader)
            freeLongValue(pager, r + a);
    }
}

// Deletes one row inside a session; false when it was not there.
bool removeRow(Session& s, WTable& t, RowId id)
{
    Pager& pager = s.pager;
    if (t.foreignKeys())
        fail(Status::notSupported("Die Tabelle '" + t.name +
                                  "' hat Beziehungen zu anderen Tabellen; Zeilen werden dort nicht gelöscht."));
    if (id < 0 || id > makeRowId(format::kMaxPages, 0xFF))
        return false;
    const std::uint32_t page = std::uint32_t(id >> 8);
    const unsigned slot = unsigned(id & 0xFF);
    RowSpan home;
    std::uint8_t* pg = liveSlot(pager, t, page, slot, &home);
    if (!pg)
        return false;

    // Where the data lives: here, or on the page an overflow entry names.
    std::uint32_t dataPage = page;
    unsigned dataSlot = slot;
    RowSpan data = home;
    std::uint8_t* dpg = pg;
    if (home.flags & format::kRowOverflow) {
        if (home.end - home.begin < 4)
            corrupt("Überlaufzeiger zu kurz");
        const std::uint32_t ptr = get32(pg + home.begin);
        dataPage = format::pageOf(ptr);
        dataSlot = format::rowOf(ptr);
        if (dataPage >= pager.count())
            corrupt("Überlaufzeile hinter dem Dateiende");
        dpg = pager.page(dataPage);
        pg = pager.page(page);
        data = rowSpan(dpg, dataSlot);
        if (dpg[0] != format::kPageData || data.begin == data.end)
            corrupt("Überlaufzeile fehlt");
        if (get32(dpg + format::kDataOwnerOffset) != t.page)
            corrupt("eine verschobene Zeile zeigt auf Seite " + std::to_string(dataPage) +
                    ", die nicht zu ihrer Tabelle gehört");
    }

    freeLongValues(pager, t, dpg + data.begin, std::size_t(data.end - data.begin));
    if (dataPage != page || dataSlot != slot)
        markDeleted(pager, dataPage, pager.page(dataPage), dataSlot);
    markDeleted(pager, page, pager.page(page), slot);

    // The row is now skipped by the scan: every index is rebuilt from the
    // rows that remain.
    if (!t.realIndexes.empty()) {
        std::vector<std::vector<IndexEntry>> entries = storedIndexEntries(pager, t);
        t.distinctKeys.clear();
        for (std::size_t k = 0; k < t.realIndexes.size(); ++k) {
            sortIndexEntries(entries[k]);
            t.distinctKeys.push_back(buildIndex(pager, t, t.realIndexes[k], entries[k]));
        }
    }

    if (t.rowCount > 0)  // a count that has drifted to 0 stays there
        --t.rowCount;
    storeTable(pager, t);
    for (auto p : t.raw.pages)
        s.metaPages.insert(p);
    return true;
}

}  // namespace

}  // namespace jet::wr

namespace jet {

using namespace wr;

Result<Writer::Update> Writer::remove(std::string_view table, RowId row)
{
    return guarded([&]() -> Result<Update> {
        Session s(impl_->fd, impl_->journal);
        const std::uint32_t page = findTable(s.pager, table);
        if (!page)
            return Status::invalidArgument("Die Tabelle '" + std::string(table) + "' gibt es nicht.");
        WTable t = readTable(s.pager, page, std::string(table));
        if (!removeRow(s, t, row))
            return Update::Gone;
        s.commit();
        return Update::Done;
    });
}

}  // namespace jet
