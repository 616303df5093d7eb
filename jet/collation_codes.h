// The generated per-character sort codes (collation_codes.cpp, made by
// tools/gen_text_codes.py) as collation.cpp reads them.
//
// Each table holds, per code point from U+0000, the offset of the
// character's record in kPool: a type letter, the inline codes (length,
// bytes), the extra codes (length, bytes) and a flag byte. Code points past
// a table's end have no codes and are ignored, as for type 'X'.
#pragma once

#include <cstdint>

namespace jet::codes {

extern const std::uint8_t kPool[];
extern const std::uint32_t kGeneralLegacy[63488];
extern const std::uint32_t kGeneral[63488];
extern const std::uint32_t kGeneral97[256];

}  // namespace jet::codes
