// Adding tables: a new table's definition, its usage maps and empty index
// pages as Access 2000 lays them out, and the catalog rows that name it.
#include "jet/writer_internal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

namespace jet::wr {

namespace {
// The stored width of the fixed-size kinds this writer creates; 0 for the
// rest.
std::uint16_t fixedLength(ColumnType t)
{
    // Only the listed kinds take the decoder's width; every other kind gives 0, which
    // createTableIn treats as a variable column and then either sizes itself or rejects.
    switch (t) {
    case ColumnType::Bool:
    case ColumnType::Byte:
    case ColumnType::Int:
    case ColumnType::Long:
    case ColumnType::Float:
    case ColumnType::Money:
    case ColumnType::Double:
    case ColumnType::DateTime: return dec::fixedWidth(std::uint8_t(t));
    default: return 0;
    }
}

std::u16string utf16(const std::string& s) { return fromUtf8(s); }

bool sameName(std::string_view a, std::string_view b)
{
    // Lengths must match first, then each byte is folded with std::tolower under the current C
    // locale, so multi-byte UTF-8 characters match only when their bytes are identical.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// Returns the local time as fractional days counted from 1899-12-30.
double nowAsDate()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t tt = system_clock::to_time_t(now);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &tt);
#else
    ::localtime_r(&tt, &local);
#endif
    // Days from 1899-12-30 to the local calendar date, plus the time of day.
    int y = local.tm_year + 1900, m = local.tm_mon + 1, d = local.tm_mday;
    // Counts days from 1970-01-01 with March as the first month, so a leap day falls at the end of
    // a year; e.g. (1970,1,1) gives y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 584388+135080-719468 = 0.
    auto daysFromCivil = [](int y, int m, int d) {
        y -= m <= 2;
        // Rounds eras toward minus infinity for negative years, which plain division would round
        // toward zero.
        int era = (y >= 0 ? y : y - 399) / 400;
        int yoe = y - era * 400;
        int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    // Both dates go through the same count, so only their difference matters: 1900-01-01 gives 2.
    double days = daysFromCivil(y, m, d) - daysFromCivil(1899, 12, 30);
    // Whole seconds only, since time_t drops the fraction: 12:00:00 adds 43200/86400 = 0.5.
    return days + (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

// ---- creating tables --------------------------------------------------------

WTable createTableIn(Pager& pager, const TableSpec& def, bool system)
{
    auto invalid = [](const std::string& m) { fail(Status::invalidArgument(m)); };
    // Lengths here count UTF-8 bytes of the std::string.
    if (def.name.empty() || def.name.size() > 64)
        invalid("Ungültiger Tabellenname '" + def.name + "'.");
    if (def.columns.empty() || def.columns.size() > 255)
        invalid("Tabelle '" + def.name + "' braucht 1 bis 255 Spalten.");
    // The duplicate check runs before any page is allocated.
    if (findTable(pager, def.name))
        invalid("Die Tabelle '" + def.name + "' gibt es schon.");

    std::uint32_t tdefPage, mapPage;
    // The definition page and one data page that will hold every usage-map row of the new table;
    // each allocated page has its bit cleared in page 1's inline map.
    std::uint8_t* tdef = pager.allocate(&tdefPage);
    claimInGlobalMap(pager, tdefPage);
    std::uint8_t* maps = pager.allocate(&mapPage);
    claimInGlobalMap(pager, mapPage);
    maps[0] = format::kPageData;
    maps[1] = 0x01;
    // An empty data page: no rows yet, so all space after the row table is free.
    put16(maps + format::kDataFree, kPage - format::kJet4.dataRowTable);
    // Each call adds one zeroed usage row and returns its pointer as page << 8 | row, e.g. page
    // 57, row 2 gives 14594; all maps must fit this one page or addRow reports no room.
    auto newMap = [&]() {
        std::vector<std::uint8_t> empty(format::kUsageRowSize, 0);
        return mapPage << 8 | addRow(maps, empty);
    };

    std::vector<std::uint8_t> d(format::kJet4.tdefEnd, 0);
    unsigned nvar = 0;
    std::uint16_t fixedAt = 0;
    std::vector<std::uint8_t> cols, names;
    std::vector<std::uint16_t> longCols;
    for (std::size_t i = 0; i < def.columns.size(); ++i) {
        const ColumnSpec& c = def.columns[i];
        if (c.name.empty() || c.name.size() > 64)
            invalid("Ungültiger Spaltenname '" + c.name + "'.");
        // Names are compared pairwise and case-insensitively, so 'ID' after 'Id' is refused.
        for (std::size_t j = 0; j < i; ++j)
            if (sameName(def.columns[j].name, c.name))
                invalid("Die Spalte '" + c.name + "' gibt es zweimal.");
        std::uint16_t len = fixedLength(c.type);
        bool fixed = len != 0;
        std::uint8_t flags = (fixed ? format::kColumnFixed : 0) | format::kColumnNullable;
        switch (c.type) {
        case ColumnType::Text:
            if (c.length < 1 || c.length > 255)
                invalid("Textspalte '" + c.name + "' braucht eine Länge von 1 bis 255.");
            // Length is given in characters and stored in UTF-16 bytes: 50 becomes 100, which
            // fitValue later compares against twice the text's size.
            len = std::uint16_t(2 * c.length);
            break;
        // Binary columns are stored with length 510 whatever length the spec gives.
        case ColumnType::Binary: len = 510; break;
        case ColumnType::Memo:
        case ColumnType::Ole: break;
        default:
            if (!fixed)
                fail(Status::notSupported("Spaltenart von '" + c.name + "' wird nicht unterstützt."));
        }
        if (c.autonumber) {
            if (c.type != ColumnType::Long)
                invalid("Autowert geht nur bei Long-Spalten ('" + c.name + "').");
            flags |= format::kColumnAutoLong;
        }
        if (system)
            flags |= format::kColumnSystem;
        cols.push_back(std::uint8_t(c.type));
        append32(cols, format::kTableMagic);
        // Column number and list position are both i, and the number is what index definitions
        // refer to.
        append16(cols, std::uint32_t(i));                 // column number
        // Only variable columns advance nvar: for Long, Text, Memo the Text takes slot 0 and the
        // Memo slot 1.
        append16(cols, fixed ? 0 : nvar);                 // slot in the variable offsets
        append16(cols, std::uint32_t(i));                 // position in the column list
        append16(cols, format::kSortGeneral);
        append16(cols, 0);
        cols.push_back(flags);
        // Only user Text and Memo columns get the compressed flag, which lets encodeText store
        // all-narrow strings one byte per character.
        cols.push_back(!system && (c.type == ColumnType::Text || c.type == ColumnType::Memo) ? format::kColumnCompressed : 0);
        append32(cols, 0);
        // fixedAt is the running offset in the row's fixed area; a Bool between two fixed columns
        // receives the current offset but takes no space.
        append16(cols, fixed ? fixedAt : 0);
        append16(cols, len);
        if (fixed && c.type != ColumnType::Bool)  // Yes/No lives in the null mask
            fixedAt = std::uint16_t(fixedAt + len);
        if (!fixed)
            ++nvar;
        if (c.type == ColumnType::Memo || c.type == ColumnType::Ole)
            longCols.push_back(std::uint16_t(i));
        std::u16string n = utf16(c.name);
        // Each name is its UTF-16 byte count followed by its code units: 'Id' is 4, then two
        // units.
        append16(names, std::uint32_t(2 * n.size()));
        for (char16_t ch : n)
            append16(names, ch);
    }

    // The table's used and free maps are the first two rows added to the maps page.
    std::uint32_t used = newMap(), freeMap = newMap();
    std::vector<std::uint8_t> real, logical, idxNames, counters, longMaps;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;  // map pointer, leaf page
    bool havePrimary = false;
    for (std::size_t i = 0; i < def.indexes.size(); ++i) {
        const IndexSpec& x = def.indexes[i];
        if (x.columns.empty() || x.columns.size() > format::kIndexColumnSlots)
            invalid("Index '" + x.name + "' braucht 1 bis 10 Spalten.");
        if (x.primaryKey && havePrimary)
            invalid("Tabelle '" + def.name + "' hat mehr als einen Primärschlüssel.");
        havePrimary |= x.primaryKey;
        // Three zeroed counters per index; storeTable later patches the distinct-key count among
        // them.
        append32(counters, 0);
        append32(counters, 0);
        append32(counters, 0);
        append32(real, format::kIndexMagic);
        // All slots are always written; unused ones hold 0xFFFF and a zero order byte.
        for (std::size_t k = 0; k < format::kIndexColumnSlots; ++k) {
            if (k < x.columns.size()) {
                auto it = std::find_if(def.columns.begin(), def.columns.end(),
                                       [&](const ColumnSpec& c) { return sameName(c.name, x.columns[k]); });
                if (it == def.columns.end())
                    invalid("Index '" + x.name + "': Spalte '" + x.columns[k] + "' fehlt.");
                if (it->type == ColumnType::Memo || it->type == ColumnType::Ole || it->type == ColumnType::Bool ||
                    (it->type == ColumnType::Binary && !system))  // MSysQueries' index includes one
                    invalid("Spalte '" + it->name + "' kann nicht indiziert werden.");
                // A key column is referenced by its position in the spec, equal to the column
                // number written above.
                append16(real, std::uint32_t(it - def.columns.begin()));
                real.push_back(format::kIndexAscending);
            } else {
                append16(real, 0xFFFF);
                real.push_back(0x00);
            }
        }
        std::uint32_t leaf, map = newMap();
        // Each index gets its own usage map and one empty leaf page owned by the new definition
        // page.
        std::uint8_t* lp = pager.allocate(&leaf);
        claimInGlobalMap(pager, leaf);
        lp[0] = format::kPageIndexLeaf;
        lp[1] = 0x01;
        put16(lp + format::kIndexPageFree, kIdxSpace);
        put32(lp + format::kIndexPageOwner, tdefPage);
        // Leaf maps are filled only after the definition is on its page, at the end.
        leaves.emplace_back(map, leaf);
        append32(real, map);
        append32(real, leaf);
        append32(real, 0);
        std::uint8_t flags = format::kIndexAlways;
        if (x.primaryKey)
            flags |= format::kIndexUnique | format::kIndexRequired;
        else if (x.unique)
            flags |= format::kIndexUnique;
        real.push_back(flags);
        real.insert(real.end(), 5, 0);

        append32(logical, format::kTableMagic);
        // Logical index i points to real index i, one to one.
        append32(logical, std::uint32_t(i));
        append32(logical, std::uint32_t(i));
        logical.push_back(0);
        append32(logical, 0xFFFFFFFF);  // no related index: not a foreign key
        append32(logical, 0);
        logical.push_back(0x04);
        logical.push_back(0x04);
        logical.push_back(x.primaryKey ? format::kIndexKindPrimary : 0);
        append32(logical, 0);
        std::u16string n = utf16(x.name);
        // Index names are counted in UTF-16 units, unlike table and column names.
        if (n.empty() || n.size() > 64)
            invalid("Ungültiger Indexname '" + x.name + "'.");
        append16(idxNames, std::uint32_t(2 * n.size()));
        for (char16_t ch : n)
            append16(idxNames, ch);
    }
    // Each Memo or OLE column gets a used and a free map for its long-value pages; 0xFFFF ends the
    // list.
    for (auto col : longCols) {
        append16(longMaps, col);
        append32(longMaps, newMap());
        append32(longMaps, newMap());
    }
    append16(longMaps, 0xFFFF);

    d[0] = format::kPageTableDef;
    d[1] = 0x01;
    put32(&d[format::kTdefMagicJet4], format::kTableMagic);
    d[format::kTdefAutoFlagJet4] = 0x01;
    d[format::kJet4.tdefTableType] = system ? format::kTableSystem : format::kTableUser;
    put16(&d[format::kJet4.tdefMaxColumns], std::uint32_t(def.columns.size()));
    put16(&d[format::kJet4.tdefVarColumns], nvar);
    put16(&d[format::kJet4.tdefColumns], std::uint32_t(def.columns.size()));
    put32(&d[format::kJet4.tdefIndexes], std::uint32_t(def.indexes.size()));
    put32(&d[format::kJet4.tdefRealIndexes], std::uint32_t(def.indexes.size()));
    put32(&d[format::kJet4.tdefUsedPages], used);
    put32(&d[format::kJet4.tdefUsedPages + 4], freeMap);
    // The order of the parts after the header is the layout readTable expects.
    for (auto* part : {&counters, &cols, &names, &real, &logical, &idxNames, &longMaps})
        d.insert(d.end(), part->begin(), part->end());
    // The whole definition must fit one page; no continuation pages are written.
    if (d.size() > kPage)
        fail(Status::notSupported("Die Tabellendefinition von '" + def.name + "' ist zu groß."));
    put32(&d[format::kTdefLength], std::uint32_t(d.size()));
    put16(&d[format::kTdefFree], std::uint32_t(kPage - d.size() - 8));
    std::memcpy(tdef, d.data(), d.size());

    // With a single leaf each map comes out inline: leaf 83 gives start 80 and bit 3 set.
    for (auto [map, leaf] : leaves)
        writeUsageMap(pager, map, {leaf});
    // Re-reading through the decoder returns the table exactly as the reader will see it, with the
    // file's text order.
    return readTable(pager, tdefPage, def.name);
}

// ---- catalog ----------------------------------------------------------------

int columnIndex(const WTable& t, std::string_view name)
{
    // Case-insensitive linear search; -1 when no column matches.
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (sameName(t.columns[i].name, name))
            return int(i);
    return -1;
}

std::uint32_t findTable(Pager& pager, std::string_view name)
{
    // A file too short to hold the catalog page has no tables, so 0 is returned.
    if (pager.count() <= format::kCatalogPage)
        return 0;
    WTable cat = readTable(pager, format::kCatalogPage, "MSysObjects");
    int id = columnIndex(cat, "Id"), nm = columnIndex(cat, "Name"), ty = columnIndex(cat, "Type");
    if (id < 0 || nm < 0 || ty < 0)
        corrupt("Katalog ohne Id, Name oder Type");
    std::uint32_t found = 0;
    std::u16string want = fromUtf8(std::string(name));
    // Rows after a match are still visited but skipped at once.
    forEachRow(pager, cat, [&](std::uint32_t, unsigned, const std::uint8_t* r, std::size_t n) {
        if (found)
            return;
        Row row = decodeRow(pager, cat, r, n);
        auto* type = std::get_if<std::int16_t>(&row[std::size_t(ty)]);
        auto* text = std::get_if<std::u16string>(&row[std::size_t(nm)]);
        auto* ident = std::get_if<std::int32_t>(&row[std::size_t(id)]);
        // A table row matches only when collation and the case-folded UTF-8 comparison both agree;
        // the masked Id is the definition page.
        if (type && *type == format::kObjectTable && text && ident && compareText(*text, want) == 0 &&
            sameName(toUtf8(*text), name))
            found = std::uint32_t(*ident) & format::kObjectIdPage;
    });
    // 0 means not found.
    return found;
}

Row catalogRow(const WTable& catalog, std::uint32_t id, std::uint32_t parent, const std::string& name,
               std::int16_t type, std::uint32_t flags, double now)
{
    // Columns not named below keep their default value, and a name the catalog lacks is skipped
    // rather than refused.
    Row row(catalog.columns.size());
    auto set = [&](const char* col, Value v) {
        int i = columnIndex(catalog, col);
        if (i >= 0)
            row[std::size_t(i)] = std::move(v);
    };
    set("Id", std::int32_t(id));
    set("ParentId", std::int32_t(parent));
    set("Name", fromUtf8(name));
    set("Type", type);
    set("DateCreate", Date{now});
    set("DateUpdate", Date{now});
    set("Flags", std::int32_t(flags));
    return row;
}

}  // namespace jet::wr
