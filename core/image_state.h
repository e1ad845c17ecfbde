// The one in-memory image (the bitmap buffer) and the process-wide image
// state that the readers fill, the engine and the transforms change and the
// writers read.
//
// Bitmap buffer: rows from the top down, 3 samples per pixel (red, green,
// blue), no padding. Grey images hold three equal samples. With color_type
// 4 or 6 an alpha plane of width x height samples follows the colours.
// A sample is a byte (sample_depth 8) or a native-endian 16-bit word over
// the full range 0..65535 (sample_depth 16, from sources of more than 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/buffers.h"

namespace quenfix {

enum ColorType : int {
    color_grey = 0,
    color_rgb = 2,
    color_grey_alpha = 4,
    color_rgb_alpha = 6,
};

using block = std::vector<std::uint8_t>;

// What a photographer's file carries besides its pixels, each block whole
// as read, from the source's load until its output is written.
struct Metadata {
    block exif; // the EXIF segment as a JPEG holds it: marker, length, "Exif\0\0", TIFF
    block icc;  // the ICC colour profile
    block xmp;  // the XMP packet (its standard part)
    std::vector<block> xmp_extended; // JPEG APP1 extended-XMP payloads, identifier included
    std::vector<block> iptc;         // JPEG APP13 payloads ("Photoshop 3.0" and its IPTC data)
    std::vector<block> comments;     // JPEG COM payloads
};

struct ImageState {
    byte_buffer buffer;
    int width = 0;
    int height = 0;
    int color_type = 0;
    int color_depth = 0;   // 8 grey, 24 colour
    int bmp_bit_count = 0; // as color_depth; picks the BMP variant
    double resolution_x = 0;
    double resolution_y = 0;
    int resolution_known = 0;  // 1: the resolutions are pixels per metre
    int resolution_metric = 0; // 1: the source gave them per centimetre (TIFF writes so too)
    int sample_depth = 8;      // 8 or 16 bits a sample in the buffer
    int content_format = 0;    // format the content writer encodes with
    int source_lossless = 0;   // 1: the source was coded losslessly (a VP8L WebP)
    Metadata metadata;
};

extern ImageState image_state;

inline bool has_alpha(int color_type) {
    return color_type == color_grey_alpha || color_type == color_rgb_alpha;
}

// Largest pixel count accepted from any file: a gigapixel, whose buffer with
// alpha (5 bytes a pixel during repacking) already takes 5 GiB. Fuzzing
// builds lower it so that no valid-looking header asks for more memory
// than a fuzzer allows.
#ifndef QUENFIX_MAX_PIXELS
#define QUENFIX_MAX_PIXELS (std::uint64_t(1) << 30)
#endif
constexpr std::uint64_t max_pixels = QUENFIX_MAX_PIXELS;

// true when width x height is a picture the bitmap buffer can hold.
inline bool dimensions_valid(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX &&
           std::uint64_t(width) * std::uint64_t(height) <= max_pixels &&
           std::uint64_t(width) * std::uint64_t(height) * 5 <= SIZE_MAX;
}

// A 16-bit sample's 8-bit reduction, rounded to nearest.
inline std::uint8_t reduce_sample(std::uint32_t v) {
    return std::uint8_t((v * 255 + 32767) / 65535);
}

// The bitmap buffer's samples of a picture of the image state, 8-bit as they
// are or reduced from 16 bits, into a new buffer of the same layout (the
// alpha plane included); empty when memory runs out.
byte_buffer reduced_bitmap_copy();

// Reduces a 16-bit bitmap buffer of the image state to 8 bits in place
// (nothing when it already holds 8).
void reduce_bitmap_to_8_bits();

// Bytes of the colour part of the bitmap buffer.
inline std::size_t color_bytes(int width, int height) {
    return std::size_t(3) * std::size_t(width) * std::size_t(height);
}

} // namespace quenfix
