// The desk's text comparison: the order of the list on SQLite connections
// (case-insensitive, German letters where a reader of a German list looks
// for them) and the name search of every list, whatever its backend. Both
// come from ICU so no hand-written tables age quietly.
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace store {

// Replaces the NOCASE collation on this connection with ICU's German order
// at secondary strength (case ignored, ä right after a, ß as ss). Returns
// false when ICU or SQLite refuses; the caller reports it.
bool installTextOrder(sqlite3* db);

// The same order on UTF-16 text: -1, 0 or 1. The server's collation
// checkin_de is this order too, so a list sorted on the desk's side comes
// out as the database would sort it.
int compareListText(std::u16string_view a, std::u16string_view b);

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

// The skeleton the search index sorts names by: the decomposed fold with
// every mark dropped and every letter the list files under another (ø, æ)
// spelled as that one. A name that begins with a key always has a skeleton
// that begins with the key's skeleton. `marked` tells whether anything was
// dropped or spelled out. False when ICU fails.
bool searchSkeleton(std::u16string_view text, std::u16string& skeleton, bool& marked);
// The same for a key searchKey prepared; returns whether the key is plain,
// its skeleton the key itself.
bool keySkeleton(std::u16string_view key, std::u16string& skeleton);

}  // namespace store
