// Structural writes under failure: every write, sync, truncation and
// removal of an insert, a delete, a table creation (insert and delete also
// on the Access 2010 participant file another program made) and a batched
// insert that writes new pages early is made to fail in turn (EIO, ENOSPC,
// a dead disk), or the process dies there, or the power
// goes and unsynced writes are lost; a loop kills a writing process at
// random moments. Each time the file must read
// cleanly with our reader and with mdbtools and hold the rows of before or
// of after, never a mix. Also: bounded lock waits, and paths that are not
// regular files.
#include "jet/check.h"
#include "jet/create.h"
#include "jet/journal.h"
#include "jet/writer.h"
#include "support.h"

#include "jet/file_io.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sstream>
#include <set>
#include <sys/stat.h>
#include <thread>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

using Code = jet::Status::Code;
using jet::journal::FaultPlan;
using jettest::TempFile;

jet::Row participant(std::int32_t n)
{
    const std::u16string tag = jet::fromUtf8(std::to_string(n));
    return {n,     u"Vorname " + tag, u"Nachname " + tag, u"RV Ruderclub", false, std::monostate{},
            false, std::monostate{},  jet::Money{n * 10000}};
}

std::vector<jet::Row> participants(std::int32_t from, std::int32_t count)
{
    std::vector<jet::Row> rows;
    for (std::int32_t n = from; n < from + count; ++n)
        rows.push_back(participant(n));
    return rows;
}

// A file with the participant table holding numbers 1..rows; made once
// per size and copied for every case.
const std::string& baseFile(std::int32_t rows)
{
    static std::map<std::int32_t, std::pair<std::unique_ptr<TempFile>, std::string>> made;
    auto& [file, path] = made[rows];
    if (!file) {
        file = std::make_unique<TempFile>();
        path = file->str();
        EXPECT_TRUE(jet::createDatabase(file->str()).ok());
        auto w = jet::Writer::open(file->str());
        EXPECT_TRUE(w.ok()) << w.status().message();
        EXPECT_TRUE((*w)->createTable(jet::participantTableSpec()).ok());
        for (std::int32_t from = 1; from <= rows; from += 500) {
            auto ids = (*w)->insert("Teilnehmer", participants(from, std::min(500, rows - from + 1)));
            EXPECT_TRUE(ids.ok()) << ids.status().message();
        }
    }
    return path;
}

struct State {
    std::vector<std::string> tables;
    std::set<std::int32_t> numbers;
    friend bool operator==(const State&, const State&) = default;
};

std::set<std::int32_t> range(std::int32_t from, std::int32_t to)
{
    std::set<std::int32_t> s;
    for (std::int32_t n = from; n <= to; ++n)
        s.insert(n);
    return s;
}

