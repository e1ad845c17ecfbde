// Formats recognised by their contents rather than their extension, in the
// registry's order and numbering: 0 MIF, 1 PNM, 2 BMP, 3 Sun raster, 4 JP2,
// 5 JPEG 2000 code stream, 6 JPEG, 7 PGX. BMP and JPEG go to their own
// readers and writers; the others are the small codecs beside this file and
// OpenJPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/parallel.h"
#include "imageio/buffers.h"
#include "imageio/image_state.h"

namespace quenfix {

int content_load(const char* name);
int content_save(const char* name);

// The registry number of a file's first bytes, or -1 when none matches.
int content_format_of(const std::uint8_t* head, std::size_t size);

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
    std::shared_ptr<void> state; // what a codec keeps between its two steps
};

// The encoded file: `head`, then `body_size` bytes at `body` (which may be
// the bitmap buffer itself, or `owned`).
struct ContentOutput {
    std::vector<std::uint8_t> head;
    const std::uint8_t* body = nullptr;
    std::size_t body_size = 0;
    byte_buffer owned;
    std::shared_ptr<void> state;
};

// A codec's steps. decode: find the image (0, or 1 when the file cannot be
// read as this format). copy: its samples into a bitmap buffer of
// width x height RGB pixels. prepare: the output for the image state. write:
// the prepared output to an open file.
struct ContentCodec {
    int (*decode)(const std::uint8_t* file, std::size_t size, ContentImage* image);
    int (*copy)(const std::uint8_t* file, std::size_t size, const ContentImage& image,
                std::uint8_t* bitmap, int threads);
    int (*prepare)(ContentOutput* out, int threads);
    int (*write)(ContentOutput& out, std::FILE* file);
};

// Shared pieces of the simple codecs.
int write_head_and_body(ContentOutput& out, std::FILE* file);
// The bitmap's grey values (one byte a pixel) into out.owned as the body.
int grey_body(ContentOutput* out, int threads);
// Most pixels any content codec accepts (268 megapixels): decoding more
// through these codecs needs more memory than an ordinary machine has.
constexpr std::uint64_t max_content_pixels =
    (std::uint64_t(1) << 28) < max_pixels ? (std::uint64_t(1) << 28) : max_pixels;

// Copies `count` sample planes into a width x height bitmap, in parallel over
// the rows: 3 planes are the channels, 1 plane is grey, spread over all three
// bytes. sample(k, i) gives plane k's sample for pixel i.
template <class Sample>
void planes_to_bitmap(std::uint8_t* bitmap, int width, int height, int count, int threads,
                      Sample sample) {
    const std::size_t w = std::size_t(width);
    parallel_for(threads, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::size_t i = std::size_t(begin) * w; i < std::size_t(end) * w; ++i) {
            std::uint8_t* px = bitmap + 3 * i;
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
