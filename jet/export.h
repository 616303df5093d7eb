// Values as text, for the dump command and the conformance tests.
//
// One fixed, documented text form per kind, so a dump can be compared
// value for value with other readers' exports: numbers plain (Currency
// with four decimals, floating point with up to 15 significant digits
// (Single: 7), without trailing zeros), Yes/No as 1/0, Date/Time as
// "YYYY-MM-DD HH:MM:SS", binary data as upper-case hex, GUIDs in braces.
// CSV follows RFC 4180: text-like values in double quotes (quotes doubled),
// numbers bare, null as an empty field, CR LF between records.
#pragma once

#include "jet/database.h"

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace jet {

// The text of a value; empty for null.
std::string formatValue(const Value& v);
// The same text appended to `out`: no temporary strings, no printf, so a
// whole table can be formatted into one reused buffer.
void appendValue(std::string& out, const Value& v);

// The proleptic Gregorian date `days` after 1899-12-30 (the day count of a
// Date/Time value), without a date library's time zone or range limits.
struct CivilDate {
    long long year, month, day;
};
CivilDate civilDate(long long days);

// Whether CSV puts the column's values in quotes.
bool quotedInCsv(const Column& c);

// A whole table as CSV with a header row, handed to `sink` in pieces of
// about a megabyte, in order. A sink returning false stops the scan; that
// is reported as an output error.
// `guardFormulas`: a text that a spreadsheet would run as a formula
// (=, +, -, @, tab or CR first, possibly after apostrophes) gets one
// apostrophe in front, inside its quotes.
using CsvSink = std::function<bool(std::string_view piece)>;
Status writeCsv(const Database& db, const TableDef& table, const CsvSink& sink, bool guardFormulas = false);
Status writeCsv(const Database& db, const TableDef& table, std::ostream& out);

}  // namespace jet
