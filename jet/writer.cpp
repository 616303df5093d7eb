// The writer's operations: adding tables, appending rows with their long
// values and indexes, and updating fixed-size values in place.
//
// Each public call runs as one Session: whole-file lock, fresh page images,
// all checks before anything is written, then data pages, a sync, and the
// pages that point to them (definitions, maps, catalog), and another sync.
#include "jet/writer.h"

#include "jet/collation.h"
#include "jet/journal.h"
#include "jet/writer_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jet::wr {

namespace {
constexpr std::uint32_t kTablesContainer = format::kObjectTables;
constexpr std::int16_t kCatalogTable = format::kObjectTable;
constexpr std::size_t kInlineLongValue = 256;  // longer memos go to their own pages
constexpr std::size_t kMaxRowSize = kPage - format::kJet4.dataRowTable - 2;

// The stored width of the fixed-size kinds this writer creates; 0 for the
// rest.
std::uint16_t fixedLength(ColumnType t)
{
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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

double nowAsDate()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t tt = system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&tt, &local);
    // Days from 1899-12-30 to the local calendar date, plus the time of day.
    int y = local.tm_year + 1900, m = local.tm_mon + 1, d = local.tm_mday;
    auto daysFromCivil = [](int y, int m, int d) {
        y -= m <= 2;
        int era = (y >= 0 ? y : y - 399) / 400;
        int yoe = y - era * 400;
        int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    double days = daysFromCivil(y, m, d) - daysFromCivil(1899, 12, 30);
    return days + (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

// ---- creating tables --------------------------------------------------------

WTable createTableIn(Pager& pager, const TableSpec& def, bool system)
{
    auto invalid = [](const std::string& m) { fail(Status::invalidArgument(m)); };
    if (def.name.empty() || def.name.size() > 64)
        invalid("Ungültiger Tabellenname '" + def.name + "'.");
    if (def.columns.empty() || def.columns.size() > 255)
        invalid("Tabelle '" + def.name + "' braucht 1 bis 255 Spalten.");
    if (findTable(pager, def.name))
        invalid("Die Tabelle '" + def.name + "' gibt es schon.");

    std::uint32_t tdefPage, mapPage;
    std::uint8_t* tdef = pager.allocate(&tdefPage);
    claimInGlobalMap(pager, tdefPage);
    std::uint8_t* maps = pager.allocate(&mapPage);
    claimInGlobalMap(pager, mapPage);
    maps[0] = format::kPageData;
    maps[1] = 0x01;
    put16(maps + format::kDataFree, kPage - format::kJet4.dataRowTable);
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
            len = std::uint16_t(2 * c.length);
            break;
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
        append16(cols, std::uint32_t(i));                 // column number
        append16(cols, fixed ? 0 : nvar);                 // slot in the variable offsets
        append16(cols, std::uint32_t(i));                 // position in the column list
        append16(cols, format::kSortGeneral);
        append16(cols, 0);
        cols.push_back(flags);
        cols.push_back(!system && (c.type == ColumnType::Text || c.type == ColumnType::Memo) ? format::kColumnCompressed : 0);
        append32(cols, 0);
        append16(cols, fixed ? fixedAt : 0);
        append16(cols, len);
        if (fixed && c.type != ColumnType::Bool)  // Yes/No lives in the null mask
            fixedAt = std::uint16_t(fixedAt + len);
        if (!fixed)
            ++nvar;
        if (c.type == ColumnType::Memo || c.type == ColumnType::Ole)
            longCols.push_back(std::uint16_t(i));
        std::u16string n = utf16(c.name);
        append16(names, std::uint32_t(2 * n.size()));
        for (char16_t ch : n)
            append16(names, ch);
    }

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
        append32(counters, 0);
        append32(counters, 0);
        append32(counters, 0);
        append32(real, format::kIndexMagic);
        for (std::size_t k = 0; k < format::kIndexColumnSlots; ++k) {
            if (k < x.columns.size()) {
                auto it = std::find_if(def.columns.begin(), def.columns.end(),
                                       [&](const ColumnSpec& c) { return sameName(c.name, x.columns[k]); });
                if (it == def.columns.end())
                    invalid("Index '" + x.name + "': Spalte '" + x.columns[k] + "' fehlt.");
                if (it->type == ColumnType::Memo || it->type == ColumnType::Ole || it->type == ColumnType::Bool ||
                    (it->type == ColumnType::Binary && !system))  // MSysQueries' index includes one
                    invalid("Spalte '" + it->name + "' kann nicht indiziert werden.");
                append16(real, std::uint32_t(it - def.columns.begin()));
                real.push_back(format::kIndexAscending);
            } else {
                append16(real, 0xFFFF);
                real.push_back(0x00);
            }
        }
        std::uint32_t leaf, map = newMap();
        std::uint8_t* lp = pager.allocate(&leaf);
        claimInGlobalMap(pager, leaf);
        lp[0] = format::kPageIndexLeaf;
        lp[1] = 0x01;
        put16(lp + format::kIndexPageFree, kIdxSpace);
        put32(lp + format::kIndexPageOwner, tdefPage);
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
        if (n.empty() || n.size() > 64)
            invalid("Ungültiger Indexname '" + x.name + "'.");
        append16(idxNames, std::uint32_t(2 * n.size()));
        for (char16_t ch : n)
            append16(idxNames, ch);
    }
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
    for (auto* part : {&counters, &cols, &names, &real, &logical, &idxNames, &longMaps})
        d.insert(d.end(), part->begin(), part->end());
    if (d.size() > kPage)
        fail(Status::notSupported("Die Tabellendefinition von '" + def.name + "' ist zu groß."));
    put32(&d[format::kTdefLength], std::uint32_t(d.size()));
    put16(&d[format::kTdefFree], std::uint32_t(kPage - d.size() - 8));
    std::memcpy(tdef, d.data(), d.size());

    for (auto [map, leaf] : leaves)
        writeUsageMap(pager, map, {leaf});
    return readTable(pager, tdefPage, def.name);
}

// ---- catalog ----------------------------------------------------------------

int columnIndex(const WTable& t, std::string_view name)
{
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        if (sameName(t.columns[i].name, name))
            return int(i);
    return -1;
}

std::uint32_t findTable(Pager& pager, std::string_view name)
{
    if (pager.count() <= format::kCatalogPage)
        return 0;
    WTable cat = readTable(pager, format::kCatalogPage, "MSysObjects");
    int id = columnIndex(cat, "Id"), nm = columnIndex(cat, "Name"), ty = columnIndex(cat, "Type");
    if (id < 0 || nm < 0 || ty < 0)
        corrupt("Katalog ohne Id, Name oder Type");
    std::uint32_t found = 0;
    std::u16string want = fromUtf8(std::string(name));
    forEachRow(pager, cat, [&](std::uint32_t, unsigned, const std::uint8_t* r, std::size_t n) {
        if (found)
            return;
        Row row = decodeRow(pager, cat, r, n);
        auto* type = std::get_if<std::int16_t>(&row[std::size_t(ty)]);
        auto* text = std::get_if<std::u16string>(&row[std::size_t(nm)]);
        auto* ident = std::get_if<std::int32_t>(&row[std::size_t(id)]);
        if (type && *type == kCatalogTable && text && ident && compareText(*text, want) == 0 &&
            sameName(toUtf8(*text), name))
            found = std::uint32_t(*ident) & format::kObjectIdPage;
    });
    return found;
}

Row catalogRow(const WTable& catalog, std::uint32_t id, std::uint32_t parent, const std::string& name,
               std::int16_t type, std::uint32_t flags, double now)
{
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

// ---- rows ---------------------------------------------------------------------

namespace {
[[noreturn]] void badValue(const Column& c)
{
    fail(Status::invalidArgument("Der Wert passt nicht zur Spalte '" + c.name + "'."));
}

// Checks a value against its column and brings integers to the column's width.
Value fitValue(const Column& c, Value v)
{
    if (std::holds_alternative<std::monostate>(v))
        return v;
    auto asInt = [&](std::int64_t lo, std::int64_t hi) -> std::int64_t {
        std::int64_t x;
        if (auto* a = std::get_if<std::int32_t>(&v))
            x = *a;
        else if (auto* b = std::get_if<std::int16_t>(&v))
            x = *b;
        else if (auto* u = std::get_if<std::uint8_t>(&v))
            x = *u;
        else
            badValue(c);
        if (x < lo || x > hi)
            fail(Status::invalidArgument("Der Wert " + std::to_string(x) + " ist zu groß für die Spalte '" + c.name + "'."));
        return x;
    };
    switch (ColumnType(c.type)) {
    case ColumnType::Bool:
        if (!std::holds_alternative<bool>(v))
            badValue(c);
        return v;
    case ColumnType::Byte: return std::uint8_t(asInt(0, 255));
    case ColumnType::Int: return std::int16_t(asInt(-32768, 32767));
    case ColumnType::Long: return std::int32_t(asInt(INT32_MIN, INT32_MAX));
    case ColumnType::Money:
        if (!std::holds_alternative<Money>(v))
            badValue(c);
        return v;
    case ColumnType::DateTime:
        if (!std::holds_alternative<Date>(v) || !std::isfinite(std::get<Date>(v).days))
            badValue(c);
        return v;
    case ColumnType::Double:
        if (!std::holds_alternative<double>(v))
            badValue(c);
        return v;
    case ColumnType::Float:
        if (!std::holds_alternative<float>(v))
            badValue(c);
        return v;
    case ColumnType::Text:
    case ColumnType::Memo: {
        auto* s = std::get_if<std::u16string>(&v);
        if (!s)
            badValue(c);
        if (c.type == std::uint8_t(ColumnType::Text) && s->size() * 2 > c.length)
            fail(Status::invalidArgument("Der Text für die Spalte '" + c.name + "' ist länger als " +
                                         std::to_string(c.length / 2) + " Zeichen."));
        return v;
    }
    case ColumnType::Binary:
    case ColumnType::Ole: {
        auto* b = std::get_if<Bytes>(&v);
        if (!b || (c.type == std::uint8_t(ColumnType::Binary) && b->size() > c.length))
            badValue(c);
        return v;
    }
    default:
        fail(Status::notSupported("In die Spalte '" + c.name + "' kann nicht geschrieben werden."));
    }
}

void putFixed(std::uint8_t* p, const Column& c, const Value& v)
{
    switch (ColumnType(c.type)) {
    case ColumnType::Byte: p[0] = std::get<std::uint8_t>(v); break;
    case ColumnType::Int: put16(p, std::uint16_t(std::get<std::int16_t>(v))); break;
    case ColumnType::Long: put32(p, std::uint32_t(std::get<std::int32_t>(v))); break;
    case ColumnType::Money: {
        auto m = std::uint64_t(std::get<Money>(v).tenThousandths);
        put32(p, std::uint32_t(m));
        put32(p + 4, std::uint32_t(m >> 32));
        break;
    }
    case ColumnType::Float: std::memcpy(p, &std::get<float>(v), 4); break;
    case ColumnType::Double: std::memcpy(p, &std::get<double>(v), 8); break;
    case ColumnType::DateTime: std::memcpy(p, &std::get<Date>(v).days, 8); break;
    default: break;
    }
}

// Long-value pages of one column: the last one is filled before a new one.
class LongValues {
public:
    LongValues(Pager& pager, const Column& c) : pager_(pager), col_(c)
    {
        if (c.lvUsed)
            pages_ = readUsageMap(pager, c.lvUsed);
    }
    // Stores one piece as a row on a long-value page; returns its pointer.
    std::uint32_t put(const std::vector<std::uint8_t>& piece)
    {
        if (!col_.lvUsed)
            fail(Status::notSupported("Lange Werte für die Spalte '" + col_.name + "' können nicht gespeichert werden."));
        std::uint8_t* pg = nullptr;
        std::uint32_t n = 0;
        if (!pages_.empty()) {
            n = *pages_.rbegin();
            pg = ownedDataPage(pager_, n, 0, col_.name);
            if (freeSpace(pg) < piece.size() + 2 || get16(pg + format::kJet4.dataRowCount) >= format::kMaxRowsPerPage)
                pg = nullptr;
        }
        if (!pg) {
            pg = pager_.allocate(&n);
            claimInGlobalMap(pager_, n);
            pg[0] = format::kPageData;
            pg[1] = 0x01;
            std::memcpy(pg + format::kDataOwnerOffset, "LVAL", 4);
            put16(pg + format::kDataFree, kPage - format::kJet4.dataRowTable);
            pages_.insert(n);
            grew_ = true;
        }
        pager_.touch(n);
        return n << 8 | addRow(pg, piece);
    }
    void finish()
    {
        if (grew_) {
            writeUsageMap(pager_, col_.lvUsed, pages_);
            writeUsageMap(pager_, col_.lvFree, pages_);
        }
    }

private:
    Pager& pager_;
    const Column& col_;
    std::set<std::uint32_t> pages_;
    bool grew_ = false;
};

std::vector<std::uint8_t> longValue(LongValues& lv, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> h(format::kLongValueHeader, 0);
    std::uint32_t len = std::uint32_t(data.size());
    if (data.size() <= kInlineLongValue) {
        put32(h.data(), len | format::kLongValueInline);
        h.insert(h.end(), data.begin(), data.end());
        return h;
    }
    constexpr std::size_t kPiece = kMaxRowSize - 4;
    if (data.size() <= kMaxRowSize) {
        put32(h.data(), len | format::kLongValueSingle);
        put32(h.data() + 4, lv.put(data));
        return h;
    }
    // A chain: each piece names the next, so write them back to front.
    std::uint32_t next = 0;
    std::size_t pieces = (data.size() + kPiece - 1) / kPiece;
    for (std::size_t i = pieces; i-- > 0;) {
        const std::size_t n = std::min(kPiece, data.size() - i * kPiece);
        std::vector<std::uint8_t> piece(4 + n);
        put32(piece.data(), next);
        std::copy_n(data.begin() + std::ptrdiff_t(i * kPiece), n, piece.begin() + 4);
        next = lv.put(piece);
    }
    put32(h.data(), len);
    put32(h.data() + 4, next);
    return h;
}

std::vector<std::uint8_t> encodeRow(const WTable& t, const Row& row, std::vector<LongValues>& lvs)
{
    std::size_t fixedSize = 0;
    for (auto& c : t.columns)
        if (c.fixed() && c.type != std::uint8_t(ColumnType::Bool))
            fixedSize = std::max<std::size_t>(fixedSize, c.fixedOffset + c.length);
    std::vector<std::uint8_t> r(2 + fixedSize, 0);
    put16(r.data(), t.maxColumns);
    std::vector<std::uint8_t> mask((t.maxColumns + 7) / 8, 0);
    auto setBit = [&](std::uint16_t n) { mask[n / 8] |= std::uint8_t(1u << (n % 8)); };
    std::vector<std::uint16_t> offsets(t.varColumns, 0);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        const Value& v = row[i];
        if (c.type == std::uint8_t(ColumnType::Bool)) {
            if (std::get<bool>(v))
                setBit(c.number);
        } else if (c.fixed()) {
            if (!std::holds_alternative<std::monostate>(v)) {
                // putFixed writes the kind's width, which the decoder has
                // checked to be the column's length.
                if (dec::fixedWidth(c.type) == 0)
                    fail(Status::notSupported("In die Spalte '" + c.name + "' fester Länge kann nicht geschrieben werden."));
                putFixed(&r[2 + c.fixedOffset], c, v);
                setBit(c.number);
            }
        } else {
            if (c.varIndex >= t.varColumns)
                corrupt("variable Spalte außerhalb der Tabelle");
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return t.columns[a].varIndex < t.columns[b].varIndex; });
    std::size_t next = 0;
    for (std::uint16_t slot = 0; slot < t.varColumns; ++slot) {
        offsets[slot] = std::uint16_t(r.size());
        if (next >= order.size() || t.columns[order[next]].varIndex != slot)
            continue;
        std::size_t i = order[next++];
        const Column& c = t.columns[i];
        const Value& v = row[i];
        if (std::holds_alternative<std::monostate>(v))
            continue;
        std::vector<std::uint8_t> bytes;
        bool compress = c.extFlags & format::kColumnCompressed;
        if (const std::uint16_t width = dec::fixedWidth(c.type); width != 0) {
            // A fixed-size kind Access keeps among the variable values.
            bytes.assign(width, 0);
            putFixed(bytes.data(), c, v);
        } else if (c.type == std::uint8_t(ColumnType::Text))
            bytes = encodeText(std::get<std::u16string>(v), compress);
        else if (c.type == std::uint8_t(ColumnType::Binary))
            bytes = std::get<Bytes>(v);
        else {
            bytes = longValue(lvs[i],
                              c.type == std::uint8_t(ColumnType::Memo)
                                  ? encodeText(std::get<std::u16string>(v), compress && std::get<std::u16string>(v).size() <= 1024)
                                  : std::get<Bytes>(v));
        }
        r.insert(r.end(), bytes.begin(), bytes.end());
        setBit(c.number);
        if (r.size() > kMaxRowSize)
            fail(Status::invalidArgument("Die Zeile ist zu lang für eine Seite."));
    }
    if (t.varColumns) {
        std::uint16_t eod = std::uint16_t(r.size());
        append16(r, eod);
        for (std::size_t k = t.varColumns; k-- > 0;)
            append16(r, offsets[k]);
        append16(r, t.varColumns);
    }
    r.insert(r.end(), mask.begin(), mask.end());
    if (r.size() > kMaxRowSize)
        fail(Status::invalidArgument("Die Zeile ist zu lang für eine Seite."));
    return r;
}
}  // namespace

// An index that ignores nulls leaves out rows whose key columns are all null.
bool indexed(const WTable& t, const RealIndex& x, const Row& row)
{
    if (!(x.flags & format::kIndexIgnoreNulls))
        return true;
    for (auto [number, asc] : x.columns)
        for (std::size_t i = 0; i < t.columns.size(); ++i)
            if (t.columns[i].number == number && !std::holds_alternative<std::monostate>(row[i]))
                return true;
    return false;
}

namespace {
// Calls visit(k, entry) for the entry every index k of the table holds
// for each row stored now; only key columns are decoded. With `release`
// as forEachRow.
template <class F>
void forEachIndexEntry(Pager& pager, const WTable& t, F visit, bool release = false)
{
    if (t.realIndexes.empty())
        return;
    std::vector<bool> keyColumns(t.columns.size(), false);
    for (const auto& x : t.realIndexes)
        for (auto [number, asc] : x.columns)
            for (std::size_t i = 0; i < t.columns.size(); ++i)
                keyColumns[i] = keyColumns[i] || t.columns[i].number == number;
    forEachRow(pager, t, [&](std::uint32_t p, unsigned r, const std::uint8_t* data, std::size_t n) {
        const Row row = decodeRow(pager, t, data, n, &keyColumns);
        for (std::size_t k = 0; k < t.realIndexes.size(); ++k)
            if (indexed(t, t.realIndexes[k], row))
                visit(k, IndexEntry{indexKey(t, t.realIndexes[k], row), p, std::uint8_t(r)});
    }, release);
}
}  // namespace

std::vector<std::vector<IndexEntry>> storedIndexEntries(Pager& pager, const WTable& t)
{
    std::vector<std::vector<IndexEntry>> entries(t.realIndexes.size());
    forEachIndexEntry(pager, t, [&](std::size_t k, IndexEntry e) { entries[k].push_back(std::move(e)); });
    return entries;
}

void sortIndexEntries(std::vector<IndexEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
        if (a.key != b.key)
            return a.key < b.key;
        return a.page != b.page ? a.page < b.page : a.row < b.row;
    });
}

