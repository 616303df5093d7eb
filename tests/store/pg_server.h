// The test server behind the PostgreSQL cases: scripts/pg-test-server.sh
// starts it and exports CHECKIN_PG_URI (an administrator's connection
// text). Every case works in a database of its own, made here.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace storetest::pg {

// Why the PostgreSQL cases cannot run, or empty when they can.
QString unavailable();

// A new empty database on the test server; returns its connection text.
QString freshDatabase();

// Runs statements as the administrator on the database `connection` names;
// throws store::StoreError with the server's text when one fails.
void run(const QString& connection, const QStringList& statements);

// Adds the Qt connection `name` to the database `connection` names, not
// yet opened; the caller removes it when done.
QSqlDatabase addConnection(const QString& connection, const QString& name);

// The same connection text with another user and password.
QString asUser(const QString& connection, const QString& user, const QString& password);

}  // namespace storetest::pg