#ifndef _WIN32
// Exit status and standard output of a shell command.
std::pair<int, std::string> runTool(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
#endif

// What the file holds, after checking it reads cleanly: every table
// scanned, row counts as the definitions say, and mdbtools seeing the same
// tables and participant numbers. A journal left beside it that would
// change it is first met by the readers, which refuse the file and leave
// file and journal byte for byte; then a writer opens it and undoes it.
// A file byte for byte like one read and checked before reads the same
// again: it is not read again. Most steps of the loops below leave the
// file exactly as before or exactly as after, and the readers and the
// check took most of their time.
State stateOf(const std::string& path)
{
    static std::map<std::vector<std::uint8_t>, State> seenBefore;
    State st;
    const std::string journal = jet::journal::pathFor(path);
    if (std::filesystem::exists(journal)) {
        const auto file = jettest::slurp(path), saved = jettest::slurp(journal);
        if (auto reader = jet::Database::open(path); !reader.ok()) {
            EXPECT_EQ(reader.status().code(), Code::Interrupted) << reader.status().message();
            EXPECT_NE(reader.status().message().find("zurück"), std::string::npos) << reader.status().message();
            const jet::CheckReport checked = jet::checkAccessFile(path);
            EXPECT_TRUE(checked.refused && checked.problems() == 1);
        }
        EXPECT_TRUE(jettest::slurp(path) == file);
        EXPECT_TRUE(jettest::slurp(journal) == saved);
        auto w = jet::Writer::open(path);
        EXPECT_TRUE(w.ok()) << w.status().message();
    }
    std::vector<std::uint8_t> bytes = jettest::slurp(path);
    if (const auto seen = seenBefore.find(bytes); seen != seenBefore.end()) {
        EXPECT_FALSE(std::filesystem::exists(journal));
        return seen->second;
    }
    auto db = jet::Database::open(path);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok())
        return st;
    st.tables = (*db)->tableNames();
    for (const auto& name : st.tables) {
        auto def = (*db)->table(name);
        EXPECT_TRUE(def.ok()) << def.status().message();
        if (!def.ok())
            continue;
        std::uint32_t count = 0;
        jet::Status scanned = (*db)->scan(*def, [&](jet::RowId, const jet::Row& r) {
            ++count;
            if (name == "Teilnehmer")
                st.numbers.insert(std::get<std::int32_t>(r[0]));
            return true;
        });
        EXPECT_TRUE(scanned.ok()) << scanned.message();
        EXPECT_EQ(count, def->rowCount) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(jet::journal::pathFor(path)));
    // The organiser's check agrees (catalog, every table, every index root).
    const jet::CheckReport checked = jet::checkAccessFile(path);
    for (const jet::CheckLine& l : checked.lines)
        EXPECT_FALSE(l.problem) << l.text;
#ifndef _WIN32
    auto [tablesRc, tablesOut] = runTool("mdb-tables -1 '" + path + "' 2>/dev/null");
    EXPECT_EQ(tablesRc, 0);
    std::vector<std::string> theirs, ours = st.tables;
    std::istringstream lines(tablesOut);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            theirs.push_back(line);
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(theirs, ours);

    auto [exportRc, csv] = runTool("mdb-export '" + path + "' Teilnehmer 2>/dev/null");
    EXPECT_EQ(exportRc, 0);
    std::set<std::int32_t> exported;
    std::istringstream rows(csv);
    std::string line;
    std::getline(rows, line);  // column names
    while (std::getline(rows, line))
        exported.insert(std::stoi(line.substr(0, line.find(','))));
    EXPECT_EQ(exported, st.numbers);
#endif
    if (!::testing::Test::HasFailure())
        seenBefore.emplace(std::move(bytes), st);
    return st;
}

jet::RowId idOfNumber(const std::string& path, std::int32_t number)
{
    for (const auto& [id, row] : jettest::readAll(path, "Teilnehmer"))
        if (std::get<std::int32_t>(row[0]) == number)
            return id;
    ADD_FAILURE() << "Teilnehmer " << number << " fehlt";
    return 0;
}

// The same for a base file, which never changes: looked up once, not at
// every step of a loop.
jet::RowId baseIdOfNumber(const std::string& base, std::int32_t number)
{
    static std::map<std::pair<std::string, std::int32_t>, jet::RowId> known;
    auto [at, added] = known.try_emplace({base, number});
    if (added)
        at->second = idOfNumber(base, number);
    return at->second;
}

// One structural operation: what it starts from, what it does, what the
// file holds once it is done.
struct Operation {
    const char* name;
    std::int32_t baseRows;
    std::function<jet::Status(jet::Writer&, const std::string& base)> run;
    std::function<State(State)> after;
    const char* fixture = nullptr;  // a file another program made, instead of ours of baseRows rows
    bool growsEarly = false;        // some crashes find the file grown before the commit
};

// The file the operation starts from.
const std::string& baseOf(const Operation& op)
{
    static std::map<std::string, std::string> fixtures;
    if (!op.fixture)
        return baseFile(op.baseRows);
    auto& path = fixtures[op.fixture];
    if (path.empty())
        path = (jettest::fixtures() / op.fixture).string();
    return path;
}

