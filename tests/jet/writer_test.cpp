// Tests of the writer side: files we create and fill must read back the
// same through our reader and through mdbtools (an independent reader),
// their indexes must hold exactly the rows in the database's order, and
// the index keys we compute must be byte for byte the ones Access wrote
// into its own files. Failed inserts must leave the file untouched.
#include "jet/check.h"
#include "jet/collation.h"
#include "jet/create.h"
#include "jet/database.h"
#include "jet/writer.h"
#include "jet/writer_internal.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace jet;
using jettest::haveTool;
using jettest::readAll;
using jettest::run;
using jettest::slurp;
using jettest::TempFile;

std::string fixture(const std::string& name) { return std::string(CHECKIN_FIXTURES) + "/" + name; }

// Returns nullptr when the open fails, after recording a non-fatal test failure that carries the
// status message.
std::unique_ptr<Writer> openWriter(const std::string& path)
{
    auto w = Writer::open(path);
    EXPECT_TRUE(w.ok()) << w.status().message();
    return w.ok() ? std::move(*w) : nullptr;
}

// Creates a new database at the temp path, opens a writer on it and adds the participant table.
// Failures are recorded but do not stop the test. The writer is destroyed on return, so callers
// open their own writer on the returned path.
std::string createParticipants(const TempFile& file)
{
    Status s = createDatabase(file.str());
    EXPECT_TRUE(s.ok()) << s.message();
    auto w = openWriter(file.str());
    s = w->createTable(participantTableSpec());
    EXPECT_TRUE(s.ok()) << s.message();
    return file.str();
}

// Builds a Row whose nine values follow the parameter order, which is the column order of the
// participant table. The two bools sit where the table keeps its two yes/no columns.
Row participant(Value nr, std::u16string vor, std::u16string nach, std::u16string verein, bool in,
                Value inDate, bool paid, Value paidDate, Value amount)
{
    return {std::move(nr), std::move(vor), std::move(nach), std::move(verein), in, std::move(inDate), paid, std::move(paidDate),
            std::move(amount)};
}

// ---- index pages, walked independently of the writer ----------------------

