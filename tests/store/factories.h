// Backend factories for the store suite. Each backend's file registers one
// (a static `Registration`), so adding a backend adds a file, not an edit
// to the suite. A factory that cannot run here (no server, no fixture)
// says why in `unavailable` and the suite skips it with that reason.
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
    // The table has its primary key on TeilnehmerNr, as the regatta
    // office's files do: a participant without a number is refused.
    bool numbersRequired = false;
    // What is wrong with the database `connection` names, as an independent
    // reader and the engine's own check see it; empty when nothing is. The
    // suite runs it after the database is made and after every write its
    // desks make. Not set: the backend has nothing to run.
    std::function<QString(const QString& connection)> verify = nullptr;
    // Run only as `store-tests --backend <name>`, a ctest entry of its own,
    // so slow backends run beside the rest rather than after it.
    bool ownTest = false;
};

std::vector<BackendFactory>& factories();

struct Registration {
    explicit Registration(BackendFactory f) { factories().push_back(std::move(f)); }
};

}  // namespace storetest
