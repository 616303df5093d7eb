// The database's text order ("General" sort order of Jet4/ACE files).
//
// Access does not compare text by code points: it maps each character to
// sort codes and compares the resulting byte strings. Letters compare
// without regard to case, accented letters sort with their base letter
// (the accent only breaks ties), and a few marks such as the hyphen and the
// apostrophe are set aside and only break ties too. ORDER BY uses this
// order, and the same bytes are the keys of text indexes, which is why both
// live here: an index written in another order would look damaged to
// Access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jet {

// The sort key of a text: comparing keys bytewise (unsigned) gives the
// database's text order. For an ascending index this is the key as stored
// after the entry's flag byte; `ascending = false` gives the inverted form
// descending indexes store. Only the first 255 characters count, as in
// Access. Characters beyond Latin-1 have no published codes here: they sort
// after all Latin-1 characters, by code point.
std::string textSortKey(std::u16string_view text, bool ascending = true);

// <0, 0, >0 in the database's text order.
int compareText(std::u16string_view a, std::u16string_view b);

}  // namespace jet