const std::vector<Operation>& operations()
{
    static const std::vector<Operation> ops = {
        {"Einfügen von 300 Zeilen in 600", 600,
         [](jet::Writer& w, const std::string&) { return w.insert("Teilnehmer", participants(2001, 300)).status(); },
         [](State s) {
             s.numbers.merge(range(2001, 2300));
             return s;
         }},
        {"Löschen einer Zeile", 400,
         [](jet::Writer& w, const std::string& base) {
             auto r = w.remove("Teilnehmer", baseIdOfNumber(base, 200));
             return r.ok() && *r != jet::Writer::Update::Done ? jet::Status::invalidArgument("nicht gelöscht")
                                                               : r.status();
         },
         [](State s) {
             s.numbers.erase(200);
             return s;
         }},
        {"Anlegen einer Tabelle", 400,
         [](jet::Writer& w, const std::string&) {
             jet::TableSpec t = jet::participantTableSpec();
             t.name = "Nachmeldungen";
             return w.createTable(t);
         },
         [](State s) {
             s.tables.push_back("Nachmeldungen");
             return s;
         }},
        // The same on the Access 2010 participant file another program made:
        // its primary key, its NachName index and the newer text order.
        {"Einfügen von 30 Zeilen in die Access-2010-Datei", 0,
         [](jet::Writer& w, const std::string&) { return w.insert("Teilnehmer", participants(2001, 30)).status(); },
         [](State s) {
             s.numbers.merge(range(2001, 2030));
             return s;
         },
         "desk/deskV2010.accdb"},
        {"Löschen einer Zeile der Access-2010-Datei", 0,
         [](jet::Writer& w, const std::string& base) {
             auto r = w.remove("Teilnehmer", baseIdOfNumber(base, 200));
             return r.ok() && *r != jet::Writer::Update::Done ? jet::Status::invalidArgument("nicht gelöscht")
                                                               : r.status();
         },
         [](State s) {
             s.numbers.erase(200);
             return s;
         },
         "desk/deskV2010.accdb"},
        {"Einfügen von 600 Zeilen in Stapeln, neue Seiten früh geschrieben", 600,
         [](jet::Writer& w, const std::string&) {
             jettest::SmallSpill small(4);
             std::int32_t next = 2001;
             return w
                 .insertBatches("Teilnehmer",
                                [&](std::vector<jet::Row>& batch) {
                                    if (next > 2600)
                                        return false;
                                    batch = participants(next, 200);
                                    next += 200;
                                    return true;
                                })
                 .status();
         },
         [](State s) {
             s.numbers.merge(range(2001, 2600));
             return s;
         },
         nullptr, true},
    };
    return ops;
}

// Runs the operation on a fresh copy of its base file with `plan`; the
// call's status and the path of the copy.
jet::Status runWith(const Operation& op, const TempFile& file, const FaultPlan& plan)
{
    auto w = jet::Writer::open(file.str());
    EXPECT_TRUE(w.ok()) << w.status().message();
    if (!w.ok())
        return w.status();
    jet::journal::setFaultPlan(plan);
    jet::Status s = op.run(**w, baseOf(op));
    jet::journal::setFaultPlan({});
    return s;
}

// Runs `write` in a child process that the fault plan ends at step `step`
// (losing what `lost` says): a crash in the middle of a write. Returns the
// child's exit code (77 when the plan ended it), or -1.
int dieAt(const std::string& path, long step, FaultPlan::Lost lost,
          const std::function<jet::Status(jet::Writer&)>& write)
{
#ifdef _WIN32
    (void)path, (void)step, (void)lost, (void)write;
    return -1;  // the tests that die skip before (REQUIRE_FORK)
#else
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        auto w = jet::Writer::open(path);
        if (!w.ok())
            ::_exit(3);
        jet::journal::setFaultPlan({0, 0, false, step, lost});
        ::_exit(write(**w).ok() ? 0 : 4);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
#endif
}

long operationsOf(const Operation& op)
{
    TempFile file(baseOf(op));
    auto w = jet::Writer::open(file.str());
    EXPECT_TRUE(w.ok()) << w.status().message();
    jet::journal::setFaultPlan({});
    EXPECT_TRUE(op.run(**w, baseOf(op)).ok());
    return jet::journal::operationCount();
}

class FailingWrites : public ::testing::TestWithParam<std::size_t> {};

