// Helpers of the PostgreSQL backend that the admin tool and the tests share:
// creating the participant table in an existing database in the layout the
// desk expects (store/SCHEMA.md), and filling it. Connection texts have the
// form postgresql://user:password@host:port/dbname.
#pragma once

#include "store/postgres_schema.h"
#include "store/store.h"

#include <QSqlDatabase>

#include <functional>
#include <memory>
#include <vector>

namespace store {

// The backend for server addresses (openBackend chooses it).
std::unique_ptr<Backend> openPostgresBackend(const QString& connection);

}  // namespace store

namespace store::postgres {

// One participant, values in Column order.
using Row = std::array<Value, kColumnCount>;

// Creates the case-insensitive German collation and the empty table
// teilnehmer in the database. Refuses (StoreError) when the table exists:
// nothing is ever overwritten.
void createTeilnehmerTable(const QString& connection);

// Appends the rows in one transaction: all or nothing.
void insertRows(const QString& connection, const std::vector<Row>& rows);

// Many rows into a table through `COPY ... FROM STDIN` on the session of
// `db` (a QPSQL connection), inside the transaction open there: the
// server's fastest way in. One batch is on its way at a time, and the
// server takes it in while the caller reads the next.
class RowCopy {
public:
    // `columns` in Column order, each written as its `storage` says.
    RowCopy(const QSqlDatabase& db, const QString& table, const QStringList& columns,
            const std::array<Storage, kColumnCount>& storage);
    ~RowCopy();  // leaves the session idle, whatever is still pending
    RowCopy(const RowCopy&) = delete;
    RowCopy& operator=(const RowCopy&) = delete;

    // Runs `before` (statements each ending in ';', or nothing) and the
    // copy of `rows` in one round trip; returns once the rows are on their
    // way. A text PostgreSQL cannot hold (a NUL character) is refused
    // before anything is sent, named through `rowName(index in rows)`.
    // Throws StoreError when the session is gone.
    void send(const QString& before, const std::vector<Row>& rows,
              const std::function<QString(std::size_t)>& rowName);

    // Waits until the server has taken in what `send` sent. False when it
    // refused something (`before` or a row): the transaction then waits for
    // a rollback, to a savepoint or whole. Throws StoreError when the
    // session is gone.
    bool finish();

    // The server's words for the last refusal.
    QString refusal() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace store::postgres
