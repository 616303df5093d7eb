// The store suite on SQLite files.
#include "factories.h"

namespace storetest {

// Returns the one registry that every Registration appends to; static initializers in other files
// reach it through this call.
std::vector<BackendFactory>& factories()
{
    // A function-local static is built on first call, so registrations run before main find it
    // ready whatever order files initialize in.
    static std::vector<BackendFactory> all;
    return all;
}

namespace {
// Only name and make are set, so this backend is always available, made read-only through the
// default permission bits, and has no verify step.
Registration sqlite{{QStringLiteral("sqlite"), [](const QString& dir, const Rows& rows) {
                         const QString path = dir + QStringLiteral("/teilnehmer.sqlite");
                         store::sqlite::createTeilnehmerTable(path);
                         store::sqlite::insertRows(path, rows);
                         return path;
                     }}};
}  // namespace

}  // namespace storetest
