// libFuzzer target over the write path: any bytes as an Access file that
// the check (jet/check.h) finds clean are written to with jet::Writer, and
// the rule "a file that checked clean before a write checks clean after it"
// must hold. The operations are the desk's and the admin tool's: in-place
// updates of fixed-size values, inserts of 1-20 rows (text, memo, amounts,
// dates, nulls) at once or in batches that write new pages early, deletes
// and a new table. Each may be refused with a
// Status; none may crash or trip a sanitizer, the file must check clean
// after every one, and a refused one must leave every row as it was. A
// broken rule ends in __builtin_trap so libFuzzer keeps the input.
//
// Which operations run is read from the input's last bytes (all zero, as
// most seeds end, gives every operation once in a fixed order), so a
// mutation can reach any order. Most mutations are aimed at column
// definitions and rows (see LLVMFuzzerCustomMutator).
#include "jet/check.h"
#include "jet/create.h"
#include "jet/database.h"
#include "jet/format.h"
#include "jet/journal.h"
#include "jet/writer.h"
#include "write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using Snapshot = std::map<std::string, std::map<jet::RowId, std::string>>;

const std::string& scratchPath()
{
    static const std::string path = [] {
        const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                              ? std::filesystem::path("/dev/shm")
                                              : std::filesystem::temp_directory_path();
        return (dir / ("jet-writer-fuzz-" + std::to_string(::getpid()) + ".mdb")).string();
    }();
    return path;
}

bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool whole = fuzzsupport::writeAll(fd, data, size);
    ::close(fd);
    return whole;
}

[[noreturn]] void violated(const std::string& what, const std::vector<jet::CheckLine>& lines = {})
{
    std::fprintf(stderr, "writer-fuzz: %s\n", what.c_str());
    for (const jet::CheckLine& l : lines)
        std::fprintf(stderr, "  %s%s\n", l.problem ? "PROBLEM: " : "", l.text.c_str());
    __builtin_trap();
}

// A value as exact bytes, so that NaN equals itself and -0 differs from 0.
void append(std::string& out, const jet::Value& v)
{
    out += char('A' + v.index());
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::u16string>)
                out.append(reinterpret_cast<const char*>(x.data()), x.size() * 2);
            else if constexpr (std::is_same_v<T, jet::Bytes>)
                out.append(reinterpret_cast<const char*>(x.data()), x.size());
            else if constexpr (!std::is_same_v<T, std::monostate>)
                out.append(reinterpret_cast<const char*>(&x), sizeof x);
        },
        v);
    out += '|';
}

// Every row of the catalog and of every user table, by identity.
Snapshot snapshot(const std::string& path)
{
    Snapshot out;
    auto db = jet::Database::open(path);
    if (!db.ok())
        violated("the file no longer opens: " + db.status().message());
    std::vector<std::string> names{"MSysObjects"};
    names.insert(names.end(), (*db)->tableNames().begin(), (*db)->tableNames().end());
    for (const std::string& name : names) {
        auto def = (*db)->table(name);
        if (!def.ok())
            violated("table '" + name + "' no longer reads: " + def.status().message());
        auto& rows = out[name];
        const jet::Status s = (*db)->scan(*def, [&](jet::RowId id, const jet::Row& row) {
            std::string& bytes = rows[id];
            for (const jet::Value& v : row)
                append(bytes, v);
            return true;
        });
        if (!s.ok())
            violated("table '" + name + "' no longer scans: " + s.message());
    }
    return out;
}

struct Target {
    std::string table;
    jet::TableDef def;
    std::vector<jet::RowId> rows;  // the first ones found by a scan
};

// A user table picked by `pick`, with the identities of its first rows.
std::optional<Target> target(const std::string& path, unsigned pick)
{
    auto db = jet::Database::open(path);
    if (!db.ok() || (*db)->tableNames().empty())
        return std::nullopt;
    const auto& names = (*db)->tableNames();
    Target t;
    t.table = names[pick % names.size()];
    auto def = (*db)->table(t.table);
    if (!def.ok())
        return std::nullopt;
    t.def = *def;
    (void)(*db)->scan(t.def, std::vector<int>{}, [&](jet::RowId id, const jet::Row&) {
        t.rows.push_back(id);
        return t.rows.size() < 64;
    });
    return t;
}

bool fixedKind(std::uint8_t type)
{
    using T = jet::ColumnType;
    switch (T(type)) {
    case T::Bool: case T::Byte: case T::Int: case T::Long: case T::Money:
    case T::Float: case T::Double: case T::DateTime: return true;
    default: return false;
    }
}

