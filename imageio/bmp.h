// Windows bitmap files: uncompressed, bottom-up, 24-bit colour or 8-bit grey.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

int bmp_load(const char* name);
int bmp_save(const char* name);

// The pixel count that the first bytes of a file give, or 0 when they do not
// tell (for the batch's memory budget; the reader checks everything again).
std::uint64_t bmp_pixels(const std::uint8_t* head, std::size_t size);

// What the reader takes from a file's headers.
struct BmpHeader {
    std::uint32_t data_offset;
    std::int32_t width;
    std::int32_t height;
    std::uint32_t resolution_x;
    std::uint32_t resolution_y;
    int bit_count;      // 8 or 24
    std::size_t stride; // bytes per file row, padding included
};

// Checks the headers of a whole file held in memory before anything is
// allocated for it; 0 and the header, or 1 for the first rule that fails.
// A file must hold its headers, its palette and every pixel row.
int bmp_check_header(const std::uint8_t* file, std::size_t size, BmpHeader* header);

} // namespace quenfix
