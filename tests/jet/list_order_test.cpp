// The desk's list and counts through their lean paths. orderRows gives the
// rows in exactly the order of the full query, which is the text order of
// NachName, then Vorname, nulls first and ties in storage order, and hands
// over the values it was asked to carry. Counts grouped by Yes/No columns,
// tallied from the rows' null masks, equal counts over the decoded rows.
#include "jet/check.h"
#include "jet/create.h"
#include "jet/writer.h"
#include "support.h"

#include <map>
#include <set>

namespace {

using namespace jet;

const char* const kList =
    "SELECT bezahltam, teilnehmer.checkin,checkindate,Teilnehmer.TeilnehmerNr, "
    "Teilnehmer.Vorname, Teilnehmer.NachName, Teilnehmer.Ruderverein, Teilnehmer.bezahlt, "
    "Teilnehmer.GesamtBetrag\r\nFROM Teilnehmer\r\norder by Nachname,vorname\r\n";
const char* const kCount =
    "SELECT Count(Teilnehmer.TeilnehmerNr) AS Anzahl, Teilnehmer.checkin\r\nFROM Teilnehmer\r\n"
    "GROUP BY Teilnehmer.checkin\r\nORDER BY Teilnehmer.checkin;\r\n";

// The list order built the plain way: every row decoded, then a stable
// sort comparing NachName, then Vorname, null before any text.
std::vector<RowId> plainOrder(const Database& db, const TableDef& t)
{
    const auto last = std::size_t(t.find("NachName")), first = std::size_t(t.find("Vorname"));
    std::vector<std::pair<RowId, Row>> rows;
    EXPECT_TRUE(db.scan(t, [&](RowId id, const Row& r) {
                      rows.emplace_back(id, r);
                      return true;
                  }).ok());
    const auto compare = [](const Value& a, const Value& b) {
        const auto* x = std::get_if<std::u16string>(&a);
        const auto* y = std::get_if<std::u16string>(&b);
        if (!x || !y)
            return int(bool(x)) - int(bool(y));
        return compareText(*x, *y);
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        if (const int c = compare(a.second[last], b.second[last]); c != 0)
            return c < 0;
        return compare(a.second[first], b.second[first]) < 0;
    });
    std::vector<RowId> ids;
    for (const auto& r : rows)
        ids.push_back(r.first);
    return ids;
}

// The list through orderRows against the full query and the plain order,
// the carried values against the full query's, and the desk's count
// against one taken over the decoded rows.
void expectDeskQueries(const std::string& path)
{
    SCOPED_TRACE(path);
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    auto full = runQuery(**db, kList);
    ASSERT_TRUE(full.ok()) << full.status().message();
    std::vector<Row> carried;
    auto lean = orderRows(**db, kList, {"nachname", "TeilnehmerNr", "Fehlt"},
                          [&](const Row& r) { carried.push_back(r); });
    ASSERT_TRUE(lean.ok()) << lean.status().message();

    EXPECT_EQ(lean->ids, full->ids);
    EXPECT_EQ(lean->ids, plainOrder(**db, lean->table));
    ASSERT_EQ(lean->columns.size(), full->columns.size());
    for (std::size_t c = 0; c < full->columns.size(); ++c) {
        EXPECT_EQ(lean->columns[c].name, full->columns[c].name);
        EXPECT_EQ(lean->columns[c].source, full->columns[c].source);
    }
    ASSERT_EQ(carried.size(), full->rows.size());
    ASSERT_EQ(lean->order.size(), full->rows.size());
    std::set<std::size_t> seen(lean->order.begin(), lean->order.end());
    EXPECT_EQ(seen.size(), carried.size());  // every scanned row once
    for (std::size_t i = 0; i < full->rows.size(); ++i) {
        const Row& c = carried[lean->order[i]];
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0], full->rows[i][5]) << i;
        EXPECT_EQ(c[1], full->rows[i][3]) << i;
        EXPECT_EQ(c[2], Value{}) << i;
    }

    std::map<bool, std::int32_t> byFlag;
    const TableDef& t = lean->table;
    const auto nr = std::size_t(t.find("TeilnehmerNr")), checkin = std::size_t(t.find("checkin"));
    ASSERT_TRUE((*db)->scan(t, [&](RowId, const Row& r) {
                         byFlag[std::get<bool>(r[checkin])] += r[nr].index() != 0 ? 1 : 0;
                         return true;
                     }).ok());
    std::vector<Row> expected;
    for (bool flag : {true, false})  // Yes is stored as -1: first
        if (byFlag.count(flag))
            expected.push_back({byFlag[flag], flag});
    auto count = runQuery(**db, kCount);
    ASSERT_TRUE(count.ok()) << count.status().message();
    EXPECT_EQ(count->rows, expected);
}

