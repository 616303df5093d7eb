// Conformance: every table of every Access-made fixture reads exactly as
// Debian's mdbtools (an independent reader) exports it, value for value.
//
// mdb-export runs with pinned formats (dates as "%Y-%m-%d %H:%M:%S", binary
// as hex) so the comparison is exact. Rows are compared as a sorted list:
// a table has no defined storage order, and the two readers differ for
// moved (overflow) rows -- we list such a row at its home slot, mdbtools
// where its data now lives (overflowTestV*).
#include "support.h"

#include "jet/export.h"

#include <cstdio>
#include <memory>
#include <sstream>

namespace {

using Records = std::vector<std::vector<std::string>>;

// RFC 4180, accepting LF or CR LF between records; a quoted empty field and
// an unquoted one differ (text "" versus null), so quoting is kept as a
// marker.
Records parseCsv(const std::string& s)
{
    Records out(1);
    std::string field;
    bool quoted = false, wasQuoted = false, any = false;
    auto endField = [&] {
        out.back().push_back(wasQuoted ? "\"" + field : field);
        field.clear();
        wasQuoted = false;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        any = true;
        if (quoted) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            endField();
        } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            continue;
        } else if (c == '\n') {
            endField();
            out.emplace_back();
            any = false;
        } else {
            field += c;
        }
    }
    if (any)
        endField();
    else
        out.pop_back();
    return out;
}

using jettest::run;

std::string quote(const std::string& s) { return "'" + s + "'"; }

bool haveMdbTools() { return std::system("mdb-export --version >/dev/null 2>&1") == 0; }

}  // namespace

TEST(Conformance, EveryFixtureTableMatchesMdbExport)
{
    REQUIRE_FIXTURES();
    if (!haveMdbTools())
        GTEST_SKIP() << "mdb-export (Debian-Paket mdbtools) ist nicht installiert";
    int tables = 0;
    for (const std::string& file : jettest::fixtureFiles()) {
        SCOPED_TRACE(file);
        const std::string path = (jettest::fixtures() / file).string();
        auto db = jet::Database::open(path);
        ASSERT_TRUE(db.ok()) << db.status().message();

        std::vector<std::string> theirTables;
        std::istringstream names(run("mdb-tables -1 " + quote(path)));
        for (std::string n; std::getline(names, n);)
            if (!n.empty())
                theirTables.push_back(n);
        EXPECT_EQ((*db)->tableNames(), theirTables);

        for (const std::string& name : (*db)->tableNames()) {
            SCOPED_TRACE(name);
            auto table = (*db)->table(name);
            ASSERT_TRUE(table.ok()) << table.status().message();
            std::ostringstream ours;
            ASSERT_TRUE(jet::writeCsv(**db, *table, ours).ok());
            Records mine = parseCsv(ours.str());
            Records theirs = parseCsv(run("mdb-export -D '%Y-%m-%d %H:%M:%S' -T '%Y-%m-%d %H:%M:%S' -b hex " +
                                          quote(path) + " " + quote(name)));
            ASSERT_FALSE(theirs.empty());
            EXPECT_EQ(mine.front(), theirs.front()) << "Kopfzeile";
            EXPECT_EQ(mine.size() - 1, table->rowCount) << "Zeilenzahl der Tabellendefinition";
            std::sort(mine.begin() + 1, mine.end());
            std::sort(theirs.begin() + 1, theirs.end());
            ASSERT_EQ(mine.size(), theirs.size());
            for (std::size_t r = 1; r < mine.size(); ++r)
                EXPECT_EQ(mine[r], theirs[r]) << "Zeile " << r;
            ++tables;
        }
    }
    EXPECT_GE(tables, 20);
}
