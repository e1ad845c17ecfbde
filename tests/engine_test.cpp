// The colour engine: the colour model, the measured levels and exponents, the
// whole-image results to the last bit, and independence from thread count,
// layout and region details.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/color_model.h"
#include "engine/engine.h"
#include "engine/qxrgb.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

TEST(ColorModel, KnownValuesAndRoundTrip) {
    struct Case {
        double c[3], h, s, l;
    } cases[] = {
        {{1, 0, 0}, 0, 1, 1.0 / 3},
        {{1, 0.5, 0}, 1.0 / 12, 1, 0.5},
        {{1, 1, 0}, 1.0 / 6, 1, 2.0 / 3},
        {{0, 0, 1}, 2.0 / 3, 1, 1.0 / 3},
        {{1, 0, 0.5}, 11.0 / 12, 1, 0.5},
        {{0.2, 0.4, 0.6}, 7.0 / 12, 0.5, 0.4},
        {{0.9, 0.8, 0.7}, 1.0 / 12, 0.5, 0.8},
        {{0.1, 0.05, 0}, 1.0 / 12, 1, 0.05},
        {{0.5, 0.5, 0.5}, 0, 0, 0.5},
    };
    for (const Case& c : cases) {
        double h, s, l;
        to_hue_sat_light(c.c[0], c.c[1], c.c[2], &h, &s, &l);
        EXPECT_NEAR(h, c.h, 1e-12) << c.c[0] << " " << c.c[1] << " " << c.c[2];
        EXPECT_NEAR(s, c.s, 1e-12);
        EXPECT_NEAR(l, c.l, 1e-12);
        double back[3];
        from_hue_sat_light(h, s, l, &back[0], &back[1], &back[2]);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], c.c[i], 1e-12);
    }
    double h, s, l, x[3];
    to_hue_sat_light(1.5, -0.5, 0.5, &h, &s, &l); // clamped to (1, 0, 0.5)
    EXPECT_NEAR(h, 11.0 / 12, 1e-12);
    EXPECT_NEAR(l, 0.5, 1e-12);
    from_hue_sat_light(0.3, 0.7, -1, &x[0], &x[1], &x[2]);
    EXPECT_EQ(x[0] + x[1] + x[2], 0);
    from_hue_sat_light(0.3, 0.7, 1, &x[0], &x[1], &x[2]);
    EXPECT_EQ(x[0] + x[1] + x[2], 3);
    EXPECT_EQ(std::log(0.333), ln_0_333);
}

namespace {

bytes corrected(bytes px, int w, int h, int threads = 3, EngineRecord* rec = nullptr) {
    correct_colors_threads(threads, px.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0, rec);
    return px;
}

} // namespace

TEST(Engine, WholeImageVectors) {
    struct Case {
        int w, h;
        bytes in, out;
        int black, white;
        double shadow_gamma;
        bool boosted;
        double sat_gamma;
    } cases[] = {
        {3,
         1,
         {60, 60, 60, 120, 120, 120, 180, 180, 180},
         {0, 0, 0, 127, 127, 127, 255, 255, 255},
         60,
         180,
         1,
         false,
         0},
        {2,
         2,
         {10, 20, 30, 200, 180, 160, 90, 100, 110, 40, 35, 30},
         {5, 23, 39, 255, 229, 204, 106, 122, 137, 64, 49, 31},
         20,
         180,
         2.0 / 3,
         true,
         0.67492},
        {3,
         2,
         {200, 60, 40, 180, 70, 50, 90, 40, 30, 250, 210, 190, 30, 20, 25, 120, 90, 60},
         {200, 49, 23, 177, 62, 36, 76, 26, 10, 255, 231, 220, 6, 0, 3, 109, 87, 50},
         25,
         216,
         0.95884,
         false,
         0},
    };
    for (const Case& c : cases) {
        EngineRecord rec;
        EXPECT_EQ(corrected(c.in, c.w, c.h, 3, &rec), c.out) << c.w << "x" << c.h;
        EXPECT_EQ(rec.black_level, c.black);
        EXPECT_EQ(rec.white_level, c.white);
        EXPECT_NEAR(rec.shadow_gamma, c.shadow_gamma, 5e-6);
        EXPECT_EQ(rec.boosted, c.boosted);
        if (c.boosted) {
            EXPECT_NEAR(rec.sat_gamma, c.sat_gamma, 5e-6);
        }
        bytes copy = c.in;
        correct_image(copy.data(), c.w, c.h);
        EXPECT_EQ(copy, c.out) << "public entry";
    }
}

