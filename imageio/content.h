// What the formats without a library of their own share: PNM, Sun raster,
// MIF and PGX (a few hundred lines of ours) and JPEG 2000 (OpenJPEG). Each
// codec checks its header once, as a typed value, and copies from it; the
// steps around that, with their trace, are here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/buffers.h"
#include "core/image_state.h"
#include "core/parallel.h"
#include "core/rows.h"

namespace quenfix {

// The image a codec found in a file, before its pixels are copied.
enum ColorFamily { family_other, family_grey, family_rgb };
struct ContentImage {
    int width = 0;
    int height = 0;
    int family = family_other;
    int precision = 0; // bits of component 0
    // false when a component to copy is not width x height unsigned samples
    // of component 0's precision
    bool regular = true;
    bool deep = false; // the bitmap takes 16-bit samples (a codec that keeps them)
};

// Hands a codec the bitmap to fill once it knows its image.
struct ContentReader {
    byte_buffer pixels;
    ContentImage image;
    Metadata metadata; // what the file carries besides its pixels
    int threads = 1;
    // Checks the size, allocates the bitmap, reports the image, then checks
    // that it is grey or RGB of 8 bits with every component the whole
    // picture. The bitmap (width x height RGB pixels, of 16-bit words when
    // the image is deep), or null.
    std::uint8_t* begin(const ContentImage& found);
};

// A codec's reading step over its whole file: checks the header, calls
// reader.begin with the image it describes and copies the samples into the
// bitmap. 0, or 1 when the file cannot be read as this format.
using content_read_fn = int (*)(const std::uint8_t* file, std::size_t size, ContentReader& reader);

// A content reader: the whole file into memory, then read over it, with the
// trace that these readers share. These formats carry no resolution, so
// the image gets the start-up default (2835 x 2835 pixels per metre).
int content_read(const char* name, content_read_fn read);

// The trace before a content writer builds its output.
void content_write_begin();

// Opens the output, runs encode(file) and closes it, with the trace around.
// encode returns 0, or 1 when the image cannot be written; so does this.
int content_write_file(const char* name, int (*encode)(std::FILE* file, void* data), void* data);
template <class Encode> int content_write(const char* name, Encode&& encode) {
    return content_write_file(
        name, [](std::FILE* file, void* data) { return (*static_cast<Encode*>(data))(file); },
        &encode);
}

// Writes a header and a body; 0, or 1 when not all of it reached the file.
int write_head_and_body(std::FILE* file, const std::uint8_t* head, std::size_t head_size,
                        const std::uint8_t* body, std::size_t body_size);

// The bitmap's grey values, one byte a pixel, in a new block (empty when
// none could be had).
byte_buffer grey_plane(int threads);

// Most pixels any content codec accepts (268 megapixels): decoding more
// through these codecs needs more memory than an ordinary machine has.
constexpr std::uint64_t max_content_pixels =
    (std::uint64_t(1) << 28) < max_pixels ? (std::uint64_t(1) << 28) : max_pixels;

// Copies `count` sample planes into a width x height bitmap, in parallel over
// the rows: 3 planes are the channels, 1 plane is grey, spread over all three
// bytes. sample(k, i) gives plane k's sample for pixel i.
template <class T, class Sample>
void planes_to_bitmap(T* bitmap, int width, int height, int count, int threads, Sample sample) {
    const std::size_t w = std::size_t(width);
    parallel_for(threads, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::size_t i = std::size_t(begin) * w; i < std::size_t(end) * w; ++i) {
            T* px = bitmap + 3 * i;
            if (count == 3) {
                for (int k = 0; k < 3; ++k)
                    px[k] = sample(k, i);
            } else {
                px[0] = px[1] = px[2] = sample(0, i);
            }
        }
    });
}

// The reverse, from the image state's bitmap: store(k, i, value) receives
// plane k's sample of pixel i, the grey value when count is 1.
template <class Store> void bitmap_to_planes(int count, int threads, Store store) {
    const std::uint8_t* in = image_state.buffer.get();
    const std::size_t w = std::size_t(image_state.width);
    parallel_for(threads, image_state.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::size_t i = std::size_t(begin) * w; i < std::size_t(end) * w; ++i) {
            const std::uint8_t* px = in + 3 * i;
            if (count == 3) {
                for (int k = 0; k < 3; ++k)
                    store(k, i, px[k]);
            } else {
                store(0, i, grey_value(px));
            }
        }
    });
}

} // namespace quenfix
