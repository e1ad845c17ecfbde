// Sun raster files: types 0 (old), 1 (standard), 2 (run-length) and 3 (RGB
// order); depths 8 (grey, or indices into an RGB colour map that is
// applied), 24 (blue, green, red; red first for type 3) and 32 (a pad byte,
// then as 24). Other depths read as grey of that precision (refused later).
// Writes type 1, depth 24 or 8-bit grey, rows padded to an even length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

struct RasHeader {
    std::uint32_t width = 0, height = 0, depth = 0, type = 0, maptype = 0, maplength = 0;
    std::size_t row_bytes = 0; // one file row, padded to an even length
    std::size_t map_offset = 32;
    std::size_t data_offset = 0;
};

// Checks the header, the colour map and (for the unencoded types) the size
// of the pixel data; 0 and the header, or 1.
int ras_check_header(const std::uint8_t* file, std::size_t size, RasHeader* header);

int ras_load(const char* name);
int ras_save(const char* name);

// The pixel count that the first bytes of a file give, or 0 when they do not
// tell (for the batch's memory budget; the reader checks everything again).
std::uint64_t ras_pixels(const std::uint8_t* head, std::size_t size);

} // namespace quenfix
