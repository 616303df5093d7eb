// The desk's writes on participant files another program made, one per
// generation (Access 2000-2003, 2007, 2010): after every check-in,
// payment, insert and delete the file checks clean, index entries included,
// and mdb-export reads exactly the rows we expect.
#include "jet/check.h"
#include "jet/writer.h"
#include "support.h"

#include <map>
#include <sstream>

namespace {

using namespace jet;

// Indexes into one participant's fields in export column order, Nr = 0 through Betrag = 8; row[Nr]
// in the readAll loop uses the same first position.
enum Col { Nr, Vorname, NachName, Verein, Checkin, Checkindate, Bezahlt, Bezahltam, Betrag };

// mdb-export's view of the desk table: fields by participant number.
using Export = std::map<std::string, std::vector<std::string>>;

Export exported(const std::string& path)
{
    Export out;
    // -H drops the header line, -Q drops quotes and -d '|' splits fields on '|'. -T fixes one date
    // text, so a Date{46187.375} reads back as "2026-06-14 09:00:00".
    std::istringstream lines(jettest::run("mdb-export -H -Q -d '|' -T '%Y-%m-%d %H:%M:%S' '" + path + "' Teilnehmer"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '|');)
            fields.push_back(f);
        // getline yields no final empty field, so "1|a|" splits into two fields; this restores the
        // third, empty one.
        if (line.ends_with('|'))
            fields.emplace_back();
        // Rows are keyed by their Nr text. A repeated number keeps the last line, and a line with
        // no fields makes at() throw.
        out[fields.at(Nr)] = fields;
    }
    return out;
}

// Joins the text of the flagged report lines, one per line, for the failure message.
std::string problems(const CheckReport& r)
{
    std::string out;
    for (const CheckLine& l : r.lines)
        if (l.problem)
            out += l.text + "\n";
    return out;
}

class DeskFile : public testing::TestWithParam<const char*> {};

