// 16-bit pictures end to end: the engine's decisions from the 8-bit
// reduction applied to the 16-bit samples (as the 8-bit engine would, but
// for its rounding), the same bytes on every thread count, transforms at 16
// bits, the writers that keep 16 bits and those that get the reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <tiffio.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "engine/color_model.h"
#include "engine/engine.h"
#include "engine/qxrgb.h"
#include "imageio/exif.h"
#include "imageio/png.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

using words = std::vector<std::uint16_t>;

// A 16-bit PNG of w x h pixels of `channels` samples each (1 grey, 3 RGB,
// 4 RGBA), in host order.
bytes png16(int w, int h, int channels, const words& v) {
    PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.bit_depth = 16;
    // These are the PNG colour types. Any count other than 1 or 3 is taken as RGBA.
    spec.color_type = channels == 1 ? 0 : channels == 3 ? 2 : 6;
    bytes be;
    // PNG stores the high byte first whatever the host does: 0x1234 becomes 0x12, 0x34.
    for (std::uint16_t x : v)
        be.push_back(std::uint8_t(x >> 8)), be.push_back(std::uint8_t(x));
    return make_png(spec, be);
}

// A 16-bit RGB TIFF through libtiff (uncompressed, one strip).
void write_tiff16(const std::string& path, int w, int h, const words& rgb) {
    // The function returns void because ASSERT_NE needs that. A failed open ends this function but
    // not the calling test, which goes on without the file.
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // With all rows in one strip, the single write to strip 0 below covers the whole picture.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    // libtiff takes a non-const pointer and may swap bytes in place, so it gets a copy. The size
    // it wants is in bytes, two per sample.
    words copy = rgb;
    TIFFWriteEncodedStrip(t, 0, copy.data(), tmsize_t(copy.size() * 2));
    TIFFClose(t);
}

// A smooth ramp from 40 % to 55 % grey, as RGB.
words grey_ramp(int w, int h) {
    words v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Needs w of at least 2, as it divides by w - 1. At 1024 columns the grey goes from
            // 26214 to 36044 in steps of about 9.6, so each column has its own 16-bit level, while
            // in 8 bits only the 39 levels from 102 to 140 remain.
            const auto g = std::uint16_t(0.40 * 65535 + x * (0.15 * 65535) / (w - 1));
            v.insert(v.end(), {g, g, g});
        }
    return v;
}

// Gradients with a warm cast and a little noise, like a scan.
words photo_like(int w, int h) {
    words v;
    std::uint32_t seed = 7;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A fixed seed and 32-bit wrap-around give the same picture on each call, which the
            // tests rely on when they build the input and the expected result separately.
            seed = seed * 1664525u + 1013904223u;
            const double noise = double(seed >> 24) - 128;
            const double base = 9000 + 30000.0 * x / w + 12000.0 * y / h + 20 * noise;
            // The noise adds up to 2540, so base can come near 53500, and 1.25 times that is above
            // 65535. The limit is needed because converting a double that does not fit the integer
            // type is undefined.
            v.push_back(std::uint16_t(std::fmin(65535, base * 1.25)));
            v.push_back(std::uint16_t(base));
            v.push_back(std::uint16_t(std::fmax(0, base * 0.7 - 2000)));
        }
    return v;
}

// The pixels of a 16-bit output, loaded here (colours, then alpha).
words load_words(const std::string& path, int* depth = nullptr) {
    // Loading happens inside the test process, so options left by an earlier load are cleared
    // first.
    run_options = RunOptions{};
    EXPECT_EQ(load_image(path.c_str()), 0) << path;
    if (depth) *depth = image_state.sample_depth;
    const std::size_t n = std::size_t(image_state.width) * std::size_t(image_state.height) *
                          (has_alpha(image_state.color_type) ? 4 : 3);
    words out(n);
    // An 8-bit picture comes back as plain values from 0 to 255, not widened to 16 bits. Tests
    // compare them directly with a reduction, and the depth tells the two cases apart.
    if (image_state.sample_depth == 16)
        std::memcpy(out.data(), image_state.buffer.get(), 2 * n);
    else
        for (std::size_t i = 0; i < n; ++i)
            out[i] = image_state.buffer[i];
    // Size and depth live in the shared image state, so they are read before this call.
    release_image();
    return out;
}