// Every operation of the write path fails once with EIO, once with ENOSPC,
// and once from there on (a disk that died, so the undo fails too and is
// left to the next opener). A failed call leaves the file as before; a
// call that reports success (a failure after the commit point, which only
// tidies up) leaves it as after.
TEST_P(FailingWrites, LeaveTheRowsOfBeforeOrAfter)
{
#ifndef _WIN32
    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlen";
#endif
    const Operation& op = operations()[GetParam()];
    if (op.fixture)
        REQUIRE_FIXTURES();
    const State before = stateOf(baseOf(op));
    const State after = op.after(before);
    const long total = operationsOf(op);
    ASSERT_GT(total, 5);
    struct Kind {
        int error;
        bool sticky;
    };
    for (Kind kind : {Kind{EIO, false}, Kind{ENOSPC, false}, Kind{EIO, true}}) {
        int failed = 0;
        for (long k = 1; k <= total; ++k) {
            SCOPED_TRACE(std::string(op.name) + ": Schritt " + std::to_string(k) + " von " + std::to_string(total) +
                         ", errno " + std::to_string(kind.error) + (kind.sticky ? " (bleibt)" : ""));
            TempFile file(baseOf(op));
            jet::Status s = runWith(op, file, {k, kind.error, kind.sticky, 0, FaultPlan::Lost::Nothing});
            // Past the commit point a journal may stay behind, emptied: the
            // next opener deletes it.
            const std::string journal = jet::journal::pathFor(file.str());
            if (!kind.sticky && std::filesystem::exists(journal)) {
                EXPECT_TRUE(s.ok() && std::filesystem::file_size(journal) == 0);
            }
            const State now = stateOf(file.str());
            if (s.ok()) {
                EXPECT_EQ(now, after);
            } else {
                ++failed;
                EXPECT_EQ(s.code(), Code::IOError);
                // Only a second failure while undoing can leave "after"
                // behind a failed call: the database was whole and synced.
                EXPECT_TRUE(now == before || (kind.sticky && now == after));
                if (!kind.sticky) {
                    EXPECT_EQ(now, before);
                }
            }
            if (now == before)
                EXPECT_TRUE(jettest::slurp(file.str()) == jettest::slurp(baseOf(op)));
        }
        std::printf("[ Fehler  ] %s, errno %d%s: %ld Stellen, %d Aufrufe gescheitert\n", op.name, kind.error,
                    kind.sticky ? " bleibend" : "", total, failed);
        EXPECT_GT(failed, 0);
    }
}

// The process ends at each operation in turn, with no chance to undo; the
// next writer that opens the file (right away for even steps; for odd ones
// only after the readers refused it) finds the journal and puts the file
// back, or finds the commit complete.
TEST_P(FailingWrites, SurviveACrashAtEveryStep)
{
    REQUIRE_FORK();
    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlen";
    const Operation& op = operations()[GetParam()];
    if (op.fixture)
        REQUIRE_FIXTURES();
    const State before = stateOf(baseOf(op));
    const State after = op.after(before);
    const long total = operationsOf(op);
    int asBefore = 0, grown = 0;
    for (long k = 1; k <= total; ++k) {
        SCOPED_TRACE(std::string(op.name) + ": Absturz bei Schritt " + std::to_string(k));
        TempFile file(baseOf(op));
        ASSERT_EQ(dieAt(file.str(), k, FaultPlan::Lost::Nothing,
                        [&](jet::Writer& w) { return op.run(w, baseOf(op)); }),
                  77)
            << "der Prozess hätte enden sollen";
        // Died before the commit, the journal only a header, the file longer.
        const std::string journal = jet::journal::pathFor(file.str());
        grown += std::filesystem::exists(journal) &&
                 std::filesystem::file_size(journal) == jet::journal::kHeaderSize + jet::journal::kChecksumSize &&
                 std::filesystem::file_size(file.str()) > std::filesystem::file_size(baseOf(op));
        if (k % 2 == 0) {
            auto w = jet::Writer::open(file.str());
            ASSERT_TRUE(w.ok()) << w.status().message();
        }
        const State now = stateOf(file.str());
        EXPECT_TRUE(now == before || now == after);
        if (k >= total - 1) {  // past the commit point's sync: only removing the journal is left
            EXPECT_EQ(now, after);
        }
        // Put back byte for byte: no page written early is left behind.
        if (now == before)
            EXPECT_TRUE(jettest::slurp(file.str()) == jettest::slurp(baseOf(op)));
        asBefore += now == before;
    }
    std::printf("[ Absturz ] %s: %ld Stellen, %d davon wie vorher, %d mit vorab gewachsener Datei\n", op.name, total,
                asBefore, grown);
    if (op.growsEarly)
        EXPECT_GT(grown, 1) << "kein Absturz traf eine vorab gewachsene Datei";
}

