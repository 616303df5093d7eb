// Builds the sort keys of Access's text orders (see collation.h) from the
// per-character codes in collation_codes.cpp.
//
// A key is, in this order: the inline codes of the characters (what the
// order mostly rests on), an end mark, the extra codes (accents, one slot
// per character with inline codes), then, when any character needs them,
// the flags of the Japanese kana and the codes of the set-aside marks with
// their positions. Each part only decides when all earlier parts are equal,
// which is how "Muller" < "Müller" < "Mullers". Access 97 keys have only
// the first two parts, and no end mark when the second is empty.
#include "jet/collation.h"

#include "jet/collation_codes.h"

#include <vector>

namespace jet {
namespace {

constexpr std::size_t kMaxIndexedChars = 255;
constexpr std::uint8_t kEndText = 0x01;
constexpr std::uint8_t kEndKey = 0x00;
constexpr std::uint8_t kExtraPlaceholder = 0x02;  // a character without extra code
constexpr std::uint8_t kUnprintableMidfix = 0x06;
constexpr int kUnprintableStart = 7;
constexpr int kUnprintableStep = 4;
constexpr int kUnprintableFlag = 0x8000;
// Kana flags: two bits each, three to a byte under a set top bit; the
// common (unmarked) flag at the end says nothing and is left off.
constexpr std::uint8_t kKanaMarked = 0x02;
constexpr std::uint8_t kKanaPlain = 0x03;
constexpr std::uint8_t kKanaByteStart = 0x80;
constexpr std::uint8_t kKanaSuffix[] = {0xFF, 0x02, 0x80, 0xFF, 0x80};
constexpr std::uint8_t kKanaBeforeUnprintables = 0xFF;

struct Codes {
    char type = 'X';
    std::string_view inlineCodes;
    std::string_view extraCodes;
    bool marked = false;
};

Codes codesOf(char16_t c, TextOrder order)
{
    const std::uint32_t* table = codes::kGeneralLegacy;
    std::size_t size = std::size(codes::kGeneralLegacy);
    if (order == TextOrder::General) {
        table = codes::kGeneral;
        size = std::size(codes::kGeneral);
    } else if (order == TextOrder::General97) {
        table = codes::kGeneral97;
        size = std::size(codes::kGeneral97);
    }
    if (c >= size)
        return {};
    const auto* r = reinterpret_cast<const char*>(codes::kPool + table[c]);
    Codes out;
    out.type = r[0];
    const std::size_t inlineLen = std::uint8_t(r[1]);
    out.inlineCodes = {r + 2, inlineLen};
    const std::size_t extraLen = std::uint8_t(r[2 + inlineLen]);
    out.extraCodes = {r + 3 + inlineLen, extraLen};
    out.marked = r[3 + inlineLen + extraLen] != 0;
    return out;
}

}  // namespace

TextOrder textOrderOf(bool jet3, std::uint16_t sortOrderVersion)
{
    if (jet3)
        return TextOrder::General97;
    return sortOrderVersion == 0 ? TextOrder::GeneralLegacy : TextOrder::General;
}

std::string textSortKey(std::u16string_view text, bool ascending, TextOrder order)
{
    if (text.size() > kMaxIndexedChars)
        text = text.substr(0, kMaxIndexedChars);

    std::string key;
    std::string extras;           // one code (or placeholder) per slot
    std::size_t extraSlots = 0;   // slots `extras` covers
    std::string unprintables;
    std::vector<std::uint8_t> kana;
    std::size_t position = 0;  // characters with inline codes so far

    // Placeholders up to slot `slot`, so a code stays tied to its character.
    const auto padExtras = [&](std::size_t slot) {
        if (slot > extraSlots) {
            extras.append(slot - extraSlots, char(kExtraPlaceholder));
            extraSlots = slot;
        }
    };

    for (char16_t c : text) {
        const Codes cc = codesOf(c, order);
        const std::size_t here = position;
        if (cc.type == 'X')
            continue;
        if (!cc.inlineCodes.empty()) {
            key += cc.inlineCodes;
            ++position;
        }
        switch (cc.type) {
        case 'I':
        case 'Z':
            if (!cc.extraCodes.empty()) {
                padExtras(here);
                extras += cc.extraCodes;
                ++extraSlots;
            }
            if (cc.type == 'Z')
                kana.push_back(cc.marked ? kKanaMarked : kKanaPlain);
            break;
        case 'P':
            // A combining mark changes the extra code of the character
            // before it (an accent of its own when it had none).
            padExtras(here == 0 ? 1 : here);
            if (!cc.extraCodes.empty())
                extras.back() = char(std::uint8_t(extras.back()) + std::uint8_t(cc.extraCodes[0]));
            break;
        case 'U': {
            // The position counts extra slots written or still pending.
            const std::size_t at = extras.empty() ? here : extras.size() + (here - extraSlots);
            const int offset = (kUnprintableStart + kUnprintableStep * int(at)) | kUnprintableFlag;
            unprintables.push_back(char((offset >> 8) & 0xFF));
            unprintables.push_back(char(offset & 0xFF));
            unprintables.push_back(char(kUnprintableMidfix));
            unprintables += cc.extraCodes;
            break;
        }
        default: break;
        }
    }
    // Trailing characters without extra code say nothing.
    while (!extras.empty() && std::uint8_t(extras.back()) <= kExtraPlaceholder)
        extras.pop_back();
    // Access 97 ends a key without extra codes right after the inline ones.
    if (order != TextOrder::General97 || !extras.empty())
        key.push_back(char(kEndText));
    key += extras;
    if (!kana.empty() || !unprintables.empty()) {
        key.push_back(char(kEndText));
        key.push_back(char(kEndText));
    }
    if (!kana.empty()) {
        while (!kana.empty() && kana.back() == kKanaPlain)
            kana.pop_back();
        for (std::size_t i = 0; i < kana.size(); i += 3) {
            std::uint8_t b = kKanaByteStart;
            for (std::size_t j = 0; j < 3 && i + j < kana.size(); ++j)
                b |= std::uint8_t(kana[i + j] << (4 - 2 * j));
            key.push_back(char(b));
        }
        key.append(reinterpret_cast<const char*>(kKanaSuffix), sizeof kKanaSuffix);
        if (!unprintables.empty())
            key.push_back(char(kKanaBeforeUnprintables));
    }
    if (!unprintables.empty()) {
        key.push_back(char(kEndText));
        key += unprintables;
    }

    if (!ascending) {
        key.push_back(char(kEndKey));
        for (char& b : key)
            b = char(~std::uint8_t(b));
    }
    key.push_back(char(kEndKey));
    return key;
}

int compareText(std::u16string_view a, std::u16string_view b, TextOrder order)
{
    // char_traits<char> compares as unsigned char, as the keys need.
    const int r = textSortKey(a, true, order).compare(textSortKey(b, true, order));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace jet
