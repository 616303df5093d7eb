// The SQL subset: what the desk's statements need works, everything else
// is refused by name.
#include "support.h"

#include "jet/export.h"

namespace {

std::unique_ptr<jet::Database> openFixture(const char* file)
{
    auto db = jet::Database::open((jettest::fixtures() / file).string());
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(*db) : nullptr;
}

std::vector<std::string> column(const jet::QueryResult& r, std::size_t c)
{
    std::vector<std::string> out;
    for (const auto& row : r.rows)
        out.push_back(jet::formatValue(row[c]));
    return out;
}

TEST(Sql, DeskShapedStatements)
{
    REQUIRE_FIXTURES();
    auto db = openFixture("indexTestV2003.mdb");
    ASSERT_TRUE(db);
    // Table1: id otherfk1 otherfk2 data otherfk3 = (0 0 10 baz0 0) (1 1 11 baz11 0)
    //         (2 1 11 baz11-2 0) (3 2 13 baz13 0)
    auto list = jet::runQuery(*db,
                              "SELECT data, table1.ID,Table1.otherfk1\r\nFROM Table1\r\n"
                              "order by OTHERFK1 desc,id\r\n");
    ASSERT_TRUE(list.ok()) << list.status().message();
    ASSERT_EQ(list->columns.size(), 3u);
    EXPECT_EQ(list->columns[1].name, "id");  // stored spelling, not the statement's
    EXPECT_EQ(column(*list, 1), (std::vector<std::string>{"3", "1", "2", "0"}));
    ASSERT_EQ(list->ids.size(), 4u);
    auto row = db->readRow(list->table, list->ids[0]);
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(jet::formatValue((**row)[3]), "baz13");

    auto count = jet::runQuery(*db,
                               "SELECT Count(Table1.otherfk2) AS Anzahl, Table1.otherfk1\r\nFROM Table1\r\n"
                               "GROUP BY Table1.otherfk1\r\nORDER BY Table1.otherfk1;\r\n");
    ASSERT_TRUE(count.ok()) << count.status().message();
    EXPECT_EQ(count->columns[0].name, "Anzahl");
    EXPECT_EQ(column(*count, 0), (std::vector<std::string>{"1", "2", "1"}));
    EXPECT_EQ(column(*count, 1), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(count->ids.empty());
}

TEST(Sql, CountSkipsNullsAndGroupsNullApart)
{
    REQUIRE_FIXTURES();
    auto db = openFixture("overflowTestV2003.mdb");
    ASSERT_TRUE(db);
    // data1 is null in three of seven rows; data2 does not exist.
    auto r = jet::runQuery(*db, "SELECT Count(data1) AS n, Count(*) AS alle FROM Table1");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(column(*r, 0), std::vector<std::string>{"4"});
    EXPECT_EQ(column(*r, 1), std::vector<std::string>{"7"});

    // data4 holds one text in seven rows: the nulls form one group, first.
    auto g = jet::runQuery(*db, "SELECT Count(*) AS n, data4 FROM Table1 GROUP BY data4 ORDER BY data4");
    ASSERT_TRUE(g.ok()) << g.status().message();
    EXPECT_EQ(column(*g, 0), (std::vector<std::string>{"6", "1"}));
    EXPECT_EQ(column(*g, 1), (std::vector<std::string>{"", "row6col3"}));
}

TEST(Sql, TextOrderIsTheDatabaseOrder)
{
    REQUIRE_FIXTURES();
    auto db = openFixture("testUnicodeCompV2003.mdb");
    ASSERT_TRUE(db);
    auto r = jet::runQuery(*db, "SELECT ID FROM [Table] ORDER BY Unicode");
    ASSERT_TRUE(r.ok()) << r.status().message();
    // Blanks and digits first; "ääkkösiä" with the a's, before "only ascii"
    // and "ümlaut"; scripts beyond Latin-1 last, by code point (our order,
    // not checked against Access for them).
    EXPECT_EQ(column(*r, 0), (std::vector<std::string>{"8", "6", "2", "1", "7", "4", "3", "5"}));
}

// Sorting by columns that are not selected gives the order the same keys
// give when selected, and only the selected columns come back. Two or more
// such keys once read past the select list (ASan in the test build).
TEST(Sql, OrderByColumnsNotSelected)
{
    REQUIRE_FIXTURES();
    auto db = openFixture("desk/deskV2003.mdb");
    ASSERT_TRUE(db);
    struct Case {
        const char* hidden;   // sorts by columns it does not select
        const char* visible;  // the same sort with the keys selected, Vorname last
        std::size_t vorname;  // position of Vorname in `visible`
        std::size_t columns;  // what `hidden` selects
    };
    const Case cases[] = {
        {"SELECT Vorname FROM Teilnehmer ORDER BY NachName, Ruderverein",
         "SELECT NachName, Ruderverein, Vorname FROM Teilnehmer ORDER BY NachName, Ruderverein", 2, 1},
        {"SELECT Vorname FROM Teilnehmer ORDER BY Ruderverein DESC, GesamtBetrag, NachName, TeilnehmerNr",
         "SELECT Ruderverein, GesamtBetrag, NachName, TeilnehmerNr, Vorname FROM Teilnehmer "
         "ORDER BY Ruderverein DESC, GesamtBetrag, NachName, TeilnehmerNr", 4, 1},
        {"SELECT Vorname AS v, Count(*) AS n FROM Teilnehmer GROUP BY Vorname, NachName ORDER BY NachName, v",
         "SELECT NachName, Vorname FROM Teilnehmer GROUP BY NachName, Vorname ORDER BY NachName, Vorname", 1, 2},
        {"SELECT Vorname FROM Teilnehmer ORDER BY NachName DESC, Teilnehmer.NachName, TeilnehmerNr",
         "SELECT NachName, TeilnehmerNr, Vorname FROM Teilnehmer ORDER BY NachName DESC, TeilnehmerNr", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        auto hidden = jet::runQuery(*db, c.hidden);
        auto visible = jet::runQuery(*db, c.visible);
        ASSERT_TRUE(hidden.ok()) << hidden.status().message();
        ASSERT_TRUE(visible.ok()) << visible.status().message();
        ASSERT_EQ(hidden->columns.size(), c.columns);
        for (const auto& row : hidden->rows)
            ASSERT_EQ(row.size(), c.columns);
        EXPECT_GT(hidden->rows.size(), 100u);
        EXPECT_EQ(column(*hidden, 0), column(*visible, c.vorname));
        EXPECT_EQ(hidden->ids, visible->ids);
    }
}

struct Rejected {
    const char* statement;
    const char* word;  // expected in the message
};

class SqlRejects : public testing::TestWithParam<Rejected> {};

TEST_P(SqlRejects, WithAMessage)
{
    REQUIRE_FIXTURES();
    auto db = openFixture("indexTestV2003.mdb");
    ASSERT_TRUE(db);
    auto r = jet::runQuery(*db, GetParam().statement);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(GetParam().word), std::string::npos) << r.status().message();
}

INSTANTIATE_TEST_SUITE_P(
    Outside, SqlRejects,
    testing::Values(Rejected{"SELECT id FROM Table1 WHERE id = 1", "WHERE"},
                    Rejected{"SELECT * FROM Table1", "Spaltenname erwartet"},
                    Rejected{"SELECT id FROM Table1, Table2", "','"},
                    Rejected{"SELECT id FROM Table1 INNER JOIN Table2", "INNER"},
                    Rejected{"SELECT Max(id) FROM Table1", "Funktion 'Max'"},
                    Rejected{"SELECT nope FROM Table1", "Spalte 'nope'"},
                    Rejected{"SELECT Table2.id FROM Table1", "Tabelle 'Table2'"},
                    Rejected{"SELECT id FROM Fehlt", "Tabelle 'Fehlt'"},
                    Rejected{"SELECT id, Count(data) AS n FROM Table1 GROUP BY data", "GROUP BY"},
                    Rejected{"SELECT id", "FROM erwartet"},
                    Rejected{"", "SELECT erwartet"},
                    Rejected{"SELECT id FROM Table1; DROP TABLE Table1", "DROP"},
                    Rejected{"SELECT [id FROM Table1", "eckigen Klammern"}));

}  // namespace
