// A picture by value: the bitmap buffer with its size, colour type and
// sample depth, as the engine and the colour conversion take it.
//
// Bitmap buffer: rows from the top down, 3 samples per pixel (red, green,
// blue), no padding. Grey images hold three equal samples. With color_type
// 4 or 6 an alpha plane of width x height samples follows the colours.
// A sample is a byte (sample_depth 8) or a native-endian 16-bit word over
// the full range 0..65535 (sample_depth 16, from sources of more than 8).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.h"

namespace quenfix {

enum ColorType : int {
    color_grey = 0,
    color_rgb = 2,
    color_grey_alpha = 4,
    color_rgb_alpha = 6,
};

inline bool has_alpha(int color_type) {
    return color_type == color_grey_alpha || color_type == color_rgb_alpha;
}

struct Picture {
    byte_buffer buffer;
    int width = 0;
    int height = 0;
    int color_type = color_rgb;
    int sample_depth = 8;
};

// A 16-bit sample's 8-bit reduction, rounded to nearest.
inline std::uint8_t reduce_sample(std::uint32_t v) {
    return std::uint8_t((v * 255 + 32767) / 65535);
}

// The samples of a picture, 8-bit as they are or reduced from 16 bits, into
// a new buffer of the same layout (the alpha plane included); empty when
// memory runs out.
byte_buffer reduced_copy(const Picture& picture);

} // namespace quenfix
