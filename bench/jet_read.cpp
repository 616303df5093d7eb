// jet-read: reads every row of the largest fixture table with our engine
// and times mdb-export (Debian's mdbtools) on the same table. Our figure
// is given twice: decoding all values, and the whole CSV export (what
// mdb-export does, minus its process start). Arguments: [FILE TABLE [N]].
#include "bench/bench.h"

#include "jet/database.h"
#include "jet/export.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

int run(const std::vector<std::string>& args)
{
    const char* env = std::getenv("CHECKIN_FIXTURES");
    const std::string dir = env ? env : "../shared/fixtures";
    const std::string file = args.size() >= 2 ? args[0] : dir + "/compIndexTestV2003.mdb";
    const std::string name = args.size() >= 2 ? args[1] : "Table1";
    const int rounds = args.size() >= 3 ? std::atoi(args[2].c_str()) : 50;

    auto db = jet::Database::open(file);
    if (!db.ok()) {
        std::fprintf(stderr, "%s\n", db.status().message().c_str());
        return 1;
    }
    auto table = (*db)->table(name);
    if (!table.ok()) {
        std::fprintf(stderr, "%s\n", table.status().message().c_str());
        return 1;
    }

    std::size_t rows = 0;
    auto t = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        rows = 0;
        const jet::Status s = (*db)->scan(*table, [&](jet::RowId, const jet::Row&) {
            ++rows;
            return true;
        });
        if (!s.ok()) {
            std::fprintf(stderr, "%s\n", s.message().c_str());
            return 1;
        }
    }
    const double scanMs = msSince(t) / rounds;

    NullBuffer sink;
    std::ostream out(&sink);
    t = Clock::now();
    for (int i = 0; i < rounds; ++i)
        (void)jet::writeCsv(**db, *table, out);
    const double csvMs = msSince(t) / rounds;

    const int theirRounds = std::max(1, rounds / 5);
    const std::string command = "mdb-export -D '%Y-%m-%d %H:%M:%S' -b hex '" + file + "' '" + name + "' > /dev/null";
    t = Clock::now();
    for (int i = 0; i < theirRounds; ++i) {
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "mdb-export fehlt oder schlug fehl (Debian-Paket mdbtools)\n");
            return 1;
        }
    }
    const double theirMs = msSince(t) / theirRounds;

    std::printf("Datei %s, Tabelle %s: %zu Zeilen\n", file.c_str(), name.c_str(), rows);
    std::printf("jet lesen (alle Werte)     %8.3f ms\n", scanMs);
    std::printf("jet als CSV                %8.3f ms\n", csvMs);
    std::printf("mdb-export (mit Prozess)   %8.3f ms\n", theirMs);
    std::printf("Verhältnis mdb-export / jet-CSV: %.1f\n", theirMs / csvMs);
    return 0;
}

const bench::Register kJetRead({"jet-read", run});

}  // namespace
