// Our text sort keys against the text indexes Access wrote into the
// fixtures: for every Latin-1 text the key bytes must equal Access's own,
// entry for entry, and the index order must be our order.
//
// Index leaf pages (Jet4) are read here, in the test, from these facts:
// entries start at 0x1E0; a bitmap from 0x1B marks where each further
// entry starts; the first `prefix` bytes (u16 at 20) of the page's first
// entry are shared by all later entries and left out of them; an entry is
// a flag byte (0x7F ascending, not null), the key, a 3-byte big-endian
// page and a 1-byte row. The next leaf page is the u32 at 12.
#include "support.h"

#include "jet/collation.h"

#include <map>

namespace {

struct Entry {
    std::string key;  // without the flag byte
    jet::RowId row;
};

std::vector<Entry> leafEntries(const std::vector<std::uint8_t>& file, std::uint32_t page)
{
    constexpr std::size_t kPage = 4096, kBitmap = 0x1B, kEntries = 0x1E0;
    std::vector<Entry> out;
    for (int guard = 0; page != 0 && guard < 64; ++guard) {
        const std::uint8_t* p = file.data() + std::size_t(page) * kPage;
        if (p[0] != 0x04)
            return {};  // not a leaf: a deeper index than this test reads
        const std::size_t prefix = p[20] | (p[21] << 8);
        std::vector<std::size_t> starts{0};
        for (std::size_t i = kBitmap; i < kEntries; ++i)
            for (int b = 0; b < 8; ++b)
                if (p[i] & (1 << b))
                    starts.push_back((i - kBitmap) * 8 + std::size_t(b));
        std::string first;
        for (std::size_t e = 0; e + 1 < starts.size(); ++e) {
            std::string bytes(reinterpret_cast<const char*>(p + kEntries + starts[e]), starts[e + 1] - starts[e]);
            if (e == 0)
                first = bytes;
            else
                bytes = first.substr(0, prefix) + bytes;
            const auto* tail = reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size() - 4);
            const std::uint32_t dataPage = (std::uint32_t(tail[0]) << 16) | (tail[1] << 8) | tail[2];
            out.push_back({bytes.substr(1, bytes.size() - 5), jet::makeRowId(dataPage, tail[3])});
        }
        page = std::uint32_t(p[12] | (p[13] << 8) | (p[14] << 16) | (std::uint32_t(p[15]) << 24));
    }
    return out;
}

bool latin1(const std::u16string& s)
{
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
}

TEST(IndexOrder, OurKeysAreAccessKeys)
{
    REQUIRE_FIXTURES();
    int compared = 0;
    for (const char* file : {"testUnicodeCompV2003.mdb", "indexTestV2003.mdb", "compIndexTestV2003.mdb"}) {
        SCOPED_TRACE(file);
        const std::string path = (jettest::fixtures() / file).string();
        const auto bytes = jettest::slurp(path);
        auto db = jet::Database::open(path);
        ASSERT_TRUE(db.ok());
        for (const std::string& name : (*db)->tableNames()) {
            auto t = (*db)->table(name);
            ASSERT_TRUE(t.ok());
            std::map<jet::RowId, jet::Row> rows;
            ASSERT_TRUE((*db)->scan(*t, [&](jet::RowId id, const jet::Row& r) {
                rows[id] = r;
                return true;
            }).ok());
            for (const jet::Index& ix : t->indexes) {
                if (ix.columns.size() != 1 || !ix.columns[0].ascending)
                    continue;
                const auto col = std::find_if(t->columns.begin(), t->columns.end(), [&](const jet::Column& c) {
                    return c.number == ix.columns[0].column;
                });
                if (col == t->columns.end() || col->type != std::uint8_t(jet::ColumnType::Text))
                    continue;
                SCOPED_TRACE(name + "." + ix.name);
                const std::size_t at = std::size_t(col - t->columns.begin());
                const std::vector<Entry> entries = leafEntries(bytes, ix.firstPage);
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    const auto* text = std::get_if<std::u16string>(&rows[entries[i].row][at]);
                    if (!text || !latin1(*text))
                        continue;
                    EXPECT_EQ(jet::textSortKey(*text), entries[i].key) << jet::toUtf8(*text);
                    ++compared;
                    if (i > 0)
                        if (const auto* prev = std::get_if<std::u16string>(&rows[entries[i - 1].row][at]))
                            if (latin1(*prev))
                                EXPECT_LE(jet::compareText(*prev, *text), 0);
                }
            }
        }
    }
    EXPECT_GE(compared, 5);
}

}  // namespace