TEST(ListOrder, AccessMadeDeskFiles)
{
    REQUIRE_FIXTURES();
    for (const char* file : {"desk/deskV2003.mdb", "desk/deskV2007.accdb", "desk/deskV2010.accdb"})
        expectDeskQueries((jettest::fixtures() / file).string());
}

struct Person {
    std::optional<std::int32_t> nr;
    const char16_t* last;  // null: no value
    const char16_t* first;
    bool checkin, paid;
    bool amount;  // GesamtBetrag set
};

Value text(const char16_t* s) { return s ? Value{std::u16string(s)} : Value{}; }

// Names whose order rests on more than their letters: case, accents, ß,
// marks set aside (hyphen, apostrophes), blanks, the empty text and null,
// and equal names, or names that only sort equal, that must stay in
// storage order. Numbers are not unique
// and some are null (the table has no primary key), flags and amounts mixed.
const std::vector<Person>& people()
{
    static const std::vector<Person> list = {
        {1, u"Müller", u"Anna", true, false, true},     {2, u"Muller", u"Anna", false, false, false},
        {3, u"MÜLLER", u"anna", true, true, true},      {std::nullopt, u"Mueller", u"Änne", false, true, false},
        {5, u"müller", u"Anna", false, false, true},    {6, u"Strauß", u"Jo", true, false, false},
        {7, u"Strauss", u"Jo", true, true, true},       {8, u"Straus", nullptr, false, false, false},
        {9, u"Meyer-Lansky", u"Eva", true, false, true}, {10, u"Meyerlansky", u"Eva", false, true, true},
        {11, u"Meyer Lansky", u"Eva", true, true, false}, {12, u"O'Neil", u"Sam", false, false, true},
        {13, u"ONeil", u"Sam", true, false, false},     {14, u"O\u2019Neil", u"Sam", false, true, true},
        {15, nullptr, u"Ohne", true, false, true},      {std::nullopt, u"", u"Leer", false, false, false},
        {17, u" Abel", u"Kai", true, true, true},       {18, u"Abel", u"Kai", false, false, false},
        {19, u"Ähre", nullptr, true, false, true},      {20, u"Aehre", u"", false, true, false},
        {21, u"Schmidt", u"Anna", true, false, true},   {22, u"Zoë", u"Li", false, false, false},
        {29, u"Schm\u200Didt", u"Anna", true, false, true},  // the joiner does not count: a tie
        {23, u"Schmidt", u"Anna", false, true, true},   {24, nullptr, nullptr, false, false, false},
        {std::nullopt, u"Schmidt", u"Anna", true, true, false}, {26, u"Zoe", u"Li", true, false, true},
        {27, u"Łukasz", u"Ola", false, false, true},    {28, u"Lukasz", u"Ola", true, true, false},
        {21, u"Schmidt", u"anna", false, false, true},  {std::nullopt, nullptr, u"Ohne", true, false, false},
    };
    return list;
}

TableSpec tableWithoutKey()
{
    TableSpec table = participantTableSpec();
    table.indexes.erase(std::remove_if(table.indexes.begin(), table.indexes.end(),
                                       [](const IndexSpec& i) { return i.primaryKey; }),
                        table.indexes.end());
    return table;
}