// With as_8_bits the samples are rounded to 8 bits before counting. Pass false for values that are
// 8-bit already, as the rounding would turn them all into 0 or 1.
std::size_t distinct_levels(const words& v, bool as_8_bits) {
    std::set<unsigned> seen;
    for (std::uint16_t x : v)
        seen.insert(as_8_bits ? (x * 255u + 32767u) / 65535u : x);
    return seen.size();
}

} // namespace

// The 16-bit path agrees with the 8-bit one: a 16-bit picture of 8-bit
// values corrected and then reduced to 8 bits lies within the 8-bit
// engine's rounding of the same picture, in every mode, from PNG and TIFF,
// on a ramp, a scan-like picture and the corpus's 16-bit photo.
TEST(Deep, SixteenBitResultAgreesWithTheEightBitEngine) {
    TempDir dir;
    struct Source {
        std::string name;
        int w, h;
        words pixels;
    };
    std::vector<Source> sources = {{"ramp", 1024, 4, grey_ramp(1024, 4)},
                                   {"photo", 96, 64, photo_like(96, 64)}};
    const fs::path monkey = fs::path(QUENFIX_CORPUS) / "png/monkey16.png";
    if (fs::exists(monkey)) {
        run_options = RunOptions{};
        ASSERT_EQ(load_image(monkey.c_str()), 0);
        const int w = image_state.width, h = image_state.height;
        release_image();
        sources.push_back({"monkey", w, h, load_words(monkey.string())});
    }
    for (Source& p : sources) {
        for (std::uint16_t& v : p.pixels)
            v = std::uint16_t(reduce_sample(v) * 257);
        // The picture's 8-bit reduction, as an 8-bit PNG.
        bytes reduced(p.pixels.size());
        for (std::size_t i = 0; i < reduced.size(); ++i)
            reduced[i] = reduce_sample(p.pixels[i]);
        PngSpec spec;
        spec.width = p.w;
        spec.height = p.h;
        write_bytes(dir / "eight.png", make_png(spec, reduced));
        for (const char* mode : {"-a", "--keepcolors", "--balance", "--keeptones"}) {
            fs::remove(dir / "eight_new.png");
            ASSERT_EQ(run_quenfix({mode, "eight.png"}, dir.path).status, 0) << mode;
            const words eight = load_words(dir / "eight_new.png");
            for (const char* container : {"png", "tif"}) {
                const std::string src = p.name + "." + container;
                if (std::string(container) == "png")
                    write_bytes(dir / src, png16(p.w, p.h, 3, p.pixels));
                else
                    write_tiff16(dir / src, p.w, p.h, p.pixels);
                const std::string out = p.name + "_new." + container;
                fs::remove(dir / out);
                const RunResult r = run_quenfix({mode, src}, dir.path);
                ASSERT_EQ(r.status, 0) << src << " " << mode << r.err;
                int depth = 0;
                const words got = load_words(dir / out, &depth);
                EXPECT_EQ(depth, 16) << src << " " << mode;
                ASSERT_EQ(got.size(), eight.size()) << src;
                // The 8-bit engine truncates each of its three stages to a
                // byte, where the 16-bit one rounds to 16 bits: its result
                // lies up to a level a stage below, none above by more than
                // the reduction's own half level, and a level below on
                // average at most.
                int lowest = 0, highest = 0;
                double total = 0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    const int d = int(reduce_sample(got[i])) - int(eight[i]);
                    lowest = std::min(lowest, d);
                    highest = std::max(highest, d);
                    total += d;
                }
                EXPECT_GE(lowest, -1) << src << " " << mode;
                EXPECT_LE(highest, 3) << src << " " << mode;
                EXPECT_LE(total / double(got.size()), 1.1) << src << " " << mode;
            }
        }
    }
}

