// The participant list as an .xlsx workbook for organisers who work in a
// spreadsheet: typed cells, a bold header with filter buttons, the header
// row frozen.
#pragma once

#include <QString>

namespace store {
class ParticipantList;
}

namespace admin {

// Writes the open list to `target`, which must not exist yet; returns the
// exit code and has printed what happened. A failure or Ctrl+C leaves no
// file behind.
int writeWorkbook(store::ParticipantList& list, const QString& target);

}  // namespace admin
