// The database's text order, on the cases that decide a desk's list.
#include "jet/collation.h"

#include <gtest/gtest.h>

namespace {

struct Pair {
    const char16_t* lower;
    const char16_t* higher;
};

class TextOrder : public testing::TestWithParam<Pair> {};

TEST_P(TextOrder, Compares)
{
    const Pair p = GetParam();
    EXPECT_LT(jet::compareText(p.lower, p.higher), 0);
    EXPECT_GT(jet::compareText(p.higher, p.lower), 0);
}

INSTANTIATE_TEST_SUITE_P(
    General, TextOrder,
    testing::Values(Pair{u"Abel", u"abt"},          // case never decides the letters
                    Pair{u"Muller", u"Müller"},     // the accent breaks the tie ...
                    Pair{u"Müller", u"Mullers"},    // ... but only after the letters
                    Pair{u"Meier", u"Meier-Lüdenscheid"},
                    Pair{u"Meierhof", u"Meier-Schulz"},  // the hyphen is set aside
                    Pair{u"OBrien", u"O'Brien"},
                    Pair{u"9", u"A"},
                    Pair{u"", u"A"},
                    Pair{u"Ärger", u"Zander"}));

TEST(TextOrder, CaseInsensitiveEquality)
{
    EXPECT_EQ(jet::compareText(u"MÜLLER", u"müller"), 0);
    EXPECT_EQ(jet::textSortKey(u"Straße"), jet::textSortKey(u"STRASSE"));
}

TEST(TextOrder, KeysForIndexesFollowTheOrder)
{
    // Descending keys invert the order; only the first 255 characters count.
    EXPECT_GT(jet::textSortKey(u"a", false), jet::textSortKey(u"b", false));
    const std::u16string longA(300, u'a');
    std::u16string longB = longA;
    longB[280] = u'b';
    EXPECT_EQ(jet::textSortKey(longA), jet::textSortKey(longB));
}

}  // namespace
