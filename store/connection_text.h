// Which kind of database a connection text names. The desk's open, its
// choice of the configured database and every admin command ask here, so a
// text means the same thing everywhere.
#pragma once

#include <QString>

namespace store {

enum class BackendKind {
    AccessFile,  // a path ending in .mdb or .accdb (any case): our Jet engine
    SqliteFile,  // any other path
    Server,      // postgresql:// or postgres:// (any case): a PostgreSQL server
};

// Blanks around the text do not count.
BackendKind backendKind(const QString& connection);

inline bool isServerAddress(const QString& connection) { return backendKind(connection) == BackendKind::Server; }
inline bool isAccessFile(const QString& connection) { return backendKind(connection) == BackendKind::AccessFile; }

}  // namespace store
