// The BMP reader and writer: layout, pixel order, grey files, resolution, and
// files that must be refused without reading outside them.
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/bmp.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Saves and loads pictures through the one global image_state and compares what comes out, byte
// for byte, with the input or with files built by the test helpers. set_image fills that state
// before a bmp_save, and buffer_bytes copies the colours out of it after a bmp_load, so the two
// stand at opposite ends of a round trip. The refusal cases go the other way: a valid file is
// damaged, loaded, and must leave no buffer behind. Nothing here resets image_state or run_options
// as a whole, so a value from an earlier step lasts until a later one overwrites it.
bytes buffer_bytes() {
    const std::uint8_t* p = image_state.buffer.get();
    return bytes(p, p + color_bytes(image_state.width, image_state.height));
}

// rgb holds three bytes per pixel even when bit_count is 8; that depth only marks the picture as
// grey for the writer. The resolution is left as it was, so a test that depends on it sets it
// after this call.
void set_image(int w, int h, const bytes& rgb, int bit_count) {
    image_state.buffer = alloc_bytes(rgb.size());
    std::copy(rgb.begin(), rgb.end(), image_state.buffer.get());
    image_state.width = w;
    image_state.height = h;
    image_state.bmp_bit_count = bit_count;
    image_state.color_depth = bit_count;
    image_state.color_type = bit_count == 8 ? color_grey : color_rgb;
}

} // namespace

TEST(Bmp, RoundTripsOddSizesOnAnyThreadCount) {
    TempDir dir;
    // The widths give each row padding from 0 to 3 bytes (4, 1, 2 and 3 pixels in turn). A height
    // of 1 leaves more threads than rows, and 230 rows divide evenly by neither 3 nor 7.
    for (int threads : {1, 3, 7})
        for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {47, 33}, {4, 1}, {2, 9}, {5, 230}}) {
            run_options.threads = threads;
            const bytes rgb = make_picture(w, h, unsigned(w * h));
            set_image(w, h, rgb, 24);
            // The fraction tells truncation from rounding: 3779.9 must be stored as 3779, not
            // 3780.
            image_state.resolution_x = 3779.9;
            image_state.resolution_y = 11811;
            const std::string path = dir / "r.bmp";
            ASSERT_EQ(bmp_save(path.c_str()), 0);
            const bytes file = read_bytes(path);
            // Rows are padded up to a multiple of four bytes: width 5 gives (15 + 3) & ~3 = 16.
            const std::size_t stride = (3 * std::size_t(w) + 3) & ~std::size_t(3);
            EXPECT_EQ(file.size(), 54 + stride * h);
            EXPECT_EQ(get_le32(&file[2]), file.size());
            EXPECT_EQ(get_le32(&file[38]), 3779u);
            // The writer's file is what an independent encoder makes of it.
            EXPECT_EQ(file, make_bmp24(w, h, rgb, 3779, 11811));

            // Width, height and depth still hold the saved values at this point, so it is the new
            // buffer, and the resolution changing from 3779.9 to 3779.0, that prove the load did
            // its work.
            image_state.buffer.reset();
            ASSERT_EQ(bmp_load(path.c_str()), 0);
            EXPECT_EQ(image_state.width, w);
            EXPECT_EQ(image_state.height, h);
            EXPECT_EQ(buffer_bytes(), rgb);
            EXPECT_EQ(image_state.resolution_x, 3779.0);
            EXPECT_EQ(image_state.resolution_y, 11811.0);
            EXPECT_EQ(image_state.resolution_known, 1);
            EXPECT_EQ(image_state.color_type, color_rgb);
            EXPECT_EQ(image_state.color_depth, 24);
        }
}

