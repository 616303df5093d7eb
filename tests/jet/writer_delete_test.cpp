// Tests of deleting rows: the row is gone for our reader and for mdbtools
// (the independent referee), every other row reads exactly as before, the
// indexes hold exactly the remaining rows, long values of the deleted row
// are freed and no other row's, and deleting a row that is gone writes
// nothing. Files we made and files Access made are both covered.
#include "jet/create.h"
#include "jet/database.h"
#include "jet/writer.h"
#include "jet/writer_internal.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace jet;
using jettest::slurp;
using jettest::TempFile;


// mdb-export's rows of a table, sorted (it lists forwarded rows in another
// order than we do); memos may hold line breaks, so rows end in a marker.
std::vector<std::string> exported(const std::string& path, const std::string& table)
{
    std::vector<std::string> rows;
    const std::string all =
        jettest::run("mdb-export -H -R '|ROW|' -T '%Y-%m-%d %H:%M:%S' '" + path + "' '" + table + "'");
    for (std::size_t at = 0, end; (end = all.find("|ROW|", at)) != std::string::npos; at = end + 5)
        rows.push_back(all.substr(at, end - at));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Rows in storage order, as our reader scans them.
std::vector<std::pair<RowId, Row>> scanAll(const std::string& path, const std::string& table)
{
    std::vector<std::pair<RowId, Row>> rows;
    auto db = Database::open(path);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok())
        return rows;
    auto def = (*db)->table(table);
    EXPECT_TRUE(def.ok()) << def.status().message();
    EXPECT_TRUE((*db)->scan(*def, [&](RowId id, const Row& r) {
                        rows.emplace_back(id, r);
                        return true;
                    }).ok());
    return rows;
}

// What the table definition and the index pages say: the row count and,
// per index, the row pointers of its leaf level in order (found by going
// down the first entries to the first leaf, then along the leaf chain).
struct Stored {
    std::uint32_t rowCount = 0;
    std::vector<std::vector<RowId>> indexRows;
    std::vector<std::vector<std::string>> indexKeys;
};

