// Creating a new Jet4 (Access 2000) database file.
//
// Layout of a new file: page 0 the header, page 1 the free-page map, page 2
// the catalog MSysObjects (readers look for it there), then the other
// system tables, each followed by its usage-map page and index pages, then
// the catalog's data. The header's obfuscated block is RC4 over fixed
// bytes; its fields are the ones every Access 2000 file carries: code page
// 1252, General sort order, no password, the creation date.
#include "jet/create.h"

#include "jet/journal.h"
#include "jet/writer_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace jet {

using namespace wr;

namespace {

// The six small counters at format::kHeaderCountersOffset, the same in
// every Access-made file.
constexpr std::uint8_t kCounters[24] = {0, 1, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0};
static_assert(sizeof kCounters == format::kHeaderCountersSize);

void writeHeader(std::uint8_t* pg, double created)
{
    pg[0] = format::kPageHeader;
    pg[1] = 0x01;
    std::memcpy(pg + format::kMagicOffset, format::kMagicJet, format::kMagicSize);
    pg[format::kVersionOffset] = format::kVersionJet4;
    std::memcpy(pg + format::kHeaderCountersOffset, kCounters, sizeof kCounters);
    put16(pg + format::kCodePageOffset, 1252);
    std::uint32_t mask = std::uint32_t(std::int32_t(std::floor(created)));
    for (std::size_t i = 0; i < format::kPasswordSizeJet4; i += 4)
        put32(pg + format::kPasswordOffset + i, mask);  // an empty password is the bare mask
    put16(pg + format::kSortOrderOffsetJet4, format::kSortGeneral);
    std::memcpy(pg + format::kCreationDateOffset, &created, 8);
    format::rc4(format::kHeaderKey, 4, pg + format::kHeaderCryptOffset, format::kHeaderCryptSizeJet4);
    put32(pg + format::kEngineTagOffset, format::kEngineTagJet4);
    std::memcpy(pg + format::kEngineTagOffset + 4, "4.0", 4);
}

// Page 1: the free-page map. Row 0 lists free pages (all past the end of
// the file, until pages are taken), row 1 is kept empty as Access does.
void writeGlobalMap(std::uint8_t* pg)
{
    pg[0] = format::kPageData;
    pg[1] = 0x01;
    put32(pg + format::kDataOwnerOffset, 1);
    put16(pg + format::kDataFree, kPage - format::kJet4.dataRowTable);
    std::vector<std::uint8_t> freePages(format::kUsageRowSize, 0);
    for (std::uint32_t p = 2; p < kInlineMapPages; ++p)
        freePages[5 + p / 8] |= std::uint8_t(1u << (p % 8));
    addRow(pg, freePages);
    addRow(pg, std::vector<std::uint8_t>(format::kUsageRowSize, 0));
}

ColumnSpec col(const char* name, ColumnType t, std::uint16_t len = 0) { return {name, t, len, false}; }

TableSpec catalogSpec()
{
    using T = ColumnType;
    return {"MSysObjects",
            {col("Id", T::Long), col("ParentId", T::Long), col("Name", T::Text, 255), col("Type", T::Int),
             col("DateCreate", T::DateTime), col("DateUpdate", T::DateTime), col("Owner", T::Binary),
             col("Flags", T::Long), col("Database", T::Memo), col("Connect", T::Memo),
             col("ForeignName", T::Text, 255), col("RmtInfoShort", T::Binary), col("RmtInfoLong", T::Ole),
             col("Lv", T::Ole), col("LvProp", T::Ole), col("LvModule", T::Ole), col("LvExtra", T::Ole)},
            {{"ParentIdName", {"ParentId", "Name"}, false, true}, {"Id", {"Id"}, true, true}}};
}

std::vector<TableSpec> otherSystemTables()
{
    using T = ColumnType;
    return {
        {"MSysACEs",
         {col("ObjectId", T::Long), col("SID", T::Binary), col("ACM", T::Long), col("FInheritable", T::Bool)},
         {{"ObjectId", {"ObjectId"}, false, false}}},
        {"MSysQueries",
         {col("ObjectId", T::Long), col("Attribute", T::Byte), col("Order", T::Binary), col("Name1", T::Text, 255),
          col("Name2", T::Text, 255), col("Expression", T::Memo), col("Flag", T::Int), col("LvExtra", T::Long)},
         {{"ObjectIdAttribute", {"ObjectId", "Attribute", "Order"}, false, true}}},
        {"MSysRelationships",
         {col("szRelationship", T::Text, 255), col("grbit", T::Long), col("ccolumn", T::Long), col("icolumn", T::Long),
          col("szObject", T::Text, 255), col("szColumn", T::Text, 255), col("szReferencedObject", T::Text, 255),
          col("szReferencedColumn", T::Text, 255)},
         {{"szObject", {"szObject"}, false, false},
          {"szReferencedObject", {"szReferencedObject"}, false, false},
          {"szRelationship", {"szRelationship"}, false, false}}},
    };
}

}  // namespace

