// The desk's text comparison on SQLite connections: the order of the list
// (case-insensitive, German letters where a reader of a German list looks
// for them) and the case fold of the name search. Both come from ICU so no
// hand-written tables age quietly.
#pragma once

struct sqlite3;

namespace store {

// Replaces the NOCASE collation on this connection with ICU's German order
// at secondary strength (case ignored, ä right after a, ß as ss), and adds
// the SQL function checkin_prefix(name, prefix): whether the name begins
// with the prefix after ICU's NFKC case fold on both (so "STRASS" finds
// "Straße"). Returns false when ICU or SQLite refuses; the caller reports it.
bool installTextOrder(sqlite3* db);

}  // namespace store