TEST(Deep, RampKeepsItsLevelsAndThreadsDoNotMatter) {
    TempDir dir;
    const int w = 1024, h = 8;
    const words ramp = grey_ramp(w, h);
    write_bytes(dir / "ramp.png", png16(w, h, 3, ramp));
    // The 8-bit path: the same picture rounded to 8 bits first.
    bytes eight;
    for (std::uint16_t v : ramp)
        eight.push_back(std::uint8_t((v * 255u + 32767u) / 65535u));
    PngSpec spec;
    spec.width = w;
    spec.height = h;
    write_bytes(dir / "ramp8.png", make_png(spec, eight));
    ASSERT_EQ(run_quenfix({"-a", "-t1", "ramp.png", "ramp8.png"}, dir.path).status, 0);
    const words deep = load_words(dir / "ramp_new.png");
    const words flat = load_words(dir / "ramp8_new.png");
    // Both counts are in 8-bit levels: the deep result is reduced first, the flat one already
    // holds such values. The 8-bit input starts with 39 levels and a stretch leaves gaps between
    // them, while the 16-bit samples can fill those gaps.
    EXPECT_GE(distinct_levels(deep, true), 4 * distinct_levels(flat, false));

    // The whole file is kept, not just its pixels, so the comparison below covers the encoded
    // bytes too. The reference comes from the run with one thread.
    const bytes reference = read_bytes(dir / "ramp_new.png");
    write_bytes(dir / "photo.png", png16(300, 200, 3, photo_like(300, 200)));
    ASSERT_EQ(run_quenfix({"--balance", "-t1", "photo.png"}, dir.path).status, 0);
    const bytes photo_reference = read_bytes(dir / "photo_new.png");
    for (const char* t : {"-t2", "-t5", "-t16"}) {
        fs::remove(dir / "ramp_new.png");
        fs::remove(dir / "photo_new.png");
        ASSERT_EQ(run_quenfix({"-a", t, "ramp.png"}, dir.path).status, 0);
        ASSERT_EQ(run_quenfix({"--balance", t, "photo.png"}, dir.path).status, 0);
        EXPECT_EQ(read_bytes(dir / "ramp_new.png"), reference) << t;
        EXPECT_EQ(read_bytes(dir / "photo_new.png"), photo_reference) << t;
    }
}