TEST(Engine, LevelSearch) {
    // 20 grey pixels on one level: the range is widened to its neighbours.
    EngineRecord rec;
    corrected(bytes(60, 100), 20, 1, 2, &rec);
    EXPECT_EQ(rec.black_level, 99);
    EXPECT_EQ(rec.white_level, 101);
    // Of the occupied levels 99 and 100 one is sparse: share 1/2.
    const double base = 20 * 0.00390625 * 0.066666;
    EXPECT_EQ(rec.threshold, base - 3 * std::pow(0.5, 5) * base);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(rec.shadow_cast[c], 0);
        EXPECT_EQ(rec.highlight_cast[c], 1);
    }

    struct Case {
        bytes px;
        int black, white;
    } edges[] = {{bytes(12, 0), 0, 1}, {bytes(12, 255), 254, 255}, {{10, 200, 30}, 79, 81}};
    for (const Case& c : edges) {
        corrected(c.px, int(c.px.size() / 3), 1, 1, &rec);
        EXPECT_EQ(rec.black_level, c.black);
        EXPECT_EQ(rec.white_level, c.white);
    }

    // Stray pixels on levels 5..14 fall below the lowered threshold.
    bytes stray;
    for (int i = 0; i < 9990; ++i)
        stray.insert(stray.end(), 3, std::uint8_t(100 + i * 51 / 9990));
    for (int k = 5; k < 15; ++k)
        stray.insert(stray.end(), 3, std::uint8_t(k));
    corrected(stray, 10000, 1, 4, &rec);
    EXPECT_NEAR(rec.threshold, 1.67567, 5e-6);
    EXPECT_EQ(rec.black_level, 100);
    EXPECT_EQ(rec.white_level, 150);
}

TEST(Engine, ShadowAndSaturationExponents) {
    struct Gamma {
        int median;
        double gamma;
    } gammas[] = {{60, 0.75997}, {84, 0.99024}, {85, 1}, {20, 2.0 / 3}, {0, 2.0 / 3}};
    for (const Gamma& g : gammas) {
        EngineRecord rec;
        rec.mapped_hist.fill(0);
        rec.mapped_hist[g.median] = 10;
        rec.mapped_hist[127] = 9;
        find_shadow_gamma(rec);
        EXPECT_EQ(rec.shadow_median, g.median / 255.0);
        EXPECT_NEAR(rec.shadow_gamma, g.gamma, 5e-6) << g.median;
    }
    struct Sat {
        int bin;
        bool boosted;
        double gamma;
    } sats[] = {{1, true, 0.19844}, {81, true, 0.95884}, {85, false, 0}, {255, false, 0}};
    for (const Sat& s : sats) {
        EngineRecord rec;
        rec.sat_hist.fill(0);
        rec.sat_hist[s.bin] = 100;
        decide_saturation(rec);
        EXPECT_EQ(rec.boosted, s.boosted) << s.bin;
        if (s.boosted) {
            EXPECT_NEAR(rec.sat_gamma, s.gamma, 5e-6);
        } else {
            EXPECT_EQ(rec.sat_peak, 0.333);
        }
    }
    // An all-grey picture has no saturation at all: nothing is boosted.
    EngineRecord rec;
    corrected(bytes(48, 77), 4, 4, 2, &rec);
    EXPECT_EQ(rec.sat_peak, 0.333);
    EXPECT_FALSE(rec.boosted);
}

TEST(Engine, StretchMovesReferencesOntoTargets) {
    EXPECT_DOUBLE_EQ(stretch(0.2, 0, 0.8, 1, 0.2), 0);
    EXPECT_DOUBLE_EQ(stretch(0.8, 0, 0.8, 1, 0.2), 1);
    EXPECT_DOUBLE_EQ(stretch(0.5, 0, 0.8, 1, 0.2), 0.5);
    EXPECT_DOUBLE_EQ(stretch(0.3, 0.1, 0.7, 0.9, 0.3), 0.1);
    EXPECT_DOUBLE_EQ(stretch(0.7, 0.1, 0.7, 0.9, 0.3), 0.9);
}

// The test picture with its colours weakened (it then takes the saturation
// boost) or strengthened (it does not).
static bytes dull_picture(int w, int h) {
    return scaled_chroma(make_picture(w, h, 7), 1.0 / 6);
}
static bytes lively_picture(int w, int h) {
    return scaled_chroma(make_picture(w, h, 3), 4);
}

TEST(Engine, SameBytesForEveryThreadCount) {
    for (bool dull : {false, true}) {
        // Tall enough that every thread count below gets rows of its own.
        const int w = 61, h = 1100;
        const bytes px = dull ? dull_picture(w, h) : lively_picture(w, h);
        EngineRecord rec;
        const bytes one = corrected(px, w, h, 1, &rec);
        EXPECT_EQ(rec.boosted, dull);
        for (int n : {2, 3, 15, 64})
            EXPECT_EQ(corrected(px, w, h, n), one) << n;
    }
}

