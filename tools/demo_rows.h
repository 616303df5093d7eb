// The demo participant list: realistic German names (umlauts, ß, double
// names, namesakes), clubs, fees, some checked in and some paid.
#pragma once

#include "store/sqlite_backend.h"

#include <vector>

namespace admin {

// `count` participants numbered 1..count, values in store Column order;
// the same list for the same count on every machine.
std::vector<store::sqlite::Row> demoRows(int count);

}  // namespace admin
