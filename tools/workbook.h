// The participant list as an .xlsx workbook for organisers who work in a
// spreadsheet: typed cells, a bold header with filter buttons, the header
// row frozen.
#pragma once

#include <QString>

#include <array>
#include <functional>

#include "store/store.h"

namespace store {
class ParticipantList;
}

namespace admin {

// The header a spreadsheet user reads ("Nachname", "Bezahlt am"), used by
// the workbook and the --excel CSV; import takes these as well as the
// database's column names.
QString germanHeader(store::Column column);

// Writes the open list to `target`, which must not exist yet; returns the
// exit code and has printed what happened. A failure or Ctrl+C leaves no
// file behind.
// `keep` (when set) chooses the rows written.
using RowFilter = std::function<bool(const std::array<store::Value, store::kColumnCount>& row)>;
int writeWorkbook(store::ParticipantList& list, const QString& target, const RowFilter& keep = {});

}  // namespace admin
