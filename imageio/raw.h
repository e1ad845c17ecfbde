// Camera raw files (DNG, CR2, CR3, NEF, ARW, ORF, RAF, RW2, PEF and the
// others LibRaw knows) developed through LibRaw into a 16-bit sRGB picture,
// turned upright, the camera's EXIF taken through libexiv2. Read only.
#pragma once

#include <cstdint>

namespace quenfix {

int raw_load(const char* name);

// The version text's lines of LibRaw and libexiv2; null when the raw module
// cannot be loaded.
const char* raw_libraries();

} // namespace quenfix
