// The database's text order, on the cases that decide a desk's list.
#include "jet/collation.h"

#include <gtest/gtest.h>
#include <unicode/unorm2.h>

#include <vector>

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

namespace {

std::string inlinePart(const std::u16string& text, jet::TextOrder order)
{
    const std::string key = jet::textSortKey(text, true, order);
    return key.substr(0, key.find('\x01'));
}

constexpr jet::TextOrder kGeneralOrders[] = {jet::TextOrder::GeneralLegacy, jet::TextOrder::General};

// Letters with marks beyond Latin-1 sort with their base letter (the
// mark only breaks ties), in both General orders: every letter of Latin
// Extended-A and every Greek letter with a tonos or dialytika whose
// canonical decomposition starts with a base letter.
TEST(TextOrder, MarkedLettersBeyondLatin1SortWithTheirBase)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    ASSERT_TRUE(U_SUCCESS(status));
    int checked = 0;
    for (const auto& [from, to] : {std::pair{0x0100, 0x017F}, std::pair{0x0386, 0x03CE}}) {
        for (char16_t c = char16_t(from); c <= to; ++c) {
            UChar out[8];
            status = U_ZERO_ERROR;
            const int32_t n = unorm2_normalize(nfd, reinterpret_cast<const UChar*>(&c), 1, out, 8, &status);
            if (U_FAILURE(status) || n < 2)
                continue;  // no decomposition: a letter of its own (ı, ł, đ, ŋ, œ ...)
            const std::u16string base(1, char16_t(out[0]));
            for (jet::TextOrder order : kGeneralOrders) {
                EXPECT_EQ(inlinePart(std::u16string(1, c), order), inlinePart(base, order))
                    << "U+" << std::hex << int(c) << " order " << int(order);
                EXPECT_GT(jet::compareText(std::u16string(1, c), base, order), 0) << "U+" << std::hex << int(c);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 120);
}

TEST(TextOrder, NamesBeyondLatin1InAccessOrder)
{
    const std::vector<std::u16string> ordered{
        u"Cosic", u"Ćosić", u"Cosima", u"Dvorak", u"Dvořák", u"Dvorakova", u"Lukas", u"Łukasiewicz", u"Lutz",
        u"Nguyen", u"Nguyễn", u"Nguyet", u"Sahin", u"Şahin", u"Sahne", u"Zak", u"Žák", u"Zalewski",
        u"Αλέξης", u"Παπαδόπουλος", u"Алексей", u"Иванов", u"山田"};
    for (jet::TextOrder order : kGeneralOrders)
        for (std::size_t i = 1; i < ordered.size(); ++i)
            EXPECT_LT(jet::compareText(ordered[i - 1], ordered[i], order), 0) << i << " order " << int(order);
}

// Access sets the hyphens beyond Latin-1 aside like '-': they only break
// ties. In the legacy order a combining mark adds its code to the accent
// slot of the letter before it, which gives the composed letter's key (the
// newer order spells some composed letters out, ü as ue, so there they
// differ).
TEST(TextOrder, SetAsideMarksAndCombiningMarks)
{
    for (jet::TextOrder order : kGeneralOrders) {
        for (const char16_t* hyphen : {u"\u2010", u"\u2011", u"\u2013", u"\u2014"}) {
            const std::u16string joined = u"Meier" + std::u16string(hyphen) + u"Schulz";
            EXPECT_EQ(inlinePart(joined, order), inlinePart(u"MeierSchulz", order));
            EXPECT_LT(jet::compareText(u"Meierhof", joined, order), 0);
        }
    }
    EXPECT_EQ(jet::textSortKey(u"Dvor\u030Ca\u0301k"), jet::textSortKey(u"Dvořák"));
    EXPECT_EQ(jet::textSortKey(u"Mu\u0308ller"), jet::textSortKey(u"Müller"));
}

}  // namespace