// The loop of pieces taken in turn: every item exactly once, by a thread
// of the loop, whatever the piece size against the count.
TEST(ParallelPieces, EveryItemOnceOnAThreadOfTheLoop) {
    struct Case {
        std::int64_t count, piece;
        int threads;
    };
    for (const Case c : {Case{0, 1, 4}, Case{1, 5, 4}, Case{100, 7, 3}, Case{1000, 0, 8},
                         Case{17, 17, 2}, Case{640, 1, 15}, Case{333, 1000, 6}}) {
        std::vector<std::atomic<int>> seen(std::size_t(c.count));
        std::atomic<int> bad_thread{0};
        parallel_pieces(c.threads, c.count, c.piece, [&](std::int64_t b, std::int64_t e, int t) {
            if (t < 0 || t >= c.threads) ++bad_thread;
            for (std::int64_t i = b; i < e; ++i)
                ++seen[std::size_t(i)];
        });
        EXPECT_EQ(bad_thread, 0) << c.count << " " << c.piece;
        for (std::int64_t i = 0; i < c.count; ++i)
            ASSERT_EQ(seen[std::size_t(i)], 1) << c.count << " " << c.piece << " item " << i;
    }
}

// The memo's sets: colours that meet in one set evict the oldest, and
// a slot of another pass's generation is never taken for this one's.
TEST(PixelMemo, CollidingColoursAndGenerations) {
    std::vector<std::uint64_t> slots(256, 0);
    PixelMemo memo(slots.data(), 8, 3);
    std::vector<std::uint32_t> colours;
    for (std::uint32_t c = 0; c < 0x1000000u; c += 4099)
        colours.push_back(c);
    std::uint64_t r;
    for (std::uint32_t c : colours)
        memo.store(c, (std::uint64_t(c) * 7 + 5) & ((std::uint64_t(1) << 34) - 1));
    int found = 0;
    for (std::uint32_t c : colours)
        if (memo.find(c, &r)) {
            EXPECT_EQ(r, (std::uint64_t(c) * 7 + 5) & ((std::uint64_t(1) << 34) - 1)) << c;
            ++found;
        }
    EXPECT_GT(found, 0);
    EXPECT_LE(found, 256);
    // The last colour stored is always found; no colour of generation 3 is
    // found by a memo of generation 4 over the same slots.
    EXPECT_TRUE(memo.find(colours.back(), &r));
    PixelMemo next(slots.data(), 8, 4);
    for (std::uint32_t c : colours)
        EXPECT_FALSE(next.find(c, &r)) << c;
    PixelMemo none(nullptr, 8, 0);
    none.store(1, 2);
    EXPECT_FALSE(none.find(1, &r));
}

// The memo space is kept from call to call (and its generations wrap):
// a picture's bytes do not depend on the pictures corrected before it.
TEST(Engine, SameBytesWhateverWasCorrectedBefore) {
    const int w = 97, h = 300;
    const bytes px = lively_picture(w, h);
    const bytes first = corrected(px, w, h, 2);
    for (int k = 0; k < 40; ++k)
        corrected(k % 2 ? dull_picture(w, h) : make_picture(w, h, 11 + k), w, h, 1 + k % 3);
    EXPECT_EQ(corrected(px, w, h, 2), first);
}

TEST(Engine, LayoutsAndBmpEntriesAgree) {
    const int w = 13, h = 9; // 39-byte rows: one byte of padding in BMP layout
    const bytes rgb = dull_picture(w, h);
    bytes top_down = rgb;
    correct_colors_threads(4, top_down.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0);
    for (int layout : {3, -1}) {
        bytes other = rgb;
        correct_colors_threads(2, other.data(), w, h, 0, 0, w - 1, h - 1, layout, 0, 1);
        EXPECT_EQ(other, top_down) << layout;
    }

    // A BMP file holds the same picture bottom-up with padded rows: its
    // pixels must come out as the top-down result, and padding and whatever
    // follows the rows stay as they were.
    bytes file = make_bmp24(w, h, rgb);
    for (std::size_t i = 54; i < file.size(); i += 40)
        file[i + 39] = 0xA5; // the padding byte
    // Put the channels back in the order of the top-down buffer (c0 first).
    for (int i = 0; i < h; ++i)
        for (int x = 0; x < w; ++x)
            std::swap(file[54 + i * 40 + 3 * x], file[54 + i * 40 + 3 * x + 2]);
    file.insert(file.end(), {1, 2, 3, 4});
    const bytes before = file;
    bytes bottom_up(file.begin() + 54, file.end());
    correct_bmp(file.data());
    correct_image_bottom_up(bottom_up.data(), w, h);
    EXPECT_EQ(bytes(file.begin() + 54, file.end()), bottom_up);
    bytes layout2(before.begin() + 54, before.end());
    correct_colors_threads(5, layout2.data(), w, h, 0, 0, w - 1, h - 1, 2, 0, 0);
    EXPECT_EQ(layout2, bottom_up);
    for (int i = 0; i < h; ++i) {
        EXPECT_EQ(file[54 + i * 40 + 39], 0xA5);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(file[54 + i * 40 + 3 * x + c], top_down[3 * ((h - 1 - i) * w + x) + c]);
    }
    EXPECT_EQ(bytes(file.end() - 4, file.end()), (bytes{1, 2, 3, 4}));

    // BMP files the entry does not take are left alone.
    for (auto [at, value] : {std::pair{28, 8}, {30, 1}, {0, 0x4D43}, {22, 0}}) {
        bytes other = before;
        other[at] = std::uint8_t(value);
        other[at + 1] = std::uint8_t(value >> 8);
        const bytes copy = other;
        correct_bmp(other.data());
        EXPECT_EQ(other, copy) << at;
    }
}

