// The writer is exactly as strict as the reader: a participant file with one
// damaged field in its table definition, usage map or data page is refused
// by the reader, and every write the desk or an import would make is
// refused before a byte of the file changes (the sanitizer build turns a
// write past a page into a failure here). Cut files are refused at open.
#include "jet/create.h"
#include "jet/database.h"
#include "jet/format.h"
#include "jet/writer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace jet;
using jettest::slurp;
using jettest::TempFile;

constexpr std::size_t kPage = 4096;

std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

// A participant file of our own making: 300 rows on several data pages.
struct Sample {
    std::vector<std::uint8_t> bytes;
    TableDef table;
};
const Sample& sample()
{
    static const Sample s = [] {
        TempFile file;
        EXPECT_TRUE(createDatabase(file.str()).ok());
        auto w = Writer::open(file.str());
        EXPECT_TRUE((*w)->createTable(participantTableSpec()).ok());
        std::vector<Row> rows;
        for (int i = 0; i < 300; ++i)
            rows.push_back({std::int32_t(i + 1), u"Vor", u"Nach", u"RV", false, Value{}, false, Value{}, Money{10000}});
        EXPECT_TRUE((*w)->insert("Teilnehmer", rows).ok());
        auto db = Database::open(file.str());
        return Sample{slurp(file.str()), *(*db)->table("Teilnehmer")};
    }();
    return s;
}

// Where column `number` of the sample's table is defined (our files keep
// definition order = number order).
std::size_t columnAt(const TableDef& t, std::uint16_t number)
{
    const auto& L = format::kJet4;
    return std::size_t(t.page) * kPage + L.tdefEnd + t.realIndexes.size() * L.realIndexCounterSize +
           std::size_t(number) * L.columnSize;
}

// The first byte of the row a row pointer names.
std::size_t rowAt(const std::vector<std::uint8_t>& b, std::uint32_t pointer)
{
    const std::size_t page = std::size_t(format::pageOf(pointer)) * kPage;
    return page + (get16(b, page + format::kJet4.dataRowTable + 2 * format::rowOf(pointer)) & format::kRowOffsetMask);
}

// Marks page `p` as the table's in its inline usage map.
void claimPage(std::vector<std::uint8_t>& b, const TableDef& t, std::uint32_t p)
{
    const std::size_t map = rowAt(b, t.usedPages);
    const std::uint32_t first = get32(b, map + 1);
    ASSERT_GE(p, first);
    ASSERT_LT(p - first, 64u * 8);
    b[map + format::kUsageInlineHeader + (p - first) / 8] |= std::uint8_t(1u << ((p - first) % 8));
}

// Runs the writes of a desk and of an import on a copy of `bytes`.
struct Outcome {
    bool opened = false;  // by the writer
    Status update, insert, remove;
    bool unchanged = true;
};
Outcome writeTo(const std::vector<std::uint8_t>& bytes, RowId row)
{
    jettest::ScratchFile copy(bytes);
    Outcome o;
    auto w = Writer::open(copy.path());
    o.opened = w.ok();
    if (w.ok()) {
        auto u = (*w)->update("Teilnehmer", row, {{"checkin", true}, {"checkindate", Date{45000.5}}});
        o.update = u.ok() ? Status() : u.status();
        auto i = (*w)->insert("Teilnehmer", {{std::int32_t(9999), u"Neu", u"Neu", u"RV", true, Date{45000.0},
                                             false, Value{}, Money{5}}});
        o.insert = i.ok() ? Status() : i.status();
        auto r = (*w)->remove("Teilnehmer", row);
        o.remove = r.ok() ? Status() : r.status();
    } else {
        o.update = o.insert = o.remove = w.status();
    }
    o.unchanged = slurp(copy.path()) == bytes;
    return o;
}

struct Damage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, const TableDef&, RowId)> apply;
    bool refusedAtOpen;  // by the reader and the writer alike
};

TEST(StrictWriter, DamagedDefinitionsAndPagesAreRefusedBeforeAnyWrite)
{
    const Sample& s = sample();
    ASSERT_FALSE(s.bytes.empty());
    constexpr std::uint16_t kCheckindate = 5;
    const auto& L = format::kJet4;
    const std::vector<Damage> cases = {
        {"Länge des Datums 0",
         [&](auto& b, const TableDef& t, RowId) { put16(b, columnAt(t, kCheckindate) + L.columnLength, 0); }, true},
        {"Länge des Datums 4",
         [&](auto& b, const TableDef& t, RowId) { put16(b, columnAt(t, kCheckindate) + L.columnLength, 4); }, true},
        {"Betrag über dem Datum",
         [&](auto& b, const TableDef& t, RowId) {
             put16(b, columnAt(t, 8) + L.columnFixedOffset, get16(b, columnAt(t, kCheckindate) + L.columnFixedOffset));
         },
         true},
        {"Datum an Stelle 51",
         [&](auto& b, const TableDef& t, RowId) { put16(b, columnAt(t, kCheckindate) + L.columnFixedOffset, 51); },
         false},
        {"Datum an Stelle 4000",
         [&](auto& b, const TableDef& t, RowId) { put16(b, columnAt(t, kCheckindate) + L.columnFixedOffset, 4000); },
         false},
        {"Seitenverzeichnis nennt eine Indexseite",
         [&](auto& b, const TableDef& t, RowId) { claimPage(b, t, t.realIndexes.at(0).firstPage); }, false},
        {"Seitenverzeichnis nennt eine Seite hinter dem Ende",
         [&](auto& b, const TableDef& t, RowId) { claimPage(b, t, std::uint32_t(b.size() / kPage) + 3); }, true},
        {"Zeilenzahl einer Datenseite zu groß",
         [&](auto& b, const TableDef&, RowId row) {
             put16(b, std::size_t(row >> 8) * kPage + L.dataRowCount, 0x7FFF);
         },
         false},
        {"Datei mitten in der letzten Seite abgeschnitten", [&](auto& b, const TableDef&, RowId) { b.resize(b.size() - 100); },
         true},
        {"letzte Seite fehlt", [&](auto& b, const TableDef&, RowId) { b.resize(b.size() - kPage); }, true},
    };
    const RowId row = makeRowId(format::pageOf(0), 0) + [&] {
        auto copy = jettest::ScratchFile(s.bytes);
        RowId first = -1;
        auto db = Database::open(copy.path());
        (void)(*db)->scan(s.table, [&](RowId id, const Row&) {
            first = id;
            return false;
        });
        return first;
    }();
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        auto bytes = s.bytes;
        d.apply(bytes, s.table, row);
        // The reader says it is damaged: at open, or when it reads the table.
        jettest::ScratchFile copy(bytes);
        const Status read = jettest::readEverything(copy.path());
        EXPECT_EQ(read.code(), Status::Code::Corruption) << read.message();
        EXPECT_EQ(Database::open(copy.path()).ok(), !d.refusedAtOpen);

        const Outcome o = writeTo(bytes, row);
        EXPECT_EQ(o.opened, !d.refusedAtOpen);
        // Refused, every one, before a byte changed; only a check-in on an
        // intact page of a table whose map alone is damaged may land.
        EXPECT_FALSE(o.insert.ok());
        EXPECT_FALSE(o.remove.ok());
        EXPECT_TRUE(o.unchanged ? true : o.update.ok()) << o.update.message();
        if (o.update.ok())
            EXPECT_EQ(d.what, std::string("Seitenverzeichnis nennt eine Indexseite"));
        else
            EXPECT_TRUE(o.unchanged);
    }
}