TEST_P(DeskFile, DeskWritesKeepTheFileSound)
{
    REQUIRE_FIXTURES();
    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdb-export (Debian-Paket mdbtools) ist nicht installiert";
    jettest::TempFile file((jettest::fixtures() / "desk" / GetParam()).string());
    // The baseline before any write. Each step edits only the fields it changes, and every verify
    // compares the whole table against it.
    Export want = exported(file.str());
    ASSERT_EQ(want.size(), 400u);
    auto w = Writer::open(file.str());
    ASSERT_TRUE(w.ok()) << w.status().message();
    // update and remove need a RowId. The key is the number as decimal text, so it matches the
    // export keys and the Post numbers.
    std::map<std::string, RowId> ids;
    for (const auto& [id, row] : jettest::readAll(file.str(), "Teilnehmer"))
        ids[std::to_string(std::get<std::int32_t>(row[Nr]))] = id;

    // Runs after every step: the checker must report no problem, and the export must equal want
    // exactly. SCOPED_TRACE names the step in any failure.
    const auto verify = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const CheckReport r = checkAccessFile(file.str());
        EXPECT_TRUE(r.clean()) << problems(r);
        EXPECT_EQ(exported(file.str()), want);
    };

    struct Post {
        const char* nr;
        std::vector<Writer::Change> changes;
        std::map<Col, std::string> shown;
    };
    // shown is the export text for each changed column. Money{125000} prints as "12.5000" with
    // four decimals, and day fraction 0.4375 is 10.5 hours, so 10:30:00. Nr 3 clears its date to
    // null, which exports as an empty field.
    const std::vector<Post> posts = {
        {"1", {{"checkin", true}, {"checkindate", Date{46187.375}}}, {{Checkin, "1"}, {Checkindate, "2026-06-14 09:00:00"}}},
        {"2",
         {{"bezahlt", true}, {"bezahltam", Date{46187.4375}}, {"GesamtBetrag", Money{125000}}},
         {{Bezahlt, "1"}, {Bezahltam, "2026-06-14 10:30:00"}, {Betrag, "12.5000"}}},
        {"3", {{"checkin", false}, {"checkindate", Value{}}}, {{Checkin, "0"}, {Checkindate, ""}}},
    };
    for (const Post& p : posts) {
        auto r = (*w)->update("Teilnehmer", ids.at(p.nr), p.changes);
        ASSERT_TRUE(r.ok()) << r.status().message();
        // ok() alone is not enough; the update must report Done.
        ASSERT_EQ(*r, Writer::Update::Done);
        for (const auto& [col, text] : p.shown)
            want[p.nr][col] = text;
        verify(std::string("Buchung bei Nr. ") + p.nr);
    }

    struct Person {
        std::int32_t nr;
        std::u16string first, last, club;
        // The same names in UTF-8, as mdb-export prints them.
        std::string firstUtf8, lastUtf8, clubUtf8;
    };
    const std::vector<Person> people = {
        {9001, u"Jürgen", u"Müller-Lüdenscheidt", u"Ruderclub Überlingen", "Jürgen", "Müller-Lüdenscheidt",
         "Ruderclub Überlingen"},
        {9002, u"Antonín", u"Dvořák", u"Veslařský klub Praha", "Antonín", "Dvořák", "Veslařský klub Praha"},
        {9003, u"Ayşe", u"Şahin", u"Kürek Kulübü", "Ayşe", "Şahin", "Kürek Kulübü"},
        {9004, u"Hanako", u"山田", u"Ελληνικός Όμιλος", "Hanako", "山田", "Ελληνικός Όμιλος"},
    };
    std::vector<Row> rows;
    for (const Person& p : people) {
        // Values follow the column order, with Money{250000} expected as "25.0000".
        rows.push_back({p.nr, p.first, p.last, p.club, false, Value{}, false, Value{}, Money{250000}});
        want[std::to_string(p.nr)] = {std::to_string(p.nr), p.firstUtf8, p.lastUtf8, p.clubUtf8, "0", "", "0", "", "25.0000"};
    }
    auto added = (*w)->insert("Teilnehmer", rows);
    ASSERT_TRUE(added.ok()) << added.status().message();
    verify("Neue Teilnehmer");

    // Removes an original row, Nr 2 (the one paid above), and the second inserted row, 9002, since
    // added lists new ids in insert order.
    for (const RowId gone : {ids.at("2"), added->at(1)}) {
        auto r = (*w)->remove("Teilnehmer", gone);
        ASSERT_TRUE(r.ok()) << r.status().message();
        ASSERT_EQ(*r, Writer::Update::Done);
    }
    want.erase("2");
    want.erase("9002");
    verify("Gelöschte Teilnehmer");
}

INSTANTIATE_TEST_SUITE_P(Generations, DeskFile, testing::Values("deskV2003.mdb", "deskV2007.accdb", "deskV2010.accdb"),
                         [](const auto& info) { return std::string(info.param).substr(4, 5); });

// Access 97 files stay read-only, and files from Access 2007 on get no new
// tables; both say so, and nothing is written.
TEST(DeskFileRefusals, SaySoAndWriteNothing)
{
    REQUIRE_FIXTURES();
    jettest::TempFile old((jettest::fixtures() / "testV1997.mdb").string());
    // Snapshot of every byte, so the check after the refusal proves nothing was written.
    const auto before = jettest::slurp(old.str());
    auto w97 = Writer::open(old.str());
    ASSERT_FALSE(w97.ok());
    EXPECT_EQ(w97.status().code(), Status::Code::NotSupported);
    EXPECT_NE(w97.status().message().find("Access-97-Dateien werden nur gelesen"), std::string::npos);
    EXPECT_EQ(jettest::slurp(old.str()), before);

    jettest::TempFile ace((jettest::fixtures() / "desk" / "deskV2010.accdb").string());
    const auto aceBefore = jettest::slurp(ace.str());
    auto w = Writer::open(ace.str());
    ASSERT_TRUE(w.ok()) << w.status().message();
    TableSpec another = participantTableSpec();
    // The request names a table other than the spec's own name.
    another.name = "Neu";
    const Status s = (*w)->createTable(another);
    EXPECT_EQ(s.code(), Status::Code::NotSupported);
    EXPECT_NE(s.message().find("ab Access 2007"), std::string::npos);
    EXPECT_EQ(jettest::slurp(ace.str()), aceBefore);
}

}  // namespace
