// The demo participant list: realistic German names (umlauts, ß, double
// names, namesakes), clubs, fees, some checked in and some paid.
#pragma once

#include "store/sqlite_backend.h"

#include <cstdint>
#include <vector>

namespace admin {

// The same list a batch at a time, for lists too long to hold: only two
// bytes per participant are kept (the names, for later namesakes).
class DemoRows {
public:
    explicit DemoRows(int count);
    // Appends the next rows, at most `max`, to `out`; false when the list
    // is done.
    bool next(std::vector<store::sqlite::Row>& out, std::size_t max);

private:
    std::uint64_t state_;
    int count_;
    int i_ = 0;
    double regattaDay_;
    std::vector<std::uint8_t> names_;  // first and last name of each row so far
};

// `count` participants numbered 1..count, values in store Column order;
// the same list for the same count on every machine.
std::vector<store::sqlite::Row> demoRows(int count);

}  // namespace admin
