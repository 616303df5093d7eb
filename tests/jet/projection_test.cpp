// Tests of scans that decode only some columns, the path behind the desk's
// keystroke search and count: every projected value equals the full
// decode on every table of the Access-made files, the columns not asked for
// read as null, and a scan after another writer's change sees the change.
#include "jet/create.h"
#include "jet/database.h"
#include "jet/sql.h"
#include "jet/writer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

using namespace jet;

using Rows = std::vector<std::pair<RowId, Row>>;

Result<Rows> scanAll(const Database& db, const TableDef& t, const std::vector<int>* columns)
{
    Rows rows;
    const auto visit = [&](RowId id, const Row& r) {
        rows.emplace_back(id, r);
        return true;
    };
    const Status s = columns ? db.scan(t, *columns, visit) : db.scan(t, visit);
    if (!s.ok())
        return s;
    return rows;
}

// Every projection of one column, of two columns apart, of none and of
// all, against the full decode.
void compareProjections(const Database& db, const TableDef& t, const std::string& where)
{
    const auto full = scanAll(db, t, nullptr);
    ASSERT_TRUE(full.ok()) << where << ": " << full.status().message();
    const int n = int(t.columns.size());
    std::vector<std::vector<int>> projections = {{}};
    std::vector<int> all;
    for (int c = 0; c < n; ++c) {
        projections.push_back({c});
        all.push_back(c);
    }
    if (n > 2)
        projections.push_back({n - 1, 0});
    projections.push_back(all);
    for (const auto& columns : projections) {
        const auto part = scanAll(db, t, &columns);
        ASSERT_TRUE(part.ok()) << where << ": " << part.status().message();
        ASSERT_EQ(part->size(), full->size()) << where;
        for (std::size_t i = 0; i < full->size(); ++i) {
            const auto& [id, row] = (*full)[i];
            ASSERT_EQ((*part)[i].first, id) << where;
            const Row& got = (*part)[i].second;
            ASSERT_EQ(got.size(), row.size()) << where;
            for (int c = 0; c < n; ++c) {
                const bool wanted = std::find(columns.begin(), columns.end(), c) != columns.end();
                EXPECT_EQ(got[std::size_t(c)], wanted ? row[std::size_t(c)] : Value{})
                    << where << ", Spalte " << t.columns[std::size_t(c)].name << ", Zeile " << id;
            }
        }
    }
}

TEST(Projection, SameValuesAsFullDecodeOnEveryFixtureTable)
{
    REQUIRE_FIXTURES();
    for (const std::string& file : jettest::fixtureFiles()) {
        auto db = Database::open((jettest::fixtures() / file).string());
        ASSERT_TRUE(db.ok()) << file << ": " << db.status().message();
        std::vector<std::string> tables = (*db)->tableNames();
        tables.push_back("MSysObjects");  // the catalog: many kinds, long values
        for (const std::string& name : tables) {
            auto t = (*db)->table(name);
            ASSERT_TRUE(t.ok()) << file << "/" << name << ": " << t.status().message();
            compareProjections(**db, *t, file + "/" + name);
        }
    }
}

TEST(Projection, RefusesColumnsOutsideTheTable)
{
    REQUIRE_FIXTURES();
    auto db = Database::open((jettest::fixtures() / "testV1997.mdb").string());
    ASSERT_TRUE(db.ok());
    auto t = (*db)->table("Table1");
    ASSERT_TRUE(t.ok());
    for (int bad : {-1, int(t->columns.size())}) {
        const Status s = (*db)->scan(*t, {0, bad}, [](RowId, const Row&) { return true; });
        EXPECT_EQ(s.code(), Status::Code::InvalidArgument) << bad;
    }
}

// A table spanning more pages than one read takes, with names of changing
// length (the row's text is decoded into a reused string), changed by a
// second writer between scans of one open Database: the next scan and the
// next count see the change.
TEST(Projection, ManyPagesAndChangesByAnotherWriter)
{
    jettest::ScratchFile file({});
    std::filesystem::remove(file.path());
    ASSERT_TRUE(createDatabase(file.path()).ok());
    {
        auto w = Writer::open(file.path());
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->createTable(participantTableSpec()).ok());
        std::vector<Row> rows;
        for (int i = 0; i < 4000; ++i)
            rows.push_back({std::int32_t(i + 1), u"Vor", std::u16string(u"N").append(std::size_t(i % 23), u'x'),
                            u"RV", false, Value{}, false, Value{}, Money{100000}});
        ASSERT_TRUE((*w)->insert("Teilnehmer", rows).ok());
    }
    auto db = Database::open(file.path());
    ASSERT_TRUE(db.ok());
    auto t = (*db)->table("Teilnehmer");
    ASSERT_TRUE(t.ok());
    ASSERT_NO_FATAL_FAILURE(compareProjections(**db, *t, "Teilnehmer"));

    const int checkin = t->find("checkin");
    const int name = t->find("NachName");
    std::vector<RowId> ids;
    ASSERT_TRUE((*db)->scan(*t, {name}, [&](RowId id, const Row& r) {
                       EXPECT_EQ(std::get<std::u16string>(r[std::size_t(name)]),
                                 std::u16string(u"N").append(ids.size() % 23, u'x'));
                       ids.push_back(id);
                       return true;
                   }).ok());
    ASSERT_EQ(ids.size(), 4000u);

    auto w = Writer::open(file.path());
    ASSERT_TRUE(w.ok());
    for (RowId id : {ids.front(), ids[2500], ids.back()})
        ASSERT_EQ(*(*w)->update("Teilnehmer", id, {{"checkin", true}}), Writer::Update::Done);
    std::map<RowId, bool> seen;
    ASSERT_TRUE((*db)->scan(*t, {checkin}, [&](RowId id, const Row& r) {
                       if (std::get<bool>(r[std::size_t(checkin)]))
                           seen[id] = true;
                       return true;
                   }).ok());
    EXPECT_EQ(seen, (std::map<RowId, bool>{{ids.front(), true}, {ids[2500], true}, {ids.back(), true}}));

    auto count = runQuery(**db, "SELECT Count(TeilnehmerNr) AS Anzahl, checkin FROM Teilnehmer "
                                "GROUP BY checkin ORDER BY checkin");
    ASSERT_TRUE(count.ok()) << count.status().message();
    ASSERT_EQ(count->rows.size(), 2u);
    EXPECT_EQ(count->rows[0], (Row{std::int32_t(3), true}));
    EXPECT_EQ(count->rows[1], (Row{std::int32_t(3997), false}));
}

}  // namespace
