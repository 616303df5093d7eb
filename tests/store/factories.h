// Backend factories for the store suite. Each backend's file registers one
// (a static `Registration`), so adding a backend adds a file, not an edit
// to the suite. A factory that cannot run here (no server) returns an empty
// connection text and the suite skips it with its reason.
#pragma once

#include "store/sqlite_backend.h"

#include <QFile>
#include <QString>

#include <functional>
#include <vector>

namespace storetest {

using Rows = std::vector<store::sqlite::Row>;

struct BackendFactory {
    QString name;
    // Makes a database holding `rows` below `dir`; returns its connection text.
    std::function<QString(const QString& dir, const Rows& rows)> make;
    // Why this backend cannot run here, or empty when it can.
    std::function<QString()> unavailable = [] { return QString(); };
    // Makes the database `connection` names read-only for the desk and
    // returns the connection text that opens it so; empty when that failed.
    // Files: the permission bits.
    std::function<QString(const QString& connection)> readOnly = [](const QString& connection) {
        return QFile::setPermissions(connection,
                                     QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther)
                   ? connection
                   : QString();
    };
};

std::vector<BackendFactory>& factories();

struct Registration {
    explicit Registration(BackendFactory f) { factories().push_back(std::move(f)); }
};

}  // namespace storetest
