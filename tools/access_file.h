// The admin tool's side of Access files: telling them apart by suffix,
// making a new file with the participant table, and appending participants
// to the table `Teilnehmer` of a file, whoever made it. Values arrive in the
// store's form (as CSV import and the demo list produce them) and are fitted
// to the columns the file actually has, so a bad value is refused with its
// row named before anything is written.
#pragma once

#include "store/sqlite_backend.h"

#include <QString>

#include <functional>
#include <vector>

namespace admin {

// True for paths ending in .accdb, any case (which our writer does not make).
bool isAccdbPath(const QString& path);

// A new Access 2000 file at `path` holding the empty participant table
// (primary key on TeilnehmerNr, index on NachName, Vorname). Refuses an
// existing file and .accdb (our writer makes Jet4 files only); throws
// StoreError with a German message.
void createParticipantFile(const QString& path);

// Names a row in messages: the CSV line it came from, or its position.
using RowName = std::function<QString(std::size_t index)>;

// Appends rows to the table Teilnehmer in one unit: every row is checked
// against the table's columns and unique indexes (the message names the
// row through `rowName`, counting from 0 over all batches) and written by
// one insert, which leaves the file untouched when anything fails. The
// rows come in batches: `next` fills the empty batch it is given and
// returns false when there are no more; an exception it throws passes
// through with nothing written. Returns the number of rows appended.
using ParticipantBatches = std::function<bool(std::vector<store::sqlite::Row>& batch)>;
std::size_t appendParticipants(const QString& path, const ParticipantBatches& next, const RowName& rowName);

// The same for a list at hand; returns the seconds it took.
double appendParticipants(const QString& path, const std::vector<store::sqlite::Row>& rows,
                          const RowName& rowName);

}  // namespace admin
