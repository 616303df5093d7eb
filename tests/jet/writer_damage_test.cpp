// Writes to damaged files. Each file is made by our own engine and then a
// few bytes are patched: a column definition, a usage map; damage the
// writer used to trust where the reader refuses it or never looks (what
// jet-writer-fuzz hunts for). The rule "a file that checked clean before a
// write checks clean after it": the writer refuses with a Status before it
// touches a byte, or the file checks clean after the write (and mdb-export
// reads every row). Cases the writer still fails carry  until it
// decodes through the reader's checks.
#include "support.h"

#include "jet/check.h"
#include "jet/create.h"
#include "jet/format.h"
#include "jet/writer.h"

#include <functional>

namespace {

namespace f = jet::format;
constexpr const f::Layout& L = f::kJet4;
constexpr std::size_t kPage = 4096;

using Image = std::vector<std::uint8_t>;

std::uint32_t get16(const Image& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t get32(const Image& b, std::size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }
void put16(Image& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(Image& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

void save(const std::string& path, const Image& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::string shown(const jet::CheckReport& r)
{
    std::string s;
    for (const auto& l : r.lines)
        s += (l.problem ? "PROBLEM: " : "") + l.text + "\n";
    return s;
}

std::uint32_t tablePage(const std::string& path, const std::string& table)
{
    auto db = jet::Database::open(path);
    EXPECT_TRUE(db.ok()) << db.status().message();
    auto def = (*db)->table(table);
    EXPECT_TRUE(def.ok()) << def.status().message();
    return def.ok() ? def->page : 0;
}

// File offset of column `k`'s definition (tables this small keep their
// whole definition on its first page).
std::size_t columnDef(const Image& b, std::uint32_t tdef, std::size_t k)
{
    const std::size_t base = std::size_t(tdef) * kPage;
    return base + L.tdefEnd + get32(b, base + L.tdefRealIndexes) * L.realIndexCounterSize + k * L.columnSize;
}

// File offsets [begin, end) of a row, by page and slot.
std::pair<std::size_t, std::size_t> rowAt(const Image& b, std::uint32_t pointer)
{
    const std::size_t base = std::size_t(f::pageOf(pointer)) * kPage;
    const unsigned slot = f::rowOf(pointer);
    auto entry = [&](unsigned i) { return get16(b, base + L.dataRowTable + 2 * i) & f::kRowOffsetMask; };
    return {base + entry(slot), base + (slot ? entry(slot - 1) : kPage)};
}

// The row pointer of a column's long-value usage map: the list at the end
// of the table definition, after the columns, their names, the indexes and
// the index names.
std::uint32_t longValueMap(const Image& b, std::uint32_t tdef, std::uint16_t column)
{
    const std::size_t base = std::size_t(tdef) * kPage;
    const std::size_t ncols = get16(b, base + L.tdefColumns);
    const std::size_t nidx = get32(b, base + L.tdefIndexes);
    const std::size_t nreal = get32(b, base + L.tdefRealIndexes);
    std::size_t o = columnDef(b, tdef, ncols);
    for (std::size_t i = 0; i < ncols; ++i)
        o += 2 + get16(b, o);
    o += nreal * L.realIndexSize + nidx * L.logicalIndexSize;
    for (std::size_t i = 0; i < nidx; ++i)
        o += 2 + get16(b, o);
    for (; get16(b, o) != 0xFFFF; o += 10)
        if (get16(b, o) == column)
            return get32(b, o + 2);
    ADD_FAILURE() << "column " << column << " has no long-value map";
    return 0;
}

// Sets the bit for `page` in an inline usage map, moving its first page
// down to a multiple of 8 when the map starts later.
void nameInMap(Image& b, std::uint32_t pointer, std::uint32_t page)
{
    const auto [begin, end] = rowAt(b, pointer);
    ASSERT_EQ(b[begin], f::kUsageInline);
    std::uint32_t first = get32(b, begin + 1);
    if (page < first || page - first >= (end - begin - f::kUsageInlineHeader) * 8) {
        for (std::size_t i = begin + f::kUsageInlineHeader; i < end; ++i)
            ASSERT_EQ(b[i], 0) << "the map would lose pages when moved";
        first = page / 8 * 8;
        put32(b, begin + 1, first);
    }
    b[begin + f::kUsageInlineHeader + (page - first) / 8] |= std::uint8_t(1u << ((page - first) % 8));
}

jet::Row participant(std::int32_t nr, const jet::Value& amount)
{
    return {nr, std::u16string(u"Jörg"), std::u16string(u"Groß"), std::u16string(u"RV Münster"), false,
            jet::Value{}, true, jet::Date{45000.5}, amount};
}

jet::Row note(std::size_t length) { return {jet::Value{}, std::u16string(u"Boot"), std::u16string(length, u'n')}; }

const jet::TableSpec& notesTable()
{
    static const jet::TableSpec table{"Notizen",
                                      {{"Nr", jet::ColumnType::Long, 0, true},
                                       {"Titel", jet::ColumnType::Text, 40},
                                       {"Notiz", jet::ColumnType::Memo}},
                                      {{"PrimaryKey", {"Nr"}, true, true}}};
    return table;
}

// A new file with these tables and rows, made by the engine.
void make(const std::string& path, const std::vector<jet::TableSpec>& tables,
          const std::vector<std::pair<std::string, std::vector<jet::Row>>>& rows)
{
    ASSERT_TRUE(jet::createDatabase(path).ok());
    auto w = jet::Writer::open(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (const auto& t : tables)
        ASSERT_TRUE((*w)->createTable(t).ok()) << t.name;
    for (const auto& [table, batch] : rows)
        ASSERT_TRUE((*w)->insert(table, batch).ok()) << table;
}

// The rule, for one write to the damaged file at `path`: refused with the
// file untouched, or done on a file that checked clean before and checks
// clean after. (A check that finds the damage is fine: then the writer,
// which decodes like the reader, has to refuse.)
void expectSoundWrite(const std::string& path, const std::function<jet::Status(jet::Writer&)>& write)
{
    const jet::CheckReport before = jet::checkAccessFile(path);
    const Image bytes = jettest::slurp(path);
    {
        auto w = jet::Writer::open(path);
        const jet::Status s = w.ok() ? write(**w) : w.status();
        if (!s.ok()) {
            EXPECT_FALSE(s.message().empty());
            EXPECT_TRUE(jettest::slurp(path) == bytes) << "refused (" << s.message() << ") after changing the file";
            return;
        }
        EXPECT_TRUE(before.clean()) << "written although the check finds:\n" << shown(before);
    }
    const jet::CheckReport after = jet::checkAccessFile(path);
    EXPECT_TRUE(after.clean()) << shown(after);
    if (!after.clean() || !jettest::haveTool("mdb-export"))
        return;
    auto db = jet::Database::open(path);
    ASSERT_TRUE(db.ok());
    for (const std::string& table : (*db)->tableNames()) {
        std::size_t ours = 0;
        ASSERT_TRUE((*db)->scan(*(*db)->table(table), [&](jet::RowId, const jet::Row&) { return ++ours, true; }).ok());
        const std::string out = jettest::run("mdb-export -H '" + path + "' '" + table + "' 2>/dev/null");
        EXPECT_EQ(std::size_t(std::count(out.begin(), out.end(), '\n')), ours) << "mdb-export on " << table;
    }
}

// Column 8 of the participant table is GesamtBetrag (Currency, 8 bytes).
constexpr std::size_t kAmount = 8;

// A Currency column whose definition says it is 0 bytes long: an insert
// must not place 8 bytes into a fixed area sized by that length.
TEST(WriterOnDamage, InsertIntoFixedColumnOfLengthZero)
{
    jettest::TempFile file;
    make(file.str(), {jet::participantTableSpec()}, {});
    Image b = jettest::slurp(file.str());
    put16(b, columnDef(b, tablePage(file.str(), "Teilnehmer"), kAmount) + L.columnLength, 0);
    save(file.str(), b);
    expectSoundWrite(file.str(), [](jet::Writer& w) {
        return w.insert("Teilnehmer", {participant(1, jet::Money{120000})}).status();
    });
}

// In-place updates of GesamtBetrag in the first row of a page (which ends
// at the end of the page) after its definition was moved: a length of 0
// at the very end of the fixed area's room, and a full 8 bytes placed over
// the row's variable-length offsets. The row holds no amount, so reading
// it never looks there.
struct MovedColumn {
    const char* name;
    std::size_t length;
    std::size_t backFromMask;  // fixed offset = start of the null mask minus this
};

class UpdateOfMovedColumn : public testing::TestWithParam<MovedColumn> {};

TEST_P(UpdateOfMovedColumn, KeepsTheFileClean)
{
    jettest::TempFile file;
    make(file.str(), {jet::participantTableSpec()}, {{"Teilnehmer", {participant(1, jet::Value{})}}});
    const auto rows = jettest::readAll(file.str(), "Teilnehmer");
    ASSERT_EQ(rows.size(), 1u);
    const jet::RowId id = rows.begin()->first;
    ASSERT_EQ(id & 0xFF, 0) << "the first row of its page";

    Image b = jettest::slurp(file.str());
    const auto [begin, end] = rowAt(b, std::uint32_t(id));
    const std::size_t mask = (get16(b, begin) + 7) / 8;
    const std::size_t def = columnDef(b, tablePage(file.str(), "Teilnehmer"), kAmount);
    put16(b, def + L.columnLength, GetParam().length);
    put16(b, def + L.columnFixedOffset, end - begin - mask - 2 - GetParam().backFromMask);
    save(file.str(), b);
    expectSoundWrite(file.str(), [&](jet::Writer& w) {
        return w.update("Teilnehmer", id, {{"GesamtBetrag", jet::Money{0x7FFF7FFF7FFF7FFF}}}).status();
    });
}

INSTANTIATE_TEST_SUITE_P(WriterOnDamage, UpdateOfMovedColumn,
                         testing::Values(MovedColumn{"LengthZeroAtMask", 0, 0},
                                         MovedColumn{"OverVariableOffsets", 8, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A memo column's long-value map also names the first index page of a
// table made later (the highest page it names): long values must go to
// data pages only, never onto that index page.
TEST(WriterOnDamage, LongValueMapNamingAnIndexPage)
{
    jettest::TempFile file;
    jet::TableSpec later = jet::participantTableSpec();
    later.name = "Später";
    make(file.str(), {notesTable()}, {{"Notizen", {note(2000)}}});
    {
        auto w = jet::Writer::open(file.str());
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->createTable(later).ok());
    }
    std::uint32_t indexPage = 0;
    {
        auto db = jet::Database::open(file.str());
        ASSERT_TRUE(db.ok());
        indexPage = (*db)->table("Später")->indexes.at(0).firstPage;
    }
    Image b = jettest::slurp(file.str());
    ASSERT_EQ(b[std::size_t(indexPage) * kPage], f::kPageIndexLeaf);
    nameInMap(b, longValueMap(b, tablePage(file.str(), "Notizen"), 2), indexPage);
    save(file.str(), b);
    // What the writer refuses, the check reports.
    EXPECT_FALSE(jet::checkAccessFile(file.str()).clean());
    expectSoundWrite(file.str(), [](jet::Writer& w) { return w.insert("Notizen", {note(1500)}).status(); });
}

// An empty table's usage map names the page just past the end of the file
// (the reader ignores pages beyond the end): pages the writer appends for
// another table must not become this table's pages.
TEST(WriterOnDamage, UsageMapNamingThePagePastTheEnd)
{
    jettest::TempFile file;
    jet::TableSpec empty = jet::participantTableSpec();
    empty.name = "Leer";
    make(file.str(), {empty, jet::participantTableSpec()}, {});
    Image b = jettest::slurp(file.str());
    const std::uint32_t pages = std::uint32_t(b.size() / kPage);
    const std::uint32_t leer = tablePage(file.str(), "Leer");
    nameInMap(b, get32(b, std::size_t(leer) * kPage + L.tdefUsedPages), pages);
    save(file.str(), b);
    expectSoundWrite(file.str(), [](jet::Writer& w) {
        return w.insert("Teilnehmer", {participant(1, jet::Money{10000}), participant(2, jet::Value{})}).status();
    });
}

}  // namespace
