// jet-read: reads every row of the largest fixture table with our engine
// and times mdb-export (Debian's mdbtools) on the same table. Our figure
// is given twice: decoding all values, and the whole CSV export (what
// mdb-export does, minus its process start). Arguments: [FILE TABLE [N]].
//
// jet-desk FILE [N]: the desk on an existing file, in this process alone
// (the desk benchmark's figures of memory include the program that made
// its file): open to the first painted window N times, then the grid
// scrolled a screen and repainted, the count query, and the peak resident
// memory of the process.
#include "bench/bench.h"

#include "jet/database.h"
#include "jet/export.h"
#include "window/dbgrid.h"
#include "window/fcheckin.h"

#include <QFileInfo>
#include <QScrollBar>

#include <sys/resource.h>

#include <algorithm>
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

long peakKb()
{
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int runDesk(const std::vector<std::string>& args)
{
    if (args.empty()) {
        std::fprintf(stderr, "Aufruf: jet-desk DATEI [N]\n");
        return 2;
    }
    const QString file = QString::fromStdString(args[0]);
    const int rounds = args.size() >= 2 ? std::max(1, std::atoi(args[1].c_str())) : 5;
    const long before = peakKb();
    std::vector<double> open, count, page;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        Tfcheckin w;
        w.openDatabase(file);
        w.showCentered();
        w.grab();
        open.push_back(msSince(t));
        if (i + 1 < rounds)
            continue;
        // The grid scrolled a screen further each time (the cursor stays):
        // it reads the rows it shows, one by one, as it paints them.
        std::printf("sichtbar: %d Zeilen je Seite\n", w.DBGrid1->verticalScrollBar()->pageStep());
        for (int k = 0; k < 20; ++k) {
            t = Clock::now();
            QScrollBar* bar = w.DBGrid1->verticalScrollBar();
            bar->setValue(bar->value() + bar->pageStep());
            w.DBGrid1->viewport()->grab();
            page.push_back(msSince(t));
        }
        for (int k = 0; k < 20; ++k) {
            t = Clock::now();
            w.query.open();
            while (!w.query.eof())
                w.query.next();
            w.query.close();
            count.push_back(msSince(t));
        }
    }
    const long peak = peakKb();
    const double fileMb = double(QFileInfo(file).size()) / 1e6;
    std::printf("Datei %s (%.1f MB)\n", args[0].c_str(), fileMb);
    std::printf("öffnen bis zum ersten Bild   Median %8.2f ms  Min %8.2f ms\n", median(open),
                *std::min_element(open.begin(), open.end()));
    std::printf("eine Seite gerollt, gemalt   Median %8.3f ms\n", median(page));
    std::printf("Zählabfrage                  Median %8.3f ms\n", median(count));
    std::printf("Speicher (Spitze)            %8.1f MB, davor %.1f MB\n", peak / 1e3, before / 1e3);
    return 0;
}

const bench::Register kJetRead({"jet-read", run});
const bench::Register kJetDesk({"jet-desk", runDesk});

}  // namespace