struct Entry {
    std::string key;  // without the row pointer
    // Taken from three big-endian bytes of the leaf entry, so it holds at most 24 bits.
    std::uint32_t page;
    std::uint8_t row;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// One index page as stored: its type byte, the previous and next page links of its level, and its
// entries in stored order.
struct IndexPage {
    std::uint8_t type;
    std::uint32_t prev, next;
    std::vector<std::string> entries;  // full bytes, prefix restored
};

// Each set bit in the page's mask marks the byte position where an entry ends within the entries
// area, and the next entry starts there. Only the first (space minus free) bytes are scanned.
// Every entry after the first is stored without the `prefix` bytes it shares with the page's first
// entry. Those bytes are put back from the first entry. Example: prefix 2, first entry "abc", next
// stored bytes "d" give "abd".
IndexPage readIndexPage(const std::vector<std::uint8_t>& file, std::uint32_t n)
{
    const std::uint8_t* pg = file.data() + std::size_t(n) * wr::kPage;
    IndexPage out{pg[0], wr::get32(pg + format::kIndexPagePrev), wr::get32(pg + format::kIndexPageNext), {}};
    std::size_t prefix = wr::get16(pg + format::kIndexPagePrefix);
    std::size_t used = wr::kIdxSpace - wr::get16(pg + format::kIndexPageFree);
    std::size_t start = 0;
    for (std::size_t pos = 1; pos <= used; ++pos) {
        // Bit pos%8 of mask byte pos/8. The scan starts at 1 because an entry ends at least one
        // byte after it starts.
        if (!(pg[format::kIndexPageMask + pos / 8] >> (pos % 8) & 1))
            continue;
        std::string e(reinterpret_cast<const char*>(pg + format::kIndexPageEntries + start), pos - start);
        // The first entry is stored whole and is the source of the shared prefix.
        if (!out.entries.empty())
            e = out.entries.front().substr(0, prefix) + e;
        out.entries.push_back(e);
        start = pos;
    }
    return out;
}

// Leaf entries in order, by descending the tree through every node entry
// (and a node's tail page, as Access writes it), checking on the way that
// the leaf level's chain links agree with the tree.
std::vector<Entry> walkIndex(const std::vector<std::uint8_t>& file, std::uint32_t root)
{
    std::vector<Entry> out;
    std::vector<std::uint32_t> leaves;
    // Held in a std::function so the lambda can call itself for child pages.
    std::function<void(std::uint32_t)> visit = [&](std::uint32_t n) {
        IndexPage p = readIndexPage(file, n);
        if (p.type == format::kPageIndexLeaf) {
            leaves.push_back(n);
            for (const auto& e : p.entries) {
                // A leaf entry ends in four bytes: a three-byte big-endian data page number, then
                // the row number on that page.
                std::size_t k = e.size() - 4;
                out.push_back({e.substr(0, k), std::uint32_t(std::uint8_t(e[k])) << 16 |
                                                   std::uint32_t(std::uint8_t(e[k + 1])) << 8 |
                                                   std::uint8_t(e[k + 2]),
                               std::uint8_t(e[k + 3])});
            }
            return;
        }
        // Inside a void lambda a failed ASSERT returns only from this visit call, so the walk goes
        // on with the siblings.
        ASSERT_EQ(p.type, format::kPageIndexNode) << "page " << n;
        for (const auto& e : p.entries) {
            // A node entry ends in the big-endian 32-bit page number of its child.
            const auto* c = reinterpret_cast<const std::uint8_t*>(e.data() + e.size() - 4);
            visit(std::uint32_t(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3]);
        }
        // A tail page, if non-zero, is visited after all the node's entries, so its leaves come
        // last in key order.
        std::uint32_t tail = wr::get32(file.data() + std::size_t(n) * wr::kPage + format::kIndexPageTail);
        if (tail)
            visit(tail);
    };
    visit(root);
    // Only the forward links are checked: each leaf's next must be the leaf reached next by the
    // descent. The last leaf's next and all prev links are not checked.
    for (std::size_t i = 0; i + 1 < leaves.size(); ++i)
        EXPECT_EQ(readIndexPage(file, leaves[i]).next, leaves[i + 1]);
    return out;
}

// The entries an index must hold, computed from the rows as stored.
std::vector<Entry> expectedEntries(const std::string& path, std::uint32_t tdefPage, std::size_t realIndex)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    wr::Pager pager(fd);
    wr::WTable t = wr::readTable(pager, tdefPage, "");
    std::vector<Entry> out;
    for (auto p : wr::readUsageMap(pager, t.usedPages)) {
        const std::uint8_t* pg = pager.page(p);
        if (pg[0] != format::kPageData || wr::get32(pg + 4) != tdefPage)
            continue;
        for (unsigned r = 0; r < wr::get16(pg + 12); ++r) {
            wr::RowSpan s = wr::rowSpan(pg, r);
            if (s.flags)
                continue;
            Row row = wr::decodeRow(pager, t, pg + s.begin, s.end - s.begin);
            out.push_back({wr::indexKey(t, t.realIndexes[realIndex], row), p, std::uint8_t(r)});
        }
    }
    ::close(fd);
    // Equal keys are ordered by page, then by row, so duplicate keys get one fixed order that the
    // stored leaves must match.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : (a.page != b.page ? a.page < b.page : a.row < b.row);
    });
    return out;
}

// Page where the chosen real index's tree starts, which is its root as the walks here use it. at()
// throws if the table has fewer real indexes.
std::uint32_t firstIndexPage(const std::string& path, std::uint32_t tdefPage, std::size_t realIndex)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    wr::Pager pager(fd);
    std::uint32_t first = wr::readTable(pager, tdefPage, "").realIndexes.at(realIndex).firstPage;
    ::close(fd);
    return first;
}

