// Shared helpers of the engine tests: where the Access-made fixtures are,
// scratch copies of them, and a reader that touches every part of a file.
#pragma once

#include "jet/database.h"
#include "jet/sql.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