// A row Access moved (its home slot an overflow pointer, the slot it went
// to flagged deleted so scans skip it) is changed where it now lives; a
// moved row pointing into another table's page is damage.
TEST(StrictWriter, MovedRowsAreUpdatedWhereTheyLive)
{
    const Sample& s = sample();
    auto bytes = s.bytes;
    jettest::ScratchFile probe(bytes);
    RowId home = -1, moved = -1;
    {
        auto db = Database::open(probe.path());
        (void)(*db)->scan(s.table, [&](RowId id, const Row&) {
            (home < 0 ? home : moved) = id;
            return moved < 0;
        });
    }
    ASSERT_EQ(home >> 8, moved >> 8);
    const std::size_t page = std::size_t(home >> 8) * kPage;
    const std::size_t homeEntry = page + format::kJet4.dataRowTable + 2 * std::size_t(home & 0xFF);
    const std::size_t movedEntry = page + format::kJet4.dataRowTable + 2 * std::size_t(moved & 0xFF);
    const std::size_t at = page + (get16(bytes, homeEntry) & format::kRowOffsetMask);
    const std::uint32_t pointer = std::uint32_t(moved);  // page << 8 | row
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = std::uint8_t(pointer >> (8 * i));
    put16(bytes, homeEntry, get16(bytes, homeEntry) | format::kRowOverflow);
    put16(bytes, movedEntry, get16(bytes, movedEntry) | format::kRowDeleted);
    jettest::ScratchFile file(bytes);
    {
        auto w = Writer::open(file.path());
        ASSERT_TRUE(w.ok()) << w.status().message();
        auto u = (*w)->update("Teilnehmer", home, {{"checkin", true}, {"checkindate", Date{45000.25}}});
        ASSERT_TRUE(u.ok()) << u.status().message();
        EXPECT_EQ(*u, Writer::Update::Done);
    }
    const auto rows = jettest::readAll(file.path(), "Teilnehmer");
    ASSERT_TRUE(rows.count(home));
    EXPECT_FALSE(rows.count(moved));
    EXPECT_EQ(rows.at(home)[4], Value{true});
    EXPECT_EQ(rows.at(home)[5], Value{Date{45000.25}});

    // The same pointer aimed at a page of the catalog.
    const std::uint32_t foreign = std::uint32_t(format::kCatalogPage + 0) << 8;
    auto bad = bytes;
    for (int i = 0; i < 4; ++i)
        bad[at + std::size_t(i)] = std::uint8_t(foreign >> (8 * i));
    jettest::ScratchFile damaged(bad);
    EXPECT_EQ(jettest::readEverything(damaged.path()).code(), Status::Code::Corruption);
}

// Access keeps an index's flags in the byte after 4 reserved bytes: on
// every primary key Access and other programs write, it says unique.
TEST(StrictWriter, PrimaryKeysReadAsUnique)
{
    const Sample& s = sample();
    std::vector<std::string> files;
    jettest::ScratchFile own(s.bytes);
    files.push_back(own.path());
    if (std::filesystem::exists(jettest::fixtures() / "desk" / "deskV2003.mdb"))
        files.push_back((jettest::fixtures() / "desk" / "deskV2003.mdb").string());
    if (std::filesystem::exists(jettest::fixtures() / "indexTestV2003.mdb"))
        files.push_back((jettest::fixtures() / "indexTestV2003.mdb").string());
    for (const std::string& path : files) {
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok()) << db.status().message();
        int keys = 0;
        for (const std::string& name : (*db)->tableNames()) {
            auto t = (*db)->table(name);
            ASSERT_TRUE(t.ok()) << t.status().message();
            for (const Index& x : t->indexes)
                if (x.primaryKey) {
                    ++keys;
                    EXPECT_TRUE(x.flags & format::kIndexUnique) << path << " " << name << " " << x.name;
                }
        }
        EXPECT_GT(keys, 0) << path;
    }
}

}  // namespace