Stored storedTable(const std::string& path, const std::string& table)
{
    Stored out;
    int fd = ::open(path.c_str(), O_RDONLY);
    wr::Pager pager(fd);
    auto db = Database::open(path);
    const wr::WTable t = wr::readTable(pager, (*db)->table(table)->page, table);
    out.rowCount = t.rowCount;
    for (const RealIndex& x : t.realIndexes) {
        std::vector<RowId> rows;
        std::vector<std::string> keys;
        std::uint32_t page = x.firstPage;
        for (int depth = 0; depth < 8 && pager.page(page)[0] == format::kPageIndexNode; ++depth) {
            const std::uint8_t* pg = pager.page(page);
            std::size_t end = 1;
            while (!(pg[format::kIndexPageMask + end / 8] >> (end % 8) & 1))
                ++end;
            const std::uint8_t* c = pg + format::kIndexPageEntries + end - 4;
            page = std::uint32_t(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
        }
        for (int guard = 0; page && guard < 10000; ++guard) {
            const std::uint8_t* pg = pager.page(page);
            EXPECT_EQ(pg[0], format::kPageIndexLeaf);
            const std::size_t prefix = wr::get16(pg + format::kIndexPagePrefix);
            const std::size_t used = wr::kIdxSpace - wr::get16(pg + format::kIndexPageFree);
            std::string first;
            for (std::size_t start = 0, pos = 1; pos <= used; ++pos) {
                if (!(pg[format::kIndexPageMask + pos / 8] >> (pos % 8) & 1))
                    continue;
                std::string e(reinterpret_cast<const char*>(pg + format::kIndexPageEntries + start), pos - start);
                e = first.empty() ? e : first.substr(0, prefix) + e;
                if (first.empty())
                    first = e;
                const auto* p = reinterpret_cast<const std::uint8_t*>(e.data() + e.size() - 4);
                rows.push_back(makeRowId(std::uint32_t(p[0]) << 16 | p[1] << 8 | p[2], p[3]));
                keys.push_back(e.substr(0, e.size() - 4));
                start = pos;
            }
            page = wr::get32(pg + format::kIndexPageNext);
        }
        out.indexRows.push_back(rows);
        out.indexKeys.push_back(keys);
    }
    ::close(fd);
    return out;
}

// Every index holds exactly the live rows, in key order.
void expectIndexesMatch(const std::string& path, const std::string& table)
{
    const auto live = scanAll(path, table);
    std::set<RowId> ids;
    for (const auto& [id, row] : live)
        ids.insert(id);
    const Stored s = storedTable(path, table);
    EXPECT_EQ(s.rowCount, live.size());
    for (std::size_t k = 0; k < s.indexRows.size(); ++k) {
        EXPECT_EQ(std::set<RowId>(s.indexRows[k].begin(), s.indexRows[k].end()), ids) << "index " << k;
        EXPECT_EQ(s.indexRows[k].size(), ids.size()) << "index " << k;
        EXPECT_TRUE(std::is_sorted(s.indexKeys[k].begin(), s.indexKeys[k].end())) << "index " << k;
    }
}

// Live rows on long-value pages.
std::size_t liveLongValuePieces(const std::string& path)
{
    const auto bytes = slurp(path);
    std::size_t live = 0;
    for (std::size_t at = 0; at + wr::kPage <= bytes.size(); at += wr::kPage) {
        const std::uint8_t* pg = bytes.data() + at;
        if (pg[0] != format::kPageData || std::memcmp(pg + 4, "LVAL", 4) != 0)
            continue;
        for (unsigned r = 0; r < wr::get16(pg + 12); ++r)
            live += !(wr::get16(pg + 14 + 2 * r) & format::kRowDeleted);
    }
    return live;
}

// Deletes `victims` (positions in storage order) one by one and checks
// after each that exactly that row left, for both readers, and that the
// indexes follow. A second delete of the same row is Gone and writes
// nothing.
void deleteAndCompare(const std::string& path, const std::string& table, const std::vector<std::size_t>& victims)
{
    auto before = scanAll(path, table);
    std::vector<std::string> lines = jettest::haveTool("mdb-export") ? exported(path, table) : std::vector<std::string>{};
    if (!lines.empty()) {
        ASSERT_EQ(lines.size(), before.size()) << "mdb-export lists the rows our reader lists";
    }
    auto w = Writer::open(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    std::vector<bool> gone(before.size(), false);
    for (std::size_t v : victims) {
        ASSERT_LT(v, before.size());
        auto r = (*w)->remove(table, before[v].first);
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(*r, Writer::Update::Done);
        gone[v] = true;

        std::vector<std::pair<RowId, Row>> expected;
        for (std::size_t i = 0; i < before.size(); ++i)
            if (!gone[i])
                expected.push_back(before[i]);
        EXPECT_EQ(scanAll(path, table), expected) << "after deleting row " << v;
        if (!lines.empty()) {
            // One row fewer, and every row left is one that was there.
            const auto now = exported(path, table);
            EXPECT_EQ(now.size(), expected.size()) << "after deleting row " << v;
            EXPECT_TRUE(std::includes(lines.begin(), lines.end(), now.begin(), now.end()));
            lines = now;
        }
        expectIndexesMatch(path, table);

        const auto file = slurp(path);
        auto again = (*w)->remove(table, before[v].first);
        ASSERT_TRUE(again.ok()) << again.status().message();
        EXPECT_EQ(*again, Writer::Update::Gone);
        EXPECT_EQ(slurp(path), file);
    }
}

TEST(WriterDelete, RowsLeaveBothReadersAndEveryIndex)
{
    TempFile file;
    ASSERT_TRUE(createDatabase(file.str()).ok());
    auto w = std::move(*Writer::open(file.str()));
    ASSERT_TRUE(w->createTable(participantTableSpec()).ok());
    std::vector<Row> rows;
    for (int i = 0; i < 600; ++i)  // several data pages and index pages
        rows.push_back({std::int32_t(i * 7 % 600), u"Vor" + std::u16string(1, char16_t(u'a' + i % 26)),
                        i % 50 ? Value{u"Nach" + std::u16string(1, char16_t(u'A' + i % 23))} : Value{},
                        u"Ruderverein", i % 3 == 0, Date{45000.5 + i}, false, Value{}, Money{i * 10000}});
    auto ids = w->insert("Teilnehmer", rows);
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    expectIndexesMatch(file.str(), "Teilnehmer");

    // First, last, a null name, the first row of a later page, neighbours.
    deleteAndCompare(file.str(), "Teilnehmer", {0, 599, 50, 120, 121, 300});

    // The freed key is free again, and new rows go into the indexes.
    auto more = w->insert("Teilnehmer", {{std::int32_t(0), u"Neu", u"Aal", u"RV", true, Value{}, false, Value{}, Money{0}}});
    ASSERT_TRUE(more.ok()) << more.status().message();
    expectIndexesMatch(file.str(), "Teilnehmer");
    EXPECT_EQ(scanAll(file.str(), "Teilnehmer").size(), 595u);
}

TEST(WriterDelete, FreesTheRowsLongValuesAndNoOthers)
{
    TempFile file;
    ASSERT_TRUE(createDatabase(file.str()).ok());
    auto w = std::move(*Writer::open(file.str()));
    ASSERT_TRUE(w->createTable({"Notizen", {{"Nr", ColumnType::Long}, {"Text", ColumnType::Memo}}, {}}).ok());
    std::u16string chain;
    for (int i = 0; i < 9000; ++i)
        chain += char16_t(u'A' + i % 26);
    // Inline, one piece, a chain of pieces: twice over, interleaved on the
    // same long-value pages.
    const std::vector<std::u16string> memos = {u"kurz", std::u16string(1500, u'ß'), chain};
    std::vector<Row> rows;
    for (int copy = 0; copy < 2; ++copy)
        for (std::size_t i = 0; i < memos.size(); ++i)
            rows.push_back({std::int32_t(10 * copy + int(i)), memos[i] + std::u16string(1, char16_t(u'0' + copy))});
    auto ids = w->insert("Notizen", rows);
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    const std::size_t pieces = liveLongValuePieces(file.str());
    ASSERT_GT(pieces, 4u);
    const std::size_t perChain = (pieces - 2) / 2;  // each copy: one single piece, one chain

    // Inline values have no pieces; a single piece or a whole chain goes.
    struct Step {
        std::size_t row;
        std::size_t freed;
    };
    std::size_t live = pieces;
    for (Step s : {Step{0, 0}, Step{1, 1}, Step{2, perChain}}) {
        auto r = w->remove("Notizen", (*ids)[s.row]);
        ASSERT_TRUE(r.ok()) << r.status().message();
        live -= s.freed;
        EXPECT_EQ(liveLongValuePieces(file.str()), live) << "row " << s.row;
    }
    const auto left = scanAll(file.str(), "Notizen");
    ASSERT_EQ(left.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(left[i].second, rows[3 + i]);
    if (jettest::haveTool("mdb-export")) {
        const auto lines = exported(file.str(), "Notizen");
        const std::vector<std::string> expected = {"10,\"kurz1\"", "11,\"" + toUtf8(memos[1]) + "1\"",
                                                   "12,\"" + toUtf8(chain) + "1\""};
        EXPECT_EQ(lines, expected);
    }
}

TEST(WriterDelete, AccessMadeFiles)
{
    if (!fs::is_directory(CHECKIN_FIXTURES))
        GTEST_SKIP() << "Access-Testdateien fehlen";
    struct Case {
        const char* file;
        const char* table;
        std::vector<std::size_t> victims;
    };
    const Case cases[] = {
        {"overflowTestV2003.mdb", "Table1", {5, 0, 6}},      // forwarded rows among them
        {"delTestV2003.mdb", "Table", {1, 0}},                // beside rows Access deleted
        {"compIndexTestV2003.mdb", "Table1", {0, 511, 200}},  // compound indexes over pages
        {"test2V2003.mdb", "MSP_PROJECTS", {0}},              // memos, many column kinds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempFile file(std::string(CHECKIN_FIXTURES) + "/" + c.file);
        deleteAndCompare(file.str(), c.table, c.victims);
    }
}

TEST(WriterDelete, RefusesWhatItCannotDeleteCleanly)
{
    TempFile file;
    ASSERT_TRUE(createDatabase(file.str()).ok());
    auto w = std::move(*Writer::open(file.str()));
    ASSERT_TRUE(w->createTable(participantTableSpec()).ok());
    auto ids = w->insert("Teilnehmer", {{std::int32_t(1), u"A", u"B", u"C", false, Value{}, false, Value{}, Money{0}}});
    ASSERT_TRUE(ids.ok());
    const auto before = slurp(file.str());
    for (RowId nowhere : {RowId(-1), RowId(0), makeRowId(1, 0), makeRowId(0xFFFFFF, 3), (*ids)[0] + 1})
        EXPECT_EQ(*w->remove("Teilnehmer", nowhere), Writer::Update::Gone) << nowhere;
    EXPECT_EQ(w->remove("Fehlt", (*ids)[0]).status().code(), Status::Code::InvalidArgument);
    EXPECT_EQ(slurp(file.str()), before);

    if (!fs::is_directory(CHECKIN_FIXTURES))
        return;
    // Rows other tables refer to stay: we do not check relationships.
    TempFile related(std::string(CHECKIN_FIXTURES) + "/indexTestV2003.mdb");
    const auto rows = scanAll(related.str(), "Table2");
    const auto original = slurp(related.str());
    auto rw = std::move(*Writer::open(related.str()));
    auto r = rw->remove("Table2", rows.at(0).first);
    EXPECT_EQ(r.status().code(), Status::Code::NotSupported);
    EXPECT_EQ(slurp(related.str()), original);
}

}  // namespace