// A value of the column's kind; `n` varies it, `null` asks for null where
// the kind allows one.
jet::Value valueFor(const jet::Column& c, unsigned n, bool null)
{
    using T = jet::ColumnType;
    static const char16_t* const names[] = {u"Anna", u"Jürgen", u"Groß-Öhringen e.V.", u"Ruderclub Münster",
                                            u"", u"O'Neill", u"Zoë", u"Ærø Roklub"};
    if (null && T(c.type) != T::Bool)
        return std::monostate{};
    switch (T(c.type)) {
    case T::Bool: return n % 2 == 0;
    case T::Byte: return std::uint8_t(n);
    case T::Int: return std::int16_t(1000 + n);
    case T::Long: return c.autonumber() ? jet::Value{} : jet::Value{std::int32_t(700000 + n)};
    case T::Money: return jet::Money{std::int64_t(n) * 125000 - 50000};
    case T::Float: return float(n) / 4;
    case T::Double: return double(n) * 1.5;
    case T::DateTime: return jet::Date{45000.0 + n * 0.375};
    case T::Text: {
        std::u16string s = names[n % std::size(names)];
        s.resize(std::min<std::size_t>(s.size(), c.length / 2));
        return s;
    }
    case T::Memo: return std::u16string(n % 3 == 0 ? 3000 : 40 + n, u'a' + char16_t(n % 26));
    case T::Binary: return jet::Bytes(std::min<std::size_t>(c.length, 8), std::uint8_t(n));
    case T::Ole: return jet::Bytes(n % 2 == 0 ? 600 : 12, std::uint8_t(n));
    default: return std::monostate{};
    }
}

jet::TableSpec notesTable(const std::string& name)
{
    using T = jet::ColumnType;
    return {name,
            {{"Nr", T::Long, 0, true}, {"Titel", T::Text, 40}, {"Notiz", T::Memo}, {"Betrag", T::Money},
             {"Wann", T::DateTime}, {"Erledigt", T::Bool}},
            {{"PrimaryKey", {"Nr"}, true, true}}};
}

