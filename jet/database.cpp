// Reads Access files: the file as a page source, the catalog, and scans.
//
// Decoding (definitions, rows, text, long values, usage maps) is the one
// checked layer in decode.h, shared with the writer; this file owns the
// file itself: the header, page reads against the file's size now, and
// the catalog. Failures inside are thrown as dec::Failure and turned into a
// Status at the public entry points.
#include "jet/database.h"

#include "jet/decode.h"
#include "jet/file_io.h"
#include "jet/format.h"
#include "jet/journal.h"


#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

namespace jet {

namespace f = format;
using dec::corrupt;
using dec::Failure;
using dec::Page;
using dec::Span;
using io::systemText;
using dec::view;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = a[i], y = b[i];
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Database::Impl final : dec::PageSource {
    int fd = -1;
    Version version = Version::Jet4;
    TextOrder textOrder = TextOrder::GeneralLegacy;
    const f::Layout* format = &f::kJet4;
    std::uint32_t pages = 0;  // at open
    std::vector<std::string> userTables;
    std::vector<std::pair<std::string, std::uint32_t>> catalog;  // all tables: name, page
    std::chrono::milliseconds readWait{3000};
    mutable int holds = 0;  // nesting of Hold on this descriptor

    ~Impl() override
    {
        if (fd >= 0)
            io::closeFile(fd);
    }

    std::size_t pageSize() const { return format->pageSize; }
    const f::Layout& layout() const override { return *format; }

    // The file may grow while we have it open (another desk adds data):
    // pages are checked against its size now rather than at open.
    std::uint32_t pageCount() const override
    {
        const off_t size = io::fileSize(fd);
        if (size < 0)
            throw Failure{Status::ioError(std::string("Die Datenbankdatei kann nicht gelesen werden: ") +
                                          systemText(errno) + ".")};
        return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(size) / pageSize(), f::kMaxPages));
    }

    void readPage(std::uint32_t page, Page& into) const override
    {
        if (page >= pageCount())
            corrupt("Verweis auf Seite " + std::to_string(page) + " außerhalb der Datei");
        readRun(page, 1, into);
    }

    void readRun(std::uint32_t first, std::size_t count, std::vector<std::uint8_t>& into) const;
    template <class Visit>
    void forEachRow(const TableDef& t, Visit&& visit) const;
    Status scan(const TableDef& t, const dec::Projection* only,
                const std::function<bool(RowId, const Row&)>& visit) const;
    void loadCatalog();
    void checkTables() const;

};

