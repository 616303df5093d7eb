// Helpers of the SQLite backend that the admin tool and the tests share:
// creating a database in the layout the desk expects (store/SCHEMA.md),
// filling it, and opening one for reading only. They talk to SQLite directly and need no Qt application.
#pragma once

#include "store/store.h"

#include <functional>
#include <memory>
#include <functional>
#include <vector>

namespace store::sqlite {

// One participant, values in Column order.
using Row = std::array<Value, kColumnCount>;

// The table as our tools create it.
extern const char* const kCreateTeilnehmer;

// Creates a new database file holding the empty table Teilnehmer. Refuses
// (StoreError) when `path` already exists: nothing is ever overwritten.
void createTeilnehmerTable(const QString& path);

// Opens the file for reading only, whatever its permissions: nothing is
// written, not even the journal mode (the organiser's check).
std::unique_ptr<Backend> openReadOnly(const QString& path);

// Appends the rows in one transaction: all or nothing. The file must exist.
// `progress` (when given) hears how many rows are in; an exception it
// throws rolls the transaction back (Ctrl+C in the admin tool).
void insertRows(const QString& path, const std::vector<Row>& rows,
                const std::function<void(std::size_t done)>& progress = {});

// The same for a list too long to hold: `next` appends the next rows to
// its (emptied) batch and returns false when none are left; only one batch
// is in memory at a time, and all of them or none are stored.
using Batches = std::function<bool(std::vector<Row>& batch)>;
void insertRows(const QString& path, const Batches& next,
                const std::function<void(std::size_t done)>& progress = {});

}  // namespace store::sqlite
