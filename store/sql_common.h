// What the two Qt SQL backends (SQLite and PostgreSQL) do alike: quoting
// names, keying a list statement, reading list columns, key lists and
// count rows from a result, and binding dates and amounts. Each backend
// keeps its own storage rules and error reporting; only logic that is the
// same for both lives here, so the desks behave alike on either.
#pragma once

#include "store/store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace store::sql {

// A name as a quoted SQL identifier ("a""b" for a"b).
QString quoted(const QString& name);

// The statement with `key` added as its first result column, right after
// the leading SELECT; throws StoreError when it does not begin with SELECT.
QString withKeyColumn(const QString& statement, const QString& key);

// The result columns after the key column: a participant column by its
// name (any case) takes that column's kind and declared type, anything
// else is a text expression.
std::vector<ResultColumn> resultColumns(const QSqlRecord& record, const std::array<Kind, kColumnCount>& kinds,
                                        const std::array<QString, kColumnCount>& declared);

// The first column of every remaining row, as row keys. The caller checks
// the query's error afterwards.
std::vector<RowKey> keysOf(QSqlQuery& q);

// The result column (after the key) named `name` in any case; -1 when
// there is none or more than one.
int uniqueColumn(const QSqlRecord& record, const QString& name);

// Where the last name and the number stand among a keyed list's result
// columns (after the key), found by name in any case; -1 when absent.
struct SearchColumns {
    int name = -1;
    int number = -1;
};
SearchColumns searchColumns(const QSqlRecord& record);

// The rows of a list statement keyed by withKeyColumn: per row its key and
// the last name and number (see Backend::ListResult), found by column name
// in any case; `read` gives the backend's value of a stored column. The
// caller checks the query's error afterwards.
void readList(QSqlQuery& q, Backend::ListResult& out,
              const std::function<Value(const QVariant& stored, Column column)>& read);

// The rows of a count query, which must return 'Anzahl' and 'checkin'
// (StoreError otherwise); `flag` reads the backend's stored flag, nullopt
// for null. The caller checks the query's error afterwards.
std::vector<CountRow> countRows(QSqlQuery& counts, std::optional<bool> (*flag)(const QVariant&));

// Parameters for a non-null date (days since 1899-12-30) and amount (ten-
// thousandths); a plain number stands for whole days or whole units.
QVariant daysParameter(const Value& v);
QVariant tenThousandthsParameter(const Value& v);

// A Qt SQL connection of its own, "<prefix>-<serial>", added by the
// constructor and closed and removed by the destructor: a backend that
// fails half way through its open (its constructor throws) leaves neither
// the connection nor its file or socket behind. `valid()` is false when
// Qt has no driver `driver`.
class NamedConnection {
public:
    NamedConnection(const QString& driver, const QString& prefix);
    ~NamedConnection();
    NamedConnection(const NamedConnection&) = delete;
    NamedConnection& operator=(const NamedConnection&) = delete;

    const QString& name() const { return name_; }
    bool valid() const;
    QSqlDatabase database() const;

private:
    QString name_;
};

}  // namespace store::sql