TEST(Engine, RegionNormalisationAndRegionOnly) {
    const int w = 9, h = 7;
    const bytes px = make_picture(w, h, 5);
    EngineRecord rec;
    bytes a = px;
    correct_colors_threads(2, a.data(), w, h, -5, 3, 50, 100, 0, 0, 0, &rec);
    EXPECT_EQ(rec.x1, 0);
    EXPECT_EQ(rec.x2, 8);
    EXPECT_EQ(rec.y1, 3);
    EXPECT_EQ(rec.y2, 6);
    bytes swapped = px;
    correct_colors_threads(3, swapped.data(), w, h, 50, 100, -5, 3, 0, 0, 0);
    EXPECT_EQ(swapped, a);

    // Bottom-up layouts count the region's rows from the top of the picture.
    bytes b(std::size_t(28) * h, 0);
    correct_colors_threads(1, b.data(), w, h, 0, 0, 8, 0, 1, 0, 0, &rec);
    EXPECT_EQ(rec.y1, 6);
    EXPECT_EQ(rec.y2, 6);

    // Only the region changes with region_only set; 5 acts as 1.
    for (int only : {1, 5}) {
        bytes r = px;
        correct_colors_threads(2, r.data(), w, h, 2, 1, 5, 3, 0, only, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (x < 2 || x > 5 || y < 1 || y > 3) {
                    for (int c = 0; c < 3; ++c)
                        EXPECT_EQ(r[3 * (y * w + x) + c], px[3 * (y * w + x) + c]);
                }
        EXPECT_NE(r, px);
    }
}

TEST(Engine, TrailingAlphaPlaneUntouched) {
    const int w = 5, h = 4;
    bytes px = dull_picture(w, h);
    for (int i = 0; i < w * h; ++i)
        px.push_back(std::uint8_t(i * 11));
    const bytes alpha(px.begin() + 3 * w * h, px.end());
    correct_colors_threads(3, px.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0);
    EXPECT_EQ(bytes(px.begin() + 3 * w * h, px.end()), alpha);
}

TEST(Engine, ChannelSumsDoNotWrapOnHugeLevels) {
    // 22 million pixels on one bright level: one channel's sum passes 2^32.
    const std::size_t bright = 22'000'000, dark = 2'000'000;
    const int w = 1000, h = int((bright + dark) / 1000);
    bytes px(3 * (bright + dark));
    for (std::size_t i = 0; i < dark; ++i) {
        px[3 * i] = 30;
        px[3 * i + 1] = 20;
        px[3 * i + 2] = 40;
    }
    for (std::size_t i = dark; i < dark + bright; ++i) {
        px[3 * i] = 250;
        px[3 * i + 1] = 240;
        px[3 * i + 2] = 255;
    }
    EngineRecord rec;
    correct_colors_threads(8, px.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0, &rec);
    ASSERT_EQ(rec.white_level, 248);
    double hue, sat, light, expect[3];
    to_hue_sat_light(250 / 255.0, 240 / 255.0, 255 / 255.0, &hue, &sat, &light);
    from_hue_sat_light(hue, sat, rec.white_frac, &expect[0], &expect[1], &expect[2]);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(rec.bright_ref[c], expect[c]);
}

namespace {

// A 16 x 16 scene: a gradient of midtones between a dark end of one colour
// and a bright end of another (a quarter of the pixels each).
bytes two_ended_scene(const std::uint8_t dark[3], const std::uint8_t bright[3]) {
    bytes px(16 * 16 * 3);
    for (int i = 0; i < 256; ++i) {
        std::uint8_t* p = &px[3 * std::size_t(i)];
        const std::uint8_t* end = i < 64 ? dark : i >= 192 ? bright : nullptr;
        for (int c = 0; c < 3; ++c)
            p[c] = end ? end[c] : std::uint8_t(dark[c] + (bright[c] - dark[c]) * (i - 64) / 128);
    }
    return px;
}

double colourfulness(const double c[3]) {
    const double hi = std::max({c[0], c[1], c[2]}), lo = std::min({c[0], c[1], c[2]});
    return hi > 0 ? (hi - lo) / hi : 0;
}

struct KeepRun {
    bytes out;
    EngineRecord rec;
};

KeepRun run_engine(const bytes& in, unsigned flags, int threads = 3) {
    KeepRun r{in, {}};
    correct_colors_threads(threads, r.out.data(), 16, 16, 0, 0, 15, 15, 0, 0, 0, &r.rec, flags);
    return r;
}

// The weakening ran: the casts' hues are within 60 degrees and not equal
// enough to vanish.
bool weakened(const EngineRecord& rec) {
    double hs, ss, ls, hh, sh, lh, c[3];
    const double* d = rec.dark_ref;
    const double low = std::min({d[0], d[1], d[2]});
    for (int k = 0; k < 3; ++k)
        c[k] = d[k] - low;
    to_hue_sat_light(c[0], c[1], c[2], &hs, &ss, &ls);
    const double* b = rec.bright_ref;
    const double high = std::max({b[0], b[1], b[2]});
    for (int k = 0; k < 3; ++k)
        c[k] = b[k] / high;
    to_hue_sat_light(c[0], c[1], c[2], &hh, &sh, &lh);
    double dist = std::fabs(hh - hs);
    if (dist > 0.5) dist = 1 - dist;
    return 6 * dist <= 1 && std::pow(6 * dist, 3) < 1;
}

} // namespace

TEST(KeepColors, SaturatedEndsKeepTheirCastsBeforeTheWeakening) {
    struct Case {
        const char* what;
        std::uint8_t dark[3], bright[3];
        bool keep_highlight, keep_shadow;
        bool agree = true; // hues within 60 degrees: the weakening runs
    } cases[] = {
        // Hues far apart: no weakening, so nothing to keep however colourful.
        {"orange highlight, deep blue shadow", {10, 20, 90}, {255, 140, 10}, false, false, false},
        // An orange flower over brown shadows: both ends agree in hue.
        {"orange highlight, brown shadow", {70, 30, 5}, {255, 140, 10}, true, true},
        {"orange highlight, grey-brown shadow", {60, 55, 50}, {255, 140, 10}, true, false},
        {"pale highlight, deep red shadow", {90, 10, 5}, {255, 235, 225}, false, true},
        {"near-white highlight, dark grey shadow", {30, 28, 26}, {250, 245, 240}, false, false},
    };
    for (const Case& c : cases) {
        const bytes in = two_ended_scene(c.dark, c.bright);
        const KeepRun plain = run_engine(in, 0), kept = run_engine(in, engine_keep_colors);
        ASSERT_EQ(weakened(plain.rec), c.agree) << c.what;
        EXPECT_EQ(kept.rec.kept_highlight, c.keep_highlight) << c.what;
        EXPECT_EQ(kept.rec.kept_shadow, c.keep_shadow) << c.what;
        EXPECT_FALSE(plain.rec.kept_highlight || plain.rec.kept_shadow) << c.what;
        // The references do not depend on the choice; a kept end's cast is its
        // value before the weakening, to the bit; the other end as without.
        const double* b = kept.rec.bright_ref;
        const double* d = kept.rec.dark_ref;
        const double high = std::max({b[0], b[1], b[2]}), low = std::min({d[0], d[1], d[2]});
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(kept.rec.bright_ref[k], plain.rec.bright_ref[k]) << c.what;
            EXPECT_EQ(kept.rec.highlight_cast[k],
                      c.keep_highlight ? b[k] / high : plain.rec.highlight_cast[k])
                << c.what;
            EXPECT_EQ(kept.rec.shadow_cast[k],
                      c.keep_shadow ? d[k] - low : plain.rec.shadow_cast[k])
                << c.what;
        }
        if (c.agree) {
            EXPECT_EQ(colourfulness(b) > 0.5, c.keep_highlight) << c.what;
            EXPECT_EQ(colourfulness(d) > 0.5, c.keep_shadow) << c.what;
        }
        // Nothing kept: the same bytes; something kept: other bytes, and the
        // kept highlight stays orange instead of going to white.
        if (!c.keep_highlight && !c.keep_shadow) {
            EXPECT_EQ(kept.out, plain.out) << c.what;
        } else {
            EXPECT_NE(kept.out, plain.out) << c.what;
        }
        if (c.keep_highlight) {
            const std::uint8_t* top = &kept.out[3 * 255];
            EXPECT_GT(int(top[0]) - int(top[2]), 128) << c.what;
        }
    }
}