void makeTrickyFile(const std::string& path)
{
    ASSERT_TRUE(createDatabase(path).ok());
    auto w = Writer::open(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    ASSERT_TRUE((*w)->createTable(tableWithoutKey()).ok());
    std::vector<Row> rows;
    for (const Person& p : people())
        rows.push_back({p.nr ? Value{*p.nr} : Value{}, text(p.first), text(p.last), u"RV", p.checkin,
                        p.checkin ? Value{Date{45000.5}} : Value{}, p.paid, Value{},
                        p.amount ? Value{Money{125000}} : Value{}});
    ASSERT_TRUE((*w)->insert("Teilnehmer", rows).ok());
}

// The written file checks clean and mdb-export reads every row.
void expectReadable(const std::string& path, std::size_t rows)
{
    const CheckReport report = checkAccessFile(path);
    EXPECT_TRUE(report.clean());
    if (!jettest::haveTool("mdb-export"))
        return;
    const std::string csv = jettest::run("mdb-export -H '" + path + "' Teilnehmer");
    EXPECT_EQ(std::size_t(std::count(csv.begin(), csv.end(), '\n')), rows);
    for (const char* name : {"Strauß", "O’Neil", "Meyer-Lansky", "Łukasz"})
        EXPECT_NE(csv.find(name), std::string::npos) << name;
}

TEST(ListOrder, TrickyNames)
{
    jettest::TempFile file;
    ASSERT_NO_FATAL_FAILURE(makeTrickyFile(file.str()));
    expectReadable(file.str(), people().size());
    expectDeskQueries(file.str());
}

// Counts grouped by Yes/No columns come from the null masks; each case's
// groups in the order the statement gives them, computed from the rows as
// written (storage order is insertion order in a new file).
TEST(ListOrder, CountsByFlags)
{
    jettest::TempFile file;
    ASSERT_NO_FATAL_FAILURE(makeTrickyFile(file.str()));
    auto db = Database::open(file.str());
    ASSERT_TRUE(db.ok()) << db.status().message();

    using Key = std::vector<bool>;
    struct Case {
        const char* statement;
        std::function<Key(const Person&)> group;
        // One result row of a group from its members.
        std::function<Row(const Key&, const std::vector<const Person*>&)> row;
        // ORDER BY the first group column: ascending puts Yes (stored as -1)
        // first. Without it, groups come in the order first seen.
        enum { Seen, YesFirst, NoFirst } order;
    };
    const auto countIf = [](const std::vector<const Person*>& ps, auto pred) {
        return std::int32_t(std::count_if(ps.begin(), ps.end(), [&](const Person* p) { return pred(*p); }));
    };
    const Case cases[] = {
        {kCount, [](const Person& p) { return Key{p.checkin}; },
         [&](const Key& k, const auto& ps) { return Row{countIf(ps, [](const Person& p) { return bool(p.nr); }), bool(k[0])}; },
         Case::YesFirst},
        {"SELECT bezahlt, Count(*) AS alle, checkin, Count(GesamtBetrag) AS betrag, Count(checkindate), "
         "Count(checkin) AS c FROM Teilnehmer GROUP BY checkin, bezahlt",
         [](const Person& p) { return Key{p.checkin, p.paid}; },
         [&](const Key& k, const auto& ps) {
             return Row{bool(k[1]), std::int32_t(ps.size()), bool(k[0]),
                        countIf(ps, [](const Person& p) { return p.amount; }),
                        countIf(ps, [](const Person& p) { return p.checkin; }), std::int32_t(ps.size())};
         },
         Case::Seen},
        {"SELECT Count(TeilnehmerNr) AS n, Count(*) AS alle FROM Teilnehmer", [](const Person&) { return Key{}; },
         [&](const Key&, const auto& ps) {
             return Row{countIf(ps, [](const Person& p) { return bool(p.nr); }), std::int32_t(ps.size())};
         },
         Case::Seen},
        // A text counted: the rows are decoded, with the same result.
        {"SELECT Count(NachName) AS n, bezahlt FROM Teilnehmer GROUP BY bezahlt ORDER BY bezahlt DESC",
         [](const Person& p) { return Key{p.paid}; },
         [&](const Key& k, const auto& ps) { return Row{countIf(ps, [](const Person& p) { return p.last != nullptr; }), bool(k[0])}; },
         Case::NoFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        std::vector<Key> order;
        std::map<Key, std::vector<const Person*>> members;
        for (const Person& p : people()) {
            const Key k = c.group(p);
            if (members[k].empty())
                order.push_back(k);
            members[k].push_back(&p);
        }
        if (c.order != Case::Seen)
            std::stable_sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
                return c.order == Case::YesFirst ? a[0] > b[0] : a[0] < b[0];
            });
        std::vector<Row> expected;
        for (const Key& k : order)
            expected.push_back(c.row(k, members[k]));
        auto r = runQuery(**db, c.statement);
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(r->rows, expected);
    }
}

}  // namespace