namespace {

// Appends rows to one table within one unit of work, batch by batch, so a
// long list never has to be held whole: the rows of a batch are encoded
// onto pages, which the pager may write out early after each batch, and
// their index keys go into sorted runs until finish() rebuilds the
// indexes from them and writes the maps and the definition.
class RowAppender {
public:
    RowAppender(Session& s, WTable& t);
    ~RowAppender();
    RowAppender(const RowAppender&) = delete;
    RowAppender& operator=(const RowAppender&) = delete;
    // Checks and fits every value of the batch (in place), then places it.
    void add(std::vector<Row>& rows, std::vector<RowId>* ids);
    void finish();

private:
    // Whether data page p has room for more rows, as the free-page map says.
    void noteRoom(std::uint32_t p, const std::uint8_t* pg);
    Session& s_;
    WTable& t_;
    std::vector<std::unique_ptr<SortedEntries>> entries_;
    std::set<std::uint32_t> used_, withRoom_;
    std::uint32_t current_ = 0;
    std::uint8_t* pg_ = nullptr;
    std::vector<LongValues> lvs_;
    std::size_t added_ = 0;
};

RowAppender::RowAppender(Session& s, WTable& t) : s_(s), t_(t)
{
    if (t.foreignKeys())
        fail(Status::notSupported("Die Tabelle '" + t.name +
                                  "' hat Beziehungen zu anderen Tabellen; Zeilen werden dort nicht angefügt."));
    Pager& pager = s.pager;
    // Index entries of the rows already stored.
    for (std::size_t k = 0; k < t.realIndexes.size(); ++k)
        entries_.push_back(std::make_unique<SortedEntries>());
    forEachIndexEntry(pager, t, [&](std::size_t k, IndexEntry e) { entries_[k]->add(std::move(e)); }, true);

    // Place the rows: after the table's last data page, which fills up first.
    used_ = readUsageMap(pager, t.usedPages);
    // Every page the map names must be one of the table's data pages, as
    // the reader requires: rows are never added to, nor room counted on, a
    // page of something else.
    for (auto p : used_) {
        noteRoom(p, ownedDataPage(pager, p, t.page, t.name));
        pager.spill();  // read once: let it go
    }
    current_ = used_.empty() ? 0 : *used_.rbegin();
    pager.spill({current_});  // the pages read so far are not needed again
    pg_ = used_.empty() ? nullptr : pager.page(current_);
    lvs_.reserve(t.columns.size());
    for (auto& c : t.columns)
        lvs_.emplace_back(pager, c);
}

void RowAppender::noteRoom(std::uint32_t p, const std::uint8_t* pg)
{
    if (freeSpace(pg) > 64)
        withRoom_.insert(p);
    else
        withRoom_.erase(p);
}

RowAppender::~RowAppender() = default;

void RowAppender::add(std::vector<Row>& rows, std::vector<RowId>* ids)
{
    WTable& t = t_;
    Pager& pager = s_.pager;
    // Values first: nothing of a batch is placed before all its rows have
    // passed (and nothing at all is written before the unit commits).
    for (auto& row : rows) {
        if (row.size() != t.columns.size())
            fail(Status::invalidArgument("Tabelle '" + t.name + "' hat " + std::to_string(t.columns.size()) +
                                         " Spalten, die Zeile aber " + std::to_string(row.size()) + " Werte."));
        for (std::size_t i = 0; i < row.size(); ++i) {
            const Column& c = t.columns[i];
            if (c.type == std::uint8_t(ColumnType::Bool) && std::holds_alternative<std::monostate>(row[i]))
                row[i] = false;  // Yes/No has no null
            if ((c.flags & format::kColumnAutoLong) && std::holds_alternative<std::monostate>(row[i])) {
                if (t.autoNumber >= 0x7FFFFFFF)
                    fail(Status::notSupported("Der Autowert von '" + t.name + "' ist erschöpft."));
                row[i] = std::int32_t(++t.autoNumber);
            }
            row[i] = fitValue(c, std::move(row[i]));
            if ((c.flags & format::kColumnAutoLong) && std::get<std::int32_t>(row[i]) > std::int32_t(t.autoNumber))
                t.autoNumber = std::uint32_t(std::get<std::int32_t>(row[i]));
        }
        for (const auto& x : t.realIndexes)
            if (x.flags & format::kIndexRequired)
                for (auto [number, asc] : x.columns)
                    for (std::size_t i = 0; i < t.columns.size(); ++i)
                        if (t.columns[i].number == number && std::holds_alternative<std::monostate>(row[i]))
                            fail(Status::invalidArgument("Die Spalte '" + t.columns[i].name +
                                                         "' gehört zum Primärschlüssel und darf nicht leer sein."));
    }
    added_ += rows.size();
    if (t.rowCount + added_ > 0x7FFFFFFF)
        fail(Status::notSupported("Zu viele Zeilen."));

    if (ids)
        ids->reserve(ids->size() + rows.size());
    for (const auto& row : rows) {
        std::vector<std::uint8_t> bytes = encodeRow(t, row, lvs_);
        if (!pg_ || freeSpace(pg_) < bytes.size() + 2 || get16(pg_ + format::kJet4.dataRowCount) >= format::kMaxRowsPerPage) {
            if (pg_)
                noteRoom(current_, pg_);
            pg_ = pager.allocate(&current_);
            claimInGlobalMap(pager, current_);
            pg_[0] = format::kPageData;
            pg_[1] = 0x01;
            put32(pg_ + format::kDataOwnerOffset, t.page);
            put16(pg_ + format::kDataFree, kPage - format::kJet4.dataRowTable);
            used_.insert(current_);
        }
        pager.touch(current_);
        unsigned slot = addRow(pg_, bytes);
        if (ids)
            ids->push_back(makeRowId(current_, slot));
        for (std::size_t k = 0; k < t.realIndexes.size(); ++k)
            if (indexed(t, t.realIndexes[k], row))
                entries_[k]->add({indexKey(t, t.realIndexes[k], row), current_, std::uint8_t(slot)});
    }
    // Between batches nothing but the page being filled is held.
    pager.spill({current_});
    pg_ = current_ ? pager.page(current_) : nullptr;
}

void RowAppender::finish()
{
    WTable& t = t_;
    Pager& pager = s_.pager;
    for (auto& lv : lvs_)
        lv.finish();

    if (pg_)
        noteRoom(current_, pg_);
    pg_ = nullptr;

    t.distinctKeys.clear();
    for (std::size_t k = 0; k < t.realIndexes.size(); ++k) {
        SortedEntries& sorted = *entries_[k];
        t.distinctKeys.push_back(buildIndex(
            pager, t, t.realIndexes[k], [&](IndexEntry& e) { return sorted.next(e); }, true, true));
        entries_[k].reset();  // built: its keys are no longer needed
    }

    const std::set<std::uint32_t>& withRoom = withRoom_;
    writeUsageMap(pager, t.usedPages, used_);
    writeUsageMap(pager, t.freePages, withRoom);
    t.rowCount += std::uint32_t(added_);
    storeTable(pager, t);
    for (auto p : t.raw.pages)
        s_.metaPages.insert(p);
}

}  // namespace