// A power cut at each operation: the process dies and the disk also loses
// what was not synced yet -- everything, or only the journal's part (as if
// the database's writes had reached the disk first), or only the
// database's part. Every sync the invariants rely on is needed for one of
// these to come out as before or after. The writes are the same for a big
// insert, so the two quicker operations stand for it; the batched insert
// adds the early writes of new pages, behind the journal's header.
class PowerCut : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PowerCut, AtEveryStepLeavesTheRowsOfBeforeOrAfter)
{
    REQUIRE_FORK();
    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlen";
    using Lost = FaultPlan::Lost;
    const Operation& op = operations()[GetParam()];
    if (op.fixture)
        REQUIRE_FIXTURES();
    const State before = stateOf(baseOf(op));
    const State after = op.after(before);
    const long total = operationsOf(op);
    for (Lost lost : {Lost::Everything, Lost::Journal, Lost::Database}) {
        for (long k = 1; k <= total; ++k) {
            SCOPED_TRACE(std::string(op.name) + ": Stromausfall bei Schritt " + std::to_string(k) + ", verloren: " +
                         std::to_string(int(lost)));
            TempFile file(baseOf(op));
            ASSERT_EQ(dieAt(file.str(), k, lost, [&](jet::Writer& w) { return op.run(w, baseOf(op)); }),
                      77);
            const State now = stateOf(file.str());
            EXPECT_TRUE(now == before || now == after);
            if (k >= total - 1) {  // past the commit point's sync: only removing the journal is left
                EXPECT_EQ(now, after);
            }
            if (now == before)
                EXPECT_TRUE(jettest::slurp(file.str()) == jettest::slurp(baseOf(op)));
        }
    }
    std::printf("[ Strom   ] %s: %ld Stellen, je drei Arten Verlust\n", op.name, total);
}

std::string operationName(const ::testing::TestParamInfo<std::size_t>& info)
{
    const char* names[] = {"Insert", "Delete", "CreateTable", "InsertAccess2010", "DeleteAccess2010",
                           "BatchesWrittenEarly"};
    return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Operations, FailingWrites, ::testing::Range<std::size_t>(0, 6), operationName);
INSTANTIATE_TEST_SUITE_P(Operations, PowerCut, ::testing::Values<std::size_t>(1, 2, 4, 5), operationName);

// A desk that opened the file before a peer died mid-insert finds the
// peer's journal at its next call and undoes it before its own change.
TEST(HotJournal, UndoneByTheNextCallOfAWriterOpenedBefore)
{
    REQUIRE_FORK();
    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlen";
    TempFile file(baseFile(100));
    const jet::RowId id = idOfNumber(file.str(), 7);
    auto desk = jet::Writer::open(file.str());
    ASSERT_TRUE(desk.ok());
    // Step 6: amid the pages, after the journal.
    ASSERT_EQ(dieAt(file.str(), 6, FaultPlan::Lost::Nothing,
                    [](jet::Writer& w) { return w.insert("Teilnehmer", participants(101, 50)).status(); }),
              77);
    ASSERT_TRUE(std::filesystem::exists(jet::journal::pathFor(file.str())));
    auto r = (*desk)->update("Teilnehmer", id, {{"bezahlt", true}});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, jet::Writer::Update::Done);
    desk->reset();
    EXPECT_EQ(stateOf(file.str()).numbers, range(1, 100));
    EXPECT_EQ(std::get<bool>(jettest::readAll(file.str(), "Teilnehmer").at(id)[6]), true);
}

