// Builds the sort keys of the "General" text order (see collation.h).
//
// A key has up to four parts: the primary codes of the characters (what
// the order mostly rests on), then the accent codes, then the codes of the
// set-aside marks with their positions. Each part only decides when all
// earlier parts are equal, which is how "Muller" < "Müller" < "Mullers".
#include "jet/collation.h"


namespace jet {
namespace {

enum class K : std::uint8_t {
    Ignored,      // contributes nothing (NUL)
    Simple,       // primary codes only
    Accented,     // primary codes plus an accent code
    Unprintable,  // no primary code; a code with its position at the end
};

struct CharCodes {
    K kind;
    std::uint8_t primaryLen;
    std::uint8_t primary[2];
    std::uint8_t extraLen;
    std::uint8_t extra[2];
};

// Codes of U+0000..U+00FF, as Access computes them for the General order.
constexpr CharCodes kLatin1[256] = {
    {K::Ignored, 0, {}, 0, {}},  // U+0000
    {K::Unprintable, 0, {}, 1, {0x03}},  // U+0001
    {K::Unprintable, 0, {}, 1, {0x04}},  // U+0002
    {K::Unprintable, 0, {}, 1, {0x05}},  // U+0003
    {K::Unprintable, 0, {}, 1, {0x06}},  // U+0004
    {K::Unprintable, 0, {}, 1, {0x07}},  // U+0005
    {K::Unprintable, 0, {}, 1, {0x08}},  // U+0006
    {K::Unprintable, 0, {}, 1, {0x09}},  // U+0007
    {K::Unprintable, 0, {}, 1, {0x0A}},  // U+0008
    {K::Simple, 2, {0x08, 0x03}, 0, {}},  // U+0009
    {K::Simple, 2, {0x08, 0x04}, 0, {}},  // U+000A
    {K::Simple, 2, {0x08, 0x05}, 0, {}},  // U+000B
    {K::Simple, 2, {0x08, 0x06}, 0, {}},  // U+000C
    {K::Simple, 2, {0x08, 0x07}, 0, {}},  // U+000D
    {K::Unprintable, 0, {}, 1, {0x0B}},  // U+000E
    {K::Unprintable, 0, {}, 1, {0x0C}},  // U+000F
    {K::Unprintable, 0, {}, 1, {0x0D}},  // U+0010
    {K::Unprintable, 0, {}, 1, {0x0E}},  // U+0011
    {K::Unprintable, 0, {}, 1, {0x0F}},  // U+0012
    {K::Unprintable, 0, {}, 1, {0x10}},  // U+0013
    {K::Unprintable, 0, {}, 1, {0x11}},  // U+0014
    {K::Unprintable, 0, {}, 1, {0x12}},  // U+0015
    {K::Unprintable, 0, {}, 1, {0x13}},  // U+0016
    {K::Unprintable, 0, {}, 1, {0x14}},  // U+0017
    {K::Unprintable, 0, {}, 1, {0x15}},  // U+0018
    {K::Unprintable, 0, {}, 1, {0x16}},  // U+0019
    {K::Unprintable, 0, {}, 1, {0x17}},  // U+001A
    {K::Unprintable, 0, {}, 1, {0x18}},  // U+001B
    {K::Unprintable, 0, {}, 1, {0x19}},  // U+001C
    {K::Unprintable, 0, {}, 1, {0x1A}},  // U+001D
    {K::Unprintable, 0, {}, 1, {0x1B}},  // U+001E
    {K::Unprintable, 0, {}, 1, {0x1C}},  // U+001F
    {K::Simple, 1, {0x07}, 0, {}},  // U+0020
    {K::Simple, 1, {0x09}, 0, {}},  // U+0021
    {K::Simple, 1, {0x0A}, 0, {}},  // U+0022
    {K::Simple, 1, {0x0C}, 0, {}},  // U+0023
    {K::Simple, 1, {0x0E}, 0, {}},  // U+0024
    {K::Simple, 1, {0x10}, 0, {}},  // U+0025
    {K::Simple, 1, {0x12}, 0, {}},  // U+0026
    {K::Unprintable, 0, {}, 1, {0x80}},  // U+0027
    {K::Simple, 1, {0x14}, 0, {}},  // U+0028
    {K::Simple, 1, {0x16}, 0, {}},  // U+0029
    {K::Simple, 1, {0x18}, 0, {}},  // U+002A
    {K::Simple, 1, {0x2C}, 0, {}},  // U+002B
    {K::Simple, 1, {0x1A}, 0, {}},  // U+002C
    {K::Unprintable, 0, {}, 1, {0x82}},  // U+002D
    {K::Simple, 1, {0x1C}, 0, {}},  // U+002E
    {K::Simple, 1, {0x1E}, 0, {}},  // U+002F
    {K::Simple, 1, {0x36}, 0, {}},  // U+0030
    {K::Simple, 1, {0x38}, 0, {}},  // U+0031
    {K::Simple, 1, {0x3A}, 0, {}},  // U+0032
    {K::Simple, 1, {0x3C}, 0, {}},  // U+0033
    {K::Simple, 1, {0x3E}, 0, {}},  // U+0034
    {K::Simple, 1, {0x40}, 0, {}},  // U+0035
    {K::Simple, 1, {0x42}, 0, {}},  // U+0036
    {K::Simple, 1, {0x44}, 0, {}},  // U+0037
    {K::Simple, 1, {0x46}, 0, {}},  // U+0038
    {K::Simple, 1, {0x48}, 0, {}},  // U+0039
    {K::Simple, 1, {0x20}, 0, {}},  // U+003A
    {K::Simple, 1, {0x22}, 0, {}},  // U+003B
    {K::Simple, 1, {0x2E}, 0, {}},  // U+003C
    {K::Simple, 1, {0x30}, 0, {}},  // U+003D
    {K::Simple, 1, {0x32}, 0, {}},  // U+003E
    {K::Simple, 1, {0x24}, 0, {}},  // U+003F
    {K::Simple, 1, {0x26}, 0, {}},  // U+0040
    {K::Simple, 1, {0x4A}, 0, {}},  // U+0041
    {K::Simple, 1, {0x4C}, 0, {}},  // U+0042
    {K::Simple, 1, {0x4D}, 0, {}},  // U+0043
    {K::Simple, 1, {0x4F}, 0, {}},  // U+0044
    {K::Simple, 1, {0x51}, 0, {}},  // U+0045
    {K::Simple, 1, {0x53}, 0, {}},  // U+0046
    {K::Simple, 1, {0x55}, 0, {}},  // U+0047
    {K::Simple, 1, {0x57}, 0, {}},  // U+0048
    {K::Simple, 1, {0x59}, 0, {}},  // U+0049
    {K::Simple, 1, {0x5B}, 0, {}},  // U+004A
    {K::Simple, 1, {0x5C}, 0, {}},  // U+004B
    {K::Simple, 1, {0x5E}, 0, {}},  // U+004C
    {K::Simple, 1, {0x60}, 0, {}},  // U+004D
    {K::Simple, 1, {0x62}, 0, {}},  // U+004E
    {K::Simple, 1, {0x64}, 0, {}},  // U+004F
    {K::Simple, 1, {0x66}, 0, {}},  // U+0050
    {K::Simple, 1, {0x68}, 0, {}},  // U+0051
    {K::Simple, 1, {0x69}, 0, {}},  // U+0052
    {K::Simple, 1, {0x6B}, 0, {}},  // U+0053
    {K::Simple, 1, {0x6D}, 0, {}},  // U+0054
    {K::Simple, 1, {0x6F}, 0, {}},  // U+0055
    {K::Simple, 1, {0x71}, 0, {}},  // U+0056
    {K::Simple, 1, {0x73}, 0, {}},  // U+0057
    {K::Simple, 1, {0x75}, 0, {}},  // U+0058
    {K::Simple, 1, {0x76}, 0, {}},  // U+0059
    {K::Simple, 1, {0x78}, 0, {}},  // U+005A
    {K::Simple, 1, {0x27}, 0, {}},  // U+005B
    {K::Simple, 1, {0x29}, 0, {}},  // U+005C
    {K::Simple, 1, {0x2A}, 0, {}},  // U+005D
    {K::Simple, 2, {0x2B, 0x02}, 0, {}},  // U+005E
    {K::Simple, 2, {0x2B, 0x03}, 0, {}},  // U+005F
    {K::Simple, 2, {0x2B, 0x07}, 0, {}},  // U+0060
    {K::Simple, 1, {0x4A}, 0, {}},  // U+0061
    {K::Simple, 1, {0x4C}, 0, {}},  // U+0062
    {K::Simple, 1, {0x4D}, 0, {}},  // U+0063
    {K::Simple, 1, {0x4F}, 0, {}},  // U+0064
    {K::Simple, 1, {0x51}, 0, {}},  // U+0065
    {K::Simple, 1, {0x53}, 0, {}},  // U+0066
    {K::Simple, 1, {0x55}, 0, {}},  // U+0067
    {K::Simple, 1, {0x57}, 0, {}},  // U+0068
    {K::Simple, 1, {0x59}, 0, {}},  // U+0069
    {K::Simple, 1, {0x5B}, 0, {}},  // U+006A
    {K::Simple, 1, {0x5C}, 0, {}},  // U+006B
    {K::Simple, 1, {0x5E}, 0, {}},  // U+006C
    {K::Simple, 1, {0x60}, 0, {}},  // U+006D
    {K::Simple, 1, {0x62}, 0, {}},  // U+006E
    {K::Simple, 1, {0x64}, 0, {}},  // U+006F
    {K::Simple, 1, {0x66}, 0, {}},  // U+0070
    {K::Simple, 1, {0x68}, 0, {}},  // U+0071
    {K::Simple, 1, {0x69}, 0, {}},  // U+0072
    {K::Simple, 1, {0x6B}, 0, {}},  // U+0073
    {K::Simple, 1, {0x6D}, 0, {}},  // U+0074
    {K::Simple, 1, {0x6F}, 0, {}},  // U+0075
    {K::Simple, 1, {0x71}, 0, {}},  // U+0076
    {K::Simple, 1, {0x73}, 0, {}},  // U+0077
    {K::Simple, 1, {0x75}, 0, {}},  // U+0078
    {K::Simple, 1, {0x76}, 0, {}},  // U+0079
    {K::Simple, 1, {0x78}, 0, {}},  // U+007A
    {K::Simple, 2, {0x2B, 0x09}, 0, {}},  // U+007B
    {K::Simple, 2, {0x2B, 0x0B}, 0, {}},  // U+007C
    {K::Simple, 2, {0x2B, 0x0D}, 0, {}},  // U+007D
    {K::Simple, 2, {0x2B, 0x0F}, 0, {}},  // U+007E
    {K::Unprintable, 0, {}, 1, {0x1D}},  // U+007F
    {K::Unprintable, 0, {}, 1, {0x1E}},  // U+0080
    {K::Unprintable, 0, {}, 1, {0x1F}},  // U+0081
    {K::Unprintable, 0, {}, 1, {0x20}},  // U+0082
    {K::Unprintable, 0, {}, 1, {0x21}},  // U+0083
    {K::Unprintable, 0, {}, 1, {0x22}},  // U+0084
    {K::Unprintable, 0, {}, 1, {0x23}},  // U+0085
    {K::Unprintable, 0, {}, 1, {0x24}},  // U+0086
    {K::Unprintable, 0, {}, 1, {0x25}},  // U+0087
    {K::Unprintable, 0, {}, 1, {0x26}},  // U+0088
    {K::Unprintable, 0, {}, 1, {0x27}},  // U+0089
    {K::Unprintable, 0, {}, 1, {0x28}},  // U+008A
    {K::Unprintable, 0, {}, 1, {0x29}},  // U+008B
    {K::Unprintable, 0, {}, 1, {0x2A}},  // U+008C
    {K::Unprintable, 0, {}, 1, {0x2B}},  // U+008D
    {K::Unprintable, 0, {}, 1, {0x2C}},  // U+008E
    {K::Unprintable, 0, {}, 1, {0x2D}},  // U+008F
    {K::Unprintable, 0, {}, 1, {0x2E}},  // U+0090
    {K::Unprintable, 0, {}, 1, {0x2F}},  // U+0091
    {K::Unprintable, 0, {}, 1, {0x30}},  // U+0092
    {K::Unprintable, 0, {}, 1, {0x31}},  // U+0093
    {K::Unprintable, 0, {}, 1, {0x32}},  // U+0094
    {K::Unprintable, 0, {}, 1, {0x33}},  // U+0095
    {K::Unprintable, 0, {}, 1, {0x34}},  // U+0096
    {K::Unprintable, 0, {}, 1, {0x35}},  // U+0097
    {K::Unprintable, 0, {}, 1, {0x36}},  // U+0098
    {K::Unprintable, 0, {}, 1, {0x37}},  // U+0099
    {K::Unprintable, 0, {}, 1, {0x38}},  // U+009A
    {K::Unprintable, 0, {}, 1, {0x39}},  // U+009B
    {K::Unprintable, 0, {}, 1, {0x3A}},  // U+009C
    {K::Unprintable, 0, {}, 1, {0x3B}},  // U+009D
    {K::Unprintable, 0, {}, 1, {0x3C}},  // U+009E
    {K::Unprintable, 0, {}, 1, {0x3D}},  // U+009F
    {K::Simple, 2, {0x08, 0x02}, 0, {}},  // U+00A0
    {K::Simple, 2, {0x2B, 0x10}, 0, {}},  // U+00A1
    {K::Simple, 2, {0x34, 0xA6}, 0, {}},  // U+00A2
    {K::Simple, 2, {0x34, 0xA7}, 0, {}},  // U+00A3
    {K::Simple, 2, {0x34, 0xA8}, 0, {}},  // U+00A4
    {K::Simple, 2, {0x34, 0xA9}, 0, {}},  // U+00A5
    {K::Simple, 2, {0x2B, 0x11}, 0, {}},  // U+00A6
    {K::Simple, 2, {0x34, 0xAA}, 0, {}},  // U+00A7
    {K::Simple, 2, {0x2B, 0x12}, 0, {}},  // U+00A8
    {K::Simple, 2, {0x34, 0xAB}, 0, {}},  // U+00A9
    {K::Accented, 1, {0x4A}, 1, {0x03}},  // U+00AA
    {K::Simple, 2, {0x33, 0x05}, 0, {}},  // U+00AB
    {K::Simple, 2, {0x34, 0xAC}, 0, {}},  // U+00AC
    {K::Unprintable, 0, {}, 1, {0x83}},  // U+00AD
    {K::Simple, 2, {0x34, 0xAD}, 0, {}},  // U+00AE
    {K::Simple, 2, {0x2B, 0x13}, 0, {}},  // U+00AF
    {K::Simple, 2, {0x34, 0xAE}, 0, {}},  // U+00B0
    {K::Simple, 2, {0x33, 0x04}, 0, {}},  // U+00B1
    {K::Simple, 1, {0x3A}, 0, {}},  // U+00B2
    {K::Simple, 1, {0x3C}, 0, {}},  // U+00B3
    {K::Simple, 2, {0x2B, 0x14}, 0, {}},  // U+00B4
    {K::Simple, 2, {0x34, 0xAF}, 0, {}},  // U+00B5
    {K::Simple, 2, {0x34, 0xB0}, 0, {}},  // U+00B6
    {K::Simple, 2, {0x34, 0xB1}, 0, {}},  // U+00B7
    {K::Simple, 2, {0x2B, 0x15}, 0, {}},  // U+00B8
    {K::Simple, 1, {0x38}, 0, {}},  // U+00B9
    {K::Accented, 1, {0x64}, 1, {0x03}},  // U+00BA
    {K::Simple, 2, {0x33, 0x07}, 0, {}},  // U+00BB
    {K::Simple, 2, {0x37, 0x12}, 0, {}},  // U+00BC
    {K::Simple, 2, {0x37, 0x16}, 0, {}},  // U+00BD
    {K::Simple, 2, {0x37, 0x1A}, 0, {}},  // U+00BE
    {K::Simple, 2, {0x2B, 0x16}, 0, {}},  // U+00BF
    {K::Accented, 1, {0x4A}, 1, {0x0F}},  // U+00C0
    {K::Accented, 1, {0x4A}, 1, {0x0E}},  // U+00C1
    {K::Accented, 1, {0x4A}, 1, {0x12}},  // U+00C2
    {K::Accented, 1, {0x4A}, 1, {0x19}},  // U+00C3
    {K::Accented, 1, {0x4A}, 1, {0x13}},  // U+00C4
    {K::Accented, 1, {0x4A}, 1, {0x1A}},  // U+00C5
    {K::Simple, 2, {0x4A, 0x51}, 0, {}},  // U+00C6
    {K::Accented, 1, {0x4D}, 1, {0x1C}},  // U+00C7
    {K::Accented, 1, {0x51}, 1, {0x0F}},  // U+00C8
    {K::Accented, 1, {0x51}, 1, {0x0E}},  // U+00C9
    {K::Accented, 1, {0x51}, 1, {0x12}},  // U+00CA
    {K::Accented, 1, {0x51}, 1, {0x13}},  // U+00CB
    {K::Accented, 1, {0x59}, 1, {0x0F}},  // U+00CC
    {K::Accented, 1, {0x59}, 1, {0x0E}},  // U+00CD
    {K::Accented, 1, {0x59}, 1, {0x12}},  // U+00CE
    {K::Accented, 1, {0x59}, 1, {0x13}},  // U+00CF
    {K::Accented, 1, {0x4F}, 1, {0x68}},  // U+00D0
    {K::Accented, 1, {0x62}, 1, {0x19}},  // U+00D1
    {K::Accented, 1, {0x64}, 1, {0x0F}},  // U+00D2
    {K::Accented, 1, {0x64}, 1, {0x0E}},  // U+00D3
    {K::Accented, 1, {0x64}, 1, {0x12}},  // U+00D4
    {K::Accented, 1, {0x64}, 1, {0x19}},  // U+00D5
    {K::Accented, 1, {0x64}, 1, {0x13}},  // U+00D6
    {K::Simple, 2, {0x33, 0x09}, 0, {}},  // U+00D7
    {K::Accented, 1, {0x64}, 1, {0x21}},  // U+00D8
    {K::Accented, 1, {0x6F}, 1, {0x0F}},  // U+00D9
    {K::Accented, 1, {0x6F}, 1, {0x0E}},  // U+00DA
    {K::Accented, 1, {0x6F}, 1, {0x12}},  // U+00DB
    {K::Accented, 1, {0x6F}, 1, {0x13}},  // U+00DC
    {K::Accented, 1, {0x76}, 1, {0x0E}},  // U+00DD
    {K::Simple, 2, {0x6D, 0x57}, 0, {}},  // U+00DE
    {K::Simple, 2, {0x6B, 0x6B}, 0, {}},  // U+00DF
    {K::Accented, 1, {0x4A}, 1, {0x0F}},  // U+00E0
    {K::Accented, 1, {0x4A}, 1, {0x0E}},  // U+00E1
    {K::Accented, 1, {0x4A}, 1, {0x12}},  // U+00E2
    {K::Accented, 1, {0x4A}, 1, {0x19}},  // U+00E3
    {K::Accented, 1, {0x4A}, 1, {0x13}},  // U+00E4
    {K::Accented, 1, {0x4A}, 1, {0x1A}},  // U+00E5
    {K::Simple, 2, {0x4A, 0x51}, 0, {}},  // U+00E6
    {K::Accented, 1, {0x4D}, 1, {0x1C}},  // U+00E7
    {K::Accented, 1, {0x51}, 1, {0x0F}},  // U+00E8
    {K::Accented, 1, {0x51}, 1, {0x0E}},  // U+00E9
    {K::Accented, 1, {0x51}, 1, {0x12}},  // U+00EA
    {K::Accented, 1, {0x51}, 1, {0x13}},  // U+00EB
    {K::Accented, 1, {0x59}, 1, {0x0F}},  // U+00EC
    {K::Accented, 1, {0x59}, 1, {0x0E}},  // U+00ED
    {K::Accented, 1, {0x59}, 1, {0x12}},  // U+00EE
    {K::Accented, 1, {0x59}, 1, {0x13}},  // U+00EF
    {K::Accented, 1, {0x4F}, 1, {0x68}},  // U+00F0
    {K::Accented, 1, {0x62}, 1, {0x19}},  // U+00F1
    {K::Accented, 1, {0x64}, 1, {0x0F}},  // U+00F2
    {K::Accented, 1, {0x64}, 1, {0x0E}},  // U+00F3
    {K::Accented, 1, {0x64}, 1, {0x12}},  // U+00F4
    {K::Accented, 1, {0x64}, 1, {0x19}},  // U+00F5
    {K::Accented, 1, {0x64}, 1, {0x13}},  // U+00F6
    {K::Simple, 2, {0x33, 0x0A}, 0, {}},  // U+00F7
    {K::Accented, 1, {0x64}, 1, {0x21}},  // U+00F8
    {K::Accented, 1, {0x6F}, 1, {0x0F}},  // U+00F9
    {K::Accented, 1, {0x6F}, 1, {0x0E}},  // U+00FA
    {K::Accented, 1, {0x6F}, 1, {0x12}},  // U+00FB
    {K::Accented, 1, {0x6F}, 1, {0x13}},  // U+00FC
    {K::Accented, 1, {0x76}, 1, {0x0E}},  // U+00FD
    {K::Simple, 2, {0x6D, 0x57}, 0, {}},  // U+00FE
    {K::Accented, 1, {0x76}, 1, {0x13}},  // U+00FF
};

constexpr std::size_t kMaxIndexedChars = 255;
constexpr std::uint8_t kEndText = 0x01;
constexpr std::uint8_t kEndKey = 0x00;
constexpr std::uint8_t kAccentPlaceholder = 0x02;  // a character without accent
constexpr std::uint8_t kUnprintableMidfix = 0x06;
constexpr int kUnprintableStart = 7;
constexpr int kUnprintableStep = 4;
constexpr int kUnprintableFlag = 0x8000;
// Characters without codes: after every Latin-1 primary code.
constexpr std::uint8_t kBeyondLatin1 = 0xFA;

}  // namespace

std::string textSortKey(std::u16string_view text, bool ascending)
{
    if (text.size() > kMaxIndexedChars)
        text = text.substr(0, kMaxIndexedChars);

    std::string key;
    std::string accents;  // one code (or placeholder) per character with primary codes
    std::size_t accentChars = 0;
    std::string unprintables;
    std::size_t position = 0;  // characters with primary codes so far

    for (char16_t c : text) {
        if (c > 0xFF) {
            key.push_back(static_cast<char>(kBeyondLatin1));
            key.push_back(static_cast<char>(c >> 8));
            key.push_back(static_cast<char>(c & 0xFF));
            ++position;
            continue;
        }
        const CharCodes& cc = kLatin1[c];
        const std::size_t here = position;
        if (cc.primaryLen > 0) {
            key.append(reinterpret_cast<const char*>(cc.primary), cc.primaryLen);
            ++position;
        }
        if (cc.kind == K::Accented) {
            // Characters before this one without accent get a placeholder,
            // so an accent code stays tied to its character's position.
            accents.append(here - accentChars, static_cast<char>(kAccentPlaceholder));
            accentChars = here;
            accents.append(reinterpret_cast<const char*>(cc.extra), cc.extraLen);
            ++accentChars;
        } else if (cc.kind == K::Unprintable) {
            // The position counts accent bytes written or still pending.
            const std::size_t at = accents.empty() ? here : accents.size() + (here - accentChars);
            const int offset = (kUnprintableStart + kUnprintableStep * static_cast<int>(at)) |
                               kUnprintableFlag;
            unprintables.push_back(static_cast<char>((offset >> 8) & 0xFF));
            unprintables.push_back(static_cast<char>(offset & 0xFF));
            unprintables.push_back(static_cast<char>(kUnprintableMidfix));
            unprintables.append(reinterpret_cast<const char*>(cc.extra), cc.extraLen);
        }
    }
    key.push_back(static_cast<char>(kEndText));

    // Trailing characters without accent say nothing.
    while (!accents.empty() && static_cast<std::uint8_t>(accents.back()) <= kAccentPlaceholder)
        accents.pop_back();
    key += accents;
    if (!unprintables.empty()) {
        key.push_back(static_cast<char>(kEndText));
        key.push_back(static_cast<char>(kEndText));
        key.push_back(static_cast<char>(kEndText));
        key += unprintables;
    }

    if (!ascending) {
        key.push_back(static_cast<char>(kEndKey));
        for (char& b : key)
            b = static_cast<char>(~static_cast<std::uint8_t>(b));
    }
    key.push_back(static_cast<char>(kEndKey));
    return key;
}

int compareText(std::u16string_view a, std::u16string_view b)
{
    // char_traits<char> compares as unsigned char, as the keys need.
    const int r = textSortKey(a).compare(textSortKey(b));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace jet
