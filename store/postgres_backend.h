// Helpers of the PostgreSQL backend that the admin tool and the tests share:
// creating the participant table in an existing database in the layout the
// desk expects (store/SCHEMA.md), and filling it. Connection texts have the
// form postgresql://user:password@host:port/dbname.
#pragma once

#include "store/postgres_schema.h"
#include "store/store.h"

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

}  // namespace store::postgres
