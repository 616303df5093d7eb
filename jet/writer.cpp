// The writer's public calls: opening a file for writing, adding a table,
// appending rows (writer_rows.cpp), updating fixed-size values in place;
// deleting is in writer_delete.cpp, adding tables' pages in
// writer_tables.cpp.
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

namespace jet {

using namespace wr;

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::open(const std::string& path)
{
    return guarded([&]() -> Result<std::unique_ptr<Writer>> {
        auto impl = std::make_unique<Impl>();
        // Non-blocking, so a named pipe under the name cannot hang us.
        impl->fd = io::openFile(path, io::kReadWrite | io::kNoBlock);
        if (impl->fd < 0) {
            const int e = errno;
            const std::string text = "Die Datei '" + path + "' kann nicht zum Schreiben geöffnet werden: " +
                                     systemText(e) + ".";
            return e == EACCES || e == EPERM || e == EROFS ? Status::readOnly(text) : Status::ioError(text);
        }
        io::FileInfo st;
        if (io::fileInfo(impl->fd, st) != 0 || !st.regular)
            return Status::notSupported("'" + path + "' ist keine Access-Datenbank (keine gewöhnliche Datei).");
        io::setBlocking(impl->fd);
        impl->path = path;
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

void Writer::checkPathAfterWrites(bool on) { impl_->checkPath = on; }

namespace {
// Whether the file at `path` holds `image` at `page` now. A file that cannot
// be read there says nothing (the next access tells).
bool pathShows(const std::string& path, std::uint32_t page, const std::vector<std::uint8_t>& image)
{
    const int fd = io::openFile(path, io::kRead | io::kNoBlock);
    if (fd < 0)
        return errno != ENOENT;
    std::vector<std::uint8_t> now(kPage);
    const ssize_t n = io::readAt(fd, now.data(), kPage, off_t(page) * kPage);
    io::closeFile(fd);
    return n != ssize_t(kPage) || now == image;
}
}  // namespace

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
        insertRows(s, cat, {catalogRow(cat, t.page, format::kObjectTables, def.name, format::kObjectTable, 0, nowAsDate())});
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
        const std::size_t count = insertBatchesOf(s, t, next);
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
            if (impl_->checkPath && !pathShows(impl_->path, page, img))
                return Update::Elsewhere;
            return Update::Done;
        }
        return Update::Gone;
    });
}

}  // namespace jet
