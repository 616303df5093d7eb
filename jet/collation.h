// The database's text orders: the "General" sort order of Access files.
//
// Access does not compare text by code points: it maps each character to
// sort codes and compares the resulting byte strings. Letters compare
// without regard to case, accented letters sort with their base letter
// (the accent only breaks ties), and a few marks such as the hyphen and the
// apostrophe are set aside and only break ties too. ORDER BY uses this
// order, and the same bytes are the keys of text indexes, which is why both
// live here: an index written in another order would look damaged to
// Access. Three generations of the codes exist; a file's header says which
// one its indexes use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jet {

enum class TextOrder {
    General97,      // Jet3 (Access 97) files
    GeneralLegacy,  // Jet4 and ACE files up to Access 2007, and what we create
    General,        // files made by Access 2010 and later ("General" sort order, version 1)
};

// The order a file's indexes use, from its format version and the version
// half of its sort-order field (zero: the legacy codes).
TextOrder textOrderOf(bool jet3, std::uint16_t sortOrderVersion);

// The sort key of a text: comparing keys bytewise (unsigned) gives the
// order. For an ascending index this is the key as stored after the
// entry's flag byte; `ascending = false` gives the inverted form
// descending indexes store. Only the first 255 characters count, as in
// Access.
std::string textSortKey(std::u16string_view text, bool ascending = true,
                        TextOrder order = TextOrder::GeneralLegacy);

// <0, 0, >0 in the given text order.
int compareText(std::u16string_view a, std::u16string_view b, TextOrder order = TextOrder::GeneralLegacy);

}  // namespace jet
