// `create-demo`: a new database with a made-up but realistic German regatta
// entry list, for trying the desk and for benchmarks. The list is the same
// on every machine for the same row count (own generator, no library
// distributions), so figures and screenshots can be compared.
#include "store/sqlite_backend.h"
#include "tools/command.h"

#include <QDate>
#include <QFileInfo>

#include <array>
#include <cstdio>

namespace {

// SplitMix64: tiny, fast and identical everywhere.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <std::size_t N>
    const char* pick(const std::array<const char*, N>& from) { return from[below(int(N))]; }

private:
    std::uint64_t state_;
};

constexpr std::array kVornamen = {
    "Anna", "Anna-Lena", "Lena", "Marie", "Sophie", "Lea", "Hannah", "Emma", "Käthe", "Jürgen",
    "Jörg", "Björn", "Sören", "Günther", "Hans-Peter", "Karl-Heinz", "Lukas", "Jonas", "Felix",
    "Maximilian", "Paul", "Leon", "Finn", "Niklas", "Tobias", "Sebastian", "Julia", "Katharina",
    "Franziska", "Charlotte", "Mia", "Greta", "Ole", "Malte", "Timo", "Moritz", "Jan-Hendrik",
    "Zoë", "Chloé", "Ümit", "Özlem", "Matthias", "Stefanie", "Ines", "Till", "Henrik", "Frauke",
};

constexpr std::array kNachnamen = {
    "Müller", "Müller-Lüdenscheidt", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Meier",
    "Mayer", "Wagner", "Becker", "Schulz", "Hoffmann", "Schäfer", "Koch", "Bauer", "Richter",
    "Klein", "Wolf", "Schröder", "Neumann", "Schwarz", "Zimmermann", "Braun", "Krüger", "Hofmann",
    "Hartmann", "Lange", "Schmitt", "Werner", "Schmitz", "Krause", "Köhler", "Weiß", "Groß",
    "Strauß", "Jäger", "Fuß", "Voß", "Süß", "Nußbaum", "Baumgärtner", "Böhm", "Bohr", "Öztürk",
    "Ährenfeld", "Übel", "de Vries", "van der Berg", "O'Neill", "Schulte-Döinghaus", "Lüdtke",
    "Görtz", "Dübel", "Kärcher", "Oßwald", "Brückner", "Pöhlmann", "Kühn", "Schütz",
};

constexpr std::array kVereine = {
    "Ruderclub Germania Düsseldorf 1904", "Ruderverein Münster von 1882",
    "Kölner Ruderverein von 1877", "Mainzer Ruder-Verein 1878",
    "Frankfurter Rudergesellschaft Germania 1869", "Berliner Ruder-Club",
    "Ruderclub Allemannia Hamburg", "Würzburger Ruderverein Bayern 1875",
    "Heidelberger Ruderklub 1872", "Regensburger Ruderverein 1890", "Osnabrücker Ruderverein",
    "Lübecker Ruder-Gesellschaft", "Dresdner Ruderverein", "Potsdamer Ruder-Club Germania",
    "Ruderverein Treis-Karden", "Bonner Ruder-Gesellschaft", "Rudergesellschaft Wiking Göttingen",
    "Mülheimer Wassersportverein", "Essener Ruderregattaverein", "Ruderclub Witten",
};

// The rows of the demo list, values in Column order.
std::vector<store::sqlite::Row> demoRows(int count)
{
    using namespace store;
    Dice dice(20130615);
    const double regattaDay = QDate(1899, 12, 30).daysTo(QDate(2024, 6, 15));
    std::vector<sqlite::Row> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        sqlite::Row r{};
        if (i > 10 && dice.chance(1)) {
            // A namesake: the same last and first name as someone earlier.
            const auto& twin = rows[static_cast<std::size_t>(dice.below(i))];
            r[Vorname] = twin[Vorname];
            r[NachName] = twin[NachName];
        } else {
            r[Vorname] = QString::fromUtf8(dice.pick(kVornamen));
            r[NachName] = QString::fromUtf8(dice.pick(kNachnamen));
        }
        r[TeilnehmerNr] = std::int32_t(i + 1);
        r[Ruderverein] = QString::fromUtf8(dice.pick(kVereine));
        r[GesamtBetrag] = Currency{(1500 + 50 * dice.below(91)) * 100};  // 15,00 .. 60,00
        const bool paid = dice.chance(55);
        r[Bezahlt] = paid;
        if (paid)
            r[Bezahltam] = DateTime{regattaDay - 1 - dice.below(60) + dice.below(86400) / 86400.0};
        const bool in = dice.chance(30);
        r[Checkin] = in;
        if (in)
            r[Checkindate] = DateTime{regattaDay + (7 * 3600 + dice.below(5 * 3600)) / 86400.0};
        rows.push_back(r);
    }
    return rows;
}

int createDemo(const std::vector<std::string>& args)
{
    QString path;
    long rows = 400;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--rows" && i + 1 < args.size()) {
            char* end = nullptr;
            rows = std::strtol(args[++i].c_str(), &end, 10);
            if (!end || *end != '\0' || rows < 0 || rows > 2'000'000) {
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
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"mdb" || suffix == u"accdb") {
        std::fprintf(stderr, "create-demo: Access-Dateien werden hier noch nicht unterstützt.\n");
        return admin::Failure;
    }
    store::sqlite::createTeilnehmerTable(path);  // refuses an existing file
    try {
        store::sqlite::insertRows(path, demoRows(static_cast<int>(rows)));
    } catch (...) {
        QFile::remove(path);  // our own half-made file, nobody else's
        throw;
    }
    std::printf("%ld Teilnehmer in %s angelegt.\n", rows, path.toLocal8Bit().constData());
    return admin::Ok;
}

const admin::Register reg({"create-demo", "create-demo DB [--rows N]",
                           "Legt eine neue Datenbank mit einer erfundenen Meldeliste an (Standard: 400 "
                           "Teilnehmer); eine vorhandene Datei wird nie überschrieben.",
                           createDemo});

}  // namespace
