// The desk's text comparison on SQLite connections: the order of the list
// (case-insensitive, German letters where a reader of a German list looks
// for them) and the case fold of the name search. Both come from ICU so no
// hand-written tables age quietly. The name search's comparison itself is
// here too, so every backend finds the same participants for a typed text.
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace store {

// Replaces the NOCASE collation on this connection with ICU's German order
// at secondary strength (case ignored, ä right after a, ß as ss), and adds
// the SQL function checkin_prefix(name, prefix): whether the name begins
// with the prefix after ICU's NFKC case fold on both (so "STRASS" finds
// "Straße"). Returns false when ICU or SQLite refuses; the caller reports it.
bool installTextOrder(sqlite3* db);

// The name search, accents optional as in the list order (which puts Ä
// with A): a volunteer types "ahr" for Ährenfeld, "dvor" for Dvořák. A
// letter typed without its accent finds it with or without one; a letter
// typed with an accent finds only that accent, so "Mül" still lands on
// Müller and not on a Muller before it. Case never counts, ß is ss.
//
// searchKey prepares the typed text once per search (NFKC case fold, then
// decomposed so that every accent is a mark of its own); beginsWithKey
// tests one name against it. Both return false when ICU fails.
bool searchKey(std::u16string_view typed, std::u16string& key);
bool beginsWithKey(std::u16string_view name, std::u16string_view key, bool& matches);

}  // namespace store
