// Damaged files: truncated, pages zeroed, bits flipped. Each copy must read
// or fail with a German message -- never crash, hang or run away with
// memory (the sanitizer build turns any of those into a failure here).
#include "support.h"

#include <random>

namespace {

void expectGracefulRead(const std::vector<std::uint8_t>& bytes, const std::string& what)
{
    jettest::ScratchFile copy(bytes);
    const jet::Status s = jettest::readEverything(copy.path());
    if (!s.ok()) {
        EXPECT_FALSE(s.message().empty()) << what;
        EXPECT_NE(s.code(), jet::Status::Code::Ok) << what;
    }
}

class Damaged : public testing::TestWithParam<const char*> {
protected:
    std::vector<std::uint8_t> original() { return jettest::slurp(jettest::fixtures() / GetParam()); }
    std::size_t pageSize(const std::vector<std::uint8_t>& b) { return b[0x14] == 0 ? 2048 : 4096; }
};

TEST_P(Damaged, Truncated)
{
    REQUIRE_FIXTURES();
    const auto bytes = original();
    const std::size_t page = pageSize(bytes);
    for (std::size_t size : {std::size_t(0), std::size_t(100), page, 2 * page + 1, 3 * page,
                             bytes.size() / 2, bytes.size() - page, bytes.size() - 1}) {
        auto cut = bytes;
        cut.resize(size);
        expectGracefulRead(cut, "gekürzt auf " + std::to_string(size));
    }
    jettest::ScratchFile empty({});
    EXPECT_EQ(jet::Database::open(empty.path()).status().code(), jet::Status::Code::NotSupported);
}

TEST_P(Damaged, EachPageZeroed)
{
    REQUIRE_FIXTURES();
    const auto bytes = original();
    const std::size_t page = pageSize(bytes);
    for (std::size_t p = 1; p < bytes.size() / page; ++p) {
        auto copy = bytes;
        std::fill(copy.begin() + std::ptrdiff_t(p * page), copy.begin() + std::ptrdiff_t((p + 1) * page), 0);
        expectGracefulRead(copy, "Seite " + std::to_string(p) + " genullt");
    }
}

TEST_P(Damaged, RandomBitFlips)
{
    REQUIRE_FIXTURES();
    const auto bytes = original();
    std::mt19937 rng(20240611);  // fixed seed: failures reproduce
    for (int round = 0; round < 60; ++round) {
        auto copy = bytes;
        const int flips = 1 + int(rng() % 16);
        for (int i = 0; i < flips; ++i) {
            // Past the header, where the structures are.
            const std::size_t at = 0x80 + rng() % (copy.size() - 0x80);
            copy[at] ^= std::uint8_t(1u << (rng() % 8));
        }
        expectGracefulRead(copy, "Runde " + std::to_string(round));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Damaged,
                         testing::Values("overflowTestV1997.mdb", "overflowTestV2003.mdb", "testV1997.mdb",
                                         "delTestV2003.mdb", "testUnicodeCompV2003.mdb"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// A row whose overflow pointer points back at itself must not loop.
TEST(Damage, OverflowPointerToItselfEnds)
{
    REQUIRE_FIXTURES();
    auto bytes = jettest::slurp(jettest::fixtures() / "overflowTestV2003.mdb");
    // Page 27 holds rows moved elsewhere (flag 0x4000); point row 2 at itself.
    const std::size_t page = 27 * 4096;
    const std::uint16_t entry = std::uint16_t(bytes[page + 14 + 4] | (bytes[page + 14 + 5] << 8));
    ASSERT_TRUE(entry & 0x4000) << "Aufbau der Testdatei hat sich geändert";
    const std::size_t at = page + (entry & 0x1FFF);
    bytes[at] = 2;
    bytes[at + 1] = 27;
    bytes[at + 2] = 0;
    bytes[at + 3] = 0;
    jettest::ScratchFile copy(bytes);
    const jet::Status s = jettest::readEverything(copy.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), jet::Status::Code::Corruption);
    EXPECT_NE(s.message().find("beschädigt"), std::string::npos) << s.message();
}

// A data page of a table that reads as something else (here zeroed) must
// fail the scan: skipping it would hand the desk a list silently short of
// the participants on that page.
TEST(Damage, LostDataPageIsReportedNotSkipped)
{
    REQUIRE_FIXTURES();
    const auto path = jettest::fixtures() / "compIndexTestV2003.mdb";
    std::uint32_t dataPage = 0;
    {
        auto db = jet::Database::open(path.string());
        ASSERT_TRUE(db.ok());
        auto table = (*db)->table("Table1");
        ASSERT_TRUE(table.ok());
        ASSERT_TRUE((*db)->scan(*table, [&](jet::RowId id, const jet::Row&) {
                             dataPage = std::uint32_t(id >> 8);
                             return false;
                         }).ok());
    }
    ASSERT_NE(dataPage, 0u);
    auto bytes = jettest::slurp(path);
    std::fill(bytes.begin() + std::ptrdiff_t(dataPage) * 4096,
              bytes.begin() + std::ptrdiff_t(dataPage + 1) * 4096, 0);
    jettest::ScratchFile copy(bytes);
    auto db = jet::Database::open(copy.path());
    ASSERT_TRUE(db.ok());
    auto table = (*db)->table("Table1");
    ASSERT_TRUE(table.ok());
    const jet::Status s = (*db)->scan(*table, [](jet::RowId, const jet::Row&) { return true; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), jet::Status::Code::Corruption);
    EXPECT_NE(s.message().find("beschädigt"), std::string::npos) << s.message();
}

}  // namespace
