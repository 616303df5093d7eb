// ICU behind the text order of SQLite connections (see text_order.h).
//
// The file's text columns are declared COLLATE NOCASE, so any SQLite tool
// reads them in ASCII case-insensitive order, and the list statement's
// plain "order by Nachname,vorname" picks the column collation up. On our
// own connections NOCASE is replaced by the ICU collator, which puts
// umlauts and ß where a German reader expects them. The columns must not
// carry an index with NOCASE: its stored order would disagree with ours.
#include "store/text_order.h"
#include "store/unicode.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace store {

namespace {

template <typename Char>
bool isAsciiLetter(Char c)
{
    return c < 0x80 && (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// Most names are plain ASCII letters, where German order at this strength
// is the alphabet without regard to case; the sort of a long list spends
// most of its time in these comparisons, so they are settled here while
// both texts are such letters. Anything else goes to ICU.
template <typename Char>
bool compareLetters(const Char* a, std::size_t lengthA, const Char* b, std::size_t lengthB, int& result)
{
    const std::size_t n = lengthA < lengthB ? lengthA : lengthB;
    for (std::size_t i = 0; i < n; ++i) {
        if (!isAsciiLetter(a[i]) || !isAsciiLetter(b[i]))
            return false;
        const int x = a[i] | 0x20, y = b[i] | 0x20;
        if (x != y) {
            result = x < y ? -1 : 1;
            return true;
        }
    }
    if (lengthA == lengthB) {
        result = 0;
        return true;
    }
    // One is a prefix of the other: a further letter sorts the longer
    // after it; a further accent or sign is ICU's to weigh.
    if (!isAsciiLetter(lengthA > n ? a[n] : b[n]))
        return false;
    result = lengthA < lengthB ? -1 : 1;
    return true;
}

UCollator* openListCollator()
{
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("de", &status);
    if (U_FAILURE(status))
        return nullptr;
    ucol_setStrength(collator, UCOL_SECONDARY);
    return collator;
}

int compareUtf8(void* collator, int lengthA, const void* a, int lengthB, const void* b)
{
    if (int result; compareLetters(static_cast<const unsigned char*>(a), std::size_t(lengthA),
                                   static_cast<const unsigned char*>(b), std::size_t(lengthB), result))
        return result;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r =
        ucol_strcollUTF8(static_cast<UCollator*>(collator), static_cast<const char*>(a), lengthA,
                         static_cast<const char*>(b), lengthB, &status);
    if (U_FAILURE(status)) {
        // Invalid UTF-8 in the file: fall back to byte order so the sort
        // stays a total order instead of failing.
        const int n = lengthA < lengthB ? lengthA : lengthB;
        const int c = std::memcmp(a, b, static_cast<size_t>(n));
        return c != 0 ? c : lengthA - lengthB;
    }
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

void closeCollator(void* collator) { ucol_close(static_cast<UCollator*>(collator)); }

// NFKC case fold of `length` UTF-16 units into `out`; false when ICU fails.
bool fold(const UChar* text, int32_t length, std::vector<UChar>& out)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* folder = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status))
        return false;
    // Folding grows a text by at most a factor of three (ß -> ss, ligatures).
    out.resize(static_cast<size_t>(length) * 3 + 8);
    int32_t n = unorm2_normalize(folder, text, length, out.data(), static_cast<int32_t>(out.size()),
                                 &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        status = U_ZERO_ERROR;
        n = unorm2_normalize(folder, text, length, out.data(), static_cast<int32_t>(out.size()),
                             &status);
    }
    if (U_FAILURE(status))
        return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

}  // namespace

bool installTextOrder(sqlite3* db)
{
    UCollator* collator = openListCollator();
    if (!collator)
        return false;
    // Unlike SQLite's other interfaces, a failed registration leaves the
    // collator to us.
    if (sqlite3_create_collation_v2(db, "NOCASE", SQLITE_UTF8, collator, compareUtf8,
                                    closeCollator) != SQLITE_OK) {
        ucol_close(collator);
        return false;
    }
    return true;
}

int compareListText(std::u16string_view a, std::u16string_view b)
{
    if (int result; compareLetters(a.data(), a.size(), b.data(), b.size(), result))
        return result;
    // Opened once; the desk sorts on one thread.
    static UCollator* const collator = openListCollator();
    if (!collator)
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    const UCollationResult r =
        ucol_strcoll(collator, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                     reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()));
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

namespace {

// The name search's fold: NFKC case fold, then canonical decomposition.
bool decomposedFold(std::u16string_view text, std::u16string& out)
{
    std::vector<UChar> folded;
    if (!fold(reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), folded))
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status))
        return false;
    // Decomposition grows a text by at most a factor of four (Hangul, stacked marks).
    out.assign(folded.size() * 4 + 8, u'\0');
    const int32_t n = unorm2_normalize(nfd, folded.data(), static_cast<int32_t>(folded.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status))
        return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

