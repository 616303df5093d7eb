// The text forms of values and the CSV dump, byte for byte: the cases a
// hand-written formatter gets wrong first (dates before 1899-12-30 and past
// 9999, the half second, the second that rounds into the next day, the
// type limits, negative amounts, quotes and line breaks in text).
#include "jet/create.h"
#include "jet/database.h"
#include "jet/export.h"
#include "jet/writer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

namespace {

using namespace jet;

TEST(Export, ValuesHaveOneFixedTextForm)
{
    Decimal tiny;
    tiny.negative = true;
    tiny.magnitude = 7;
    tiny.scale = 5;
    Guid guid;
    for (int i = 0; i < 16; ++i)
        guid.bytes[std::size_t(i)] = std::uint8_t(i * 17);
    const std::pair<Value, std::string> cases[] = {
        {Date{-1.5}, "1899-12-29 12:00:00"},       // before day zero: the time still runs forwards
        {Date{-700000.25}, "-017-06-18 06:00:00"},  // a year before 1: sign, then three digits
        {Date{0.5 / 86400}, "1899-12-30 00:00:01"}, // half a second rounds up
        {Date{1 - 0.4 / 86400}, "1899-12-31 00:00:00"},  // and into the next day
        {Date{2958465.9999999}, "10000-01-01 00:00:00"},
        {Date{3e6 + 1}, "3000001"},  // out of any calendar: the number
        {Money{-5}, "-0.0005"},
        {Money{INT64_MIN}, "-922337203685477.5808"},
        {Money{INT64_MAX}, "922337203685477.5807"},
        {std::int16_t(-32768), "-32768"},
        {std::uint8_t(255), "255"},
        {std::int32_t(INT32_MIN), "-2147483648"},
        {std::int64_t(INT64_MIN), "-9223372036854775808"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {-1.5e-7, "-0.00000015"},
        {1e-300, "0"},  // beyond 40 decimals
        {float(3.14159265), "3.141593"},
        {tiny, "-0.00007"},
        {guid, "{33221100-5544-7766-8899-AABBCCDDEEFF}"},
        {Bytes{0x00, 0xAB, 0xFF}, "00ABFF"},
        {std::u16string(u"a\"b\r\n\xD800x\U0001F600"), "a\"b\r\n\xEF\xBF\xBDx\xF0\x9F\x98\x80"},  // a lone surrogate
        {true, "1"},
        {std::monostate{}, ""},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(formatValue(value), text) << "kind " << value.index();
        std::string appended = "x";
        appendValue(appended, value);
        EXPECT_EQ(appended, "x" + text);
    }
}

// Quotes doubled and line breaks kept inside quoted fields, numbers bare,
// null empty; the file itself as mdb-export reads it.
TEST(Export, CsvQuotesTextAndLeavesNumbersBare)
{
    jettest::TempFile file;
    ASSERT_TRUE(createDatabase(file.str()).ok());
    auto w = Writer::open(file.str());
    ASSERT_TRUE(w.ok()) << w.status().message();
    const TableSpec table{"Liste",
                          {{"Nr", ColumnType::Long}, {"Name", ColumnType::Text, 40}, {"Am", ColumnType::DateTime},
                           {"Betrag", ColumnType::Money}},
                          {}};
    ASSERT_TRUE((*w)->createTable(table).ok());
    const std::vector<Row> rows = {
        {std::int32_t(-1), std::u16string(u"Ruderclub \"Möwe\", Kiel"), Date{36526.25}, Money{-5}},
        {std::int32_t(2), std::u16string(u"zwei\r\nZeilen"), std::monostate{}, std::monostate{}},
    };
    ASSERT_TRUE((*w)->insert("Liste", rows).ok());

    auto db = Database::open(file.str());
    ASSERT_TRUE(db.ok());
    auto def = (*db)->table("Liste");
    ASSERT_TRUE(def.ok());
    std::ostringstream csv;
    ASSERT_TRUE(writeCsv(**db, *def, csv).ok());
    EXPECT_EQ(csv.str(),
              "Nr,Name,Am,Betrag\r\n"
              "-1,\"Ruderclub \"\"Möwe\"\", Kiel\",\"2000-01-01 06:00:00\",-0.0005\r\n"
              "2,\"zwei\r\nZeilen\",,\r\n");

    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlt";
    EXPECT_EQ(jettest::run("mdb-export -H -T '%Y-%m-%d %H:%M:%S' " + file.str() + " Liste"),
              "-1,\"Ruderclub \"\"Möwe\"\", Kiel\",\"2000-01-01 06:00:00\",-0.0005\n"
              "2,\"zwei\r\nZeilen\",,\n");
}

}  // namespace