TEST(KeepColors, ThresholdOnBothSides) {
    // Bright ends from grey to full orange: the highlight is kept exactly when
    // its reference colour's colourfulness passes 0.5.
    const std::uint8_t dark[3] = {70, 40, 20};
    int below = 0, above = 0;
    for (int blue = 250; blue >= 10; blue -= 4) {
        const std::uint8_t bright[3] = {255, std::uint8_t(160 + blue * 90 / 250),
                                        std::uint8_t(blue)};
        const bytes in = two_ended_scene(dark, bright);
        const KeepRun plain = run_engine(in, 0);
        if (!weakened(plain.rec)) continue;
        const KeepRun kept = run_engine(in, engine_keep_colors);
        const double s = colourfulness(kept.rec.bright_ref);
        EXPECT_EQ(kept.rec.kept_highlight, s > 0.5) << int(blue) << " " << s;
        (s > 0.5 ? above : below) += std::fabs(s - 0.5) < 0.05;
    }
    // Cases close to the threshold on both sides were seen.
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

TEST(KeepColors, SameBytesOnEveryThreadCount) {
    const std::uint8_t dark[3] = {70, 30, 5}, bright[3] = {255, 140, 10};
    bytes big(256 * 200 * 3);
    const bytes tile = two_ended_scene(dark, bright);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = std::uint8_t(tile[i % tile.size()] ^ (i * 7 % 5));
    bytes first;
    for (int threads : {1, 2, 5, 16}) {
        bytes px = big;
        EngineRecord rec;
        correct_colors_threads(threads, px.data(), 256, 200, 0, 0, 255, 199, 0, 0, 0, &rec,
                               engine_keep_colors);
        if (first.empty())
            first = px;
        else
            EXPECT_EQ(px, first) << threads;
    }
}

namespace {

double lin(double x) {
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}
double enc(double y) {
    y = std::clamp(y, 0.0, 1.0);
    return y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
}
std::uint8_t byte_of(double linear_value) {
    return std::uint8_t(std::floor(255 * enc(linear_value) + 0.5));
}

// An engine record over a top-down picture, for the balance step alone.
EngineRecord record_over(bytes& px, int w, int h, int threads = 3) {
    EngineRecord e;
    e.pixels = px.data();
    e.width = w;
    e.height = h;
    e.stride = 3 * std::size_t(w);
    e.x1 = 0, e.x2 = w - 1, e.y1 = 0, e.y2 = h - 1;
    e.threads = threads;
    e.flags = engine_balance;
    return e;
}

} // namespace

TEST(Balance, WhitePointsGainsClampAndTables) {
    struct Case {
        const char* what;
        double cast[3]; // gains applied in linear light to a grey scene
        bool clamped;   // the rotation passes 6 degrees
    } cases[] = {
        {"warm", {1, 0.78, 0.5}, true},     {"cool", {0.62, 0.8, 1}, true},
        {"green", {0.78, 1, 0.72}, true},   {"magenta", {1, 0.7, 0.92}, true},
        {"slight", {1, 0.97, 0.95}, false},
    };
    for (const Case& c : cases) {
        // 1000 pixels: mid grey, and a white patch of 2 pixels in a thousand... 10.
        const int w = 50, h = 20;
        bytes px(std::size_t(w) * h * 3);
        for (int i = 0; i < w * h; ++i)
            for (int k = 0; k < 3; ++k)
                px[3 * std::size_t(i) + std::size_t(k)] = byte_of((i < 10 ? 1.0 : 0.2) * c.cast[k]);
        EngineRecord e = record_over(px, w, h);
        balance_white_point(e);
        double g[3], white[3];
        for (int k = 0; k < 3; ++k) {
            const int expected_white = byte_of(c.cast[k]); // the patch: 10 of 1000 pixels pass
            EXPECT_EQ(e.balance_white[k], expected_white) << c.what;
            white[k] = lin(expected_white / 255.0);
        }
        const double top = std::max({white[0], white[1], white[2]});
        for (int k = 0; k < 3; ++k)
            g[k] = top / white[k];
        const double angle =
            std::acos(std::min(
                1.0, (g[0] + g[1] + g[2]) /
                         (std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * std::sqrt(3.0)))) *
            (180 / 3.14159265358979323846);
        EXPECT_DOUBLE_EQ(e.balance_angle, angle) << c.what;
        EXPECT_EQ(angle > 6, c.clamped) << c.what;
        for (int k = 0; k < 3; ++k) {
            const double gain = c.clamped ? std::pow(g[k], 6 / angle) : g[k];
            EXPECT_DOUBLE_EQ(e.balance_gain[k], gain) << c.what;
            // The patch's channel after its table.
            const int in = byte_of(c.cast[k]);
            EXPECT_EQ(
                px[std::size_t(k)],
                std::uint8_t(std::floor(255 * enc(std::min(1.0, gain * lin(in / 255.0))) + 0.5)))
                << c.what << " " << k;
        }
        // The clamp holds the rotation of the gains near 6 degrees (a power
        // of the gains: not exactly 6).
        if (c.clamped) {
            const double* b = e.balance_gain;
            const double after =
                std::acos((b[0] + b[1] + b[2]) /
                          (std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]) * std::sqrt(3.0))) *
                (180 / 3.14159265358979323846);
            EXPECT_NEAR(after, 6, 0.2) << c.what;
        }
    }
}

