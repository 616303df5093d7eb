// Inserting a long list batch by batch in one unit (Writer::insertBatches):
// a fault in a later batch leaves the file byte for byte as it was, and a
// list spread over many batches reads back whole, through mdb-export too,
// and checks clean -- also when the writer holds only a few pages and
// keys, writing new pages out early and sorting index keys in runs.
#include "jet/check.h"
#include "jet/create.h"
#include "jet/database.h"
#include "jet/writer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

using namespace jet;

Row participant(std::int32_t nr)
{
    return {nr, std::u16string(u"Anna"), std::u16string(u"Müller ") + char16_t(u'A' + nr % 26), std::u16string(u"RC"),
            false, std::monostate{}, nr % 2 == 0, Date{45000.5}, Money{std::int64_t(nr) * 10000}};
}

// Batches of `size` rows numbered from 1 up to `count`; `spoil` may change
// the rows of the batch starting at a given number.
Writer::Batches numbered(int count, int size, std::function<void(int first, std::vector<Row>&)> spoil = {})
{
    auto next = std::make_shared<int>(1);
    return [=](std::vector<Row>& batch) {
        if (*next > count)
            return false;
        const int first = *next;
        for (; *next <= count && int(batch.size()) < size; ++*next)
            batch.push_back(participant(*next));
        if (spoil)
            spoil(first, batch);
        return true;
    };
}

std::string newParticipantFile(const jettest::TempFile& file)
{
    EXPECT_TRUE(createDatabase(file.str()).ok());
    auto w = Writer::open(file.str());
    EXPECT_TRUE(w.ok() && (*w)->createTable(participantTableSpec()).ok());
    return file.str();
}

TEST(BatchInsert, AFaultInALaterBatchLeavesTheFileAsItWas)
{
    const struct {
        const char* what;
        std::function<void(int, std::vector<Row>&)> spoil;
    } cases[] = {
        {"text too long", [](int first, std::vector<Row>& b) {
             if (first > 1000)
                 b.back()[1] = std::u16string(51, u'x');
         }},
        {"a number twice across batches", [](int first, std::vector<Row>& b) {
             if (first > 1000)
                 b.back()[0] = std::int32_t(3);
         }},
        {"the source fails", [](int first, std::vector<Row>&) {
             if (first > 1000)
                 throw std::runtime_error("Quelle kaputt");
         }},
    };
    for (const auto& c : cases)
    for (std::size_t spill : {0, 2}) {
        SCOPED_TRACE(spill ? "früh geschrieben" : "am Ende geschrieben");
        jettest::SmallSpill small(spill);
        jettest::TempFile file;
        const std::string path = newParticipantFile(file);
        auto w = Writer::open(path);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->insert("Teilnehmer", {participant(-1)}).ok());
        const auto before = jettest::slurp(path);
        try {
            auto added = (*w)->insertBatches("Teilnehmer", numbered(3000, 500, c.spoil));
            EXPECT_FALSE(added.ok()) << c.what;
        } catch (const std::runtime_error&) {
            // passed through, as documented
        }
        EXPECT_EQ(jettest::slurp(path), before) << c.what;
        EXPECT_FALSE(std::filesystem::exists(journal::pathFor(path))) << c.what;
        EXPECT_TRUE(checkAccessFile(path).clean()) << c.what;
        if (jettest::haveTool("mdb-export")) {
            EXPECT_EQ(jettest::run("mdb-export -H " + path + " Teilnehmer"),
                      "-1,\"Anna\",\"Müller @\",\"RC\",0,,0,\"03/15/23 12:00:00\",-1.0000\n")
                << c.what;
        }
    }
}

// Index keys sorted in runs go to a temporary file; a folder that cannot
// take it fails the insert like a failing disk, and nothing of it stays.
TEST(BatchInsert, AnUnwritableFolderForIndexKeysLeavesTheFileAsItWas)
{
    jettest::SmallSpill small(2);
    jettest::TempFile file;
    const std::string path = newParticipantFile(file);
    const auto before = jettest::slurp(path);
#ifdef _WIN32
    const char* variable = "TMP";  // the first that GetTempPath reads
#else
    const char* variable = "TMPDIR";
#endif
    const char* old = std::getenv(variable);
    const std::string kept = old ? old : "";
    jettest::setVariable(variable, "/nonexistent/checkin-keys");
    auto w = Writer::open(path);
    ASSERT_TRUE(w.ok());
    const auto added = (*w)->insertBatches("Teilnehmer", numbered(3000, 500));
    jettest::setVariable(variable, old ? kept.c_str() : nullptr);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.status().code(), Status::Code::IOError) << added.status().message();
    EXPECT_EQ(jettest::slurp(path), before);
    EXPECT_FALSE(std::filesystem::exists(journal::pathFor(path)));
    EXPECT_TRUE(checkAccessFile(path).clean());
    if (jettest::haveTool("mdb-export"))
        EXPECT_EQ(jettest::run("mdb-export -H " + path + " Teilnehmer"), "");
}

// Written early in small pieces with keys merged from runs, or held to the
// end: the same bytes.
TEST(BatchInsert, ManyBatchesReadBackWholeAndCheckClean)
{
    jettest::TempFile base;
    newParticipantFile(base);
    std::vector<std::vector<std::uint8_t>> made;
    for (std::size_t spill : {0, 3}) {
        SCOPED_TRACE(spill ? "früh geschrieben" : "am Ende geschrieben");
        jettest::SmallSpill small(spill);
        jettest::TempFile file(base.str());
        const std::string path = file.str();
        auto w = Writer::open(path);
        ASSERT_TRUE(w.ok());
        auto added = (*w)->insertBatches("Teilnehmer", numbered(2500, 300));
        ASSERT_TRUE(added.ok()) << added.status().message();
        EXPECT_EQ(*added, 2500u);
        w->reset();
        made.push_back(jettest::slurp(path));
        const auto rows = jettest::readAll(path, "Teilnehmer");
        ASSERT_EQ(rows.size(), 2500u);
        const CheckReport report = checkAccessFile(path);
        EXPECT_TRUE(report.clean()) << (report.lines.empty() ? "" : report.lines.back().text);

        if (!jettest::haveTool("mdb-export"))
            continue;
        const std::string csv = jettest::run("mdb-export -H " + path + " Teilnehmer | sort -n -t, -k1,1");
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2500);
        EXPECT_EQ(csv.substr(0, csv.find('\n')), "1,\"Anna\",\"Müller B\",\"RC\",0,,0,\"03/15/23 12:00:00\",1.0000");
        EXPECT_NE(csv.find("\n2500,\"Anna\",\"Müller E\",\"RC\",0,,1,\"03/15/23 12:00:00\",2500.0000\n"), std::string::npos);
    }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0] == made[1]);
}

}  // namespace
