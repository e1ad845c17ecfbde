// PNG reading and writing through libpng. Reads every kind (1 to 16 bits,
// palettes with their transparency, grey and RGB with or without alpha)
// into the 8-bit bitmap. Writes the image's own colour type, alpha plane
// included, with a pHYs chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imageio/registry.h"

namespace quenfix {

int png_load(const char* name);
int png_save(const char* name);

// The pixel count that the first bytes of a file give, or 0 when they do not
// tell (for the batch's memory budget; the reader checks everything again).
std::uint64_t png_pixels(const std::uint8_t* head, std::size_t size);

// The bitmap a file loads into, from IHDR (and a tRNS chunk in the head).
PixelLayout png_layout(const std::uint8_t* head, std::size_t size);

} // namespace quenfix
