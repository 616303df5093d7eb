// Opening: the file kind comes from the header; files we cannot or must not
// read are refused with a German message and the right kind of error.
#include "support.h"

namespace {

using Code = jet::Status::Code;

// One fixture file together with the generation and page size that Database::open must report for
// it.
struct Kind {
    const char* file;
    jet::Version version;
    std::uint32_t pageSize;
};

class OpenKinds : public testing::TestWithParam<Kind> {};

// Each parameter opens its fixture and compares version() and pageSize() with the table below. For
// example, the 1997 file must report Jet3 with 2048-byte pages, while the other three report 4096.
TEST_P(OpenKinds, DetectsTheGeneration)
{
    REQUIRE_FIXTURES();
    auto db = jet::Database::open((jettest::fixtures() / GetParam().file).string());
    // The assertion stops the test before db is dereferenced, and it prints the status message of
    // the failed open.
    ASSERT_TRUE(db.ok()) << db.status().message();
    EXPECT_EQ((*db)->version(), GetParam().version);
    EXPECT_EQ((*db)->pageSize(), GetParam().pageSize);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpenKinds,
                         testing::Values(Kind{"testV1997.mdb", jet::Version::Jet3, 2048},
                                         Kind{"test2V2003.mdb", jet::Version::Jet4, 4096},
                                         Kind{"test2V2007.accdb", jet::Version::Ace12, 4096},
                                         Kind{"indexTestV2010.accdb", jet::Version::Ace14, 4096}));

// A damaged header: (offset, xor mask, expected code, word in the message).
struct HeaderDamage {
    // Used only as the generated test name, so gtest requires it to contain only letters, digits
    // or underscores.
    const char* name;
    std::size_t offset;
    // XORed into the byte at offset, so each set bit flips exactly one stored bit.
    std::uint8_t mask;
    Code code;
    const char* word;
};

class Refused : public testing::TestWithParam<HeaderDamage> {};

TEST_P(Refused, WithAGermanMessage)
{
    REQUIRE_FIXTURES();
    // The same damage is applied to three generations of files, so each offset and mask must hit
    // the named field in every one of them.
    for (const char* file : {"testV1997.mdb", "delTestV2003.mdb", "test2V2007.accdb"}) {
        SCOPED_TRACE(file);
        auto bytes = jettest::slurp(jettest::fixtures() / file);
        // Only the in-memory copy is altered; open reads the scratch copy, never the fixture
        // itself.
        bytes[GetParam().offset] ^= GetParam().mask;
        jettest::ScratchFile copy(bytes);
        auto db = jet::Database::open(copy.path());
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.status().code(), GetParam().code);
        // Matching a single word rather than the whole message leaves the rest of the wording free
        // to change.
        EXPECT_NE(db.status().message().find(GetParam().word), std::string::npos) << db.status().message();
    }
}

// The header is obfuscated with a stream cipher, so flipping a stored bit
// flips the same bit of the plain value.
INSTANTIATE_TEST_SUITE_P(
    Header, Refused,
    testing::Values(HeaderDamage{"Magic", 0x05, 0x20, Code::NotSupported, "keine Access-Datenbank"},
                    HeaderDamage{"Version", 0x14, 0x08, Code::NotSupported, "unbekanntes Dateiformat"},
                    HeaderDamage{"DatabaseKey", 0x3E, 0x01, Code::NotSupported, "verschlüsselt"},
                    HeaderDamage{"Password", 0x42, 0x41, Code::NotSupported, "Kennwort"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers two routes to failure: a path that does not exist and a path that names a directory. Both
// must give IOError, but only the first checks the message wording.
TEST(Open, MissingOrUnreadableFileIsAnIOError)
{
    auto db = jet::Database::open("/nonexistent/teilnehmer.mdb");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.status().code(), Code::IOError);
    EXPECT_NE(db.status().message().find("kann nicht geöffnet werden"), std::string::npos);

    // The temporary directory exists but is not a file, so open must refuse it as an IOError and
    // not as a format error.
    auto dir = jet::Database::open(std::filesystem::temp_directory_path().string());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.status().code(), Code::IOError);
}

TEST(Open, TableDefinitionsCarryColumnsAndIndexes)
{
    REQUIRE_FIXTURES();
    auto db = jet::Database::open((jettest::fixtures() / "testV1997.mdb").string());
    ASSERT_TRUE(db.ok());
    auto t = (*db)->table("TABLE1");  // any case
    ASSERT_TRUE(t.ok()) << t.status().message();
    const std::vector<std::pair<const char*, jet::ColumnType>> expected = {
        {"A", jet::ColumnType::Text},   {"B", jet::ColumnType::Text},     {"C", jet::ColumnType::Byte},
        {"D", jet::ColumnType::Int},    {"E", jet::ColumnType::Long},     {"F", jet::ColumnType::Double},
        {"G", jet::ColumnType::DateTime}, {"H", jet::ColumnType::Money},  {"I", jet::ColumnType::Bool}};
    ASSERT_EQ(t->columns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t->columns[i].name, expected[i].first);
        // The type field is compared as a raw byte, so the enum value is converted first.
        EXPECT_EQ(t->columns[i].type, std::uint8_t(expected[i].second));
    }
    EXPECT_EQ(t->columns[0].length, 50);

    auto idx = jet::Database::open((jettest::fixtures() / "indexTestV2003.mdb").string());
    ASSERT_TRUE(idx.ok());
    auto t1 = (*idx)->table("Table1");
    ASSERT_TRUE(t1.ok());
    // The test needs an index flagged as primary key, and that key must have exactly one column.
    const auto pk = std::find_if(t1->indexes.begin(), t1->indexes.end(), [](const jet::Index& i) { return i.primaryKey; });
    ASSERT_NE(pk, t1->indexes.end());
    ASSERT_EQ(pk->columns.size(), 1u);
    // Index columns name column numbers, which need not be positions.
    const auto col = std::find_if(t1->columns.begin(), t1->columns.end(),
                                  [&](const jet::Column& c) { return c.number == pk->columns[0].column; });
    ASSERT_NE(col, t1->columns.end());
    EXPECT_EQ(col->name, "id");

    // A missing table gives InvalidArgument, whereas a missing file gives IOError.
    EXPECT_EQ((*idx)->table("Fehlt").status().code(), Code::InvalidArgument);
}

}  // namespace
