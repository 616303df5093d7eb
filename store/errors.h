// How each backend turns its database's own failures into a StoreError:
// the reason from the error code, the message from the reason (see
// store.h), the database's German or English detail appended where it
// helps. One function per backend, so a table of codes can pin them all.
#pragma once

#include "jet/status.h"
#include "store/store.h"

namespace store {

// An engine failure on the Access file `file`.
StoreError jetError(const jet::Status& status, const QString& file);

// An SQLite result code (primary or extended) on the file `file`, with
// SQLite's own text.
StoreError sqliteError(int code, const QString& detail, const QString& file);

// A PostgreSQL SQLSTATE with the server's text; an empty state means the
// server never answered.
StoreError postgresError(const QString& state, const QString& detail);

}  // namespace store