TEST(Balance, NeutralEmptyChannelsAndThePercentile) {
    // A neutral picture: every table the identity.
    bytes grey = make_picture(40, 25);
    for (std::size_t i = 0; i < grey.size(); i += 3)
        grey[i + 1] = grey[i + 2] = grey[i];
    bytes before = grey;
    EngineRecord e = record_over(grey, 40, 25);
    balance_white_point(e);
    EXPECT_EQ(grey, before);
    for (double g : e.balance_gain)
        EXPECT_EQ(g, 1.0);
    // A channel that is empty above 0: white point 1, no division by zero.
    bytes no_blue(30 * 30 * 3);
    for (std::size_t i = 0; i < no_blue.size(); i += 3)
        no_blue[i] = 200, no_blue[i + 1] = 150, no_blue[i + 2] = 0;
    EngineRecord z = record_over(no_blue, 30, 30);
    balance_white_point(z);
    EXPECT_EQ(z.balance_white[2], 1);
    for (double g : z.balance_gain)
        EXPECT_TRUE(std::isfinite(g));
    EXPECT_EQ(no_blue[2], 0); // zero stays zero whatever the gain
    // The one-in-a-thousand test in integers: 2000 pixels, k of them at 200.
    for (auto [k, white] : {std::pair{2, 100}, std::pair{3, 200}}) {
        bytes px(2000 * 3, 100);
        for (int i = 0; i < k; ++i)
            px[3 * std::size_t(i)] = 200;
        EngineRecord p = record_over(px, 100, 20);
        balance_white_point(p);
        EXPECT_EQ(p.balance_white[0], white) << k;
    }
}

