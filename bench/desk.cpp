// Desk benchmarks on a large participant list: opening to the first painted
// window, one keystroke in a search box up to the refreshed status panel,
// and the count query alone. The database is made by checkin-admin, like a
// desk's would be.
#include "bench/bench.h"
#include "window/fcheckin.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Figures {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    void print(const char* what) const
    {
        auto s = ms;
        std::sort(s.begin(), s.end());
        std::printf("%-44s min %8.2f ms  median %8.2f ms  max %8.2f ms  (n=%zu)\n", what, s.front(),
                    s[s.size() / 2], s.back(), s.size());
    }
};

double msSince(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

QString makeDatabase(const QTemporaryDir& dir, int rows, const QString& suffix)
{
    const QString path = dir.filePath("bench" + suffix);
    const QString admin = QCoreApplication::applicationDirPath() + "/checkin-admin";
    if (QProcess::execute(admin, {"create-demo", path, "--rows", QString::number(rows)}) != 0)
        return QString();
    return path;
}

int runDesk(const std::vector<std::string>& args)
{
    const int rows = args.empty() ? 100000 : std::stoi(args[0]);
    const QString suffix = args.size() > 1 ? QString::fromStdString(args[1]) : QStringLiteral(".sqlite");
    QTemporaryDir dir;
    const QString db = makeDatabase(dir, rows, suffix);
    if (db.isEmpty()) {
        std::printf("checkin-admin create-demo failed\n");
        return 1;
    }
    std::printf("%d participants, %s\n", rows, qPrintable(QFileInfo(db).suffix()));

    Figures open, key, numberKey, count;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        Tfcheckin w;
        w.openDatabase(db);
        w.showCentered();
        w.grab();  // forces a full paint of the grid's visible rows
        open.add(msSince(t));

        if (run > 0)
            continue;
        // Typing a last name letter by letter, then a number digit by digit:
        // each change runs locate and the status refresh with its count.
        for (int rep = 0; rep < 5; ++rep) {
            for (const QString& text : {QString("M"), QString("Mü"), QString("Mül"), QString("Müll"),
                                        QString("Mülle"), QString("Müller"), QString("S"), QString("Sch")}) {
                QElapsedTimer k;
                k.start();
                w.suche->setText(text);
                key.add(msSince(k));
            }
            for (const QString& text : {QString("4"), QString("47"), QString("471"), QString("4711")}) {
                QElapsedTimer k;
                k.start();
                w.snr->setText(text);
                numberKey.add(msSince(k));
            }
        }
        for (int rep = 0; rep < 20; ++rep) {
            QElapsedTimer k;
            k.start();
            w.query.open();
            while (!w.query.eof())
                w.query.next();
            w.query.close();
            count.add(msSince(k));
        }
    }
    open.print("open + first paint");
    key.print("name keystroke -> refreshed panel");
    numberKey.print("number keystroke -> refreshed panel");
    count.print("count query");
    return 0;
}

bench::Register desk{{"desk", runDesk}};

}  // namespace