// Rotations, mirrors, the resize and --autorotate move 16-bit samples with
// their alpha, as at 8 bits.
TEST(Deep, TransformsKeepSixteenBitsWithAlpha) {
    TempDir dir;
    const int w = 5, h = 3;
    words rgba; // interleaved, as the PNG holds it
    for (int i = 0; i < w * h; ++i)
        rgba.insert(rgba.end(), {std::uint16_t(1000 * i + 1), std::uint16_t(60000 - 999 * i),
                                 std::uint16_t(257 * i + 3), std::uint16_t(4000 * i + 5)});
    write_bytes(dir / "a.png", png16(w, h, 4, rgba));
    // The pixel (x, y) of the source, colours and alpha.
    auto at = [&](int x, int y, int k) { return rgba[std::size_t(4 * (y * w + x) + k)]; };
    // The mapping is a plain function pointer, so its lambdas cannot capture w and h and have 5
    // and 3 written in. For --rotate90 the output's top left pixel (0, 0) comes from (0, 2), the
    // source's bottom left.
    struct Case {
        const char* option;
        int ow, oh;
        // Source coordinates of output pixel (x, y).
        std::pair<int, int> (*from)(int x, int y);
    } cases[] = {
        {"--rotate90", h, w, [](int x, int y) { return std::pair(y, 3 - 1 - x); }},
        {"--rotate180", w, h, [](int x, int y) { return std::pair(5 - 1 - x, 3 - 1 - y); }},
        {"--rotate270", h, w, [](int x, int y) { return std::pair(5 - 1 - y, x); }},
        {"--flipx", w, h, [](int x, int y) { return std::pair(5 - 1 - x, y); }},
        {"--flipy", w, h, [](int x, int y) { return std::pair(x, 3 - 1 - y); }},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "a_new.png");
        ASSERT_EQ(run_quenfix({c.option, "a.png"}, dir.path).status, 0) << c.option;
        int depth = 0;
        const words got = load_words(dir / "a_new.png", &depth);
        EXPECT_EQ(depth, 16);
        const std::size_t n = std::size_t(c.ow * c.oh);
        ASSERT_EQ(got.size(), 4 * n);
        for (int y = 0; y < c.oh; ++y)
            for (int x = 0; x < c.ow; ++x) {
                const auto [sx, sy] = c.from(x, y);
                const std::size_t o = std::size_t(y * c.ow + x);
                // The loaded buffer holds the interleaved colours first and the alpha values in a
                // plane after them, at 3 n, unlike the source array with its four samples side by
                // side.
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(got[3 * o + std::size_t(k)], at(sx, sy, k)) << c.option;
                EXPECT_EQ(got[3 * n + o], at(sx, sy, 3)) << c.option;
            }
    }
    // -r2: 5 x 3 to 2 x 1, blocks of columns 0-1 and 2-4, all rows; floor of the mean.
    fs::remove(dir / "a_new.png");
    ASSERT_EQ(run_quenfix({"-r2", "a.png"}, dir.path).status, 0);
    const words small = load_words(dir / "a_new.png");
    ASSERT_EQ(small.size(), 8u);
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 4; ++k) {
            // Integer division gives the floor of the mean. For the first block and red, the
            // pixels 0, 1, 5, 6, 10 and 11 add up to 33006, and 33006 / 6 = 5501. The second block
            // has nine pixels, so the count is taken along with the sum.
            std::uint64_t sum = 0, count = 0;
            for (int y = 0; y < h; ++y)
                for (int x = j == 0 ? 0 : 2; x < (j == 0 ? 2 : 5); ++x)
                    sum += at(x, y, k), ++count;
            const std::size_t index = k < 3 ? std::size_t(3 * j + k) : std::size_t(6 + j);
            EXPECT_EQ(small[index], sum / count) << j << " " << k;
        }
    // --autorotate from an EXIF orientation 6 (a quarter turn clockwise to go)
    // equals --rotate90; without it the pixels are turned all the same.
    run_options = RunOptions{};
    ASSERT_EQ(load_image((dir / "a.png").c_str()), 0);
    // A little-endian TIFF block of 26 bytes: the header pointing to offset 8, one directory entry
    // for tag 0x0112 as a single short of value 6, and a zero for no further directory.
    const bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                        0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0,    0};
    // Has to come between the load and the save, so that png_save writes the picture with this
    // orientation attached.
    ASSERT_EQ(exif_hold_tiff(tiff.data(), tiff.size()), 0);
    ASSERT_EQ(png_save((dir / "tagged.png").c_str()), 0);
    release_image();
    fs::remove(dir / "a_new.png");
    ASSERT_EQ(run_quenfix({"--rotate90", "a.png"}, dir.path).status, 0);
    ASSERT_EQ(run_quenfix({"--autorotate", "tagged.png"}, dir.path).status, 0);
    EXPECT_EQ(load_words(dir / "tagged_new.png"), load_words(dir / "a_new.png"));
}