// Only a whole journal made for this file is undone; anything else beside
// it (cut short, one byte changed, empty, noise, or a journal of a longer
// file) means the database was not touched after it: it is deleted and the
// file stays byte for byte as it is.
TEST(HotJournal, OnlyAWholeJournalOfThisFileIsUndone)
{
    REQUIRE_FORK();
    const std::string base = baseFile(400);
    const auto original = jettest::slurp(base);
    TempFile crashed(base);
    const jet::RowId victim = idOfNumber(base, 200);
    // Step 4: the first page write.
    ASSERT_GE(dieAt(crashed.str(), 4, FaultPlan::Lost::Nothing,
                    [&](jet::Writer& w) { return w.remove("Teilnehmer", victim).status(); }),
              0);
    const auto whole = jettest::slurp(jet::journal::pathFor(crashed.str()));
    ASSERT_GT(whole.size(), jet::journal::kHeaderSize);
    ASSERT_NE(jettest::slurp(crashed.str()), original);

    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        Bytes journal;
        std::string database;  // a copy of it lies beside the journal
        Bytes expected;        // the database after opening
    };
    Bytes cut(whole.begin(), whole.end() - 1), changed = whole;
    changed[changed.size() / 2] ^= 0x01;
    const std::string shorter = baseFile(100);
    const std::vector<Case> cases = {
        {"ganz", whole, crashed.str(), original},
        {"ohne letztes Byte", cut, base, original},
        {"ein Byte anders", changed, base, original},
        {"leer", {}, base, original},
        {"Unsinn", Bytes(5000, 0xAB), base, original},
        {"einer längeren Datei", whole, shorter, jettest::slurp(shorter)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.database);
        {
            std::ofstream out(jet::journal::pathFor(file.str()), std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.journal.data()), std::streamsize(c.journal.size()));
        }
        auto w = jet::Writer::open(file.str());
        ASSERT_TRUE(w.ok()) << w.status().message();
        EXPECT_FALSE(std::filesystem::exists(jet::journal::pathFor(file.str())));
        EXPECT_TRUE(jettest::slurp(file.str()) == c.expected);
    }
}

// A new file is made whole or not at all: whichever step fails, nothing is
// left under its name or beside it.
TEST(CreateDatabase, AFailedStepLeavesNoFile)
{
    TempFile file;
    jet::journal::setFaultPlan({});
    ASSERT_TRUE(jet::createDatabase(file.str()).ok());
    const long total = jet::journal::operationCount();
    std::filesystem::remove(file.str());
    ASSERT_GT(total, 2);
    const auto folder = std::filesystem::path(file.str()).parent_path();
    const auto name = std::filesystem::path(file.str()).filename().string();
    for (long k = 1; k <= total; ++k) {
        SCOPED_TRACE("Schritt " + std::to_string(k) + " von " + std::to_string(total));
        jet::journal::setFaultPlan({k, EIO, false, 0, FaultPlan::Lost::Nothing});
        jet::Status s = jet::createDatabase(file.str());
        jet::journal::setFaultPlan({});
        EXPECT_EQ(s.code(), Code::IOError);
        for (const auto& e : std::filesystem::directory_iterator(folder))
            EXPECT_NE(e.path().filename().string().rfind(name, 0), 0u) << e.path();
    }
    ASSERT_TRUE(jet::createDatabase(file.str()).ok());
    EXPECT_TRUE(jettest::readEverything(file.str()).ok());
}

// A process adding batches of 25 rows is killed at random moments (fixed
// seed); after each kill the file reads cleanly and holds the base rows
// plus whole batches only.
TEST(KillLoop, OnlyWholeBatchesSurvive)
{
    REQUIRE_FORK();
#ifndef _WIN32
    if (!jettest::haveTool("mdb-export"))
        GTEST_SKIP() << "mdbtools fehlen";
    constexpr std::int32_t kBase = 100, kBatch = 25;
    TempFile file(baseFile(kBase));
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayMs(20, 400);
    std::int32_t last = kBase;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("Kill " + std::to_string(kill));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto w = jet::Writer::open(file.str());
            auto db = jet::Database::open(file.str());
            if (!w.ok() || !db.ok())
                ::_exit(3);
            auto def = (*db)->table("Teilnehmer");
            if (!def.ok())
                ::_exit(3);
            std::int32_t next = std::int32_t(def->rowCount) + 1;
            for (;; next += kBatch)
                if (!(*w)->insert("Teilnehmer", participants(next, kBatch)).ok())
                    ::_exit(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "der Prozess endete selbst mit " << WEXITSTATUS(status);
        if (kill % 2 == 0) {
            auto w = jet::Writer::open(file.str());
            ASSERT_TRUE(w.ok()) << w.status().message();
        }
        const State now = stateOf(file.str());
        ASSERT_FALSE(now.numbers.empty());
        last = *now.numbers.rbegin();
        EXPECT_EQ(now.numbers, range(1, last));
        EXPECT_EQ((last - kBase) % kBatch, 0);
    }
    std::printf("[ Kill    ] 20 Kills, %d ganze Stapel überlebten\n", (last - kBase) / kBatch);
    EXPECT_GT(last, kBase) << "kein Stapel kam je durch: die Pausen sind zu kurz";
#endif
}

