// libFuzzer target: any bytes as an Access file, through open, the catalog,
// every table definition, every row, a sorted query and a count. Whatever
// the bytes, the engine must answer with a value or a Status, within
// bounded time and memory.
#include "jet/database.h"
#include "jet/sql.h"
#include "write_all.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The engine reads files; an in-memory file keeps the disk out of it.
    const int fd = memfd_create("jet-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    fuzzsupport::writeAll(fd, data, size);  // a short file is an input too
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto db = jet::Database::open(path);
    if (db.ok()) {
        for (const std::string& name : (*db)->tableNames()) {
            auto table = (*db)->table(name);
            if (!table.ok() || table->columns.empty())
                continue;
            std::vector<jet::RowId> ids;
            (void)(*db)->scan(*table, [&](jet::RowId id, const jet::Row&) {
                ids.push_back(id);
                return ids.size() < 10000;
            });
            for (std::size_t i = 0; i < ids.size() && i < 16; ++i)
                (void)(*db)->readRow(*table, ids[i]);
            const std::string column = "[" + table->columns.front().name + "]";
            (void)jet::runQuery(**db, "SELECT " + column + " FROM [" + name + "] ORDER BY " + column);
            (void)jet::orderRows(**db, "SELECT " + column + " FROM [" + name + "] ORDER BY " + column,
                                 {table->columns.front().name},
                                 [](const jet::Row&) {});
            // A count by a Yes/No column is tallied from the null masks alone.
            for (const jet::Column& c : table->columns)
                if (c.type == std::uint8_t(jet::ColumnType::Bool)) {
                    (void)jet::runQuery(**db, "SELECT Count(" + column + ") AS n, [" + c.name + "] FROM [" + name +
                                                  "] GROUP BY [" + c.name + "]");
                    break;
                }
        }
    }
    ::close(fd);
    return 0;
}
