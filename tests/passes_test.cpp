// The levels measured while a reader decodes stand in for the engine's own
// pass: the same tables, and the same output bytes as a run that measures
// after the load, in every mode, depth and transform.
#include <gtest/gtest.h>

#include "core/image_state.h"
#include "core/levels.h"
#include "core/run_options.h"
#include "engine/engine.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// The engine pass's own tables of a picture.
EngineRecord measured_by_engine(bytes px, int w, int h) {
    EngineRecord rec;
    correct_colors_threads(2, px.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0, &rec);
    return rec;
}

bool tap_equals(const EngineRecord& rec, int w, int h) {
    const LevelCounts* counts = level_tap_take(w, h);
    if (!counts) return false;
    std::uint64_t hist[256] = {}, sums[3][256] = {};
    add_level_counts(*counts, hist, sums[0], sums[1], sums[2]);
    for (int m = 0; m < 256; ++m) {
        if (hist[m] != rec.level_hist[m]) return false;
        for (int c = 0; c < 3; ++c)
            if (sums[c][m] != rec.level_sum[c][m]) return false;
    }
    return true;
}

} // namespace

TEST(LevelTap, BandsInOrderOnlyAndTheJpegReaderFeedsIt) {
    const int w = 37, h = 29; // odd, so that pixel pairs cross rows
    const bytes px = make_picture(w, h, 5);
    const EngineRecord rec = measured_by_engine(px, w, h);
    const std::size_t row = 3 * std::size_t(w);
    // Bands of any size in order give the engine's tables.
    level_tap_arm(true, true);
    for (int y = 0, band = 1; y < h; y += band, band = band % 5 + 2)
        level_tap_rows(px.data() + y * row, y, std::min(band, h - y), w);
    EXPECT_TRUE(tap_equals(rec, w, h));
    // Taken once; unarmed, out of order, a changed width, an incomplete
    // picture, or a change after the rows: never taken.
    EXPECT_FALSE(tap_equals(rec, w, h));
    auto feed = [&](int from, int to) {
        for (int y = from; y < to; ++y)
            level_tap_rows(px.data() + y * row, y, 1, w);
    };
    level_tap_arm(false, true);
    feed(0, h);
    EXPECT_FALSE(tap_equals(rec, w, h));
    level_tap_arm(true, true);
    feed(1, h);
    EXPECT_FALSE(tap_equals(rec, w, h));
    level_tap_arm(true, true);
    feed(0, h - 1);
    level_tap_rows(px.data(), h - 1, 1, w - 1);
    EXPECT_FALSE(tap_equals(rec, w, h));
    level_tap_arm(true, true);
    feed(0, h - 1);
    EXPECT_FALSE(tap_equals(rec, w, h));
    level_tap_arm(true, true);
    feed(0, h);
    level_tap_disarm();
    EXPECT_FALSE(tap_equals(rec, w, h));

    // The JPEG reader hands in every decoded row of a colour picture.
    TempDir dir;
    JpegSpec spec;
    spec.width = 301;
    spec.height = 203;
    write_bytes(dir / "a.jpg", make_jpeg(spec, make_picture(spec.width, spec.height, 9)));
    level_tap_arm(true, true);
    ASSERT_EQ(load_image((dir / "a.jpg").c_str()), 0);
    const int lw = image_state.width, lh = image_state.height;
    const bytes loaded(image_state.buffer.get(), image_state.buffer.get() + 3 * lw * lh);
    EXPECT_TRUE(tap_equals(measured_by_engine(loaded, lw, lh), lw, lh));

    // On several threads the JPEG reader counts the rows it converts on the
    // team and hands in the whole picture's counts; rows one by one are
    // not taken then.
    const int saved = run_options.threads;
    run_options.threads = 3;
    level_tap_arm(true, false);
    ASSERT_EQ(load_image((dir / "a.jpg").c_str()), 0);
    EXPECT_TRUE(tap_equals(measured_by_engine(loaded, lw, lh), lw, lh));
    run_options.threads = saved;
    level_tap_arm(true, false);
    feed(0, h);
    EXPECT_FALSE(tap_equals(rec, w, h));

    // And the PNG reader, of an 8-bit RGB picture.
    PngSpec png;
    png.width = 123;
    png.height = 45;
    const bytes samples = make_picture(png.width, png.height, 6);
    write_bytes(dir / "b.png", make_png(png, samples));
    level_tap_arm(true, true);
    ASSERT_EQ(load_image((dir / "b.png").c_str()), 0);
    EXPECT_TRUE(
        tap_equals(measured_by_engine(samples, png.width, png.height), png.width, png.height));
    image_state.buffer.reset();
}

// One thread measures while decoding, three measure after the load: the
// outputs are the same bytes for every mode, for 8-bit JPEGs, an 8-bit and
// a 16-bit PNG, with and without transforms.
TEST(LevelTap, SameBytesAsThePassInEveryModeDepthAndTransform) {
    TempDir dir;
    fs::create_directory(dir.path / "in");
    JpegSpec spec;
    spec.width = 240;
    spec.height = 160;
    write_bytes(dir / "in/lively.jpg", make_jpeg(spec, make_picture(spec.width, spec.height, 4)));
    // A dull picture, so that the saturation is raised.
    write_bytes(dir / "in/dull.jpg",
                make_jpeg(spec, scaled_chroma(make_picture(spec.width, spec.height, 7), 1.0 / 6)));
    PngSpec flat;
    flat.width = 77;
    flat.height = 51;
    write_bytes(dir / "in/flat.png", make_png(flat, make_picture(flat.width, flat.height, 12)));
    PngSpec deep;
    deep.width = 90;
    deep.height = 70;
    deep.bit_depth = 16;
    bytes samples;
    for (std::uint8_t b : make_picture(deep.width, deep.height, 2)) {
        samples.push_back(b);
        samples.push_back(std::uint8_t(b * 7));
    }
    write_bytes(dir / "in/deep.png", make_png(deep, samples));

    const std::vector<std::vector<std::string>> modes = {
        {},           {"--keepcolors"}, {"--keeptones"}, {"--balance"},
        {"--test"},   {"--strength60"}, {"-r50"},        {"--rotate90", "--flipx"},
        {"--depth8"}, {"--png"},
    };
    for (const auto& mode : modes) {
        std::string label;
        for (const std::string& m : mode)
            label += m + " ";
        for (const char* threads : {"-t1", "-t3"}) {
            std::vector<std::string> args = {threads, "-s", "-a", "-o", threads};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back("in");
            fs::remove_all(dir.path / threads);
            fs::create_directory(dir.path / threads);
            ASSERT_EQ(run_quenfix(args, dir.path).status, 0) << label;
        }
        const std::vector<std::string> names = list_names(dir.path / "-t1");
        ASSERT_EQ(names.size(), 4u) << label;
        EXPECT_EQ(names, list_names(dir.path / "-t3")) << label;
        for (const std::string& n : names)
            EXPECT_EQ(read_bytes(dir / ("-t1/" + n)), read_bytes(dir / ("-t3/" + n))) << label << n;
    }
}