// A shared lock on the whole file for the length of one read that must see
// the file in one state: a structural write (an import, a new table, a
// deletion) holds the whole file exclusively from its first page to its
// last sync, so while we hold this no such write is under way and every
// page read belongs to the same state, all before it or all after it.
// Posts of other desks lock one page exclusively and wait for us too, for
// as long as a scan takes. Waits `readWait` for a writer, then fails with
// Busy. Nested holds on one descriptor count, so the inner one never lets
// go of the outer. A file system without byte-range locks is read as
// before, unlocked, rather than refused.
class Hold {
public:
    explicit Hold(const Database::Impl& db) : db_(db)
    {
        if (db_.holds++ > 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + db_.readWait;
        while (io::tryLock(db_.fd, io::Lock::Read, 0, 0) != 0) {
            if (errno != EAGAIN && errno != EACCES) {
                locked_ = false;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                --db_.holds;
                throw Failure{Status::busy("Die Datenbankdatei wird gerade von einem anderen Programm geändert; "
                                           "bitte gleich noch einmal versuchen.")};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Hold()
    {
        if (--db_.holds == 0 && locked_)
            io::unlock(db_.fd, 0, 0);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    const Database::Impl& db_;
    bool locked_ = true;
};

// Reads `count` pages from `first` on, which follow each other in the
// file, with one read call. The caller has checked them against the file
// size; a file cut short meanwhile is reported as damage.
void Database::Impl::readRun(std::uint32_t first, std::size_t count, std::vector<std::uint8_t>& into) const
{
    const std::size_t bytes = count * pageSize();
    into.resize(bytes);
    const ssize_t n = io::readAt(fd, into.data(), bytes, off_t(std::uint64_t(first) * pageSize()));
    if (n < 0)
        throw Failure{Status::ioError(std::string("Die Datenbankdatei kann nicht gelesen werden: ") +
                                      systemText(errno) + ".")};
    if (std::size_t(n) < bytes)
        corrupt("Seite " + std::to_string(first + std::size_t(n) / pageSize()) + " ist unvollständig");
}



void Database::Impl::loadCatalog()
{
    const TableDef objects = dec::readTableDef(*this, f::kCatalogPage, "MSysObjects");
    const int id = objects.find("Id");
    const int name = objects.find("Name");
    const int type = objects.find("Type");
    const int flags = objects.find("Flags");
    if (id < 0 || name < 0 || type < 0 || flags < 0)
        corrupt("der Katalog hat nicht die erwarteten Spalten");
    for (std::uint32_t page : dec::usedPages(*this, objects.usedPages)) {
        const Page p = this->page(page);
        dec::requireDataPage(view(p), page, f::kCatalogPage, objects.name);
        const std::uint16_t count = dec::rowCount(*format, view(p));
        for (std::uint32_t rowNo = 0; rowNo < count; ++rowNo) {
            std::optional<Page> bytes = dec::rowBytes(*this, page, rowNo, f::kCatalogPage);
            if (!bytes)
                continue;
            const Row row = dec::decodeRow(*this, objects, view(*bytes));
            const auto* t = std::get_if<std::int16_t>(&row[std::size_t(type)]);
            const auto* n = std::get_if<std::u16string>(&row[std::size_t(name)]);
            const auto* i = std::get_if<std::int32_t>(&row[std::size_t(id)]);
            if (!t || !n || !i || *t != f::kObjectTable)
                continue;
            const auto* fl = std::get_if<std::int32_t>(&row[std::size_t(flags)]);
            const std::uint32_t fv = fl ? std::uint32_t(*fl) : 0;
            const std::string utf8 = toUtf8(*n);
            catalog.emplace_back(utf8, std::uint32_t(*i) & f::kObjectIdPage);
            if ((fv & f::kObjectSystem) == 0)
                userTables.push_back(utf8);
        }
    }
}

// A file shorter than the pages its tables name is refused at open rather
// than half used: a scan would quietly miss rows, and pages appended later
// would land in a map that already names them.
void Database::Impl::checkTables() const
{
    for (const auto& [name, page] : catalog) {
        if (page >= pageCount())
            corrupt("die Tabelle '" + name + "' beginnt auf Seite " + std::to_string(page) +
                    " hinter dem Dateiende (die Datei ist wohl abgeschnitten)");
        dec::checkReferences(*this, dec::readTableDef(*this, page, name));
    }
}

// ---------------------------------------------------------------------------
// Public interface.

bool Column::fixed() const { return (flags & f::kColumnFixed) != 0; }
bool Column::autonumber() const { return (flags & (f::kColumnAutoLong | f::kColumnAutoGuid)) != 0; }
bool Column::longValue() const
{
    return type == std::uint8_t(ColumnType::Memo) || type == std::uint8_t(ColumnType::Ole);
}

bool TableDef::foreignKeys() const
{
    return std::any_of(indexes.begin(), indexes.end(), [](const Index& x) { return x.foreignKey; });
}

int TableDef::find(std::string_view wanted) const
{
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (equalsIgnoreCase(columns[i].name, wanted))
            return int(i);
    return -1;
}

const char* versionName(Version v)
{
    switch (v) {
    case Version::Jet3: return "Jet3 (Access 97)";
    case Version::Jet4: return "Jet4 (Access 2000-2003)";
    case Version::Ace12: return "ACE (Access 2007)";
    case Version::Ace14: return "ACE (Access 2010)";
    case Version::Ace15: return "ACE (Access 2013)";
    case Version::Ace16: return "ACE (Access 2016)";
    }
    return "?";
}

std::string columnTypeName(std::uint8_t type)
{
    switch (static_cast<ColumnType>(type)) {
    case ColumnType::Bool: return "Ja/Nein";
    case ColumnType::Byte: return "Byte";
    case ColumnType::Int: return "Integer";
    case ColumnType::Long: return "Long Integer";
    case ColumnType::Money: return "Währung";
    case ColumnType::Float: return "Single";
    case ColumnType::Double: return "Double";
    case ColumnType::DateTime: return "Datum/Uhrzeit";
    case ColumnType::Binary: return "Binär";
    case ColumnType::Text: return "Text";
    case ColumnType::Ole: return "OLE-Objekt";
    case ColumnType::Memo: return "Memo";
    case ColumnType::Guid: return "Replikations-ID";
    case ColumnType::Numeric: return "Dezimal";
    case ColumnType::Complex: return "Anlage/Mehrfachwert";
    case ColumnType::BigInt: return "Große Zahl";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "unbekannt (0x%02X)", type);
    return buf;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Version Database::version() const { return impl_->version; }
TextOrder Database::textOrder() const { return impl_->textOrder; }
std::uint32_t Database::pageSize() const { return std::uint32_t(impl_->pageSize()); }
std::uint32_t Database::pageCount() const { return impl_->pages; }
const std::vector<std::string>& Database::tableNames() const { return impl_->userTables; }
void Database::setReadWait(std::chrono::milliseconds wait) { impl_->readWait = wait; }

Result<std::unique_ptr<Database>> Database::open(const std::string& path)
{
    auto impl = std::make_unique<Impl>();
    // Non-blocking, so a named pipe under the name cannot hang us.
    impl->fd = io::openFile(path, io::kRead | io::kNoBlock);
    if (impl->fd < 0)
        return Status::ioError("Die Datenbankdatei '" + path + "' kann nicht geöffnet werden: " +
                               systemText(errno) + ".");
    try {
        io::FileInfo st;
        if (io::fileInfo(impl->fd, st) != 0 || st.directory)
            return Status::ioError("'" + path + "' ist keine lesbare Datei.");
        if (!st.regular)
            return Status::notSupported("'" + path + "' ist keine Access-Datenbank (keine gewöhnliche Datei).");
        io::setBlocking(impl->fd);
        // A write cut off by a crash leaves the file half-written until a
        // writer undoes it; a reader writes nothing, so it refuses the file
        // and says what the undo will change.
        auto pending = journal::pendingFor(path, impl->fd);
        if (!pending.ok())
            return pending.status();
        if (*pending)
            return Status::interrupted(journal::describe(path, **pending, impl->fd));
        // Header, catalog and definitions from one state of the file.
        const Hold hold(*impl);
        std::uint8_t head[f::kHeaderCryptOffset + f::kHeaderCryptSizeJet4 + 8] = {};
        const ssize_t n = io::readAt(impl->fd, head, sizeof head, 0);
        const Status notAccess = Status::notSupported("Die Datei '" + path + "' ist keine Access-Datenbank.");
        if (n < ssize_t(sizeof head) || head[0] != f::kPageHeader)
            return notAccess;
        const bool jet = std::memcmp(head + f::kMagicOffset, f::kMagicJet, f::kMagicSize) == 0;
        const bool ace = std::memcmp(head + f::kMagicOffset, f::kMagicAce, f::kMagicSize) == 0;
        if (!jet && !ace)
            return notAccess;
        switch (head[f::kVersionOffset]) {
        case f::kVersionJet3: impl->version = Version::Jet3; break;
        case f::kVersionJet4: impl->version = Version::Jet4; break;
        case f::kVersionAce12: impl->version = Version::Ace12; break;
        case f::kVersionAce14: impl->version = Version::Ace14; break;
        case f::kVersionAce15: impl->version = Version::Ace15; break;
        case f::kVersionAce16: impl->version = Version::Ace16; break;
        default:
            return Status::notSupported("Die Access-Datenbank '" + path +
                                        "' hat ein unbekanntes Dateiformat (Version " +
                                        std::to_string(head[f::kVersionOffset]) + ").");
        }
        const bool jet3 = impl->version == Version::Jet3;
        if (jet3 != (jet && head[f::kVersionOffset] == f::kVersionJet3))
            return notAccess;
        impl->format = jet3 ? &f::kJet3 : &f::kJet4;

        f::rc4(f::kHeaderKey, 4, head + f::kHeaderCryptOffset,
               jet3 ? f::kHeaderCryptSizeJet3 : f::kHeaderCryptSizeJet4);
        const Span h{head, sizeof head};
        const Status encrypted = Status::notSupported(
            "Die Access-Datenbank '" + path +
            "' ist verschlüsselt oder mit einem Kennwort geschützt; solche Dateien werden nicht unterstützt.");
        if (h.u32(f::kDatabaseKeyOffset) != 0)
            return encrypted;
        impl->textOrder = textOrderOf(jet3, jet3 ? 0 : h.u16(f::kSortOrderVersionOffsetJet4));
        if (jet3) {
            for (std::size_t i = 0; i < f::kPasswordSizeJet3; ++i)
                if (head[f::kPasswordOffset + i] != 0)
                    return encrypted;
        } else {
            double created;
            const std::uint64_t bits = h.u64(f::kCreationDateOffset);
            std::memcpy(&created, &bits, 8);
            const std::int32_t maskValue =
                (created > -2e9 && created < 2e9) ? static_cast<std::int32_t>(created) : 0;
            std::uint8_t mask[4];
            for (int i = 0; i < 4; ++i)
                mask[i] = std::uint8_t(std::uint32_t(maskValue) >> (8 * i));
            for (std::size_t i = 0; i < f::kPasswordSizeJet4; ++i)
                if ((head[f::kPasswordOffset + i] ^ mask[i % 4]) != 0)
                    return encrypted;
        }

        impl->pages = std::uint32_t(std::min<std::uint64_t>(st.size / impl->pageSize(),
                                                            f::kMaxPages));
        if (impl->pages <= f::kCatalogPage)
            return Status::corruption("sie ist unvollständig (kürzer als ihr Katalog)", path);
        // Every page Access writes is whole: a partial one means the file was
        // cut, and whatever its catalog still finds would be a short list.
        if (st.size % impl->pageSize() != 0)
            return Status::corruption("sie endet mitten in Seite " + std::to_string(impl->pages) + " (" +
                                          std::to_string(st.size % impl->pageSize()) +
                                          " Bytes sind keine ganze Seite); sie ist wohl abgeschnitten",
                                      path);
        if (impl->page(f::kCatalogPage)[0] != f::kPageTableDef)
            return Status::corruption("der Katalog fehlt (oder sie ist verschlüsselt)", path);
        impl->loadCatalog();
        impl->checkTables();
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory();
    }
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

Result<TableDef> Database::table(std::string_view name) const
{
    for (const auto& [n, page] : impl_->catalog) {
        if (!equalsIgnoreCase(n, name))
            continue;
        try {
            const Hold hold(*impl_);
            return dec::readTableDef(*impl_, page, n);
        } catch (const Failure& e) {
            return e.status;
        } catch (const std::bad_alloc&) {
            return Status::outOfMemory();
        }
    }
    return Status::invalidArgument("Die Tabelle '" + std::string(name) + "' gibt es in der Datenbank nicht.");
}

Status Database::scan(const TableDef& t, const std::function<bool(RowId, const Row&)>& visit) const
{
    return impl_->scan(t, nullptr, visit);
}

Status Database::scan(const TableDef& t, const std::vector<int>& columns,
                      const std::function<bool(RowId, const Row&)>& visit) const
{
    dec::Projection only;
    for (int c : columns) {
        if (c < 0 || std::size_t(c) >= t.columns.size())
            return Status::invalidArgument("Die Tabelle '" + t.name + "' hat keine Spalte Nummer " +
                                           std::to_string(c) + ".");
        only.columns.push_back(std::size_t(c));
        only.anyVariable = only.anyVariable || !t.columns[std::size_t(c)].fixed();
    }
    std::sort(only.columns.begin(), only.columns.end());
    only.columns.erase(std::unique(only.columns.begin(), only.columns.end()), only.columns.end());
    return impl_->scan(t, &only, visit);
}

// Calls `visit(id, bytes)` for every live row of the table in storage
// order, until it returns false. Pages are read in runs of neighbours, each
// with one read call, and rows are handed over in place from the run.
// Nothing outlives the call, so the next walk reads the file afresh.
template <class Visit>
void Database::Impl::forEachRow(const TableDef& t, Visit&& visit) const
{
    constexpr std::size_t kRunPages = 64;
    // The map names only pages inside the file (usedPages checks).
    const std::vector<std::uint32_t> pages = dec::usedPages(*this, t.usedPages);
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t n = 1;
        while (i + n < pages.size() && n < kRunPages && pages[i + n] == pages[i] + n)
            ++n;
        readRun(pages[i], n, run);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t page = pages[i + k];
            const Span p{run.data() + k * pageSize(), pageSize()};
            // The table's own usage map names this page: anything but one of
            // its data pages means rows were lost, and skipping it quietly
            // would show the desk a list that is silently short.
            dec::requireDataPage(p, page, t.page, t.name);
            const std::uint16_t count = dec::rowCount(*format, p);
            for (std::uint32_t r = 0; r < count; ++r) {
                const dec::RowBounds b = dec::rowBounds(*format, p, r);
                if (!b.exists)
                    continue;
                if ((b.flags & f::kRowOverflow) != 0) {
                    const std::optional<Page> moved = dec::rowBytes(*this, page, r, t.page);
                    if (!moved)
                        continue;
                    if (!visit(makeRowId(page, r), view(*moved)))
                        return;
                } else if (!visit(makeRowId(page, r), p.sub(b.start, b.end - b.start, "Zeile"))) {
                    return;
                }
            }
        }
        i += n;
    }
}

Status Database::Impl::scan(const TableDef& t, const dec::Projection* only,
                            const std::function<bool(RowId, const Row&)>& visit) const
{
    try {
        const Hold hold(*this);
        Row row;
        dec::RowFrame frame;
        forEachRow(t, [&](RowId id, Span bytes) {
            dec::decodeRowInto(*this, t, bytes, only, row, frame);
            return visit(id, row);
        });
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory();
    }
    return {};
}

bool Database::tallies(const Column& c)
{
    return c.type == std::uint8_t(ColumnType::Bool) ||
           (c.fixed() && c.type != std::uint8_t(ColumnType::Text) && dec::fixedWidth(c.type) != 0);
}

Result<Database::Tally> Database::tally(const TableDef& t, const std::vector<int>& columns) const
{
    if (columns.size() > kMaxTallyColumns)
        return Status::invalidArgument("Zu viele Spalten für eine Zählung nach Nullmaske.");
    std::vector<std::uint16_t> numbers;
    for (int c : columns) {
        if (c < 0 || std::size_t(c) >= t.columns.size() || !tallies(t.columns[std::size_t(c)]))
            return Status::invalidArgument("Die Spalte Nummer " + std::to_string(c) + " der Tabelle '" + t.name +
                                           "' lässt sich nicht nach Nullmaske zählen.");
        numbers.push_back(t.columns[std::size_t(c)].number);
    }
    Tally out;
    out.rows.assign(std::size_t(1) << columns.size(), 0);
    try {
        const Hold hold(*impl_);
        const f::Layout& L = *impl_->format;
        dec::RowFrame frame;
        impl_->forEachRow(t, [&](RowId, Span bytes) {
            // What a decode of these columns reads and checks, short of
            // their values: a Yes/No is its bit, and a fixed-size value
            // the row has is never null.
            dec::readFrame(L, t, bytes, false, frame);
            dec::checkFixedPart(L, t, bytes, frame);
            std::uint32_t pattern = 0;
            for (std::size_t i = 0; i < numbers.size(); ++i)
                pattern |= std::uint32_t(frame.present(bytes, numbers[i])) << i;
            if (out.rows[pattern]++ == 0)
                out.firstSeen.push_back(pattern);
            return true;
        });
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory();
    }
    return out;
}

Status Database::checkPages(const TableDef& t) const
{
    try {
        const Hold hold(*impl_);
        dec::checkMapPages(*impl_, t);
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory();
    }
    return {};
}

Result<std::optional<Row>> Database::readRow(const TableDef& t, RowId id) const
{
    if (id < 0 || (id >> 8) > f::kMaxPages)
        return std::optional<Row>{};
    try {
        const auto page = std::uint32_t(id >> 8);
        if (page >= impl_->pageCount())
            return std::optional<Row>{};
        std::optional<Page> bytes = dec::rowBytes(*impl_, page, std::uint32_t(id & 0xFF), t.page);
        if (!bytes)
            return std::optional<Row>{};
        return std::optional<Row>{dec::decodeRow(*impl_, t, view(*bytes))};
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory();
    }
}

// ---------------------------------------------------------------------------

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string fromUtf8(std::string_view s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::uint32_t c;
        std::size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        if (i + n > s.size()) { out.push_back(0xFFFD); break; }
        for (std::size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

}  // namespace jet