TEST(Bmp, KnownSizes) {
    // These two check the helper encoder itself, which the round trip uses as its reference: 54 +
    // 2 * 12 = 78 and 54 + 12 = 66.
    EXPECT_EQ(make_bmp24(3, 2, bytes(18)).size(), 78u);
    EXPECT_EQ(make_bmp24(4, 1, bytes(12)).size(), 66u);
    TempDir dir;
    // Depth 8 adds a palette of 256 four-byte entries, so pixels start at 54 + 1024 = 1078; five
    // rows of 5 bytes padded to 8 bring the file to 1118.
    set_image(5, 5, bytes(75, 9), 8);
    ASSERT_EQ(bmp_save((dir / "g.bmp").c_str()), 0);
    const bytes file = read_bytes(dir / "g.bmp");
    EXPECT_EQ(file.size(), 1118u);
    EXPECT_EQ(get_le32(&file[10]), 1078u);
    for (int k : {0, 1, 128, 255})
        EXPECT_EQ(get_le32(&file[54 + 4 * k]), std::uint32_t(k | k << 8 | k << 16)) << k;
}

TEST(Bmp, PixelOrderAndGreyFiles) {
    TempDir dir;
    // File bytes blue, green, red = 10, 20, 30; the top-left pixel is the first
    // of the last file row.
    bytes rgb = {30, 20, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Unequal channels would expose red and blue being swapped, and unequal rows a missing
    // vertical flip.
    write_bytes(dir / "p.bmp", make_bmp24(2, 2, rgb));
    ASSERT_EQ(bmp_load((dir / "p.bmp").c_str()), 0);
    EXPECT_EQ(buffer_bytes(), rgb);

    // A grey file writes the truncated mean of the three bytes.
    set_image(2, 1, {10, 20, 31, 255, 255, 254}, 8);
    ASSERT_EQ(bmp_save((dir / "g.bmp").c_str()), 0);
    const bytes g = read_bytes(dir / "g.bmp");
    // The means are 61 / 3 = 20.33 and 764 / 3 = 254.67, so the second pixel would be 255 if the
    // writer rounded.
    EXPECT_EQ(g[1078], 20);
    EXPECT_EQ(g[1079], 254);
    ASSERT_EQ(bmp_load((dir / "g.bmp").c_str()), 0);
    EXPECT_EQ(buffer_bytes(), (bytes{20, 20, 20, 254, 254, 254}));
    EXPECT_EQ(image_state.color_type, color_grey);
    EXPECT_EQ(image_state.bmp_bit_count, 8);

    // Every index reads as the grey level of its palette entry, whatever
    // the palette's order: reversed, and a few levels only.
    bytes reversed(1024), posterised(1024);
    for (int k = 0; k < 256; ++k) {
        reversed[4 * k] = reversed[4 * k + 1] = reversed[4 * k + 2] = std::uint8_t(255 - k);
        // The mask keeps the top two bits, leaving only the levels 0, 64, 128 and 192, so many
        // indices share one level.
        posterised[4 * k] = posterised[4 * k + 1] = posterised[4 * k + 2] = std::uint8_t(k & 0xC0);
        posterised[4 * k + 3] = 0x77; // the fourth byte is never read
    }
    write_bytes(dir / "rev.bmp", make_bmp8(3, 1, {7, 0, 255}, &reversed));
    ASSERT_EQ(bmp_load((dir / "rev.bmp").c_str()), 0);
    EXPECT_EQ(buffer_bytes(), (bytes{248, 248, 248, 255, 255, 255, 0, 0, 0}));
    write_bytes(dir / "post.bmp", make_bmp8(2, 1, {0x7F, 0xC1}, &posterised));
    ASSERT_EQ(bmp_load((dir / "post.bmp").c_str()), 0);
    EXPECT_EQ(buffer_bytes(), (bytes{0x40, 0x40, 0x40, 0xC0, 0xC0, 0xC0}));

    // An alpha plane behind the colours is not written.
    set_image(1, 1, {1, 2, 3}, 24);
    // Set after set_image, which would otherwise put the type back to color_rgb.
    image_state.color_type = color_rgb_alpha;
    ASSERT_EQ(bmp_save((dir / "a.bmp").c_str()), 0);
    EXPECT_EQ(read_bytes(dir / "a.bmp").size(), 58u);
}

TEST(Bmp, RefusesWhatItCannotReadSafely) {
    const bytes good = make_bmp24(3, 2, make_picture(3, 2));
    const bytes good8 = make_bmp8(5, 5, bytes(25, 3));
    // The file comes in by value, so good and good8 stay intact for the next case. Here width is
    // the size in bytes of the little-endian field, not a picture width.
    auto patched = [](bytes b, std::size_t at, std::uint32_t v, int width = 4) {
        if (width == 2)
            put_le16(&b[at], std::uint16_t(v));
        else
            put_le32(&b[at], v);
        return b;
    };
    auto cut = [](bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    bytes coloured = good8;
    // Flips the lowest bit of the green byte of palette entry 200. The pixels use index 3 only, so
    // the file must be refused even though no pixel refers to the coloured entry.
    coloured[54 + 4 * 200 + 1] ^= 1;
    // The patched offsets are the standard header fields: 0 signature, 10 data offset, 14 info
    // header size, 18 width, 22 height, 28 bits per pixel, 30 compression. The palette follows the
    // info header, so a size of 2000 puts it at 14 + 2000 = 2014, beyond the 1118 bytes of good8.
    struct Case {
        const char* what;
        bytes file;
    } cases[] = {
        {"empty", {}},
        {"shorter than the headers", cut(good, 53)},
        {"not BM", patched(good, 0, 0x4D43, 2)},
        {"32 bits", patched(good, 28, 32, 2)},
        {"16 bits", patched(good, 28, 16, 2)},
        {"4 bits", patched(good, 28, 4, 2)},
        {"1 bit", patched(good, 28, 1, 2)},
        {"run-length", patched(good, 30, 1)},
        {"bit fields", patched(good, 30, 3)},
        {"coloured palette entry", coloured},
        {"palette cut short", cut(good8, 54 + 1000)},
        {"palette moved past the end", patched(good8, 14, 2000)},
        {"last row cut", cut(good, good.size() - 1)},
        {"data offset past the end", patched(good, 10, 1u << 31)},
        {"width 0", patched(good, 18, 0)},
        {"height 0", patched(good, 22, 0)},
        {"negative width", patched(good, 18, std::uint32_t(-3))},
        {"top-down", patched(good, 22, std::uint32_t(-2))},
        {"huge", patched(patched(good, 18, 0x7FFFFFFF), 22, 0x7FFFFFFF)},
        {"rows beyond the file", patched(good, 22, 1000000)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_bytes(dir / "bad.bmp", c.file);
        // Without this the null check below could be looking at a picture left from an earlier
        // load.
        image_state.buffer.reset();
        EXPECT_EQ(bmp_load((dir / "bad.bmp").c_str()), 1) << c.what;
        EXPECT_EQ(image_state.buffer, nullptr) << c.what;
        BmpHeader h;
        // The palette's colours are checked after the headers.
        if (c.file != coloured) {
            // For the empty case data() may be null, with a size of 0.
            EXPECT_NE(bmp_check_header(c.file.data(), c.file.size(), &h), 0) << c.what;
        }
    }
    EXPECT_EQ(bmp_load((dir / "absent.bmp").c_str()), 1);
}

// Real files from public suites, where the corpus is present: 24-bit and
// grey-palette files load, every other kind and every damaged file fails
// alone.
TEST(BmpCorpus, FilesLoadOrFailAsTheRulesSay) {
    const fs::path corpus = QUENFIX_CORPUS;
    if (!fs::exists(corpus / "bmp"))
        GTEST_SKIP() << "skipped: no corpus folder " << (corpus / "bmp");
    for (const std::string& wrong :
         corpus_mismatches(corpus, {"bmp", "bmp-bad"},
                           {"bmp/Rome.bmp", "bmp/rgb24.bmp", "bmp/issue203-8bpp-width1.bmp"}))
        ADD_FAILURE() << wrong;
}
