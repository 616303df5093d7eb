// The participant list as last read, kept on the desk's own disk.
//
// A desk on a server or a share writes the list it read at open beside its
// record. Started while that database does not answer, the desk opens this
// copy instead: the volunteer finds every participant as last read, and
// each action waits in the record (a write to the copy fails as the
// database being out of reach) until the real database opens and takes it,
// checked against the row there.
#pragma once

#include "store/store.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace store {

// Writes every row of `list` (open, on `db`) to `file`, whole or not at
// all. Throws StoreError when a row cannot be read or the file not written.
void writeSnapshot(Connection& db, ParticipantList& list, const QString& file);

// A backend over the copy in `file`, or null when there is none or it
// cannot be read. `taken` is set to when the copy was written.
std::unique_ptr<Backend> openSnapshot(const QString& file, QDateTime* taken = nullptr);

}  // namespace store