// One operation; returns what it was (for the report) and whether it was
// refused.
std::pair<std::string, bool> operate(jet::Writer& w, const std::string& path, unsigned kind, unsigned arg,
                                     unsigned step)
{
    if (kind == 3) {
        const std::string name = (arg % 4 == 0 ? "Teilnehmer" : "Neu" + std::to_string(step));
        jet::TableSpec named = arg % 2 == 0 ? jet::participantTableSpec() : notesTable(name);
        named.name = name;
        const jet::Status s = w.createTable(named);
        return {"createTable " + name, !s.ok()};
    }
    auto t = target(path, arg);
    if (!t)
        return {"nothing (no user table)", false};
    if (kind == 0 || kind == 4) {
        if (t->rows.empty())
            return {"nothing (no row in " + t->table + ")", false};
        const jet::RowId id = t->rows[arg % t->rows.size()];
        std::vector<jet::Writer::Change> changes;
        std::vector<const jet::Column*> fixed;
        for (const jet::Column& c : t->def.columns)
            if (fixedKind(c.type) && !c.autonumber())
                fixed.push_back(&c);
        if (fixed.empty())
            return {"nothing (no fixed column in " + t->table + ")", false};
        for (std::size_t i = 0; i < fixed.size(); ++i)
            if (arg % 2 == 1 || i == (arg / 2) % fixed.size())
                changes.emplace_back(fixed[i]->name, valueFor(*fixed[i], arg + step, kind == 4));
        auto r = w.update(t->table, id, changes);
        return {"update of " + std::to_string(changes.size()) + " columns of row " + std::to_string(id) + " in "
                    + t->table,
                !r.ok()};
    }
    if (kind == 1) {
        const unsigned count = 1 + arg % 20;
        std::vector<jet::Row> rows(count);
        for (unsigned r = 0; r < count; ++r)
            for (std::size_t i = 0; i < t->def.columns.size(); ++i)
                rows[r].push_back(valueFor(t->def.columns[i], step * 20 + r, (r + i + arg) % 5 == 0));
        if ((arg / 20) % 2 == 0) {
            auto r = w.insert(t->table, rows);
            return {"insert of " + std::to_string(count) + " rows into " + t->table, !r.ok()};
        }
        // In batches of three, the writer holding a single new page: new
        // pages go out early and index keys are merged from runs.
        jet::journal::setSpillPages(1);
        std::size_t next = 0;
        auto r = w.insertBatches(t->table, [&](std::vector<jet::Row>& batch) {
            for (; next < rows.size() && batch.size() < 3; ++next)
                batch.push_back(rows[next]);
            return !batch.empty();
        });
        jet::journal::setSpillPages(0);
        return {"insert in batches of " + std::to_string(count) + " rows into " + t->table, !r.ok()};
    }
    if (t->rows.empty())
        return {"nothing (no row in " + t->table + ")", false};
    const jet::RowId id = t->rows[arg % t->rows.size()];
    auto r = w.remove(t->table, id);
    return {"remove of row " + std::to_string(id) + " from " + t->table, !r.ok()};
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void expectClean(const std::string& path, const std::string& after)
{
    const jet::CheckReport report = jet::checkAccessFile(path);
    if (!report.clean())
        violated("the file no longer checks clean after " + after, report.lines);
}

namespace f = jet::format;
constexpr std::size_t kPage = 4096;  // the writer takes Jet4 files only

std::uint32_t get16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t get32(const std::uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// Sets one field of one column definition on a table definition page to a
// value a damaged file would hold. False when the page has no column there.
bool mutateColumn(std::uint8_t* page, std::minstd_rand& rng)
{
    const auto& L = f::kJet4;
    const std::uint32_t columns = get16(page + L.tdefColumns);
    const std::uint32_t real = get32(page + L.tdefRealIndexes);
    if (columns == 0 || real > 64)
        return false;
    const std::size_t at = L.tdefEnd + real * L.realIndexCounterSize + rng() % columns * L.columnSize;
    if (at + L.columnSize > kPage)
        return false;
    static constexpr std::size_t fields[] = {f::kJet4.columnFixedOffset, f::kJet4.columnLength,
                                             f::kJet4.columnNumber, f::kJet4.columnVarIndex};
    std::uint8_t* field = page + at + fields[rng() % std::size(fields)];
    const std::uint32_t old = get16(field);
    const std::uint32_t choices[] = {0, 1, old - 1, old + 1, old + 8, 0xFFFF, 4090, std::uint32_t(rng() % 256)};
    const std::uint32_t v = choices[rng() % std::size(choices)];
    field[0] = std::uint8_t(v);
    field[1] = std::uint8_t(v >> 8);
    return true;
}

// Points a window at the start of one row of a data page: usage maps, long
// value headers and row headers all start there.
std::uint8_t* rowStart(std::uint8_t* page, std::minstd_rand& rng, std::size_t window)
{
    const auto& L = f::kJet4;
    const std::uint32_t rows = get16(page + L.dataRowCount);
    if (rows == 0 || L.dataRowTable + 2 * rows > kPage)
        return nullptr;
    const std::size_t at = get16(page + L.dataRowTable + 2 * (rng() % rows)) & f::kRowOffsetMask;
    return at >= L.dataRowTable && at + window <= kPage ? page + at : nullptr;
}

}  // namespace

// A file image is mostly row data and free space; what the writer trusts
// (column definitions, usage maps, row offset tables) lives in a few table
// definition and data pages that flips spread over the whole image seldom
// reach. So most mutations change one column definition field, the start
// of one row or a small window of one such page, and keep the size; some
// change the schedule at the end, some go anywhere.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned seed)
{
    constexpr std::size_t kWindow = 32, kSchedule = 8;
    std::minstd_rand rng(seed);
    std::vector<std::size_t> pages;
    for (std::size_t p = 1; p < size / kPage; ++p)
        if (data[p * kPage] == f::kPageData || data[p * kPage] == f::kPageTableDef)
            pages.push_back(p);
    const unsigned dice = rng() % 8;
    if (pages.empty() || dice == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    if (dice == 1 && size >= kSchedule) {
        LLVMFuzzerMutate(data + size - kSchedule, kSchedule, kSchedule);
        return size;
    }
    std::uint8_t* page = data + pages[rng() % pages.size()] * kPage;
    const bool definition = page[0] == f::kPageTableDef;
    if (dice <= 4 && definition && mutateColumn(page, rng))
        return size;
    if (dice <= 4 && !definition) {
        if (std::uint8_t* row = rowStart(page, rng, 16)) {
            LLVMFuzzerMutate(row, 16, 16);
            return size;
        }
    }
    // Column definitions sit near the start of a definition page; rows fill
    // data pages from the end.
    const std::size_t span = definition ? 1024 : kPage;
    LLVMFuzzerMutate(page + rng() % (span - kWindow), kWindow, kWindow);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = scratchPath();
    // A journal left by an earlier input would be rolled back into this one.
    const std::string journal = jet::journal::pathFor(path);
    ::unlink(journal.c_str());
    if (!writeFile(path, data, size))
        return 0;
    if (jet::checkAccessFile(path).clean()) {
        auto w = jet::Writer::open(path);
        if (w.ok()) {
            Snapshot before = snapshot(path);
            constexpr unsigned kSteps = 6;
            for (unsigned step = 0; step < kSteps; ++step) {
                const unsigned b = step < size ? data[size - 1 - step] : 0;
                const std::string bytes = contents(path);
                const auto [what, refused] = operate(**w, path, (b + step) % 5, b / 5, step);
                expectClean(path, what);
                Snapshot after = snapshot(path);
                if (refused && after != before)
                    violated("a refused " + what + " changed rows");
                // writer.h: a failed call leaves the file as it was.
                if (refused && contents(path) != bytes)
                    violated("a refused " + what + " changed the file");
                before = std::move(after);
            }
        }
    } else if (jet::Database::open(path).ok()) {
        // A file the check finds fault with but the desk opens: writes may
        // be refused, but none may leave it unopenable, and a refused one
        // leaves every byte as it was.
        auto w = jet::Writer::open(path);
        for (unsigned step = 0; w.ok() && step < 3; ++step) {
            const unsigned b = step < size ? data[size - 1 - step] : 0;
            const std::string bytes = contents(path);
            const auto [what, refused] = operate(**w, path, (b + step) % 5, b / 5, step);
            if (auto db = jet::Database::open(path); !db.ok())
                violated("a " + what + " left a file the desk opened unopenable: " + db.status().message());
            if (refused && contents(path) != bytes)
                violated("a refused " + what + " changed the file");
        }
    }
    ::unlink(path.c_str());
    ::unlink(journal.c_str());
    return 0;
}
