// The one in-memory image (the bitmap buffer, laid out as core/picture.h
// says) and the process-wide image state that the readers fill, the
// transforms change and the writers read; the engine gets it lent as a
// Picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/buffers.h"
#include "core/picture.h"

namespace quenfix {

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

// The image state's picture lent out (its buffer moved into the Picture)
// and given back.
Picture lend_picture();
void return_picture(Picture&& picture);

// reduced_copy of the image state's picture.
byte_buffer reduced_bitmap_copy();

// Reduces a 16-bit bitmap buffer of the image state to 8 bits in place
// (nothing when it already holds 8).
void reduce_bitmap_to_8_bits();

// Bytes of the colour part of the bitmap buffer.
inline std::size_t color_bytes(int width, int height) {
    return std::size_t(3) * std::size_t(width) * std::size_t(height);
}

} // namespace quenfix
