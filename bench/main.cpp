// checkin-bench: runs the registered benchmarks (all, or those named).
#include "bench/bench.h"

#include <QApplication>

#include <cstdio>

namespace bench {
std::vector<Benchmark>& all()
{
    static std::vector<Benchmark> list;
    return list;
}
}  // namespace bench

int main(int argc, char** argv)
{
    // The window benchmarks need widgets, not a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = 0;
    for (const auto& b : bench::all()) {
        if (!args.empty() && args[0] != b.name)
            continue;
        std::printf("== %s\n", b.name.c_str());
        std::fflush(stdout);
        std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
        rc |= b.run(rest);
    }
    return rc;
}
