// The ICU calls the desk's text order makes. Windows before 10 version 1903
// has no ICU of its own, nor has Wine; there the system's German sort
// (CompareStringEx) and Qt's Unicode tables answer the same calls, so the
// code above them stays one.
#pragma once

#ifndef _WIN32

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>

#else

#include <QChar>
#include <QString>

#include <windows.h>

#include <cstdint>
#include <cstring>

using UChar = char16_t;
using UChar32 = std::int32_t;

enum UErrorCode { U_ZERO_ERROR = 0, U_ILLEGAL_ARGUMENT_ERROR = 1, U_INVALID_CHAR_FOUND = 10,
                  U_BUFFER_OVERFLOW_ERROR = 15 };
inline bool U_FAILURE(UErrorCode e) { return e > U_ZERO_ERROR; }
inline bool U_SUCCESS(UErrorCode e) { return e <= U_ZERO_ERROR; }

enum UCollationResult { UCOL_LESS = -1, UCOL_EQUAL = 0, UCOL_GREATER = 1 };
enum UCollationStrength { UCOL_PRIMARY = 0, UCOL_SECONDARY = 1, UCOL_TERTIARY = 2 };
enum UCharCategory { U_NON_SPACING_MARK = 6 };

// A German collator; the strength picks what CompareStringEx ignores.
struct UCollator {
    DWORD flags = 0;
};

inline UCollator* ucol_open(const char*, UErrorCode* status)
{
    *status = U_ZERO_ERROR;
    return new UCollator;
}

inline void ucol_setStrength(UCollator* c, UCollationStrength strength)
{
    c->flags = strength == UCOL_PRIMARY     ? LINGUISTIC_IGNORECASE | LINGUISTIC_IGNOREDIACRITIC
               : strength == UCOL_SECONDARY ? LINGUISTIC_IGNORECASE
                                            : 0;
}

inline void ucol_close(UCollator* c) { delete c; }

inline UCollationResult ucol_strcoll(const UCollator* c, const UChar* a, std::int32_t lengthA, const UChar* b,
                                     std::int32_t lengthB)
{
    const int r = ::CompareStringEx(L"de-DE", c->flags, reinterpret_cast<LPCWCH>(a), lengthA,
                                    reinterpret_cast<LPCWCH>(b), lengthB, nullptr, nullptr, 0);
    if (r == 0) {
        // Refused (never for valid arguments): code unit order keeps the sort total.
        const std::int32_t n = lengthA < lengthB ? lengthA : lengthB;
        for (std::int32_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return a[i] < b[i] ? UCOL_LESS : UCOL_GREATER;
        return lengthA < lengthB ? UCOL_LESS : lengthA > lengthB ? UCOL_GREATER : UCOL_EQUAL;
    }
    return r == CSTR_LESS_THAN ? UCOL_LESS : r == CSTR_GREATER_THAN ? UCOL_GREATER : UCOL_EQUAL;
}

// Invalid UTF-8 fails as ICU's does, so the caller's fallback applies.
inline UCollationResult ucol_strcollUTF8(const UCollator* c, const char* a, std::int32_t lengthA, const char* b,
                                         std::int32_t lengthB, UErrorCode* status)
{
    auto wide = [&](const char* text, std::int32_t length, std::wstring& out) {
        if (length == 0)
            return true;
        const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
        if (n <= 0)
            return false;
        out.resize(std::size_t(n));
        return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, out.data(), n) == n;
    };
    std::wstring x, y;
    if (!wide(a, lengthA, x) || !wide(b, lengthB, y)) {
        *status = U_INVALID_CHAR_FOUND;
        return UCOL_EQUAL;
    }
    *status = U_ZERO_ERROR;
    return ucol_strcoll(c, reinterpret_cast<const UChar*>(x.data()), std::int32_t(x.size()),
                        reinterpret_cast<const UChar*>(y.data()), std::int32_t(y.size()));
}

struct UNormalizer2 {
    bool caseFold;
};

// NFKC case fold: compatibility decomposition, full case fold, composition.
inline const UNormalizer2* unorm2_getNFKCCasefoldInstance(UErrorCode* status)
{
    static const UNormalizer2 folder{true};
    *status = U_ZERO_ERROR;
    return &folder;
}

inline const UNormalizer2* unorm2_getNFDInstance(UErrorCode* status)
{
    static const UNormalizer2 nfd{false};
    *status = U_ZERO_ERROR;
    return &nfd;
}

inline std::int32_t unorm2_normalize(const UNormalizer2* n, const UChar* text, std::int32_t length, UChar* out,
                                     std::int32_t capacity, UErrorCode* status)
{
    const QString in = QString::fromUtf16(text, length);
    // Qt folds one unit to one unit; going through the upper case first
    // gives the full fold that turns ß into ss, as ICU's does.
    const QString result = n->caseFold ? in.normalized(QString::NormalizationForm_KD)
                                             .toUpper()
                                             .toCaseFolded()
                                             .normalized(QString::NormalizationForm_KC)
                                             .replace(QChar(0x00DF), QStringLiteral("ss"))  // from the capital ẞ
                                       : in.normalized(QString::NormalizationForm_D);
    const auto size = std::int32_t(result.size());
    if (size > capacity) {
        *status = U_BUFFER_OVERFLOW_ERROR;
        return size;
    }
    std::memcpy(out, result.utf16(), std::size_t(size) * sizeof(UChar));
    *status = U_ZERO_ERROR;
    return size;
}

inline std::int8_t u_charType(UChar32 c)
{
    return QChar::category(char32_t(c)) == QChar::Mark_NonSpacing ? U_NON_SPACING_MARK : 0;
}

#endif
