// Admin tool benchmarks: create-demo, check, dump (next to mdb-export on
// the same file), export (CSV and .xlsx) and import of the whole list, each as its own
// process, with wall time and peak memory (the child's maximum resident
// set). `checkin-bench admin [ROWS ...] [--suffix .mdb|.sqlite|postgresql://...]
// [--admin PATH]`; by default 100 000 and 1 000 000 rows in an Access file,
// with the checkin-admin beside checkin-bench (--admin: another build's, to
// compare). A server address runs on scratch databases made there.
#include "bench/bench.h"
#include "bench/scratch_server.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;  // the child's own, user and system
    long peakKb = 0;
};

// Runs `argv` with standard output into `out` (a file name; /dev/null to
// throw it away) and measures it.
Run measure(const std::vector<std::string>& argv, const std::string& out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Run r;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (wait4(pid, &status, 0, &usage) == pid) {
            r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            r.peakKb = usage.ru_maxrss;
            const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
            r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

void print(const char* what, long rows, const Run& r)
{
    std::printf("%-28s %8ld rows  %8.2f s  %8.2f s CPU  %8.1f MB peak%s\n", what, rows, r.seconds, r.cpuSeconds,
                r.peakKb / 1024.0, r.ok ? "" : "  FAILED");
    std::fflush(stdout);
}

int runAdmin(const std::vector<std::string>& args)
{
    std::vector<long> counts;
    std::string suffix = ".mdb";
    std::string admin = (QCoreApplication::applicationDirPath() + "/checkin-admin").toStdString();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--suffix" && i + 1 < args.size())
            suffix = args[++i];
        else if (args[i] == "--admin" && i + 1 < args.size())
            admin = args[++i];
        else
            counts.push_back(std::stol(args[i]));
    }
    if (counts.empty())
        counts = {100000, 1000000};
    QTemporaryDir dir;
    const std::string at = dir.path().toStdString() + "/";
    int rc = 0;
    const bool server = QString::fromStdString(suffix).contains(QLatin1String("://"));
    for (long rows : counts) {
        std::unique_ptr<bench::ScratchServerDatabase> demoDb, importDb;
        std::string db = at + "demo" + std::to_string(rows) + suffix;
        const std::string csv = at + "demo" + std::to_string(rows) + ".csv";
        std::string copy = at + "import" + std::to_string(rows) + suffix;
        if (server) {
            demoDb = std::make_unique<bench::ScratchServerDatabase>(QString::fromStdString(suffix), "demo");
            importDb = std::make_unique<bench::ScratchServerDatabase>(QString::fromStdString(suffix), "import");
            db = demoDb->address().toStdString();
            copy = importDb->address().toStdString();
            if (db.empty() || copy.empty()) {
                rc = 1;
                continue;
            }
        }
        const Run create = measure({admin, "create-demo", db, "--rows", std::to_string(rows)}, "/dev/null");
        print("create-demo", rows, create);
        if (!create.ok) {
            rc = 1;
            continue;
        }
        const Run check = measure({admin, "check", db}, "/dev/null");
        print("check", rows, check);
        // Both dumps into a file, as an organiser would keep one.
        const std::string out = at + "dump.csv";
        const Run dump = measure({admin, "dump", db, "Teilnehmer"}, out);
        print("dump", rows, dump);
        if (suffix == ".mdb" || suffix == ".accdb") {
            const Run other = measure({"mdb-export", db, "Teilnehmer"}, out);
            print("mdb-export (same table)", rows, other);
            if (other.ok && dump.ok)
                std::printf("%-28s %8ld rows  dump is %.1fx faster\n", "", rows, other.seconds / dump.seconds);
        }
        const Run exported = measure({admin, "export", db, csv}, "/dev/null");
        print("export", rows, exported);
        const std::string book = at + "export" + std::to_string(rows) + ".xlsx";
        const Run workbook = measure({admin, "export", db, book}, "/dev/null");
        print("export (.xlsx)", rows, workbook);
        std::remove(book.c_str());
        const Run imported = measure({admin, "import", copy, csv}, "/dev/null");
        print("import (into a new file)", rows, imported);
        rc |= !(check.ok && dump.ok && exported.ok && workbook.ok && imported.ok);
        std::remove(db.c_str());
        std::remove(csv.c_str());
        std::remove(copy.c_str());
        std::remove(out.c_str());
    }
    return rc;
}

bench::Register admin{{"admin", runAdmin}};

}  // namespace
