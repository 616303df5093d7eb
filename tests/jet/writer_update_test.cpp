// Tests of in-place updates, the desk's check-in writes: values land where
// readers find them, a veto or a vanished row writes nothing, and two
// processes updating rows on the same page never lose each other's changes.
#include "jet/create.h"
#include "jet/database.h"
#include "jet/writer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#ifdef _WIN32
#include <thread>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace jet;
using jettest::readAll;
using jettest::slurp;
using jettest::TempFile;

// Positions of the values in a Row, in the order participants() fills them, so expected[Checkin]
// picks the same slot the reader returns.
enum Col { Nr, Vorname, NachName, Verein, Checkin, Checkindate, Bezahlt, Bezahltam, Betrag };

// A participant file with `n` rows; returns their identities.
std::vector<RowId> participants(const std::string& path, int n)
{
    EXPECT_TRUE(createDatabase(path).ok());
    auto w = Writer::open(path);
    EXPECT_TRUE((*w)->createTable(participantTableSpec()).ok());
    std::vector<Row> rows;
    // Row i gets number i+1 and a surname ending in the letter 'a'+i%26, so neighbouring rows
    // differ; the date slots start null and the flags false.
    for (int i = 0; i < n; ++i)
        rows.push_back({std::int32_t(i + 1), u"Vor", u"Nach" + std::u16string(1, char16_t(u'a' + i % 26)), u"RV", false,
                        Value{}, false, Value{}, Money{100000}});
    auto ids = (*w)->insert("Teilnehmer", rows);
    EXPECT_TRUE(ids.ok()) << ids.status().message();
    // On failure an empty list comes back, and the callers' ids[...] then fails the test.
    return ids.ok() ? *ids : std::vector<RowId>{};
}

TEST(WriterUpdate, ChangesFixedValuesInPlace)
{
    TempFile file;
    auto ids = participants(file.str(), 300);
    auto w = std::move(*Writer::open(file.str()));
    // ids[123] is the 124th row inserted, so its number is 124 and its surname letter is
    // 'a'+123%26 = 't', giving "Nacht".
    const RowId id = ids[123];
    auto before = readAll(file.str(), "Teilnehmer");

    struct Step {
        std::vector<Writer::Change> changes;
        std::map<int, Value> expect;
    };
    // Each step changes some columns and lists the expected values for them; later steps set
    // false, zero and null over values written earlier.
    const std::vector<Step> steps = {
        {{{"checkin", true}, {"checkindate", Date{45123.5}}}, {{Checkin, true}, {Checkindate, Date{45123.5}}}},
        {{{"BEZAHLT", true}, {"bezahltam", Date{45123.75}}, {"GesamtBetrag", Money{-1}}},
         {{Bezahlt, true}, {Bezahltam, Date{45123.75}}, {Betrag, Money{-1}}}},
        {{{"checkin", false}, {"checkindate", Date{0.0}}}, {{Checkin, false}, {Checkindate, Date{0.0}}}},
        {{{"bezahltam", Value{}}, {"GesamtBetrag", Value{}}}, {{Bezahltam, Value{}}, {Betrag, Value{}}}},
    };
    // expected carries every earlier step's changes, so each read checks the whole accumulated
    // row, not just the latest step.
    Row expected = before.at(id);
    for (const auto& step : steps) {
        auto r = w->update("Teilnehmer", id, step.changes);
        ASSERT_TRUE(r.ok()) << r.status().message();
        ASSERT_EQ(*r, Writer::Update::Done);
        for (const auto& [col, v] : step.expect)
            expected[std::size_t(col)] = v;
        auto now = readAll(file.str(), "Teilnehmer");
        EXPECT_EQ(now.at(id), expected);
        // With the updated row dropped from both maps, every other row must read as before.
        now.erase(id);
        before.erase(id);
        EXPECT_EQ(now, before) << "no other row changes";
        // Re-read so the next step is compared with this step's result, not the original file.
        before = readAll(file.str(), "Teilnehmer");
    }
    if (jettest::haveTool("mdb-export")) {
        ASSERT_TRUE(w->update("Teilnehmer", id, {{"checkin", true}, {"checkindate", Date{45123.5}}}).ok());
        const std::string line =
            jettest::run("mdb-export -H -T '%Y-%m-%d %H:%M' " + file.str() + " Teilnehmer | sed -n 124p");
        EXPECT_EQ(line, "124,\"Vor\",\"Nacht\",\"RV\",1,\"2023-07-16 12:00\",1,,\n");
    }
}