bool isMark(char16_t c) { return u_charType(c) == U_NON_SPACING_MARK; }

// Letters the list order files with another letter (ICU's German order at
// primary strength puts ø with o, æ with ae) although no decomposition
// splits them into a base and a mark.
std::u16string_view baseOf(char16_t c)
{
    switch (c) {
    case u'ø': return u"o";
    case u'ł': return u"l";
    case u'đ':
    case u'ð': return u"d";
    case u'ħ': return u"h";
    case u'æ': return u"ae";
    case u'œ': return u"oe";
    default: return {};
    }
}

// Whether an ASCII character followed by `next` folds as it would alone:
// true when `next` is ASCII or a precomposed Latin letter, which neither
// combines with it nor vanishes in the fold.
bool foldsApart(char16_t next) { return next < 0x80 || (next >= 0xC0 && next < 0x250); }

}  // namespace

bool searchKey(std::u16string_view typed, std::u16string& key)
{
    return decomposedFold(typed, key);
}

bool beginsWithKey(std::u16string_view name, std::u16string_view key, bool& matches)
{
    matches = false;
    if (key.empty()) {
        matches = !name.empty();
        return true;
    }
    // Most names are refused at their first letters without ICU: an ASCII
    // letter that folds apart from its neighbour is its own lower case.
    size_t i = 0;
    size_t j = 0;
    for (; i < key.size() && j < name.size(); ++i, ++j) {
        const char16_t c = name[j];
        if (c >= 0x80 || (j + 1 < name.size() && !foldsApart(name[j + 1])))
            break;
        if ((c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c) != key[i])
            return true;
    }
    if (i == key.size() || j == name.size()) {
        matches = i == key.size();
        return true;
    }
    // Only the head of the rest can matter; it is cut after whole letters
    // with their marks, so no accent is lost at the cut.
    size_t end = std::min(name.size(), j + (key.size() - i) * 4 + 8);
    while (end < name.size() && (isMark(name[end]) || (name[end] >= 0xDC00 && name[end] < 0xE000)))
        ++end;
    std::u16string rest;
    if (!decomposedFold(name.substr(j, end - j), rest))
        return false;
    for (size_t r = 0; i < key.size() && r < rest.size(); ++r) {
        if (rest[r] == key[i]) {
            ++i;
            continue;
        }
        if (isMark(rest[r]))
            continue;  // an accent the typed text leaves out
        const std::u16string_view base = baseOf(rest[r]);
        size_t b = 0;
        while (b < base.size() && i < key.size() && base[b] == key[i])
            ++b, ++i;
        if (base.empty() || (b < base.size() && i < key.size()))
            return true;
    }
    matches = i == key.size();
    return true;
}

bool keySkeleton(std::u16string_view key, std::u16string& skeleton)
{
    skeleton.clear();
    bool plain = true;
    for (const char16_t c : key) {
        if (isMark(c)) {
            plain = false;
            continue;
        }
        const std::u16string_view base = baseOf(c);
        if (base.empty()) {
            skeleton.push_back(c);
        } else {
            plain = false;
            skeleton.append(base);
        }
    }
    return plain;
}

bool searchSkeleton(std::u16string_view text, std::u16string& skeleton, bool& marked)
{
    std::u16string decomposed;
    if (!decomposedFold(text, decomposed))
        return false;
    marked = !keySkeleton(decomposed, skeleton);
    return true;
}

}  // namespace store
