// `create-mdb`: a new Access 2000 file with the participant table, empty or
// with made-up rows, written by our own engine. It serves the regatta office
// for a fresh file and the writer's speed figure (it prints the time the
// rows took).
#include "tools/command.h"

#include "jet/create.h"
#include "jet/writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Builds row `i` from fixed name and club lists, so the same index always gives the same row and
// ids run from 1 (i = 0 gives id 1).
jet::Row madeUpRow(std::int32_t i)
{
    static const char16_t* vornamen[] = {u"Anna", u"Jörg", u"Lena", u"Sören", u"Käthe", u"Lukas", u"Zoë", u"Ümit"};
    static const char16_t* nachnamen[] = {u"Müller", u"Schmidt", u"Weiß", u"Strauß", u"Öztürk", u"de Vries",
                                          u"O'Neill", u"Meier", u"Mayer", u"Übel", u"Groß", u"Krüger"};
    static const char16_t* vereine[] = {u"Ruderclub Germania Düsseldorf 1904", u"Kölner Ruderverein von 1877",
                                        u"Mainzer Ruder-Verein 1878", u"Berliner Ruder-Club"};
    // The product wraps modulo 2^32 and spreads the index over all bits, so separate bit ranges
    // pick first name, last name, club and amount; i = 0 gives h = 0, hence Anna, Müller, the
    // first club and 1500 × 100.
    std::uint32_t h = std::uint32_t(i) * 2654435761u;
    return {i + 1,
            std::u16string(vornamen[h % 8]),
            std::u16string(nachnamen[(h >> 8) % 12]),
            std::u16string(vereine[(h >> 16) % 4]),
            false,
            jet::Value{},
            false,
            jet::Value{},
            jet::Money{std::int64_t(1500 + 50 * ((h >> 20) % 91)) * 100}};
}

// Makes the file, then the table, then appends the rows; any failing step ends with exit 1 and its
// message, leaving whatever was already written.
int createMdb(const std::vector<std::string>& args)
{
    std::string path;
    long rows = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rows" && i + 1 < args.size()) {
            char* end = nullptr;
            rows = std::strtol(args[++i].c_str(), &end, 10);
            // `end` must stand on the terminator, so "12x" is refused; a trailing `--rows` with no
            // value reaches the unknown-argument branch instead.
            if (!end || *end != '\0' || rows < 0 || rows > 2'000'000) {
                std::fprintf(stderr, "create-mdb: --rows erwartet eine Zahl von 0 bis 2000000.\n");
                return admin::Usage;
            }
        } else if (path.empty() && args[i].rfind("--", 0) != 0) {
            path = args[i];
        } else {
            std::fprintf(stderr, "create-mdb: unbekanntes Argument '%s'.\n", args[i].c_str());
            return admin::Usage;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "Aufruf: checkin-admin create-mdb DATEI.mdb [--rows N]\n");
        return admin::Usage;
    }
    auto fail = [&](const std::string& message) {
        std::fprintf(stderr, "create-mdb: %s\n", message.c_str());
        return admin::Failure;
    };
    jet::Status s = jet::createDatabase(path);  // refuses an existing file
    if (!s.ok())
        return fail(s.message());
    auto writer = jet::Writer::open(path);
    if (!writer.ok())
        return fail(writer.status().message());
    s = (*writer)->createTable(jet::participantTableSpec());
    if (!s.ok())
        return fail(s.message());
    // All rows are built before the clock starts, so the printed time covers the insert alone.
    std::vector<jet::Row> made;
    made.reserve(std::size_t(rows));
    for (long i = 0; i < rows; ++i)
        made.push_back(madeUpRow(std::int32_t(i)));
    auto start = std::chrono::steady_clock::now();
    // One insert call for every row, so the speed figure measures a single batched write.
    auto ids = (*writer)->insert("Teilnehmer", made);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ids.ok())
        return fail(ids.status().message());
    std::printf("%ld Teilnehmer in %s angelegt (%.2f s).\n", rows, path.c_str(), seconds);
    return admin::Ok;
}

const admin::Register reg({"create-mdb", "create-mdb DATEI.mdb [--rows N]",
                           "Legt eine neue Access-2000-Datei mit der Tabelle Teilnehmer an, leer oder mit N "
                           "erfundenen Zeilen; eine vorhandene Datei wird nie überschrieben.",
                           createMdb});

}  // namespace