TableSpec participantTableSpec()
{
    using T = ColumnType;
    return {"Teilnehmer",
            {col("TeilnehmerNr", T::Long), col("Vorname", T::Text, 50), col("NachName", T::Text, 50),
             col("Ruderverein", T::Text, 80), col("checkin", T::Bool), col("checkindate", T::DateTime),
             col("bezahlt", T::Bool), col("bezahltam", T::DateTime), col("GesamtBetrag", T::Money)},
            {{"PrimaryKey", {"TeilnehmerNr"}, true, true}, {"NachName", {"NachName", "Vorname"}, false, false}}};
}

Status createDatabase(const std::string& path)
{
    // Built under a temporary name beside its place and moved there whole,
    // so a crash never leaves a half-made database under `path`.
    const Status exists = Status::ioError("Die Datei '" + path + "' kann nicht angelegt werden: " +
                                          systemText(EEXIST) + ".");
    if (io::exists(path))
        return exists;
    const std::string temp = path + ".neu-" + std::to_string(io::processId());
    int fd = io::openFile(temp, io::kCreateNew | io::kNoBlock);
    if (fd < 0) {
        const int e = errno;
        const std::string text = "Die Datei '" + path + "' kann nicht angelegt werden: " + systemText(e) + ".";
        return e == EACCES || e == EPERM || e == EROFS ? Status::readOnly(text) : Status::ioError(text);
    }
    Status result;
    try {
        Session s(fd, {});
        double now = nowAsDate();
        std::uint32_t n;
        writeHeader(s.pager.allocate(&n), now);
        writeGlobalMap(s.pager.allocate(&n));
        WTable catalog = createTableIn(s.pager, catalogSpec(), true);
        // Catalog ids: containers live under the root, the database
        // object under "Databases"; tables are named by their definition page.
        using namespace format;
        constexpr std::uint32_t kRoot = kObjectRoot, kTables = kObjectTables, kDatabases = kObjectDatabases,
                                kRelationships = kObjectRelationships, kSystem = kObjectSystemMade;
        constexpr std::int16_t kContainer = kObjectContainer, kDatabase = kObjectDatabase, kTable = kObjectTable;
        std::vector<Row> rows{
            catalogRow(catalog, kTables, kRoot, "Tables", kContainer, kSystem, now),
            catalogRow(catalog, kDatabases, kRoot, "Databases", kContainer, kSystem, now),
            catalogRow(catalog, kRelationships, kRoot, "Relationships", kContainer, kSystem, now),
            catalogRow(catalog, kObjectDatabaseId, kDatabases, "MSysDb", kDatabase, kSystem, now),
            catalogRow(catalog, catalog.page, kTables, "MSysObjects", kTable, kSystem, now),
        };
        for (const auto& def : otherSystemTables()) {
            WTable t = createTableIn(s.pager, def, true);
            rows.push_back(catalogRow(catalog, t.page, kTables, def.name, kTable, kSystem, now));
            s.metaPages.insert(t.page);
        }
        const char* folders[] = {"DataAccessPages", "Forms", "Modules", "Reports", "Scripts", "SysRel"};
        for (std::uint32_t i = 0; i < 6; ++i)
            rows.push_back(catalogRow(catalog, kObjectSystemMade + i, kRoot, folders[i], kContainer, 0, now));
        insertRows(s, catalog, std::move(rows));
        s.commit();
    } catch (const Failure& f) {
        result = f.status;
    }
    if (result.ok() && journal::syncAll(fd) != 0)
        result = Status::ioError(std::string("Die Datei kann nicht gesichert werden: ") + systemText(errno) + ".");
    io::closeFile(fd);
    // Never replaces a file that appeared meanwhile.
    if (result.ok() && io::moveNoReplace(temp, path) != 0) {
        const int e = errno;
        result = e == EEXIST ? exists
                             : Status::ioError("Die Datei '" + path + "' kann nicht angelegt werden: " +
                                               systemText(e) + ".");
    }
    io::removeFile(temp);
    if (!result.ok())
        return result;
    // The new name must survive a crash as well as the pages behind it.
    if (journal::syncFolderOf(path) != 0) {
        result = Status::ioError(std::string("Die Datei kann nicht gesichert werden: ") + systemText(errno) + ".");
        io::removeFile(path);
    }
    return result;
}

}  // namespace jet