// Returns 0 when the table is not found, which the Access-file tests treat as a failure.
std::uint32_t tablePage(const std::string& path, const std::string& name)
{
    auto db = Database::open(path);
    auto def = (*db)->table(name);
    return def.ok() ? def->page : 0;
}

// ---- tests ------------------------------------------------------------------

TEST(Writer, NewFileReadsBackThroughBothReaders)
{
    TempFile file;
    std::string path = createParticipants(file);
    // Edge cases in one batch: empty texts, 50- and 80-character texts, non-Latin scripts,
    // embedded quotes and commas, null dates and amounts, and the extremes of long and money.
    // Money counts ten-thousandths: 125000 reads back as 12.5000 and -5 as -0.0005. A date's
    // fraction is the time of day, so .75 is 18:00.
    const std::vector<Row> rows = {
        participant(std::int32_t(1), u"Anna", u"Müller", u"RC Bad Ems", true, Date{45000.75}, true, Date{45000.5}, Money{125000}),
        participant(std::int32_t(2), u"Jörg", u"Özdemir", u"Ruderverein \"Germania\", Köln", false, std::monostate{}, false,
                    std::monostate{}, Money{-5}),
        participant(std::int32_t(-7), u"", u"ab", u"", false, Date{0.0}, true, std::monostate{}, std::monostate{}),
        participant(std::int32_t(2147483647), std::u16string(50, u'x'), u"Ελληνικά 中文", std::u16string(80, u'é'), true,
                    Date{36526.25}, false, Date{73050.999988426}, Money{INT64_MAX}),
        participant(std::int32_t(4), u"Ian", u"O'Neil-Smith", u"a", false,
                    std::monostate{}, false, std::monostate{}, Money{0}),
    };
    auto w = openWriter(path);
    // The returned ids are in the order of `rows` and are the keys readAll uses, so each row is
    // compared with the one stored for it.
    auto ids = w->insert("Teilnehmer", rows);
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    ASSERT_EQ(ids->size(), rows.size());

    auto back = readAll(path, "Teilnehmer");
    ASSERT_EQ(back.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(back.at((*ids)[i]), rows[i]) << "row " << i;

    // The check through our own reader has already run when mdbtools is missing.
    if (!haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlt";
    EXPECT_EQ(run("mdb-tables -1 " + path), "Teilnehmer\n");
    // -H drops the header line and -T sets the date format, so the rows can be compared as exact
    // text.
    std::string csv = run("mdb-export -H -T '%Y-%m-%d %H:%M:%S' " + path + " Teilnehmer");
    EXPECT_EQ(csv,
              "1,\"Anna\",\"Müller\",\"RC Bad Ems\",1,\"2023-03-15 18:00:00\",1,\"2023-03-15 12:00:00\",12.5000\n"
              "2,\"Jörg\",\"Özdemir\",\"Ruderverein \"\"Germania\"\", Köln\",0,,0,,-0.0005\n"
              "-7,,\"ab\",,0,\"1899-12-30 00:00:00\",1,,\n"
              "2147483647,\"" + std::string(50, 'x') + "\",\"Ελληνικά 中文\",\"" + [] {
                  std::string s;
                  for (int i = 0; i < 80; ++i)
                      s += "é";
                  return s;
              }() + "\",1,\"2000-01-01 06:00:00\",0,\"2099-12-31 23:59:59\",922337203685477.5807\n"
              "4,\"Ian\",\"O'Neil-Smith\",\"a\",0,,0,,0.0000\n");

    // mdb-schema prints names in lower case here. The checks cover a text width, a money column's
    // numeric type, the primary key, and the two-column index with its column order.
    std::string schema = run("mdb-schema " + path + " postgres 2>/dev/null");
    EXPECT_NE(schema.find("\"nachname\"\t\t\tVARCHAR (50)"), std::string::npos) << schema;
    EXPECT_NE(schema.find("\"gesamtbetrag\"\t\t\tNUMERIC(15,2)"), std::string::npos) << schema;
    EXPECT_NE(schema.find("PRIMARY KEY (\"teilnehmernr\")"), std::string::npos) << schema;
    EXPECT_NE(schema.find("ON \"teilnehmer\" (\"nachname\", \"vorname\")"), std::string::npos) << schema;
    std::string json = run("mdb-json " + path + " Teilnehmer");
    EXPECT_NE(json.find("\"NachName\":\"Müller\""), std::string::npos) << json;
}

// Rows in random order, enough for several leaf pages and a node level:
// both indexes hold every row once, in key order, and that order is the
// database's text order the reader sorts by.
TEST(Writer, IndexesHoldEveryRowInTextOrder)
{
    TempFile file;
    std::string path = createParticipants(file);
    // Pairs that differ only by case, accents, ß against ss, spaces or apostrophes, plus an empty
    // name, which test the text order at its fine points.
    const std::vector<std::u16string> names = {u"Müller", u"Mueller", u"muller", u"Maier", u"de Vries",
                                               u"DeVries", u"Ödön", u"Oz", u"Zoë", u"Äbel", u"Abel", u"O'Neil",
                                               u"ONeil", u"Strauß", u"Strauss", u"", u"Ångström", u"van Gogh"};
    std::vector<Row> rows;
    std::mt19937 rng(7);
    // The numbers -100 to 1899, shuffled, give 2000 distinct primary keys inserted out of order.
    std::vector<std::int32_t> numbers(2000);
    std::iota(numbers.begin(), numbers.end(), -100);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Every 97th row (21 of the 2000) has a null last name, so nulls are spread through the
        // name index.
        Value nach = i % 97 == 0 ? Value{} : Value{names[rng() % names.size()]};
        // The one-letter first name gives a second key column to order rows whose last names are
        // equal.
        rows.push_back({numbers[i], std::u16string(1, char16_t(u'a' + rng() % 26)), nach, u"RV", false, Value{},
                        false, Value{}, Money{0}});
    }
    auto w = openWriter(path);
    // Two batches, then row by row: later inserts rebuild the indexes over
    // rows already stored.
    const std::size_t batches[] = {0, 980, 1990};
    for (std::size_t b = 0; b < 2; ++b) {
        auto ids = w->insert("Teilnehmer", std::vector<Row>(rows.begin() + std::ptrdiff_t(batches[b]),
                                                            rows.begin() + std::ptrdiff_t(batches[b + 1])));
        ASSERT_TRUE(ids.ok()) << ids.status().message();
    }
    for (std::size_t i = batches[2]; i < rows.size(); ++i)
        ASSERT_TRUE(w->insert("Teilnehmer", {rows[i]}).ok()) << i;
    std::uint32_t tdef = tablePage(path, "Teilnehmer");
    std::vector<std::uint8_t> bytes = slurp(path);
    auto stored = readAll(path, "Teilnehmer");
    ASSERT_EQ(stored.size(), rows.size());

    // Index 0 is checked as the primary key on the number and index 1 as the last-name, first-name
    // index, matching the checks below.
    for (std::size_t k : {0u, 1u}) {
        std::uint32_t root = firstIndexPage(path, tdef, k);
        // The root must be a node page, so each tree has more than one level.
        EXPECT_EQ(bytes[std::size_t(root) * wr::kPage], format::kPageIndexNode) << "index " << k << " is one page";
        std::vector<Entry> walked = walkIndex(bytes, root);
        EXPECT_EQ(walked, expectedEntries(path, tdef, k)) << "index " << k;
        ASSERT_EQ(walked.size(), rows.size());
        for (std::size_t i = 1; i < walked.size(); ++i) {
            // makeRowId turns a leaf's page and row into the id readAll keys rows by, so the index
            // order can be checked against the stored values.
            const Row& a = stored.at(makeRowId(walked[i - 1].page, walked[i - 1].row));
            const Row& b = stored.at(makeRowId(walked[i].page, walked[i].row));
            if (k == 0) {
                ASSERT_LT(std::get<std::int32_t>(a[0]), std::get<std::int32_t>(b[0]));
                continue;
            }
            auto text = [](const Value& v) { return std::holds_alternative<std::monostate>(v) ? std::u16string() : std::get<std::u16string>(v); };
            bool aNull = std::holds_alternative<std::monostate>(a[2]), bNull = std::holds_alternative<std::monostate>(b[2]);
            // A null may follow a null or precede a value, but never follow a value.
            ASSERT_FALSE(!aNull && bNull) << "nulls come first, at " << i;
            if (aNull || bNull)
                continue;
            int c = compareText(text(a[2]), text(b[2]));
            ASSERT_LE(c, 0) << "at " << i;
            // Equal last names must be ordered by first name under the same compareText.
            if (c == 0) {
                ASSERT_LE(compareText(text(a[1]), text(b[1])), 0) << "at " << i;
            }
        }
    }
}

// Each byte becomes two lowercase hex digits and a space. buf holds those three characters plus
// the terminator. Key mismatches then show as readable byte lists.
std::string hex(const std::string& s)
{
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

// Access wrote these indexes itself: keys we compute from its rows must
// be the bytes it stored, entry for entry (text beyond Latin-1 aside).
TEST(Writer, IndexKeysMatchAccessMadeFiles)
{
    if (!fs::is_directory(CHECKIN_FIXTURES))
        GTEST_SKIP() << "Access-Testdateien fehlen";
    struct Case {
        const char* file;
        const char* table;
    };
    // Every character counts: Cyrillic, Greek and CJK rows, and the desk's
    // names beyond Latin-1 in both General orders (legacy, and Access 2010's
    // in deskV2010).
    for (Case c : {Case{"empty2000.mdb", "MSysObjects"}, Case{"indexTestV2003.mdb", "Table1"},
                   Case{"indexTestV2003.mdb", "Table2"}, Case{"indexTestV2003.mdb", "Table3"},
                   Case{"compIndexTestV2003.mdb", "Table1"}, Case{"testUnicodeCompV2003.mdb", "Table"},
                   Case{"indexTestV2010.accdb", "Table1"}, Case{"desk/deskV2003.mdb", "Teilnehmer"},
                   Case{"desk/deskV2007.accdb", "Teilnehmer"}, Case{"desk/deskV2010.accdb", "Teilnehmer"}}) {
        std::string path = fixture(c.file);
        std::uint32_t tdef = tablePage(path, c.table);
        ASSERT_NE(tdef, 0u) << c.file << " " << c.table;
        int fd = ::open(path.c_str(), O_RDONLY);
        wr::Pager pager(fd);
        // Number of real indexes the table defines. Each one is compared on its own below.
        std::size_t n = wr::readTable(pager, tdef, "").realIndexes.size();
        ::close(fd);
        std::vector<std::uint8_t> bytes = slurp(path);
        for (std::size_t k = 0; k < n; ++k) {
            std::vector<Entry> stored = walkIndex(bytes, firstIndexPage(path, tdef, k));
            std::vector<Entry> computed;
            // Key computation throws wr::Failure on content it cannot encode. That index is
            // reported and skipped, and the other indexes are still checked.
            try {
                computed = expectedEntries(path, tdef, k);
            } catch (const wr::Failure& f) {
                ADD_FAILURE() << c.file << " " << c.table << " index " << k << ": " << f.status.message();
                continue;
            }
            // Keyed by row location, so key bytes are compared row by row without regard to order.
            // Order is checked separately at the end.
            auto byRow = [](const std::vector<Entry>& v) {
                std::map<std::pair<std::uint32_t, std::uint8_t>, std::string> m;
                for (const auto& e : v)
                    m[{e.page, e.row}] = e.key;
                return m;
            };
            auto want = byRow(computed), have = byRow(stored);
            ASSERT_EQ(want.size(), have.size()) << c.file << " " << c.table << " index " << k;
            for (const auto& [row, key] : want)
                EXPECT_EQ(hex(key), hex(have[row])) << c.file << " " << c.table << " index " << k;
            EXPECT_EQ(computed, stored) << c.file << " " << c.table << " index " << k << ": order";
        }
    }
}

// Each index counts its distinct keys (Access's NachName index in the desk
// file: 368 for 400 rows); every insert and delete keeps the count right.
TEST(Writer, KeepsTheDistinctKeyCounts)
{
    if (!fs::is_directory(CHECKIN_FIXTURES))
        GTEST_SKIP() << "Access-Testdateien fehlen";
    TempFile file;
    jettest::copyWritable(fixture("desk/deskV2003.mdb"), file.str());
    // Reads the distinct-key counter of each real index from the raw table definition. It reopens
    // the file on every call, so it sees what the writer has stored.
    const auto counts = [&]() {
        int fd = ::open(file.str().c_str(), O_RDONLY);
        wr::Pager pager(fd);
        wr::WTable t = wr::readTable(pager, tablePage(file.str(), "Teilnehmer"), "Teilnehmer");
        std::vector<std::uint32_t> out;
        for (const RealIndex& x : t.realIndexes)
            out.push_back(wr::get32(&t.raw.bytes[x.counterOffset + format::kRealIndexCounterDistinct]));
        ::close(fd);
        return out;
    };
    const std::vector<std::uint32_t> access = counts();
    ASSERT_EQ(access.size(), 2u);
    // The primary key is the index whose count equals the 400 rows.
    const std::size_t pk = access[0] == 400 ? 0 : 1;  // the primary key: one key per row
    EXPECT_EQ(access[pk], 400u);
    EXPECT_EQ(access[1 - pk], 368u);
    std::vector<std::uint32_t> want = access;
    // Adds to the expected counts. Passing uint32_t(-1) wraps around, which subtracts one.
    const auto bump = [&](std::uint32_t rows, std::uint32_t names) {
        want[pk] += rows;
        want[1 - pk] += names;
    };
    auto w = Writer::open(file.str());
    ASSERT_TRUE(w.ok()) << w.status().message();
    const Row fresh{std::int32_t(9001), std::u16string(u"Zoë"), std::u16string(u"Ŋgarra"), Value{}, false, Value{},
                    false, Value{}, Money{0}};
    Row sameKey = fresh;  // differs from `fresh` only in case: the same key
    sameKey[0] = std::int32_t(9002);
    sameKey[2] = std::u16string(u"ŊGARRA");
    sameKey[1] = std::u16string(u"ZOË");
    auto ids = (*w)->insert("Teilnehmer", {fresh, sameKey});
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    // Two new rows make two new primary keys but only one new name key, since both names collate
    // the same.
    bump(2, 1);
    EXPECT_EQ(counts(), want);
    EXPECT_TRUE(checkAccessFile(file.str()).clean());
    ASSERT_TRUE((*w)->remove("Teilnehmer", (*ids)[0]).ok());
    // The second row still holds the shared name key, so only the primary-key count falls.
    bump(std::uint32_t(-1), 0);
    EXPECT_EQ(counts(), want);
    ASSERT_TRUE((*w)->remove("Teilnehmer", (*ids)[1]).ok());
    // Removing the last row with that name drops its key, which brings both counts back to
    // Access's values.
    bump(std::uint32_t(-1), std::uint32_t(-1));
    EXPECT_EQ(counts(), access);
}

// Tables Access made take rows too: its multi-level descending index is
// rebuilt with our rows and holds every row; tables bound by relationships
// are refused, since their rows would need checks against other tables.
TEST(Writer, FillsTablesOfAccessMadeFiles)
{
    if (!fs::is_directory(CHECKIN_FIXTURES))
        GTEST_SKIP() << "Access-Testdateien fehlen";
    TempFile file;
    jettest::copyWritable(fixture("compIndexTestV2003.mdb"), file.str());
    const auto before = readAll(file.str(), "Table1");
    std::vector<Row> rows;
    for (int i = 0; i < 700; ++i)
        rows.push_back({i % 50 ? Value{std::int32_t(7 * i - 300)} : Value{}, u"neu", std::u16string(1, char16_t(u'A' + i % 26))});
    auto w = openWriter(file.str());
    auto ids = w->insert("Table1", rows);
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    auto after = readAll(file.str(), "Table1");
    ASSERT_EQ(after.size(), before.size() + rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(after.at((*ids)[i]), rows[i]);
    std::uint32_t tdef = tablePage(file.str(), "Table1");
    EXPECT_EQ(walkIndex(slurp(file.str()), firstIndexPage(file.str(), tdef, 0)), expectedEntries(file.str(), tdef, 0));
    if (haveTool("mdb-export")) {
        // With -H each output line is one row, so the line count must equal the total number of
        // rows.
        EXPECT_EQ(run("mdb-export -H " + file.str() + " Table1 | wc -l"), std::to_string(after.size()) + "\n");
    }

    TempFile related;
    jettest::copyWritable(fixture("indexTestV2003.mdb"), related.str());
    auto w2 = openWriter(related.str());
    auto fk = w2->insert("Table2", {{std::int32_t(50), u"x"}});
    ASSERT_FALSE(fk.ok());
    EXPECT_EQ(fk.status().code(), Status::Code::NotSupported);
}

TEST(Writer, RefusedInsertLeavesFileUntouched)
{
    TempFile file;
    std::string path = createParticipants(file);
    auto w = openWriter(path);
    // One stored row with key 1 lets the first case collide with a row already in the file.
    ASSERT_TRUE(w->insert("Teilnehmer", {participant(std::int32_t(1), u"A", u"B", u"C", false, {}, false, {}, {})}).ok());
    // Snapshot of the file bytes. Every refusal below must leave the file equal to it.
    const std::vector<std::uint8_t> before = slurp(path);

    struct Bad {
        const char* what;
        std::vector<Row> rows;
        Status::Code code;
    };
    // Each case breaks one rule. Several start with a valid row, so a batch that is partly valid
    // must still write nothing.
    const std::vector<Bad> cases = {
        {"duplicate key with stored row", {participant(std::int32_t(2), u"", u"", u"", 0, {}, 0, {}, {}),
                                           participant(std::int32_t(1), u"", u"", u"", 0, {}, 0, {}, {})},
         Status::Code::InvalidArgument},
        {"duplicate key inside batch", {participant(std::int32_t(5), u"", u"", u"", 0, {}, 0, {}, {}),
                                        participant(std::int32_t(5), u"", u"", u"", 0, {}, 0, {}, {})},
         Status::Code::InvalidArgument},
        {"null primary key", {participant({}, u"", u"", u"", 0, {}, 0, {}, {})}, Status::Code::InvalidArgument},
        {"text too long", {participant(std::int32_t(3), std::u16string(51, u'a'), u"", u"", 0, {}, 0, {}, {})},
         Status::Code::InvalidArgument},
        {"wrong kind", {participant(std::int32_t(3), u"", u"", u"", 0, Money{1}, 0, {}, {})}, Status::Code::InvalidArgument},
        {"too few values", {Row{std::int32_t(3)}}, Status::Code::InvalidArgument},
    };
    for (const auto& c : cases) {
        auto r = w->insert("Teilnehmer", c.rows);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.status().code(), c.code) << c.what;
        EXPECT_FALSE(r.status().message().empty());
        EXPECT_TRUE(slurp(path) == before) << c.what;
    }
    // A table that does not exist.
    EXPECT_EQ(w->insert("Fehlt", {}).status().code(), Status::Code::InvalidArgument);
    // A table of the same name already exists.
    EXPECT_EQ(w->createTable(participantTableSpec()).code(), Status::Code::InvalidArgument);
    EXPECT_EQ(createDatabase(path).code(), Status::Code::IOError) << "an existing file is never overwritten";
    EXPECT_TRUE(slurp(path) == before);
    EXPECT_FALSE(Writer::open(fixture("testV1997.mdb")).ok()) << "Jet3 files are not written";
}

// Memo values inline, on one long-value page and chained over several;
// autonumbers counted by the engine and continued after explicit values.
TEST(Writer, MemoAndAutonumber)
{
    TempFile file;
    ASSERT_TRUE(createDatabase(file.str()).ok());
    auto w = openWriter(file.str());
    // The first column's fourth value marks it to be numbered by the engine: the null values below
    // get 1 to 5.
    TableSpec def{"Notizen",
                   {{"Nr", ColumnType::Long, 0, true}, {"Text", ColumnType::Memo}, {"Kurz", ColumnType::Text, 10}},
                   {{"PrimaryKey", {"Nr"}, true, true}}};
    ASSERT_TRUE(w->createTable(def).ok());
    std::u16string big;
    // 9000 characters cycling through A–Z.
    for (int i = 0; i < 9000; ++i)
        big += char16_t(u'A' + i % 26);
    // Short, 1500 characters, 9000 characters, the same plus a character beyond Latin-1, and
    // empty.
    const std::vector<std::u16string> memos = {u"kurz", std::u16string(1500, u'ß'), big, big + u"€", u""};
    std::vector<Row> rows;
    for (const auto& m : memos)
        rows.push_back({Value{}, m, u"k"});
    // An explicit 100 moves the counter, so the next null gets 101.
    rows.push_back({std::int32_t(100), Value{}, Value{}});
    rows.push_back({Value{}, u"nach 100", Value{}});
    auto ids = w->insert("Notizen", rows);
    ASSERT_TRUE(ids.ok()) << ids.status().message();

    auto back = readAll(file.str(), "Notizen");
    for (std::size_t i = 0; i < memos.size(); ++i) {
        // The five null numbers were filled in insert order, from 1.
        EXPECT_EQ(back.at((*ids)[i])[0], Value{std::int32_t(i + 1)});
        EXPECT_EQ(back.at((*ids)[i])[1], Value{memos[i]}) << "memo " << i;
    }
    EXPECT_EQ(back.at((*ids)[6])[0], Value{std::int32_t(101)});

    if (!haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlt";
    std::string csv = run("mdb-export -H " + file.str() + " Notizen");
    // The longest memo must come out whole through the independent reader, converted to UTF-8 for
    // the comparison.
    EXPECT_NE(csv.find(toUtf8(big + u"€")), std::string::npos);
    EXPECT_NE(csv.find("101,\"nach 100\","), std::string::npos) << csv;
}

// Bulk speed: 100 000 rows take under a second in a release build; the
// sanitizer build the suite runs in is about ten times slower, so it
// checks a third of that against a loose bound.
TEST(Writer, BulkInsertIsFast)
{
    TempFile file;
    std::string path = createParticipants(file);
    std::vector<Row> rows;
    rows.reserve(30000);
    for (std::int32_t i = 0; i < 30000; ++i)
        rows.push_back(participant(Value{i}, u"Vorname" + std::u16string(1, char16_t(u'a' + i % 26)),
                                   u"Nachname" + std::u16string(1, char16_t(u'a' + (i * 7) % 26)), u"Ruderclub",
                                   i % 3 == 0, Date{45000.0 + i / 1000.0}, false, {}, Money{i * 100}));
    auto w = openWriter(path);
    auto t0 = std::chrono::steady_clock::now();
    auto ids = w->insert("Teilnehmer", rows);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    // A loose bound that leaves room for the slow sanitizer build.
    EXPECT_LT(seconds, 20.0);
    auto back = readAll(path, "Teilnehmer");
    ASSERT_EQ(back.size(), rows.size());
    // The last row of the batch is checked in full, along with the row count.
    EXPECT_EQ(back.at(ids->back()), rows.back());
    if (haveTool("mdb-export")) {
        EXPECT_EQ(run("mdb-export -H " + path + " Teilnehmer | wc -l"), "30000\n");
    }
}

}  // namespace
