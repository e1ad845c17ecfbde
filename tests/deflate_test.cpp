// Deflate on every core: one valid zlib stream whatever the pieces, the same
// bytes for every thread count, and PNG and TIFF files that every reader
// takes, pixel for pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/deflate.h"
#include "imageio/png.h"
#include "imageio/registry.h"
#include "imageio/tiff.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// The bytes follow a random walk: a wrapping linear congruential generator gives a step from -4 to
// 4, and v stays within 0 to 255. Neighbours therefore differ little, as in a photograph, and one
// seed repeats the same bytes. Seed 7 gives a first remainder of 6, so a step of 2 and a first
// byte of 130.
bytes photo_like(std::size_t n, unsigned seed) {
    bytes b(n);
    unsigned s = seed;
    int v = 128;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        v = std::clamp(v + int((s >> 16) % 9) - 4, 0, 255);
        b[i] = std::uint8_t(v);
    }
    return b;
}

// The first 3n bytes hold interleaved pixels and the next n the alpha plane. The fill covers both
// whatever the type, and the last n bytes allocated are not written here.
void set_image(int w, int h, int type, unsigned seed) {
    const std::size_t n = std::size_t(w) * h;
    const bytes px = photo_like(n * 4, seed);
    image_state.buffer = alloc_bytes(n * 5);
    std::copy(px.begin(), px.end(), image_state.buffer.get());
    // Grey is also held as three bytes per pixel, so they must be equal for a grey file to give
    // them all back. The loop stops at 3n and leaves the alpha plane random.
    if (type == color_grey || type == color_grey_alpha)
        for (std::size_t i = 0; i < n; ++i)
            image_state.buffer[3 * i + 1] = image_state.buffer[3 * i + 2] =
                image_state.buffer[3 * i];
    image_state.width = w;
    image_state.height = h;
    image_state.color_type = type;
    // Alpha does not count in the depth: 8 for both grey types, 24 for both colour types.
    image_state.color_depth = image_state.bmp_bit_count =
        type == color_grey || type == color_grey_alpha ? 8 : 24;
    image_state.resolution_known = 1;
    image_state.resolution_x = image_state.resolution_y = 2835;
}

// Returns a copy, so the expected pixels outlive the reset of the buffer. 1001 x 701 with alpha
// gives 2,806,804 bytes.
bytes held(int type) {
    const std::size_t n = std::size_t(image_state.width) * image_state.height;
    return bytes(image_state.buffer.get(),
                 image_state.buffer.get() + (has_alpha(type) ? 4 : 3) * n);
}

} // namespace

TEST(Deflate, OneStreamWhateverThePiecesAndTheThreads) {
    for (std::size_t size :
         {std::size_t(0), std::size_t(1000), zlib_piece_size, 3 * zlib_piece_size + 12345}) {
        const bytes data = photo_like(size, 7);
        std::vector<std::uint8_t> first;
        for (int threads : {1, 2, 7, 16}) {
            std::vector<std::uint8_t> z;
            ASSERT_EQ(zlib_parallel(data.data(), data.size(), 5, threads, &z), 0);
            // The spare byte gives uncompress a real buffer for size 0 and lets a result one byte
            // too long show up in the comparison.
            bytes back(size + 1);
            uLongf n = uLongf(back.size());
            ASSERT_EQ(uncompress(back.data(), &n, z.data(), uLong(z.size())), Z_OK) << size;
            back.resize(n);
            EXPECT_EQ(back, data) << size << " " << threads;
            // Even empty input makes a stream with header and checksum, so first is set in the
            // round with one thread.
            if (first.empty())
                first = z;
            else
                EXPECT_EQ(z, first) << size << " " << threads;
        }
    }
}

class ParallelWriters : public CodecTest {};

TEST_F(ParallelWriters, PngPixelsForEveryKindSizeAndThreadCount) {
    // 1001 x 700 RGB: 3004-byte rows, so pieces of 512 KiB end inside rows;
    // the data spans several IDAT chunks of 1 MiB.
    struct Case {
        int w, h, type;
    } cases[] = {{1001, 700, color_rgb},
                 {1001, 701, color_rgb_alpha},
                 {999, 601, color_grey},
                 {777, 555, color_grey_alpha}};
    for (const Case& c : cases) {
        bytes first_file;
        // Runs 1, 2, 3, 4, 8, 12 and 16 threads.
        for (int threads = 1; threads <= 16; threads += (threads < 4 ? 1 : 4)) {
            run_options.threads = threads;
            // Loading replaces the image state, so each round sets the same picture again before
            // saving.
            set_image(c.w, c.h, c.type, 3);
            const bytes expected = held(c.type);
            const std::string path = dir / "p.png";
            ASSERT_EQ(png_save(path.c_str()), 0);
            const bytes file = read_bytes(path);
            if (first_file.empty())
                first_file = file;
            else
                EXPECT_EQ(file, first_file) << c.type << " " << threads;
            // Without the reset, pixels left from set_image could pass for loaded ones.
            image_state.buffer.reset();
            ASSERT_EQ(png_load(path.c_str()), 0);
            EXPECT_EQ(image_state.color_type, c.type);
            EXPECT_EQ(held(c.type), expected) << c.type << " " << threads;
        }
        std::size_t idat = 0;
        for (std::size_t i = 0; i + 4 <= first_file.size(); ++i)
            idat += std::memcmp(&first_file[i], "IDAT", 4) == 0;
        if (c.type == color_rgb) {
            EXPECT_GE(idat, 2u);
        }
        // Runs only where the tool is installed. It sees the file of the last round, which the
        // comparisons above tie to the others.
        if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
            EXPECT_EQ(std::system(("pngcheck -q '" + dir / "p.png" + "' >/dev/null").c_str()), 0);
        }
    }
}

TEST_F(ParallelWriters, TiffStripsForEveryThreadCount) {
    bytes first_file;
    for (int threads : {1, 3, 8, 16}) {
        run_options.threads = threads;
        set_image(1001, 333, color_rgb_alpha, 5);
        const bytes expected = held(color_rgb_alpha);
        const std::string path = dir / "t.tif";
        ASSERT_EQ(tiff_save(path.c_str()), 0);
        const bytes file = read_bytes(path);
        if (first_file.empty())
            first_file = file;
        else
            EXPECT_EQ(file, first_file) << threads;
        // Dropping the saved pixels makes the comparison depend on what tiff_load reads.
        image_state.buffer.reset();
        ASSERT_EQ(tiff_load(path.c_str()), 0);
        EXPECT_EQ(held(color_rgb_alpha), expected) << threads;
    }
    // The -D option makes tiffinfo read the image data as well as the tags; only its exit status
    // counts here.
    if (std::system("command -v tiffinfo >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("tiffinfo -D '" + dir / "t.tif" + "' >/dev/null 2>&1").c_str()), 0);
    }
}
