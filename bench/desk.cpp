// Desk benchmarks on a large participant list: opening to the first painted
// window, one keystroke in a search box up to the refreshed status panel,
// and the count query alone. The database is made by checkin-admin, like a
// desk's would be: a file in a temporary folder, or for a postgresql://
// address a scratch database on that server (dropped afterwards).
//
//   checkin-bench desk [ROWS] [.sqlite|.mdb|.accdb|postgresql://...]
#include "bench/bench.h"
#include "bench/scratch_server.h"
#include "window/fcheckin.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Figures {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    void print(const char* what) const
    {
        if (ms.empty())
            return;
        auto s = ms;
        std::sort(s.begin(), s.end());
        const auto at = [&](double q) { return s[std::min(s.size() - 1, std::size_t(q * double(s.size())))]; };
        std::printf("%-40s min %7.3f  median %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms  (n=%zu)\n", what,
                    s.front(), at(0.5), at(0.9), at(0.99), s.back(), s.size());
    }
};

double msSince(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

// CPU time of the whole desk process: the open runs partly on the worker
// thread of a server connection.
double processCpuMs()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// This thread's CPU time: on a machine shared with other work, a keystroke's
// wall time also holds the time the scheduler gave to others.
double cpuMs()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

bool createDemo(const QString& target, int rows)
{
    const QString admin = QCoreApplication::applicationDirPath() + "/checkin-admin";
    return QProcess::execute(admin, {"create-demo", target, "--rows", QString::number(rows)}) == 0;
}

long peakKilobytes()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Typed letter by letter: names early and late in the list, with and
// without their accents, and some nobody has.
const char* const kNames[] = {"Müller",  "Mueller", "Muller",  "Ährenfeld", "Ahrenfeld", "Zimmermann",
                              "Schütz",  "Schutz",  "Öztürk",  "Ozturk",    "de Vries",  "van der Berg",
                              "O'Neill", "Weiß",    "Weiss",   "Dvořák",    "Xaver",     "Quast",
                              "Becker",  "Lüdtke",  "Oßwald",  "Kühn",      "Braun",     "Voß"};

int runDesk(const std::vector<std::string>& args)
{
    const int rows = args.empty() ? 100000 : std::stoi(args[0]);
    const QString where = args.size() > 1 ? QString::fromStdString(args[1]) : QStringLiteral(".sqlite");
    QTemporaryDir dir;
    std::unique_ptr<bench::ScratchServerDatabase> server;
    QString db;
    if (where.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)) {
        server = std::make_unique<bench::ScratchServerDatabase>(where);
        db = server->address();
    } else {
        db = dir.filePath("bench" + where);
    }
    if (db.isEmpty() || !createDemo(db, rows)) {
        std::printf("checkin-admin create-demo failed\n");
        return 1;
    }
    std::printf("%d participants, %s\n", rows,
                server ? "PostgreSQL" : qPrintable(QFileInfo(db).suffix()));

    Figures open, openCpu, key, keyCpu, numberKey, numberKeyCpu, count, recount, indexBuild, indexDistinct;
    long peak = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        const double cpuBefore = processCpuMs();
        Tfcheckin w;
        w.openDatabase(db);
        w.showCentered();
        w.grab();  // forces a full paint of the grid's visible rows
        open.add(msSince(t));
        openCpu.add(processCpuMs() - cpuBefore);

        if (run > 0)
            continue;
        peak = peakKilobytes();
        // Typing starts on a store at rest: an Access file's mark says
        // nothing for two seconds after its last write (here: the demo's),
        // and every keystroke would recount. The recount line below shows
        // what a keystroke costs on top after another desk's write.
        QElapsedTimer rest;
        rest.start();
        while (w.db.backend()->changeMark().isEmpty() && rest.elapsed() < 3000)
            QThread::msleep(50);
        // Each change of a search box runs locate and the status refresh
        // with its count, as a volunteer's keystroke does: the text typed
        // letter by letter, then the box cleared.
        const auto type = [&](QLineEdit* box, const QString& text, Figures& wall, Figures& cpu) {
            for (int n = 1; n <= text.size(); ++n) {
                QElapsedTimer k;
                k.start();
                const double before = cpuMs();
                box->setText(text.left(n));
                wall.add(msSince(k));
                cpu.add(cpuMs() - before);
            }
            box->clear();
        };
        for (int rep = 0; rep < 2; ++rep)
            for (const char* name : kNames)
                type(w.suche, QString::fromUtf8(name), key, keyCpu);
        for (int rep = 0; rep < 4; ++rep)
            for (const int number : {1, 4711, rows / 2, rows, rows + 1, 99999999, 12, 777, 31415, 2024, 65536, 100})
                type(w.snr, QString::number(number), numberKey, numberKeyCpu);
        for (int rep = 0; rep < 50; ++rep) {
            QElapsedTimer k;
            k.start();
            w.query.open();
            while (!w.query.eof())
                w.query.next();
            w.query.close();
            count.add(msSince(k));
        }
        for (int rep = 0; rep < 20; ++rep) {
            QElapsedTimer k;
            k.start();
            w.db.backend()->count(store::CountQuery::kStatement);
            recount.add(msSince(k));
        }
        // The search index, open's share: on the list's names, and on as
        // many names all different, still in list order (the demo's few
        // names make a small index).
        const auto list = w.db.backend()->openList(store::ParticipantList::kStatement);
        std::vector<std::u16string> distinct;
        for (std::size_t i = 0; i < list.names.size(); ++i)
            distinct.push_back(list.names[i] + u' ' + QStringLiteral("%1").arg(i, 7, 10, QLatin1Char('0')).toStdU16String());
        for (int rep = 0; rep < 5; ++rep) {
            // The list hands its vectors over; copies made beforehand.
            auto names = list.names, others = distinct;
            auto numbers = list.numbers, numbersAgain = list.numbers;
            store::SearchIndex index;
            QElapsedTimer k;
            k.start();
            index.build(std::move(names), std::move(numbers));
            indexBuild.add(msSince(k));
            store::SearchIndex another;
            k.restart();
            another.build(std::move(others), std::move(numbersAgain));
            indexDistinct.add(msSince(k));
        }
    }
    open.print("open + first paint");
    openCpu.print("  the same, CPU time of the desk");
    key.print("name keystroke -> refreshed panel");
    keyCpu.print("  the same, CPU time of the desk");
    numberKey.print("number keystroke -> refreshed panel");
    numberKeyCpu.print("  the same, CPU time of the desk");
    count.print("count query, store unchanged");
    recount.print("recount (the backend's count)");
    indexBuild.print("search index build");
    indexDistinct.print("search index build, names all different");
    std::printf("%-40s %ld MB\n", "desk peak memory after open", peak / 1024);
    return 0;
}

bench::Register desk{{"desk", runDesk}};

}  // namespace