TEST(WriterUpdate, VetoesGoneRowsAndRefusedColumnsWriteNothing)
{
    TempFile file;
    auto ids = participants(file.str(), 20);
    auto w = std::move(*Writer::open(file.str()));
    // The raw bytes, so the final comparison catches any write, even one no reader would notice.
    const auto before = slurp(file.str());

    Row seen;
    // The check is given the stored row; returning false must give Vetoed and change nothing.
    auto veto = w->update("Teilnehmer", ids[3], {{"checkin", true}}, [&](const Row& r) {
        seen = r;
        return false;
    });
    ASSERT_TRUE(veto.ok());
    EXPECT_EQ(*veto, Writer::Update::Vetoed);
    EXPECT_EQ(seen, readAll(file.str(), "Teilnehmer").at(ids[3])) << "the check sees the stored row";

    // Identities that name no stored row give Gone as a normal result, not an error status.
    for (RowId gone : {ids[3] + 200, makeRowId(1, 0), makeRowId(99999, 0), RowId(-1)}) {
        auto r = w->update("Teilnehmer", gone, {{"checkin", true}});
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(*r, Writer::Update::Gone) << gone;
    }
    // Unlike the cases above, these changes give an error status, and each carries its own code.
    const std::vector<std::pair<Writer::Change, Status::Code>> refused = {
        {{"NachName", u"x"}, Status::Code::NotSupported},        // variable length
        {{"TeilnehmerNr", std::int32_t(9)}, Status::Code::NotSupported},  // indexed
        {{"checkin", Value{}}, Status::Code::InvalidArgument},   // Yes/No has no null
        {{"checkindate", std::int32_t(1)}, Status::Code::InvalidArgument},
        {{"fehlt", true}, Status::Code::InvalidArgument},
    };
    for (const auto& [change, code] : refused) {
        auto r = w->update("Teilnehmer", ids[3], {change});
        ASSERT_FALSE(r.ok()) << change.first;
        EXPECT_EQ(r.status().code(), code) << change.first;
    }
    EXPECT_TRUE(slurp(file.str()) == before);
}

// Two processes, each flipping its own rows on the same pages many times:
// without the page lock their read-modify-write cycles would overwrite each
// other's rows with stale images.
TEST(WriterUpdate, TwoProcessesNeverLoseUpdates)
{
    TempFile file;
    auto ids = participants(file.str(), 40);
    constexpr int kRounds = 16;
    // One desk's rounds; false when a call failed.
    auto flip = [&](int k) {
        auto w = Writer::open(file.str());
        bool good = w.ok();
        // Desk k takes every second row from index k, so the two desks never touch the same row
        // but do share pages; good stays false once any call fails.
        for (int round = 1; round <= kRounds && good; ++round)
            for (std::size_t i = std::size_t(k); i < ids.size(); i += 2) {
                auto r = (*w)->update("Teilnehmer", ids[i],
                                      {{"checkin", round % 2 == 1}, {"checkindate", Date{double(round)}}});
                good = good && r.ok() && *r == Writer::Update::Done;
            }
        return good;
    };
#ifdef _WIN32
    // No fork here: two threads, each with its own Writer and so its own
    // handle, whose locks exclude each other as two processes' do.
    bool good[2] = {false, false};
    std::thread desks[2] = {std::thread([&] { good[0] = flip(0); }), std::thread([&] { good[1] = flip(1); })};
    for (int k = 0; k < 2; ++k) {
        desks[k].join();
        EXPECT_TRUE(good[k]) << k;
    }
#else
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        // Each child inherits the id list and the file path and opens its own Writer inside flip.
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0)
            ::_exit(flip(k) ? 0 : 1);
    }
    for (pid_t kid : kids) {
        int status = 0;
        ::waitpid(kid, &status, 0);
        // A child that crashed or found a failed call fails the test here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif
    auto rows = readAll(file.str(), "Teilnehmer");
    for (RowId id : ids) {
        // A lost update would leave some row with an earlier round's date or flag.
        EXPECT_EQ(rows.at(id)[Checkindate], Value{Date{double(kRounds)}}) << id;
        EXPECT_EQ(rows.at(id)[Checkin], Value{kRounds % 2 == 1}) << id;
    }
}

}  // namespace