// --depth8 writes the 8-bit reduction of the 16-bit result: the bytes the
// JPEG and BMP writers get too.
TEST(Deep, EightBitOutputsAreTheReductionOfTheSixteenBitResult) {
    TempDir dir;
    const int w = 96, h = 64;
    write_bytes(dir / "p.png", png16(w, h, 3, photo_like(w, h)));
    ASSERT_EQ(run_quenfix({"-a", "p.png"}, dir.path).status, 0);
    const words deep = load_words(dir / "p_new.png");
    // Rounded to nearest from the program's own 16-bit output, not from the input: the correction
    // runs at 16 bits and the reduction comes last.
    words reduction(deep.size());
    for (std::size_t i = 0; i < deep.size(); ++i)
        reduction[i] = std::uint16_t((deep[i] * 255u + 32767u) / 65535u);
    fs::remove(dir / "p_new.png");
    const RunResult r = run_quenfix({"-V", "-a", "--depth8", "p.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("keeping 16 bit samples\n"), std::string::npos);
    EXPECT_NE(r.out.find("reducing 16 bit samples to 8 bit\n"), std::string::npos);
    int depth = 0;
    // load_words leaves 8-bit samples unscaled, so they compare directly with the reduction.
    EXPECT_EQ(load_words(dir / "p_new.png", &depth), reduction);
    EXPECT_EQ(depth, 8);
    ASSERT_EQ(run_quenfix({"-a", "--bmp", "p.png"}, dir.path).status, 0);
    EXPECT_EQ(load_words(dir / "p_new.bmp"), reduction);
    if (have_tool("pngcheck")) {
        // The file on disk is the --depth8 one by now, so the 16-bit output is made again before
        // pngcheck looks for 3 x 16 = 48 bits. The pipeline's status is that of grep.
        fs::remove(dir / "p_new.png");
        ASSERT_EQ(run_quenfix({"-a", "p.png"}, dir.path).status, 0);
        const std::string cmd = "pngcheck '" + (dir / "p_new.png") + "' | grep -q '48-bit RGB'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

// PNM with maxval 65535, plain and raw, comes out raw at 65535 (netpbm's
// pamfile agrees); TIFF at 16 bits (tiffinfo agrees); a maxval of 1000 is
// widened to 16 bits, rounded half up.
TEST(Deep, PnmAndTiffKeepSixteenBits) {
    TempDir dir;
    const int w = 4, h = 2;
    std::string plain = "P3\n4 2\n65535\n", raw_head = "P6\n4 2\n65535\n", ten = "P2\n4 2\n1000\n";
    bytes raw(raw_head.begin(), raw_head.end());
    words values;
    // Both files get the same numbers, once as decimal text and once as big-endian pairs, so their
    // outputs must match byte for byte. The largest, 23 x 2731 + 11 = 62824, still fits in 16
    // bits.
    for (int i = 0; i < w * h * 3; ++i) {
        const auto v = std::uint16_t(i * 2731 + 11);
        values.push_back(v);
        plain += std::to_string(v) + " ";
        raw.push_back(std::uint8_t(v >> 8)), raw.push_back(std::uint8_t(v));
    }
    for (int i = 0; i < w * h; ++i)
        ten += std::to_string(i * 111) + " ";
    write_bytes(dir / "plain.ppm", bytes(plain.begin(), plain.end()));
    write_bytes(dir / "raw.ppm", raw);
    write_bytes(dir / "ten.pgm", bytes(ten.begin(), ten.end()));
    ASSERT_EQ(run_quenfix({"--flipx", "plain.ppm", "raw.ppm", "ten.pgm"}, dir.path).status, 0);
    EXPECT_EQ(read_bytes(dir / "plain_new.ppm"), read_bytes(dir / "raw_new.ppm"));
    const bytes out = read_bytes(dir / "raw_new.ppm");
    ASSERT_EQ(out.size(), raw.size());
    EXPECT_EQ(bytes(out.begin(), out.begin() + std::ptrdiff_t(raw_head.size())),
              bytes(raw_head.begin(), raw_head.end()));
    // Flipped: pixel x of a row comes from pixel w - 1 - x.
    const std::size_t at = raw_head.size() + 2 * 3 * 1; // row 0, pixel 1, red
    const std::uint16_t v = values[3 * 2];              // row 0, pixel 2, red
    EXPECT_EQ((out[at] << 8) | out[at + 1], v);
    const words grey = load_words(dir / "ten_new.pgm");
    // The flip brings pixel 3 of the row, 3 x 111 = 333, to the front. Doubling both sides of the
    // fraction rounds half up in integers: 43647310 / 2000 = 21823.
    EXPECT_EQ(grey[0], std::uint16_t((2 * 333 * 65535 + 1000) / 2000)) << "pixel 0 from 333";
    if (have_tool("pamfile")) {
        const std::string cmd = "pamfile '" + (dir / "raw_new.ppm") + "' | grep -q 'maxval 65535'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    write_tiff16(dir / "t.tif", w, h, values);
    ASSERT_EQ(run_quenfix({"--rotate180", "t.tif"}, dir.path).status, 0);
    words turned = load_words(dir / "t_new.tif");
    // A half turn reverses the order of the pixels but not of the samples in them: output pixel 0
    // is source pixel 7, still red, green, blue.
    for (std::size_t i = 0; i < std::size_t(w * h); ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(turned[3 * i + std::size_t(k)],
                      values[3 * (std::size_t(w * h) - 1 - i) + std::size_t(k)]);
    if (have_tool("tiffinfo")) {
        const std::string cmd =
            "tiffinfo '" + (dir / "t_new.tif") + "' 2>/dev/null | grep -q 'Bits/Sample: 16'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

// 10 and 12-bit HEIC and 12-bit AVIF from heif-enc are kept at 16 bits
// (bit replication), and a 16-bit picture goes out as 10-bit HEIC.
TEST(Deep, HeicOfTenAndTwelveBits) {
    if (!have_tool("heif-enc") || !have_tool("heif-info")) GTEST_SKIP() << "no heif-enc";
    TempDir dir;
    const int w = 64, h = 32;
    write_bytes(dir / "p.png", png16(w, h, 3, photo_like(w, h)));
    // HEIC at 10 and 12 bits, AVIF at 12 (Debian's libaom aborts on 10-bit
    // input, in heif-enc too).
    const std::pair<const char*, const char*> kinds[] = {
        {"10", ".heic"}, {"12", ".heic"}, {"12", ".avif"}};
    for (const auto& [bits, ext] : kinds) {
        // The AVIF gets an extra letter because the output name is built from the stem alone;
        // without it both 12-bit files would end up as p12_new.png.
        const std::string stem = std::string("p") + bits + (ext[1] == 'a' ? "a" : "");
        const std::string file = stem + ext;
        const std::string cmd = "cd '" + dir.path.string() + "' && heif-enc -q 90 -b " + bits +
                                (ext[1] == 'a' ? " -A" : "") + " p.png -o " + file +
                                " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << file;
        const RunResult r = run_quenfix({"-V", "--png", file}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("colors have " + std::string(bits) + " bit depth\n"),
                  std::string::npos)
            << file;
        int depth = 0;
        const words got = load_words(dir / (stem + "_new.png"), &depth);
        EXPECT_EQ(depth, 16) << bits;
        // Bit replication: the low bits repeat the high ones.
        const int b = std::atoi(bits);
        // At 10 bits x is stored as x << 6 | x >> 4, so the low 6 bits equal the top 6: 0x2A5
        // becomes 0xA96A, whose low and top 6 bits are both 0x2A. At 12 bits the same holds for 4
        // bits. This holds for any decoded value, so the lossy coding does not matter.
        for (std::uint16_t v : got)
            EXPECT_EQ(v & ((1u << (16 - b)) - 1), unsigned(v >> b)) << bits;
    }
    ASSERT_EQ(run_quenfix({"-a", "--heic", "p.png"}, dir.path).status, 0);
    int depth = 0;
    // Only the depth is checked, as the samples have been through lossy coding. Samples above 8
    // bits are held at 16, so a 10-bit file reads back as 16, where an 8-bit one would give 8.
    load_words(dir / "p_new.heic", &depth);
    EXPECT_EQ(depth, 16) << "written at 10 bits";
}