#ifdef _WIN32
// Another handle holding a lock on the whole file, until told to let go:
// locks belong to a handle, so it shuts the writers out as another
// program would.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) : fd_(jet::io::openFile(path, jet::io::kReadWrite))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(jet::io::tryLock(fd_, jet::io::Lock::Write, 0, 0), 0);
    }
    ~LockHolder() { release(); }
    void release()
    {
        if (fd_ < 0)
            return;
        jet::io::unlock(fd_, 0, 0);
        jet::io::closeFile(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};
#else
// A child process holding a lock on the whole file, until told to let go.
class LockHolder {
public:
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0)
                ::_exit(3);
            char c = 1;
            [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
            ::close(release_[1]);
            [[maybe_unused]] auto r = ::read(release_[0], &c, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    void release()
    {
        if (pid_ <= 0)
            return;
        ::close(release_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int release_[2] = {-1, -1};
};
#endif

// The three calls wait side by side, each with its own Writer (as three
// desks would), so the test waits three seconds, not nine.
TEST(LockWait, BusyAfterAboutThreeSecondsThenWorksOnceReleased)
{
    TempFile file(baseFile(100));
    const jet::RowId toUpdate = idOfNumber(file.str(), 10), toRemove = idOfNumber(file.str(), 20);
    std::vector<std::unique_ptr<jet::Writer>> desks;
    for (int i = 0; i < 3; ++i) {
        auto w = jet::Writer::open(file.str());
        ASSERT_TRUE(w.ok());
        desks.push_back(std::move(*w));
    }
    const std::vector<std::pair<const char*, std::function<jet::Status()>>> calls = {
        {"insert", [&] { return desks[0]->insert("Teilnehmer", participants(101, 5)).status(); }},
        {"update", [&] { return desks[1]->update("Teilnehmer", toUpdate, {{"checkin", true}}).status(); }},
        {"remove", [&] { return desks[2]->remove("Teilnehmer", toRemove).status(); }},
    };
    LockHolder holder(file.str());
    std::vector<jet::Status> results(calls.size());
    std::vector<double> seconds(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i)
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            results[i] = calls[i].second();
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].first);
        EXPECT_EQ(results[i].code(), Code::Busy) << results[i].message();
        EXPECT_NE(results[i].message().find("gesperrt"), std::string::npos);
        EXPECT_GE(seconds[i], 2.5);
        EXPECT_LE(seconds[i], 6.0);
    }
    holder.release();
    for (const auto& [name, call] : calls)
        EXPECT_TRUE(call().ok()) << name;
    desks.clear();
    if (!jettest::haveTool("mdb-export"))
        return;
    std::set<std::int32_t> expected = range(1, 105);
    expected.erase(20);
    EXPECT_EQ(stateOf(file.str()).numbers, expected);
    EXPECT_EQ(std::get<bool>(jettest::readAll(file.str(), "Teilnehmer").at(toUpdate)[4]), true);
}

// A named pipe or a device under the name is refused at once: opening a
// pipe for reading would wait for a writer forever.
TEST(OpenPath, OnlyRegularFilesAreAccepted)
{
#ifdef _WIN32
    for (const std::string& path : {std::string("NUL")}) {
#else
    TempFile fifo;
    ASSERT_EQ(::mkfifo(fifo.str().c_str(), 0600), 0);
    for (const std::string& path : {fifo.str(), std::string("/dev/null")}) {
#endif
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        auto db = jet::Database::open(path);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.status().code(), Code::NotSupported);
        EXPECT_NE(db.status().message().find("keine Access-Datenbank"), std::string::npos);
        auto w = jet::Writer::open(path);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.status().code(), Code::NotSupported);
        EXPECT_NE(w.status().message().find("keine Access-Datenbank"), std::string::npos);
        EXPECT_FALSE(jet::createDatabase(path).ok());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

// Without write access: the writer says so (ReadOnly), and the reader
// refuses a file with an interrupted write (Interrupted), as it always does.
TEST(OpenPath, ReadOnlyFileAndAnUndoThatNeedsWriteAccess)
{
    REQUIRE_FORK();
#ifndef _WIN32
    if (::geteuid() == 0)
        GTEST_SKIP() << "als root gelten keine Dateirechte";
    TempFile file(baseFile(100));
    // Step 5: after the journal, amid the pages.
    ASSERT_GE(dieAt(file.str(), 5, FaultPlan::Lost::Nothing,
                    [](jet::Writer& w) { return w.insert("Teilnehmer", participants(101, 50)).status(); }),
              0);
    ASSERT_TRUE(std::filesystem::exists(jet::journal::pathFor(file.str())));
    ASSERT_EQ(::chmod(file.str().c_str(), 0444), 0);
    auto w = jet::Writer::open(file.str());
    EXPECT_EQ(w.status().code(), Code::ReadOnly);
    auto db = jet::Database::open(file.str());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.status().code(), Code::Interrupted);
    EXPECT_NE(db.status().message().find("unterbrochen"), std::string::npos);
    ASSERT_EQ(::chmod(file.str().c_str(), 0644), 0);
    if (jettest::haveTool("mdb-export")) {
        EXPECT_EQ(stateOf(file.str()).numbers, range(1, 100));
    }
#endif
}

}  // namespace

