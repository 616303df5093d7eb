// ICU behind the text order of SQLite connections (see text_order.h).
//
// The file's text columns are declared COLLATE NOCASE, so any SQLite tool
// reads them in ASCII case-insensitive order, and the list statement's
// plain "order by Nachname,vorname" picks the column collation up. On our
// own connections NOCASE is replaced by the ICU collator, which puts
// umlauts and ß where a German reader expects them. The columns must not
// carry an index with NOCASE: its stored order would disagree with ours.
#include "store/text_order.h"

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>

#include <cstring>
#include <vector>

namespace store {

namespace {

int compareUtf8(void* collator, int lengthA, const void* a, int lengthB, const void* b)
{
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

// checkin_fold(x): NFKC case fold of a text, NULL for NULL.
void foldFunction(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = static_cast<const UChar*>(sqlite3_value_text16(argv[0]));
    const int length = sqlite3_value_bytes16(argv[0]) / 2;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status) || !text) {
        sqlite3_result_error(context, "case fold unavailable", -1);
        return;
    }
    // Folding grows a text by at most a factor of three (ß -> ss, ligatures).
    std::vector<UChar> out(static_cast<size_t>(length) * 3 + 8);
    const int32_t n = unorm2_normalize(fold, text, length, out.data(),
                                       static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        status = U_ZERO_ERROR;
        unorm2_normalize(fold, text, length, out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) {
        sqlite3_result_error(context, "case fold failed", -1);
        return;
    }
    sqlite3_result_text16(context, out.data(), n * 2, SQLITE_TRANSIENT);
}

}  // namespace

bool installTextOrder(sqlite3* db)
{
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("de", &status);
    if (U_FAILURE(status))
        return false;
    ucol_setStrength(collator, UCOL_SECONDARY);
    // Unlike SQLite's other interfaces, a failed registration leaves the
    // collator to us.
    if (sqlite3_create_collation_v2(db, "NOCASE", SQLITE_UTF8, collator, compareUtf8,
                                    closeCollator) != SQLITE_OK) {
        ucol_close(collator);
        return false;
    }
    return sqlite3_create_function_v2(db, "checkin_fold", 1,
                                      SQLITE_UTF16 | SQLITE_DETERMINISTIC, nullptr, foldFunction,
                                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace store
