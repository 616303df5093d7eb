// `checkin-admin dump DB [TABLE]`: the tables of a database, or one table
// as CSV with a header row. Access files are read with our engine; the
// suffix decides, so other kinds of database can join here later.
#include "tools/command.h"

#include "jet/database.h"
#include "jet/export.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

namespace {

bool isAccessFile(const std::string& path)
{
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    auto endsWith = [&](const std::string& s) {
        return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
    return endsWith(".mdb") || endsWith(".accdb");
}

int dumpAccess(const std::string& path, const std::string* table)
{
    auto db = jet::Database::open(path);
    if (!db.ok()) {
        std::fprintf(stderr, "%s\n", db.status().message().c_str());
        return admin::Failure;
    }
    if (!table) {
        for (const auto& name : (*db)->tableNames())
            std::printf("%s\n", name.c_str());
        return admin::Ok;
    }
    auto def = (*db)->table(*table);
    if (!def.ok()) {
        std::fprintf(stderr, "%s\n", def.status().message().c_str());
        return admin::Failure;
    }
    std::ios::sync_with_stdio(false);
    const jet::Status s = jet::writeCsv(**db, *def, std::cout);
    std::cout.flush();
    if (!s.ok()) {
        std::fprintf(stderr, "%s\n", s.message().c_str());
        return admin::Failure;
    }
    return admin::Ok;
}

int run(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "Aufruf: checkin-admin dump DB [TABELLE]\n");
        return admin::Usage;
    }
    if (!isAccessFile(args[0])) {
        std::fprintf(stderr, "dump liest bisher nur Access-Dateien (.mdb, .accdb).\n");
        return admin::Failure;
    }
    return dumpAccess(args[0], args.size() == 2 ? &args[1] : nullptr);
}

const admin::Register kDump({"dump", "dump DB [TABELLE]",
                             "Listet die Tabellen einer Datenbank oder gibt eine Tabelle als CSV aus.",
                             run});

}  // namespace
