// Shared helpers of the engine tests: where the Access-made fixtures are,
// scratch copies of them, a reader that touches every part of a file, and
// the means to ask an outside tool (mdbtools) what it reads.
#pragma once

#include "jet/database.h"
#include "jet/journal.h"
#include "jet/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

// Under Windows (Wine) no mdbtools run and there is no fork: tests that need
// them say so and skip; tests that only compare with mdbtools on the way
// judge by our reader and check alone there.
#ifdef _WIN32
#define REQUIRE_FORK() GTEST_SKIP() << "braucht fork, das es unter Windows nicht gibt"
#else
#define REQUIRE_FORK() (void)0
#endif

namespace jettest {

inline std::filesystem::path fixtures() { return CHECKIN_FIXTURES; }

#define REQUIRE_FIXTURES()                                                                  \
    do {                                                                                    \
        if (!std::filesystem::is_directory(jettest::fixtures()))                            \
            GTEST_SKIP() << "Access-Testdateien fehlen unter " << jettest::fixtures();      \
    } while (0)

inline std::vector<std::string> fixtureFiles()
{
    std::vector<std::string> out;
    if (!std::filesystem::is_directory(fixtures()))
        return out;
    for (const auto& e : std::filesystem::directory_iterator(fixtures())) {
        const auto ext = e.path().extension();
        if (ext == ".mdb" || ext == ".accdb")
            out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::uint8_t> slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A writable copy: the fixtures are read-only, and a copy keeps that
// (under Windows as a read-only attribute that no writer gets past).
inline void copyWritable(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::copy_file(from, to);
    std::filesystem::permissions(to, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

// A scratch file that disappears with the test.
class ScratchFile {
public:
    explicit ScratchFile(const std::vector<std::uint8_t>& bytes, const std::string& suffix = ".mdb")
    {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("jet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix);
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ~ScratchFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A path in the temp folder, removed with the test; a copy of `from` when
// given, else nothing is there yet.
class TempFile {
public:
    explicit TempFile(const std::string& from = {})
    {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("jet-temp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".mdb");
        std::filesystem::remove(path_);
        if (!from.empty())
            copyWritable(from, path_);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// For its lifetime the writer holds only `pages` new pages (and as many
// bytes of index keys) before it writes them out: small units take the
// paths of long ones.
class SmallSpill {
public:
    explicit SmallSpill(std::size_t pages) { jet::journal::setSpillPages(pages); }
    ~SmallSpill() { jet::journal::setSpillPages(0); }
    SmallSpill(const SmallSpill&) = delete;
    SmallSpill& operator=(const SmallSpill&) = delete;
};

// mdbtools, the independent reader the tests are judged by, is installed by
// the test setup: a missing one fails the test that needed it rather than
// letting it pass unjudged.
inline bool haveTool(const char* tool)
{
#ifdef _WIN32
    (void)tool;
    return false;
#else
    const bool found = std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
    if (!found)
        ADD_FAILURE() << tool << " fehlt (Debian-Paket mdbtools; scripts/install-deps.sh test installiert es)";
    return found;
#endif
}

// Sets (or with nullptr removes) an environment variable of this process.
inline void setVariable(const char* name, const char* value)
{
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// What a shell command writes to its standard output (empty if it cannot start).
inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// Rows as our reader returns them, keyed by identity.
inline std::map<jet::RowId, jet::Row> readAll(const std::string& path, const std::string& table)
{
    std::map<jet::RowId, jet::Row> rows;
    auto db = jet::Database::open(path);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok())
        return rows;
    auto def = (*db)->table(table);
    EXPECT_TRUE(def.ok()) << def.status().message();
    jet::Status s = (*db)->scan(*def, [&](jet::RowId id, const jet::Row& r) {
        rows[id] = r;
        return true;
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return rows;
}

// Opens the file and reads everything: every table definition, every row,
// one sorted query per table. Returns the first failure, or Ok.
inline jet::Status readEverything(const std::string& path)
{
    auto db = jet::Database::open(path);
    if (!db.ok())
        return db.status();
    for (const std::string& name : (*db)->tableNames()) {
        auto table = (*db)->table(name);
        if (!table.ok())
            return table.status();
        std::vector<jet::RowId> ids;
        jet::Status s = (*db)->scan(*table, [&](jet::RowId id, const jet::Row&) {
            ids.push_back(id);
            return true;
        });
        if (!s.ok())
            return s;
        for (jet::RowId id : ids) {
            auto row = (*db)->readRow(*table, id);
            if (!row.ok())
                return row.status();
        }
        if (!table->columns.empty()) {
            const std::string c = "[" + table->columns.front().name + "]";
            auto q = jet::runQuery(**db, "SELECT " + c + " FROM [" + name + "] ORDER BY " + c);
            if (!q.ok() && q.status().code() != jet::Status::Code::InvalidArgument)
                return q.status();
        }
    }
    return {};
}

}  // namespace jettest
