// The admin tool's side of a PostgreSQL server: one session of its own
// (dump and check look at any table of the public schema, not only the
// participant list the store knows), and writing participants into the
// table `teilnehmer` in one transaction, fitted to the column types the
// table actually has. The password of a connection text never appears in
// anything shown to the user.
#pragma once

#include "store/sqlite_backend.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QSqlError;

namespace admin {

class PgServer {
public:
    // Connects; throws StoreError (German, without the password) when the
    // text is malformed or the server refuses.
    explicit PgServer(const QString& uri);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    QSqlQuery query() const;
    QSqlDatabase database() const;

    // Runs `sql` (or the prepared `q`); throws StoreError with the server's
    // words when it fails.
    void run(QSqlQuery& q, const QString& sql);
    void exec(QSqlQuery& q);

    // Tables (plain and partitioned) of the schema public, by name.
    QStringList tables();

    void begin();
    void commit();
    void rollback();  // never throws

    [[noreturn]] void fail(const QSqlError& e) const;

private:
    QString name_;
};

// Names a row in messages: the CSV line it came from, or its position.
using RowName = std::function<QString(std::size_t index)>;

enum class TableMode { MustCreate, CreateWhenMissing };

// Writes the rows `next` hands over batch by batch (see
// store::sqlite::insertRows) into `teilnehmer` in one transaction, creating the table
// in our layout first (MustCreate refuses an existing one). An existing
// table is written in the types its columns have; a column the desk could
// not read is refused by name. A row the server refuses is named through
// `rowName` and nothing at all is kept. Returns true when the table was
// created. `progress` (when given) hears how many rows are in; an exception
// it throws rolls everything back.
bool storeParticipants(const QString& uri, const store::sqlite::Batches& next, const RowName& rowName,
                       TableMode mode, const std::function<void(std::size_t done)>& progress = {});
// The same for rows held in memory.
bool storeParticipants(const QString& uri, const std::vector<store::sqlite::Row>& rows,
                       const RowName& rowName, TableMode mode,
                       const std::function<void(std::size_t done)>& progress = {});

}  // namespace admin
