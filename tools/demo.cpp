// `create-demo`: a new database with a made-up but realistic German regatta
// entry list, for trying the desk and for benchmarks. The target decides the
// kind: .mdb makes an Access 2000 file with our engine, a postgresql://
// address the table teilnehmer on that server, any other path an SQLite
// file; all hold the same list. An existing file or table is never touched.
#include "store/connection_text.h"
#include "store/postgres_schema.h"
#include "store/sqlite_backend.h"
#include "tools/access_file.h"
#include "tools/cli.h"
#include "tools/command.h"
#include "tools/demo_rows.h"
#include "tools/output_file.h"
#include "tools/postgres_server.h"

#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Rows made and written at a time.
constexpr std::size_t kBatch = 10000;

int createDemo(const std::vector<std::string>& args)
{
    QString path;
    long rows = 400;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rows" && i + 1 < args.size()) {
            char* end = nullptr;
            rows = std::strtol(args[++i].c_str(), &end, 10);
            if (args[i].empty() || !end || *end != '\0' || rows < 0 || rows > 2'000'000) {
                std::fprintf(stderr, "create-demo: --rows erwartet eine Zahl von 0 bis 2000000.\n");
                return admin::Usage;
            }
        } else if (path.isEmpty() && args[i].rfind("--", 0) != 0) {
            path = QString::fromStdString(args[i]);
        } else {
            std::fprintf(stderr, "create-demo: unbekanntes Argument '%s'.\n", args[i].c_str());
            return admin::Usage;
        }
    }
    if (path.isEmpty()) {
        std::fprintf(stderr, "Aufruf: checkin-admin create-demo DB [--rows N]\n");
        return admin::Usage;
    }
    const auto start = std::chrono::steady_clock::now();
    // Ctrl+C is noticed between rows; whatever was begun is undone.
    admin::InterruptGuard guard;
    admin::Progress progress("create-demo", "Teilnehmer");
    progress.setPhase({}, std::size_t(rows));
    const auto step = [&](std::size_t done) { progress.update(done); };
    if (store::isServerAddress(path)) {
        // One transaction: a failure leaves no table behind.
        admin::DemoRows list(static_cast<int>(rows));
        admin::storeParticipants(
            path, [&](std::vector<store::sqlite::Row>& batch) { return list.next(batch, kBatch); },
            [](std::size_t i) { return QStringLiteral("Teilnehmer %1").arg(i + 1); }, admin::TableMode::MustCreate,
            step);
    } else if (store::isAccessFile(path)) {
        // Made under a name of its own and named only when complete: a full
        // disk or Ctrl+C leaves nothing that a next try would refuse.
        admin::makeNewDatabase(path, [&](const QString& part) {
            admin::createParticipantFile(part);  // refuses .accdb
            // Made and written a batch at a time, in one unit of the writer.
            admin::DemoRows list(static_cast<int>(rows));
            std::size_t made = 0;
            admin::appendParticipants(
                part,
                [&](std::vector<store::sqlite::Row>& batch) {
                    step(made);
                    const bool more = list.next(batch, kBatch);
                    made += batch.size();
                    return more;
                },
                [](std::size_t i) { return QStringLiteral("Teilnehmer %1").arg(i + 1); });
        });
    } else {
        admin::makeNewDatabase(path, [&](const QString& part) {
            store::sqlite::createTeilnehmerTable(part);
            admin::DemoRows list(static_cast<int>(rows));
            store::sqlite::insertRows(
                part, [&](std::vector<store::sqlite::Row>& batch) { return list.next(batch, kBatch); }, step);
        });
    }
    progress.done();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const QString shown = store::isServerAddress(path) ? store::postgres::shownAddress(path) : path;
    std::printf("%ld Teilnehmer in %s angelegt (%.2f s).\n", rows, shown.toUtf8().constData(), seconds);
    return admin::Ok;
}

const admin::Register reg({"create-demo", "create-demo DB [--rows N]",
                           "Legt eine neue Datenbank mit einer erfundenen Meldeliste an (Standard: 400 "
                           "Teilnehmer): .mdb als Access-2000-Datei, postgresql://… als Tabelle teilnehmer "
                           "auf dem Server, sonst SQLite; Vorhandenes wird nie überschrieben.",
                           createDemo});

}  // namespace
