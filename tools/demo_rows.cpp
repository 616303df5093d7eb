// The made-up regatta entry list behind `create-demo`, shared by the SQLite
// and the Access variant so both kinds of file hold the same people. The
// list is the same on every machine for the same row count (own generator,
// no library distributions), so figures and screenshots can be compared.
#include "tools/demo_rows.h"

#include <QDate>

#include <array>
#include <cstdint>

namespace admin {
namespace {

// SplitMix64: tiny, fast and identical everywhere.
class Dice {
public:
    explicit Dice(std::uint64_t& state) : state_(state) {}
    std::uint64_t next()
    {
        // Each call advances the shared state by a fixed step and then scrambles a copy of it, so
        // the same starting state always yields the same sequence of numbers.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The number is taken modulo n, giving 0 to n-1, so n must be at least 1.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <std::size_t N>
    const char* pick(const std::array<const char*, N>& from) { return from[below(int(N))]; }

private:
    // A reference to the owner's state, so a Dice made afresh for each batch goes on with the
    // sequence and splitting the list into batches never changes it.
    std::uint64_t& state_;
};

// Rows keep these positions as single bytes, so each name list must stay under 256 entries.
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

}  // namespace

// The seed is fixed, so the same count always gives the same list. regattaDay_ counts the days
// from 30 December 1899 to the regatta day; times are added to it as fractions of a day.
DemoRows::DemoRows(int count)
    : state_(20130615), count_(count), regattaDay_(double(QDate(1899, 12, 30).daysTo(QDate(2024, 6, 15))))
{
}

bool DemoRows::next(std::vector<store::sqlite::Row>& out, std::size_t max)
{
    using namespace store;
    // After the last row, further calls leave out untouched.
    if (i_ >= count_)
        return false;
    Dice dice(state_);
    for (std::size_t n = 0; n < max && i_ < count_; ++n, ++i_) {
        const int i = i_;
        sqlite::Row r{};
        std::uint8_t first = 0, last = 0;
        // Every later row depends on the order of the dice draws, so adding, removing or
        // reordering a draw changes all rows after it. Because of i > 10 there are always earlier
        // rows to copy.
        if (i > 10 && dice.chance(1)) {
            // A namesake: the same last and first name as someone earlier.
            const auto twin = static_cast<std::size_t>(dice.below(i));
            // names_ holds two bytes per earlier row, so row twin's names sit at 2*twin and
            // 2*twin+1.
            first = names_[2 * twin];
            last = names_[2 * twin + 1];
        } else {
            first = std::uint8_t(dice.below(int(kVornamen.size())));
            last = std::uint8_t(dice.below(int(kNachnamen.size())));
        }
        names_.push_back(first);
        names_.push_back(last);
        r[Vorname] = QString::fromUtf8(kVornamen[first]);
        r[NachName] = QString::fromUtf8(kNachnamen[last]);
        r[TeilnehmerNr] = std::int32_t(i + 1);
        r[Ruderverein] = QString::fromUtf8(dice.pick(kVereine));
        // below(91) gives 0 to 90 steps of 0,50; for example 3 gives (1500+150)*100 = 165000,
        // shown as 16,50.
        r[GesamtBetrag] = Currency{(1500 + 50 * dice.below(91)) * 100};  // 15,00 .. 60,00
        const bool paid = dice.chance(55);
        r[Bezahlt] = paid;
        if (paid)
            r[Bezahltam] = DateTime{regattaDay_ - 1 - dice.below(60) + dice.below(86400) / 86400.0};
        const bool in = dice.chance(30);
        r[Checkin] = in;
        if (in)
            r[Checkindate] = DateTime{regattaDay_ + (7 * 3600 + dice.below(5 * 3600)) / 86400.0};
        out.push_back(std::move(r));
    }
    // Returns true even when this batch finished the list; only the next call returns false.
    return true;
}

std::vector<store::sqlite::Row> demoRows(int count)
{
    DemoRows list(count);
    std::vector<store::sqlite::Row> rows;
    rows.reserve(static_cast<std::size_t>(std::max(count, 0)));
    // Asks for the whole list in one batch; the loop also stops at count, and a count of zero or
    // less adds no rows.
    list.next(rows, rows.capacity());
    return rows;
}

}  // namespace admin
