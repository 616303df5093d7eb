// The whole-file check on indexes and on pages of zeros: it must pass what
// Access and our writer make (names beyond Latin-1 included, and the
// unnamed zero pages Access leaves after growing) and name the index or
// page when an entry or a page that is used has gone wrong.
#include "support.h"

#include "jet/check.h"
#include "jet/create.h"
#include "jet/decode.h"
#include "jet/format.h"
#include "jet/writer.h"

#include <cstring>
#include <functional>
#include <set>

namespace {

namespace f = jet::format;
using Image = std::vector<std::uint8_t>;

void save(const std::string& path, const Image& b)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                    std::streamsize(b.size()));
}

std::string shown(const jet::CheckReport& r)
{
    std::string s;
    for (const auto& l : r.lines)
        s += (l.problem ? "PROBLEM: " : "") + l.text + "\n";
    return s;
}

bool saysProblem(const jet::CheckReport& r, const std::string& part)
{
    return std::any_of(r.lines.begin(), r.lines.end(),
                       [&](const jet::CheckLine& l) { return l.problem && l.text.find(part) != std::string::npos; });
}

const std::vector<std::pair<std::u16string, std::u16string>>& wideNames()
{
    static const std::vector<std::pair<std::u16string, std::u16string>> names{
        {u"Dvořák", u"Antonín"},   {u"Łukasiewicz", u"Jan"},  {u"Žák", u"Petr"},
        {u"Şahin", u"Ayşe"},       {u"Nguyễn", u"Văn An"},    {u"Παπαδόπουλος", u"Γιώργος"},
        {u"Иванов", u"Сергей"},    {u"山田", u"太郎"},        {u"Müller", u"Jörg"},
        {u"Dvorak", u"Antonin"},   {u"DVOŘÁK", u"ANTONÍN"},   {u"Œlsner", u"Ærø"},
        {u"Ōta", u"Ḱaren"},        {u"O'Neill-Ščepán", u"Ĳsbrand"}, {u"ひらがな", u"カタカナ"},
    };
    return names;
}

jet::Row participant(std::int32_t nr, const std::u16string& last, const std::u16string& first)
{
    return {nr, first, last, std::u16string(u"RV Α–Ω"), false, jet::Value{}, false, jet::Value{}, jet::Money{0}};
}

// A new file whose participants have names beyond Latin-1, each twice.
void makeWideFile(const std::string& path)
{
    ASSERT_TRUE(jet::createDatabase(path).ok());
    auto w = jet::Writer::open(path);
    ASSERT_TRUE(w.ok()) << w.status().message();
    ASSERT_TRUE((*w)->createTable(jet::participantTableSpec()).ok());
    std::vector<jet::Row> rows;
    std::int32_t nr = 0;
    for (int round = 0; round < 2; ++round)
        for (const auto& [last, first] : wideNames())
            rows.push_back(participant(++nr, last, first));
    ASSERT_TRUE((*w)->insert("Teilnehmer", rows).ok());
}

struct Leaf {
    std::uint32_t page = 0;
    std::vector<std::string> entries;  // whole entries, prefixes restored
};

jet::TableDef definition(const std::string& path, const char* table)
{
    auto db = jet::Database::open(path);
    EXPECT_TRUE(db.ok());
    auto t = (*db)->table(table);
    EXPECT_TRUE(t.ok());
    return *t;
}