namespace {

// A check-in, the desk's in-place write, with each of its writes and syncs
// failing in turn, and dying there: it reports the failure, and the file
// checks clean with the row as before or as after.
TEST(DeskPost, FailingOrCutAtEveryStepLeavesTheRowWholeAndTheFileClean)
{
    TempFile probe(baseFile(100));
    const jet::RowId id = idOfNumber(probe.str(), 7);
    long total = 0;
    {
        auto w = jet::Writer::open(probe.str());
        ASSERT_TRUE(w.ok());
        jet::journal::setFaultPlan({});
        ASSERT_TRUE((*w)->update("Teilnehmer", id, {{"bezahlt", true}}).ok());
        total = jet::journal::operationCount();
    }
    ASSERT_GT(total, 0);
    auto paid = [&](const std::string& path) {
        auto db = jet::Database::open(path);
        EXPECT_TRUE(db.ok());
        auto row = (*db)->readRow(*(*db)->table("Teilnehmer"), id);
        EXPECT_TRUE(row.ok() && row->has_value());
        return std::get<bool>((**row)[6]);
    };
    auto clean = [](const std::string& path) {
        for (const jet::CheckLine& l : jet::checkAccessFile(path).lines)
            EXPECT_FALSE(l.problem) << l.text;
    };
    for (long k = 1; k <= total; ++k) {
        SCOPED_TRACE("Schritt " + std::to_string(k));
        for (int error : {EIO, ENOSPC}) {
            TempFile file(baseFile(100));
            auto w = jet::Writer::open(file.str());
            ASSERT_TRUE(w.ok());
            jet::journal::setFaultPlan({k, error, false, 0, FaultPlan::Lost::Nothing});
            auto r = (*w)->update("Teilnehmer", id, {{"bezahlt", true}});
            jet::journal::setFaultPlan({});
            EXPECT_FALSE(r.ok());
            clean(file.str());
            (void)paid(file.str());  // before or after: whole either way
        }
#ifndef _WIN32  // dying there needs fork
        TempFile cut(baseFile(100));
        ASSERT_EQ(dieAt(cut.str(), k, FaultPlan::Lost::Database,
                        [&](jet::Writer& w) { return w.update("Teilnehmer", id, {{"bezahlt", true}}).status(); }),
                  77);
        clean(cut.str());
        (void)paid(cut.str());
#endif
    }
    std::printf("[ Buchung ] %ld Stellen\n", total);
}

}  // namespace
