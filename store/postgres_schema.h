// How the participant list lives on a PostgreSQL server, for the desk's
// backend and the admin tool alike: the address and how a session is set
// up from it, the table our tools create, which column types hold which
// kind of value, and how a value is read, compared and written in each.
// store/SCHEMA.md says the same for organisers.
#pragma once

#include "store/store.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace store::postgres {

// --- the address -------------------------------------------------------------

// postgresql://user:password@host:port/dbname (postgres:// too), further
// libpq settings as query items (?sslmode=require). Host, user, port and
// database are those the session gets: a setting of that name (?host=...)
// wins over the address's own part.
struct Address {
    QString host, user, password, database;
    int port = 5432;
    QStringList options;  // libpq key='value' pairs, quoted
};

// Throws StoreError (German, without the password) when the text is not a
// server address or names no database.
Address parseAddress(const QString& connection);

// The address as messages may show it: no password, neither in the
// authority nor as a setting.
QString shownAddress(const QString& connection);

// What to say when Qt's PostgreSQL driver is missing.
QString missingDriverText();

// Points a QPSQL connection at the address, with a connect timeout and
// keepalives so a vanished server is noticed; the address' own settings
// come last and win.
void configure(QSqlDatabase& db, const Address& address);

// Run once on every new session: the text the server sends is UTF-8,
// whatever the database's default.
inline constexpr const char* kSessionSetup = "SET client_encoding = 'UTF8'";

// --- the table ---------------------------------------------------------------

// The collation and the table as our tools create them, statements
// separated by ';'.
extern const char* const kCreateTeilnehmer;
QStringList createStatements();

// How a column's values sit on the server.
enum class Storage {
    Unreadable,      // a type that does not fit the column: reads as null
    Integer,         // smallint, integer, bigint
    Text,            // varchar, text, char
    FlagNumber,      // smallint/integer/bigint, -1 and 0
    FlagBool,        // boolean
    Days,            // double precision, real, numeric: days since 1899-12-30
    TenThousandths,  // bigint currency
    Units,           // numeric, double precision, real: amount in euros
};

// The storage a column of kind `k` has with the type `typname` (pg_type's
// name: int4, varchar, ...), or Unreadable.
Storage storageFor(Kind k, const QString& typname);

// The kind the list sees for a column it cannot use as it is, so its type
// check names the mismatch; nullopt for a type no kind reads.
std::optional<Kind> naturalKind(const QString& typname);

// The types a column of kind `k` may have, for messages.
QString expectedTypes(Kind k);

// The canonical expression a quoted column is read and compared through.
QString readExpression(const QString& quotedColumn, Storage s);

// A value as its canonical expression yields it (null stays null).
Value readValue(const QVariant& v, Storage s);

// The parameter to compare a canonical expression with.
QVariant compareValue(const Value& v, Storage s);

// The parameter to store in the column itself.
QVariant writeValue(const Value& v, Storage s);

// Exact decimal text of an amount in ten-thousandths: 255000 -> "25.5000".
QString unitsText(std::int64_t tenThousandths);

}  // namespace store::postgres