// The one leaf page of a small Jet4 index.
Leaf readLeaf(const Image& b, std::uint32_t page)
{
    const std::uint8_t* p = b.data() + std::size_t(page) * 4096;
    EXPECT_EQ(p[0], f::kPageIndexLeaf);
    Leaf leaf{page, {}};
    const std::size_t prefix = p[f::kIndexPagePrefix] | (p[f::kIndexPagePrefix + 1] << 8);
    std::size_t start = 0;
    for (std::size_t i = f::kIndexPageMask; i < f::kIndexPageEntries; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (p[i] & (1 << bit)) {
                const std::size_t end = (i - f::kIndexPageMask) * 8 + std::size_t(bit);
                std::string e(reinterpret_cast<const char*>(p + f::kIndexPageEntries + start), end - start);
                leaf.entries.push_back(leaf.entries.empty() ? e : leaf.entries.front().substr(0, prefix) + e);
                start = end;
            }
    return leaf;
}

// Writes the entries back uncompressed (no shared prefix).
void writeLeaf(Image& b, const Leaf& leaf)
{
    std::uint8_t* p = b.data() + std::size_t(leaf.page) * 4096;
    std::fill(p + f::kIndexPageMask, p + 4096, 0);
    p[f::kIndexPagePrefix] = p[f::kIndexPagePrefix + 1] = 0;
    std::size_t pos = 0;
    for (const std::string& e : leaf.entries) {
        std::memcpy(p + f::kIndexPageEntries + pos, e.data(), e.size());
        pos += e.size();
        p[f::kIndexPageMask + pos / 8] |= std::uint8_t(1u << (pos % 8));
    }
    const std::size_t free = 4096 - f::kIndexPageEntries - pos;
    p[f::kIndexPageFree] = std::uint8_t(free);
    p[f::kIndexPageFree + 1] = std::uint8_t(free >> 8);
}

TEST(Check, NamesBeyondLatin1AreIndexedAsAccessDoes)
{
    jettest::TempFile file;
    makeWideFile(file.str());
    const jet::CheckReport r = jet::checkAccessFile(file.str());
    EXPECT_TRUE(r.clean()) << shown(r);
    if (!jettest::haveTool("mdb-export"))
        return;
    const std::string out = jettest::run("mdb-export -H '" + file.str() + "' Teilnehmer");
    EXPECT_EQ(std::size_t(std::count(out.begin(), out.end(), '\n')), 2 * wideNames().size());
    for (const auto& [last, first] : wideNames())
        EXPECT_NE(out.find(jet::toUtf8(last)), std::string::npos) << jet::toUtf8(last);
}

// Each fault in the NachName index of a clean file: a line naming it.
TEST(Check, DamagedIndexEntriesAreReported)
{
    jettest::TempFile clean;
    makeWideFile(clean.str());
    const jet::TableDef t = definition(clean.str(), "Teilnehmer");
    const auto ix = std::find_if(t.indexes.begin(), t.indexes.end(), [](const jet::Index& i) { return i.name == "NachName"; });
    ASSERT_NE(ix, t.indexes.end());
    const Image original = jettest::slurp(clean.str());
    const Leaf leaf = readLeaf(original, ix->firstPage);
    ASSERT_GT(leaf.entries.size(), 10u);

    struct Damage {
        const char* what;
        std::function<void(Leaf&)> apply;
    };
    const std::vector<Damage> damages{
        {"ein Schlüsselbyte gekippt",
         [](Leaf& l) { l.entries[7][l.entries[7].size() - 6] ^= 0x01; }},
        {"ein Eintrag fehlt", [](Leaf& l) { l.entries.erase(l.entries.begin() + 7); }},
        {"ein Eintrag zu viel",
         [](Leaf& l) {
             std::string extra = l.entries[7];
             extra.back() = char(0xF0);  // a row the page does not have
             l.entries.insert(l.entries.begin() + 8, extra);
         }},
        {"zwei Einträge vertauscht", [](Leaf& l) { std::swap(l.entries[3], l.entries[20]); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        jettest::TempFile file;
        Image b = original;
        Leaf l = leaf;
        d.apply(l);
        writeLeaf(b, l);
        save(file.str(), b);
        const jet::CheckReport r = jet::checkAccessFile(file.str());
        EXPECT_TRUE(saysProblem(r, "Index 'NachName'")) << shown(r);
    }
    // The rewriting itself (no shared prefix) is no damage.
    jettest::TempFile same;
    Image b = original;
    writeLeaf(b, leaf);
    save(same.str(), b);
    EXPECT_TRUE(jet::checkAccessFile(same.str()).clean()) << shown(jet::checkAccessFile(same.str()));
}

// Where each entry of a Jet4 index page ends, as offsets into its entry area.
std::vector<std::size_t> entryEnds(const std::uint8_t* p)
{
    std::vector<std::size_t> ends;
    for (std::size_t i = f::kIndexPageMask; i < f::kIndexPageEntries; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (p[i] & (1 << bit))
                ends.push_back((i - f::kIndexPageMask) * 8 + std::size_t(bit));
    return ends;
}

// On the participant files another program made, the check recomputes the
// key of every entry in the primary key and in the NachName index: one key
// byte flipped in place, in the first leaf of either, is reported under
// that index's name. (That both pass untouched, with the keys that program
// wrote, ZeroPagesCountOnlyWhereUsed shows.)
TEST(Check, DeskFilesHaveEveryIndexKeyRecomputed)
{
    REQUIRE_FIXTURES();
    for (const char* desk : {"desk/deskV2003.mdb", "desk/deskV2007.accdb", "desk/deskV2010.accdb"}) {
        jettest::TempFile file((jettest::fixtures() / desk).string());
        const jet::TableDef t = definition(file.str(), "Teilnehmer");
        const Image original = jettest::slurp(file.str());
        std::set<std::string> names;
        for (const jet::Index& ix : t.indexes) {
            SCOPED_TRACE(std::string(desk) + ", Index " + ix.name);
            names.insert(ix.name);
            Image b = original;
            std::uint32_t page = ix.firstPage;
            while (b[std::size_t(page) * 4096] == f::kPageIndexNode) {  // down the first entries
                const std::uint8_t* p = b.data() + std::size_t(page) * 4096;
                const std::size_t end = entryEnds(p).at(0);
                ASSERT_GE(end, 4u);
                const std::uint8_t* child = p + f::kIndexPageEntries + end - 4;
                page = std::uint32_t(child[0]) << 24 | std::uint32_t(child[1]) << 16 | std::uint32_t(child[2]) << 8 | child[3];
            }
            std::uint8_t* leaf = b.data() + std::size_t(page) * 4096;
            ASSERT_EQ(leaf[0], f::kPageIndexLeaf);
            const std::vector<std::size_t> ends = entryEnds(leaf);
            ASSERT_GT(ends.size(), 3u);
            ASSERT_GE(ends[2] - ends[1], 5u) << "the entry keeps a key byte of its own";
            leaf[f::kIndexPageEntries + ends[2] - 5] ^= 0x01;  // the last key byte, before the row pointer
            save(file.str(), b);
            const jet::CheckReport r = jet::checkAccessFile(file.str());
            const bool named = std::any_of(r.lines.begin(), r.lines.end(), [&](const jet::CheckLine& l) {
                return l.problem && l.text.find("Index '" + ix.name + "'") != std::string::npos
                       && l.text.find("weicht von dem ab, den Access für die Zeile berechnet") != std::string::npos;
            });
            EXPECT_TRUE(named) << shown(r);
        }
        EXPECT_EQ(names, (std::set<std::string>{"NachName", "PrimaryKey"}));
    }
}

// Access-made files pass, also with the unnamed zero pages a grown file
// has; a zeroed page that a table or an index uses is reported.
TEST(Check, ZeroPagesCountOnlyWhereUsed)
{
    REQUIRE_FIXTURES();
    std::vector<std::string> files = jettest::fixtureFiles();
    for (const char* desk : {"desk/deskV2003.mdb", "desk/deskV2007.accdb", "desk/deskV2010.accdb"})
        files.push_back(desk);
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        jettest::TempFile file((jettest::fixtures() / name).string());
        const jet::CheckReport plain = jet::checkAccessFile(file.str());
        EXPECT_TRUE(plain.clean()) << shown(plain);
        Image b = jettest::slurp(file.str());
        const std::size_t page = name.find("V1997") != std::string::npos ? 2048 : 4096;
        b.resize(b.size() + 3 * page, 0);
        save(file.str(), b);
        const jet::CheckReport grown = jet::checkAccessFile(file.str());
        EXPECT_TRUE(grown.clean()) << shown(grown);
    }

    jettest::TempFile file((jettest::fixtures() / "desk/deskV2003.mdb").string());
    const jet::TableDef t = definition(file.str(), "Teilnehmer");
    std::uint32_t dataPage = 0;
    {
        auto db = jet::Database::open(file.str());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->scan(t, [&](jet::RowId id, const jet::Row&) { return dataPage = std::uint32_t(id >> 8), false; }).ok());
    }
    const Image original = jettest::slurp(file.str());
    for (const std::uint32_t used : {t.indexes[0].firstPage, dataPage}) {
        Image b = original;
        std::fill(b.begin() + std::ptrdiff_t(used) * 4096, b.begin() + std::ptrdiff_t(used + 1) * 4096, 0);
        save(file.str(), b);
        const jet::CheckReport r = jet::checkAccessFile(file.str());
        EXPECT_TRUE(saysProblem(r, "Seite " + std::to_string(used) + " enthält nur Nullen")) << shown(r);
    }
}

}  // namespace
