// Deflate on every core: one zlib stream made of independent pieces, each
// compressed with the 32 KiB before it as its dictionary and ended on a byte
// boundary, the pieces joined under one Adler-32 (the method of the
// parallel gzip tools). Every standard inflater reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenfix {

// The input of one piece. Fixed, so that the bytes never depend on the
// thread count.
constexpr std::size_t zlib_piece_size = std::size_t(512) << 10;

// A whole zlib stream of data at a zlib level (Z_FILTERED). 0, or 1 when
// memory could not be had.
int zlib_parallel(const std::uint8_t* data, std::size_t size, int level, int threads,
                  std::vector<std::uint8_t>* out);

// Each of `count` inputs (data + offsets[k] up to data + offsets[k + 1]) as a
// zlib stream of its own, in parallel (TIFF's Deflate strips). 0, or 1.
int zlib_each(const std::uint8_t* data, const std::size_t* offsets, std::size_t count, int level,
              int threads, std::vector<std::vector<std::uint8_t>>* out);

// The image data of a PNG: rows in its sample layout (bpp bytes a pixel),
// each filtered as libpng's heuristic chooses, then compressed as above.
int png_image_data(const std::uint8_t* rows, std::size_t row_bytes, std::size_t height,
                   std::size_t bpp, int level, int threads, std::vector<std::uint8_t>* out);

} // namespace quenfix