TEST(Balance, EndsKeepTheirCastAboveAFifthAndEveryThreadCountAgrees) {
    const std::uint8_t dark[3] = {60, 45, 35};
    int below = 0, above = 0;
    for (int blue = 250; blue >= 120; blue -= 3) {
        const std::uint8_t bright[3] = {255, std::uint8_t(200 + (blue - 120) * 55 / 130),
                                        std::uint8_t(blue)};
        const bytes in = two_ended_scene(dark, bright);
        KeepRun r = run_engine(in, engine_balance);
        if (!weakened(r.rec)) continue;
        const double s = colourfulness(r.rec.bright_ref);
        EXPECT_EQ(r.rec.kept_highlight, s > 0.2) << blue << " " << s;
        (s > 0.2 ? above : below) += std::fabs(s - 0.2) < 0.05;
        // --keepcolors as well: --balance decides.
        EXPECT_EQ(run_engine(in, engine_balance | engine_keep_colors).out, r.out);
    }
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
    bytes big(256 * 200 * 3);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = std::uint8_t((i * 2654435761u >> 13) % 200 + (i % 3 == 2 ? 0 : 40));
    bytes first;
    for (int threads : {1, 2, 5, 16}) {
        bytes px = big;
        correct_colors_threads(threads, px.data(), 256, 200, 0, 0, 255, 199, 0, 0, 0, nullptr,
                               engine_balance);
        if (first.empty())
            first = px;
        else
            EXPECT_EQ(px, first) << threads;
    }
}

namespace {

// A grey picture (one row per level run) whose level histogram is `runs`:
// (level, pixel count) pairs.
bytes grey_histogram(const std::vector<std::pair<int, int>>& runs, int* width, int* height) {
    int total = 0;
    for (auto [level, count] : runs)
        total += count;
    *width = 100;
    *height = (total + 99) / 100;
    bytes px;
    for (auto [level, count] : runs)
        for (int i = 0; i < count; ++i)
            px.insert(px.end(), {std::uint8_t(level), std::uint8_t(level), std::uint8_t(level)});
    while (px.size() < std::size_t(*width * *height * 3)) // pad with the last level
        px.insert(px.end(), px.end() - 3, px.end());
    return px;
}

// The keep-tones rule written out: from the search's levels and the
// histogram, the limited ones.
std::pair<int, int> limited(const quenfix::EngineRecord& e) {
    std::uint64_t n = 0, above = 0, below = 0;
    for (auto c : e.level_hist)
        n += c;
    int white = e.white0, black = e.black0;
    for (int k = white + 1; k < 256; ++k)
        above += e.level_hist[std::size_t(k)];
    for (; white < 255 && above * 10000 > 5 * n; above -= e.level_hist[std::size_t(++white)]) {
    }
    for (int k = 0; k < black; ++k)
        below += e.level_hist[std::size_t(k)];
    for (; black > 0 && below * 10000 > 5 * n; below -= e.level_hist[std::size_t(--black)]) {
    }
    return {std::min(black, 30 + (255 - white)), white};
}

} // namespace