std::vector<RowId> insertRows(Session& s, WTable& t, std::vector<Row> rows)
{
    RowAppender appender(s, t);
    std::vector<RowId> ids;
    appender.add(rows, &ids);
    appender.finish();
    return ids;
}

}  // namespace jet::wr

namespace jet {

using namespace wr;

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::open(const std::string& path)
{
    return guarded([&]() -> Result<std::unique_ptr<Writer>> {
        auto impl = std::make_unique<Impl>();
        // Non-blocking, so a named pipe under the name cannot hang us.
        impl->fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (impl->fd < 0) {
            const int e = errno;
            const std::string text = "Die Datei '" + path + "' kann nicht zum Schreiben geöffnet werden: " +
                                     systemText(e) + ".";
            return e == EACCES || e == EPERM || e == EROFS ? Status::readOnly(text) : Status::ioError(text);
        }
        struct stat st {};
        if (::fstat(impl->fd, &st) != 0 || !S_ISREG(st.st_mode))
            return Status::notSupported("'" + path + "' ist keine Access-Datenbank (keine gewöhnliche Datei).");
        ::fcntl(impl->fd, F_SETFL, ::fcntl(impl->fd, F_GETFL) & ~O_NONBLOCK);
        impl->journal = journal::pathFor(path);
        if (journalPresent(impl->journal))
            Session recover(impl->fd, impl->journal);
        // What the reader refuses (not an Access file, a cut file, maps
        // naming pages past its end, definitions that do not add up,
        // encryption) is never written, and is refused in its words.
        if (auto db = Database::open(path); !db.ok())
            return db.status();
        std::uint8_t head[kPage];
        Pager probe(impl->fd);
        if (probe.count() < 3)
            return Status::corruption("sie ist zu kurz für eine Access-Datenbank", path);
        probe.readFresh(0, head);
        if (std::memcmp(head + format::kMagicOffset, format::kMagicJet, format::kMagicSize) != 0 &&
            std::memcmp(head + format::kMagicOffset, format::kMagicAce, format::kMagicSize) != 0)
            return Status::notSupported("'" + path + "' ist keine Access-Datenbank.");
        // ACE files (Access 2007 and later) lay out pages, rows and indexes
        // as Jet4 does; their text order comes from the header like Jet4's.
        const std::uint8_t version = head[format::kVersionOffset];
        if (version == format::kVersionJet3)
            return Status::notSupported("Access-97-Dateien werden nur gelesen, nicht geändert.");
        if (version != format::kVersionJet4 && (version < format::kVersionAce12 || version > format::kVersionAce16))
            return Status::notSupported("'" + path + "' hat ein unbekanntes Dateiformat und wird nicht beschrieben.");
        impl->ace = version != format::kVersionJet4;
        return std::unique_ptr<Writer>(new Writer(std::move(impl)));
    });
}

Status Writer::createTable(const TableSpec& def)
{
    return guarded([&]() -> Status {
        // A new table's definition and catalog row are written as Access
        // 2000 writes them; whether Access 2007 and later accept those
        // unchanged is not verified, so such files get no new tables.
        if (impl_->ace)
            return Status::notSupported("In Dateien ab Access 2007 (.accdb) können keine neuen Tabellen angelegt werden.");
        Session s(impl_->fd, impl_->journal);
        WTable t = createTableIn(s.pager, def, false);
        WTable cat = readTable(s.pager, format::kCatalogPage, "MSysObjects");
        insertRows(s, cat, {catalogRow(cat, t.page, kTablesContainer, def.name, kCatalogTable, 0, nowAsDate())});
        s.metaPages.insert(t.page);
        s.commit();
        return Status();
    });
}

Result<std::vector<RowId>> Writer::insert(std::string_view table, const std::vector<Row>& rows)
{
    return guarded([&]() -> Result<std::vector<RowId>> {
        Session s(impl_->fd, impl_->journal);
        std::uint32_t page = findTable(s.pager, table);
        if (!page)
            return Status::invalidArgument("Die Tabelle '" + std::string(table) + "' gibt es nicht.");
        WTable t = readTable(s.pager, page, std::string(table));
        auto ids = insertRows(s, t, rows);
        s.commit();
        return ids;
    });
}

Result<std::size_t> Writer::insertBatches(std::string_view table, const Batches& next)
{
    return guarded([&]() -> Result<std::size_t> {
        Session s(impl_->fd, impl_->journal);
        std::uint32_t page = findTable(s.pager, table);
        if (!page)
            return Status::invalidArgument("Die Tabelle '" + std::string(table) + "' gibt es nicht.");
        WTable t = readTable(s.pager, page, std::string(table));
        RowAppender appender(s, t);
        std::size_t count = 0;
        std::vector<Row> batch;
        for (;;) {
            batch.clear();
            if (!next(batch))
                break;
            count += batch.size();
            appender.add(batch, nullptr);
        }
        appender.finish();
        s.commit();
        return count;
    });
}

Result<Writer::Update> Writer::update(std::string_view table, RowId id, const std::vector<Change>& changes,
                                      const std::function<bool(const Row&)>& stillValid)
{
    return guarded([&]() -> Result<Update> {
        WTable t;
        std::vector<std::pair<std::size_t, Value>> plan;
        {
            Session s(impl_->fd, impl_->journal);  // the definition, read under the file lock
            std::uint32_t page = findTable(s.pager, table);
            if (!page)
                return Status::invalidArgument("Die Tabelle '" + std::string(table) + "' gibt es nicht.");
            t = readTable(s.pager, page, std::string(table));
        }
        for (const auto& [name, value] : changes) {
            int i = columnIndex(t, name);
            if (i < 0)
                return Status::invalidArgument("Die Spalte '" + name + "' gibt es nicht.");
            const Column& c = t.columns[std::size_t(i)];
            if (!c.fixed())
                return Status::notSupported("Die Spalte '" + name + "' kann nicht an Ort und Stelle geändert werden.");
            for (const auto& x : t.realIndexes)
                for (auto [number, asc] : x.columns)
                    if (number == c.number)
                        return Status::notSupported("Die Spalte '" + name + "' ist indiziert und kann hier nicht geändert werden.");
            if (c.type == std::uint8_t(ColumnType::Bool) && !std::holds_alternative<bool>(value))
                return Status::invalidArgument("Ja/Nein-Spalte '" + name + "' braucht Ja oder Nein.");
            plan.emplace_back(std::size_t(i), fitValue(c, value));
        }

        std::uint32_t page = std::uint32_t(id >> 8);
        unsigned slot = unsigned(id & 0xFF);
        Pager pager(impl_->fd);
        std::vector<std::uint8_t> img(kPage);
        for (int hop = 0; hop < 2; ++hop) {
            if (id < 0 || page < 3 || page >= pager.count())
                return Update::Gone;
            lockPage(impl_->fd, impl_->journal, page);
            struct Unlock {
                int fd;
                off_t at;
                ~Unlock() { unlockRange(fd, at, kPage); }
            } unlock{impl_->fd, off_t(page) * kPage};
            pager.readFresh(page, img.data());
            if (img[0] != format::kPageData || get32(img.data() + format::kDataOwnerOffset) != t.page)
                return Update::Gone;
            RowSpan sp = rowSpan(img.data(), slot);
            // The slot a moved row went to carries the deleted flag (so
            // scans skip it); only the home slot's flag means gone.
            if (sp.begin == sp.end || (hop == 0 && (sp.flags & format::kRowDeleted)))
                return Update::Gone;
            if (sp.flags & format::kRowOverflow) {
                if (hop || sp.end - sp.begin < 4)
                    corrupt("Überlaufzeile zeigt weiter");
                std::uint32_t ptr = get32(img.data() + sp.begin);
                page = format::pageOf(ptr);
                slot = format::rowOf(ptr);
                continue;  // the row lives on another page: lock and change it there
            }
            std::uint8_t* r = img.data() + sp.begin;
            std::size_t n = sp.end - sp.begin;
            if (stillValid && !stillValid(decodeRow(pager, t, r, n)))
                return Update::Vetoed;
            // Where each value lies, from the row's own frame, checked by
            // the decoder: inside the row's fixed part, its kind's width.
            const dec::Span row{r, n};
            dec::RowFrame frame;
            dec::readFrame(format::kJet4, t, row, true, frame);
            std::uint8_t* mask = r + frame.maskAt;
            for (auto& [i, v] : plan) {
                const Column& c = t.columns[i];
                if (c.number >= frame.columns)
                    return Status::notSupported("Die Zeile ist älter als die Spalte '" + c.name + "'.");
                bool on = c.type == std::uint8_t(ColumnType::Bool) ? std::get<bool>(v)
                                                                     : !std::holds_alternative<std::monostate>(v);
                if (c.type != std::uint8_t(ColumnType::Bool)) {
                    const std::size_t at = *dec::fixedValueAt(format::kJet4, c, row, frame);
                    std::memset(r + at, 0, c.length);
                    if (on)
                        putFixed(r + at, c, v);
                }
                if (on)
                    mask[c.number / 8] |= std::uint8_t(1u << (c.number % 8));
                else
                    mask[c.number / 8] &= std::uint8_t(~(1u << (c.number % 8)));
            }
            pager.writeNow(page, img.data());
            if (journal::syncData(impl_->fd) != 0)
                return Status::ioError(std::string("Die Änderung kann nicht gesichert werden: ") + systemText(errno));
            return Update::Done;
        }
        return Update::Gone;
    });
}

}  // namespace jet
