// jet-writer-seeds DIR: small files our own engine makes, as seeds for
// jet-writer-fuzz: an empty database, the participant table empty and
// with a few rows (names, amounts, dates, nulls), and a table with a memo
// column holding short and long notes. Made at test time so no binary file
// lives in the repository.
#include "jet/create.h"
#include "jet/writer.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool make(const std::filesystem::path& path, int participants, bool notes)
{
    // Any earlier file at the path is removed first, so createDatabase always starts from nothing.
    std::filesystem::remove(path);
    jet::Status s = jet::createDatabase(path.string());
    // A negative participant count stops after the bare database (the empty seed) and returns
    // whether creating it worked; zero or more goes on to add the participant table.
    if (!s.ok() || participants < 0) {
        if (!s.ok())
            std::fprintf(stderr, "%s: %s\n", path.c_str(), s.message().c_str());
        return s.ok();
    }
    auto w = jet::Writer::open(path.string());
    if (!w.ok()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), w.status().message().c_str());
        return false;
    }
    // The status s threads through every later step: each step runs only while s is still ok, and
    // the first failure is the one reported at the end.
    s = (*w)->createTable(jet::participantTableSpec());
    const char16_t* const first[] = {u"Anna", u"Björn", u"Chloé", u"Dörte", u"Emil"};
    const char16_t* const last[] = {u"Müller", u"Schäfer", u"Olsen", u"Groß", u"Nguyen"};
    std::vector<jet::Row> rows;
    for (int i = 0; i < participants; ++i) {
        const bool paid = i % 2 == 0;
        // Row i cycles through five first and last names. Its club is null when i is divisible by
        // 3, and it is checked in with a date when i is divisible by 4. Even rows are paid with a
        // fixed date. The amount grows by 12500 per row, so row 0 is paid, checked in at 45000.25
        // and holds 250000.
        rows.push_back({std::int32_t(i + 1), std::u16string(first[i % 5]), std::u16string(last[i % 5]),
                        i % 3 == 0 ? jet::Value{} : jet::Value{std::u16string(u"RV Ems")}, i % 4 == 0,
                        i % 4 == 0 ? jet::Value{jet::Date{45000.25 + i}} : jet::Value{}, paid,
                        paid ? jet::Value{jet::Date{44990.5}} : jet::Value{}, jet::Money{250000 + i * 12500}});
    }
    // With zero participants nothing is inserted, which leaves the participant table empty for the
    // empty-table seed.
    if (s.ok() && !rows.empty())
        s = (*w)->insert("Teilnehmer", rows).status();
    if (s.ok() && notes) {
        using T = jet::ColumnType;
        s = (*w)->createTable({"Notizen",
                               {{"Nr", T::Long, 0, true}, {"Titel", T::Text, 40}, {"Notiz", T::Memo},
                                {"Betrag", T::Money}, {"Wann", T::DateTime}},
                               {{"PrimaryKey", {"Nr"}, true, true}}});
        // Nr is left null in both rows. One note is short and one is 2500 characters long.
        if (s.ok())
            s = (*w)->insert("Notizen", {{jet::Value{}, std::u16string(u"kurz"), std::u16string(u"Boot 3 fehlt"),
                                          jet::Money{10000}, jet::Date{45001}},
                                         {jet::Value{}, std::u16string(u"lang"), std::u16string(2500, u'x'),
                                          jet::Value{}, jet::Value{}}})
                    .status();
    }
    if (!s.ok())
        std::fprintf(stderr, "%s: %s\n", path.c_str(), s.message().c_str());
    return s.ok();
}

}  // namespace

int main(int argc, char** argv)
{
    // A wrong argument count exits with 2, apart from the exit code 1 used when a seed fails.
    if (argc != 2) {
        std::fprintf(stderr, "Aufruf: jet-writer-seeds VERZEICHNIS\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // The && chain stops at the first seed that fails, so the later seeds are not made and the
    // program exits with 1.
    const bool ok = make(dir / "seed-empty.mdb", -1, false) && make(dir / "seed-teilnehmer-0.mdb", 0, false)
                    && make(dir / "seed-teilnehmer-5.mdb", 5, false)
                    && make(dir / "seed-teilnehmer-40.mdb", 40, false)
                    && make(dir / "seed-notizen.mdb", 3, true);
    return ok ? 0 : 1;
}