TEST(KeepTones, LevelsAndGammaHeldBackAsTheRuleSays) {
    using namespace quenfix;
    // A body of 100,000 pixels and sparse tails of chosen sizes (N about
    // 100,000: the limit is 50 pixels beyond a cut).
    std::vector<std::pair<int, int>> body;
    for (int k = 70; k <= 200; ++k)
        body.push_back({k, 760});
    auto with = [&](std::vector<std::pair<int, int>> runs) { // the body last: it takes the padding
        runs.insert(runs.end(), body.begin(), body.end());
        return runs;
    };
    std::vector<std::pair<int, int>> tail60, tail40, dark60, full;
    for (int k = 210; k < 240; k += 5)
        tail60.push_back({k, 10}); // 60 pixels above: the cut moves
    for (int k = 210; k < 230; k += 5)
        tail40.push_back({k, 10}); // 40: it stays
    for (int k = 10; k < 40; k += 5)
        dark60.push_back({k, 10});
    for (int k = 0; k < 256; ++k)
        full.push_back({k, 400});
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> runs;
        int white, black; // expected limited levels, -1: as the rule computes
        bool limited_anything;
    } cases[] = {
        {"highlight tail above the limit", with(tail60), 215, -1, true},
        {"highlight tail within the limit", with(tail40), -1, -1, true},
        {"shadow tail above the limit", with(dark60), -1, 30, true},
        {"nothing to limit", full, -1, -1, false},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        const bytes src = grey_histogram(c.runs, &w, &h);
        bytes plain = src, kept = src;
        EngineRecord e0, e;
        correct_colors_threads(1, plain.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0, &e0, 0);
        correct_colors_threads(1, kept.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0, &e,
                               engine_keep_tones);
        EXPECT_EQ(e.black0, e0.black_level) << c.what;
        EXPECT_EQ(e.white0, e0.white_level) << c.what;
        const auto [black, white] = limited(e);
        EXPECT_EQ(e.white_level, white) << c.what;
        EXPECT_EQ(e.black_level, black) << c.what;
        if (c.white >= 0) {
            EXPECT_EQ(e.white_level, c.white) << c.what;
        }
        if (c.black >= 0) {
            EXPECT_EQ(e.black_level, c.black) << c.what;
        }
        // T4: no lift below a white of 240.
        EXPECT_EQ(e.shadow_gamma, e.white_level < 240 ? 1.0 : e.shadow_gamma0) << c.what;
        if (e.white_level == e.white0 && e.black_level == e.black0) {
            EXPECT_EQ(e.shadow_gamma0, e0.shadow_gamma) << c.what;
        }
        // The references: hue from the search's ends, lightness at the limits.
        double h0, s0, l0, h1, s1, l1;
        to_hue_sat_light(e0.bright_ref[0], e0.bright_ref[1], e0.bright_ref[2], &h0, &s0, &l0);
        to_hue_sat_light(e.bright_ref[0], e.bright_ref[1], e.bright_ref[2], &h1, &s1, &l1);
        EXPECT_NEAR(l1, e.white_level / 255.0, 1e-9) << c.what;
        if (s0 > 1e-6) {
            EXPECT_NEAR(h1, h0, 1e-9) << c.what;
        }
        if (!c.limited_anything) {
            EXPECT_EQ(kept, plain) << c.what;
        }
    }
    // T3: a black cut needs a matching white cut.
    std::vector<std::pair<int, int>> high_key;
    for (int k = 120; k <= 250; ++k)
        high_key.push_back({k, 700});
    int w = 0, h = 0;
    bytes px = grey_histogram(high_key, &w, &h);
    EngineRecord e;
    correct_colors_threads(1, px.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0, &e, engine_keep_tones);
    EXPECT_GT(e.black0, 30 + (255 - e.white_level));
    EXPECT_EQ(e.black_level, 30 + (255 - e.white_level));
}

TEST(KeepTones, OptionsTraceAndThreads) {
    TempDir dir;
    std::vector<std::pair<int, int>> runs;
    for (int k = 70; k <= 200; ++k)
        runs.push_back({k, 60});
    runs.push_back({235, 40});
    int w = 0, h = 0;
    const bytes px = grey_histogram(runs, &w, &h);
    write_bytes(dir / "p.bmp", make_bmp24(w, h, px));
    const RunResult v = run_quenfix({"-V", "--keeptones", "p.bmp"}, dir.path);
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find("keeping tones: levels "), std::string::npos) << v.out;
    const bytes reference = read_bytes(dir / "p_new.bmp");
    for (const char* t : {"-t1", "-t2", "-t5", "-t16"}) {
        fs::remove(dir / "p_new.bmp");
        ASSERT_EQ(run_quenfix({t, "--keeptones", "p.bmp"}, dir.path).status, 0);
        EXPECT_EQ(read_bytes(dir / "p_new.bmp"), reference) << t;
    }
    for (const char* with : {"--keepcolors", "--balance"}) {
        fs::remove(dir / "p_new.bmp");
        const RunResult r = run_quenfix({"-V", with, "--keeptones", "p.bmp"}, dir.path);
        EXPECT_EQ(r.status, 0) << with << r.err;
        EXPECT_NE(r.out.find("keeping tones:"), std::string::npos) << with;
    }
    EXPECT_NE(
        run_quenfix({"-h"}, dir.path)
            .out.find("         --keeptones     Keep the tones of high-key and low-key scenes\n"),
        std::string::npos);
}
