// Our keys against every index with a text column Access wrote into the
// fixtures: for every text, whatever its characters, the key bytes must
// equal the stored ones entry for entry, in the file's own text order
// (Access 97's, the legacy General one, or Access 2010's), and the index
// order must be our order.
//
// Index leaf pages are read here, in the test, from these facts: an entry
// area (Jet4 0x1E0, Jet3 0xF8) with a bitmap before it (Jet4 0x1B, Jet3
// 0x16) whose bit i marks the end of an entry at byte i; the first
// `prefix` bytes (u16; Jet4 at 24, Jet3 at 20) of a page's first entry are
// left out of its later entries; an entry is the key (per column a flag
// byte and the value's bytes), then a 3-byte big-endian page and a 1-byte row; node entries
// add a 4-byte child page. The next leaf page is the u32 at 16 (Jet3 12).
#include "support.h"

#include "jet/collation.h"
#include "jet/index_key.h"

#include <map>

namespace {

struct Entry {
    std::string key;  // without the flag byte
    jet::RowId row;
};

struct PageLayout {
    std::size_t size, bitmap, entries, prefix, next;
};
constexpr PageLayout kJet4Pages{4096, 0x1B, 0x1E0, 24, 16};
constexpr PageLayout kJet3Pages{2048, 0x16, 0xF8, 20, 12};

std::uint32_t bigEndian(const std::string& s, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | std::uint8_t(s[at + std::size_t(i)]);
    return v;
}

std::vector<std::string> pageEntries(const std::uint8_t* p, const PageLayout& L)
{
    const std::size_t prefix = p[L.prefix] | (p[L.prefix + 1] << 8);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = L.bitmap; i < L.entries; ++i)
        for (int b = 0; b < 8; ++b)
            if (p[i] & (1 << b)) {
                const std::size_t end = (i - L.bitmap) * 8 + std::size_t(b);
                std::string e(reinterpret_cast<const char*>(p + L.entries + start), end - start);
                out.push_back(out.empty() ? e : out.front().substr(0, prefix) + e);
                start = end;
            }
    return out;
}

// The leaf entries in stored order, the key still with its flag bytes.
std::vector<Entry> leafEntries(const std::vector<std::uint8_t>& file, std::uint32_t page, const PageLayout& L)
{
    std::vector<Entry> out;
    for (int guard = 0; page != 0 && guard < 256; ++guard) {
        const std::uint8_t* p = file.data() + std::size_t(page) * L.size;
        const std::vector<std::string> entries = pageEntries(p, L);
        if (p[0] == 0x03) {  // a node: down to its first child
            page = entries.empty() ? 0 : bigEndian(entries.front(), entries.front().size() - 4, 4);
            continue;
        }
        for (const std::string& e : entries)
            out.push_back({e.substr(0, e.size() - 4),
                           jet::makeRowId(bigEndian(e, e.size() - 4, 3), std::uint8_t(e.back()))});
        page = std::uint32_t(p[L.next] | (p[L.next + 1] << 8) | (p[L.next + 2] << 16) |
                             (std::uint32_t(p[L.next + 3]) << 24));
    }
    return out;
}

TEST(IndexOrder, OurKeysAreAccessKeys)
{
    REQUIRE_FIXTURES();
    std::map<jet::TextOrder, int> compared;
    int beyondLatin1 = 0;
    std::vector<std::string> files = jettest::fixtureFiles();
    for (const char* desk : {"desk/deskV2003.mdb", "desk/deskV2007.accdb", "desk/deskV2010.accdb"})
        files.push_back(desk);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string path = (jettest::fixtures() / file).string();
        const auto bytes = jettest::slurp(path);
        auto db = jet::Database::open(path);
        ASSERT_TRUE(db.ok());
        const jet::TextOrder order = (*db)->textOrder();
        const PageLayout& L = (*db)->version() == jet::Version::Jet3 ? kJet3Pages : kJet4Pages;
        std::vector<std::string> tables = (*db)->tableNames();
        tables.push_back("MSysObjects");
        for (const std::string& name : tables) {
            auto t = (*db)->table(name);
            ASSERT_TRUE(t.ok());
            std::map<jet::RowId, jet::Row> rows;
            ASSERT_TRUE((*db)->scan(*t, [&](jet::RowId id, const jet::Row& r) {
                rows[id] = r;
                return true;
            }).ok());
            for (const jet::RealIndex& ix : t->realIndexes) {
                if (ix.foreignKey)
                    continue;
                // The text columns of the index; the first one gives the order.
                std::vector<std::size_t> text;
                for (const jet::IndexColumn& ic : ix.columns)
                    for (std::size_t i = 0; i < t->columns.size(); ++i)
                        if (t->columns[i].number == ic.column &&
                            t->columns[i].type == std::uint8_t(jet::ColumnType::Text))
                            text.push_back(i);
                if (text.empty())
                    continue;
                SCOPED_TRACE(name + " index on page " + std::to_string(ix.firstPage));
                const std::vector<Entry> entries = leafEntries(bytes, ix.firstPage, L);
                ASSERT_EQ(entries.size(), rows.size());
                const jet::Row* prev = nullptr;
                for (const Entry& e : entries) {
                    const jet::Row& row = rows[e.row];
                    const auto key = jet::indexKeyOf(*t, ix, row, order);
                    ASSERT_TRUE(key.has_value());
                    std::string shown;
                    for (std::size_t i : text)
                        if (const auto* v = std::get_if<std::u16string>(&row[i])) {
                            shown += jet::toUtf8(*v) + " ";
                            beyondLatin1 += std::any_of(v->begin(), v->end(), [](char16_t c) { return c > 0xFF; });
                        }
                    EXPECT_EQ(*key, e.key) << shown;
                    ++compared[order];
                    const auto* a = prev ? std::get_if<std::u16string>(&(*prev)[text[0]]) : nullptr;
                    const auto* b = std::get_if<std::u16string>(&row[text[0]]);
                    if (a && b && ix.columns[0].ascending &&
                        t->columns[text[0]].number == ix.columns[0].column) {
                        EXPECT_LE(jet::compareText(*a, *b, order), 0);
                    }
                    prev = &row;
                }
            }
        }
    }
    // Every order met in the fixtures, and the rows beyond Latin-1.
    EXPECT_GE(compared[jet::TextOrder::General97], 10);
    EXPECT_GE(compared[jet::TextOrder::GeneralLegacy], 800);
    EXPECT_GE(compared[jet::TextOrder::General], 400);
    EXPECT_GE(beyondLatin1, 20);
}

}  // namespace
