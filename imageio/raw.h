// Camera raw files (DNG, CR2, CR3, NEF, ARW, ORF, RAF, RW2, PEF and the
// others LibRaw knows) developed through LibRaw into a 16-bit sRGB picture,
// turned upright, the camera's EXIF taken through libexiv2. Read only.
#pragma once

#include <cstdint>

namespace quenfix {

int raw_load(const char* name);

// Whether LibRaw finds a raw image in the file (a TIFF-headed file that
// LibRaw does not identify is an ordinary TIFF).
bool raw_claims(const char* name);

// The developed picture's pixel count from LibRaw's identification, or 0.
std::uint64_t raw_file_pixels(const char* name);

} // namespace quenfix
