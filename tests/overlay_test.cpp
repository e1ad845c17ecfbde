// The test overlay: what it paints, where, and that it changes nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/color_model.h"
#include "engine/engine.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Runs the engine twice on the same picture, with the test option off and on, and judges the
// overlay from the two results. Bytes outside the overlay's corner are compared with the plain
// run; inside it, expected columns, rows and bar heights are worked out from the record the
// drawing run filled in, so no reference image is needed. Generated pictures give the engine grey,
// dull and tinted content. The last test goes through the program and its BMP files instead.
struct Rgb {
    std::uint8_t c0, c1, c2;
    bool operator==(const Rgb&) const = default;
};
constexpr Rgb black{0, 0, 0}, white{255, 255, 255}, green{0, 255, 0}, yellow{255, 255, 0},
    olive{112, 112, 0}, light_blue{0, 128, 255};

// Both buffers start as copies of the input and are corrected in place; rec comes from the run
// that drew the overlay.
struct Drawn {
    int w, h;
    bytes plain, drawn;
    EngineRecord rec;
    // Rows are packed without padding, row 0 first. Nothing checks the range: an x of w or more
    // reads from the next row.
    Rgb at(int x, int y) const {
        const std::size_t i = 3 * (std::size_t(y) * w + x);
        return {drawn[i], drawn[i + 1], drawn[i + 2]};
    }
};

Drawn run(const bytes& px, int w, int h) {
    Drawn r{w, h, px, px, {}};
    // Three threads here and five below, so the byte comparisons also require a result that does
    // not depend on the thread count.
    correct_colors_threads(3, r.plain.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 0);
    correct_colors_threads(5, r.drawn.data(), w, h, 0, 0, w - 1, h - 1, 0, 0, 1, &r.rec);
    return r;
}

// Pictures: a photo-like one, a grey one, a dull one and one tinted blue in
// the shadows and yellow in the highlights (long needles).
bytes tinted(int w, int h) {
    bytes px(std::size_t(w) * h * 3);
    for (int i = 0; i < w * h; ++i) {
        std::uint8_t* p = &px[3 * std::size_t(i)];
        // Rows above h / 2 are dark with a strong third channel, the rest bright with a weak one;
        // with h = 640 the change comes at row 320.
        const bool top = i / w < h / 2;
        p[0] = top ? 20 : 230;
        p[1] = top ? 30 : 200;
        p[2] = std::uint8_t((top ? 90 : 60) + i % 7);
    }
    return px;
}
bytes greyed(bytes px) {
    for (std::size_t i = 0; i < px.size(); i += 3)
        px[i] = px[i + 1] = px[i + 2] = std::uint8_t((px[i] + px[i + 1] + px[i + 2]) / 3);
    return px;
}
bytes dulled(bytes px) {
    for (std::size_t i = 0; i < px.size(); i += 3) {
        // The mean is taken before the channels are overwritten. Each channel then keeps a sixth
        // of its distance from it, cut toward zero: 200, 100, 60 has mean 120 and becomes 133,
        // 117, 110. Results stay between the mean and the old value, so the cast cannot overflow.
        const int m = (px[i] + px[i + 1] + px[i + 2]) / 3;
        for (int c = 0; c < 3; ++c)
            px[i + c] = std::uint8_t(m + (px[i + c] - m) / 6);
    }
    return px;
}

// Height in pixels of one histogram bar, scaled so that the fullest column gets 99. The peak
// starts at 1 so that an empty table gives zeros instead of a division by zero. With a peak of
// 200, a count of 50 gives 4950 / 200 = 24.
int bar(const level_table& t, int col) {
    std::uint64_t peak = 1;
    for (std::uint64_t v : t)
        peak = std::max(peak, v);
    return int(99 * t[std::size_t(col)] / peak);
}

} // namespace

TEST(Overlay, PaintsThePanelsAndNothingElse) {
    const int W = 320, H = 640;
    struct Picture {
        const char* name;
        bytes px;
        int boosted; // -1: either
    } pictures[] = {
        {"photo", make_picture(W, H, 9), -1},
        {"grey", greyed(make_picture(W, H, 4)), 0},
        {"dull", dulled(make_picture(W, H, 2)), 1},
        {"tinted", tinted(W, H), -1},
    };
    for (const Picture& p : pictures) {
        const Drawn r = run(p.px, W, H);
        SCOPED_TRACE(p.name);
        if (p.boosted >= 0) {
            EXPECT_EQ(r.rec.boosted, p.boosted == 1);
        }
        // Outside the 257 x 602 corner every byte is the engine's.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (x > 256 || y > 601) {
                    const std::size_t i = 3 * (std::size_t(y) * W + x);
                    ASSERT_TRUE(std::equal(&r.drawn[i], &r.drawn[i] + 3, &r.plain[i]))
                        << x << "," << y;
                }
        // The frame.
        for (int y = 0; y <= 601; ++y)
            ASSERT_EQ(r.at(256, y), black) << y;
        for (int x = 0; x <= 256; ++x)
            ASSERT_EQ(r.at(x, 601), black) << x;

        const EngineRecord& e = r.rec;
        const int a = e.black_level, b = e.white_level;
        // Row 99 is the bottom of the panel, so the scaled threshold is subtracted. The arithmetic
        // is unsigned and needs a threshold no larger than the peak: 20 of 200 gives 9, hence row
        // 90.
        const int threshold_row = int(99 - 99 * std::uint64_t(e.threshold) / e.level_peak);
        for (int x = 0; x < 256; ++x) {
            // Level panel: white level lines, the threshold row, the bars.
            int greens = 0;
            for (int y = 0; y < 100; ++y) {
                const Rgb c = r.at(x, y);
                // The order of these branches is the order of painting expected: a level line
                // covers the threshold row, and the threshold row covers the bars.
                if (x == a || x == b) {
                    ASSERT_EQ(c, white) << x << "," << y;
                } else if (y == threshold_row) {
                    ASSERT_EQ(c, yellow) << x;
                } else {
                    greens += c == green;
                }
            }
            if (x != a && x != b) {
                // A bar fills the rows from 100 minus its height to 99, and loses one green pixel
                // if the yellow row crosses it. With the threshold at row 90, a bar of 30 starts
                // at row 70 and shows 29 greens; a bar of 5 starts at row 95 and shows all 5.
                const int expected =
                    bar(e.level_hist, x) - (threshold_row >= 100 - bar(e.level_hist, x) ? 1 : 0);
                ASSERT_EQ(greens, expected) << "level bar " << x;
            }
            // Final panel: green bars over black.
            int final_greens = 0;
            for (int y = 300; y < 400; ++y)
                final_greens += r.at(x, y) == green;
            ASSERT_EQ(final_greens, bar(e.final_hist, x)) << "final bar " << x;
        }
        // The median column of the prediction panel and the saturation column.
        const int m = int(255 * e.shadow_median);
        // 0.333 is the peak recorded for a grey picture; 255 * 0.333 = 84.9 truncates to column
        // 84.
        const int sat = e.sat_peak == 0.333 ? 84 : int(255 * e.sat_peak);
        for (int y = 100; y < 200; ++y)
            ASSERT_EQ(r.at(m, y), white) << y;
        for (int y = 200; y < 300; ++y)
            ASSERT_EQ(r.at(sat, y), white) << y;
        for (int y = 200; y < 300; ++y)
            for (int x = 0; x < 256; ++x) {
                const Rgb c = r.at(x, y);
                ASSERT_TRUE(c == black || c == white || c == olive || c == light_blue)
                    << x << "," << y;
            }

        // The wheel: centre, and ring colours where the hue is known.
        EXPECT_EQ(r.at(100, 500), black);
        struct Ring {
            int x, y;
            double hue;
        } ring[] = {{100, 405, 0}, {195, 500, 0.25}, {100, 595, 0.5}, {5, 500, 0.75}};
        // The four points lie 95 pixels from the centre, straight up, right, down and left, a
        // quarter of the hue circle apart. The expected colour comes from the engine's own
        // conversion at full saturation and half lightness.
        for (const Ring& q : ring) {
            double c[3];
            from_hue_sat_light(q.hue, 1, 0.5, &c[0], &c[1], &c[2]);
            EXPECT_EQ(r.at(q.x, q.y), (Rgb{to_byte(c[0]), to_byte(c[1]), to_byte(c[2])})) << q.hue;
        }
    }
}

TEST(Overlay, GreyPictureHasAWhiteLineAt84AndNoNeedles) {
    const int W = 300, H = 620;
    const Drawn r = run(greyed(make_picture(W, H, 4)), W, H);
    EXPECT_EQ(r.rec.sat_peak, 0.333);
    for (int y = 200; y < 300; ++y) {
        EXPECT_EQ(r.at(84, y), white);
        for (int x = 0; x < 256; ++x)
            EXPECT_FALSE(r.at(x, y) == olive) << x << "," << y;
    }
    for (int y = 400; y < 601; ++y)
        for (int x = 0; x < 256; ++x) {
            const double d = std::hypot(x - 100, y - 500);
            // The check stops short of the coloured ring, which passes 95 pixels from the centre.
            // Inside, a needle would show as a pixel that is not black.
            if (d < 89) {
                EXPECT_EQ(r.at(x, y), black) << x << "," << y;
            }
        }
}

TEST(Overlay, NeedlesPointAtTheReferenceHues) {
    const int W = 300, H = 620;
    const Drawn r = run(tinted(W, H), W, H);
    for (const double* ref : {r.rec.dark_ref, r.rec.bright_ref}) {
        double h, s, l;
        to_hue_sat_light(ref[0], ref[1], ref[2], &h, &s, &l);
        // A reference with little saturation has no dependable hue, so the direction computed
        // below would mean nothing.
        ASSERT_GT(s, 0.3);
        // Hue 0 points up, 0.25 to the right.
        const int x = 100 + int(std::lround(20 * std::sin(2 * M_PI * h)));
        // The cosine is subtracted because rows grow downward. The probe sits 20 pixels from the
        // centre: hue 0.25 gives (120, 500).
        const int y = 500 - int(std::lround(20 * std::cos(2 * M_PI * h)));
        const Rgb c = r.at(x, y);
        EXPECT_TRUE(c == white || c == (Rgb{96, 96, 96})) << h << " at " << x << "," << y;
    }
}

TEST(Overlay, SmallPicturesShowWhatFits) {
    const Drawn r = run(make_picture(100, 50, 3), 100, 50);
    // The column must lie inside the 100-pixel picture, as at() would otherwise read another row.
    // Changing the seed or the width can break that.
    const int a = r.rec.black_level;
    for (int y = 0; y < 50; ++y)
        EXPECT_EQ(r.at(a, y), white);
}

TEST(Overlay, OnlyTestOneWithTopDownLayout) {
    // Larger than the 257 x 602 overlay, so equal bytes below cannot be put down to a lack of
    // room.
    const int W = 260, H = 605;
    const bytes px = make_picture(W, H, 6);
    bytes plain = px;
    correct_colors_threads(2, plain.data(), W, H, 0, 0, W - 1, H - 1, 0, 0, 0);
    bytes with_two = px;
    correct_colors_threads(2, with_two.data(), W, H, 0, 0, W - 1, H - 1, 0, 0, 2);
    EXPECT_EQ(with_two, plain);
    for (int layout : {1, 2}) {
        bytes with = px, without = px; // 780-byte rows need no padding
        correct_colors_threads(2, with.data(), W, H, 0, 0, W - 1, H - 1, layout, 0, 1);
        correct_colors_threads(2, without.data(), W, H, 0, 0, W - 1, H - 1, layout, 0, 0);
        EXPECT_EQ(with, without) << layout;
    }
}

TEST(Overlay, TestOptionDrawsAndImpliesAutoAdjust) {
    TempDir dir;
    const bytes px = make_picture(300, 620, 8);
    write_bytes(dir / "a.bmp", make_bmp24(300, 620, px));
    write_bytes(dir / "b.bmp", make_bmp24(300, 620, px));
    // Only the overlay option is given here, and -a alone in the next run. Equal pixels outside
    // the overlay show that the first run made the same correction.
    ASSERT_EQ(run_quenfix({"--test", "a.bmp"}, dir.path).status, 0);
    ASSERT_EQ(run_quenfix({"-a", "b.bmp"}, dir.path).status, 0);
    const bytes a = read_bytes(dir / "a_new.bmp"), b = read_bytes(dir / "b_new.bmp");
    ASSERT_EQ(a.size(), b.size());
    // Bottom-up rows of 900 bytes: row y of the picture is file row 619 - y.
    for (int y = 0; y < 620; ++y)
        for (int x = 0; x < 300; ++x) {
            const std::size_t i = 54 + std::size_t(619 - y) * 900 + 3 * std::size_t(x);
            const bool overlay = x <= 256 && y <= 601;
            if (!overlay) {
                ASSERT_TRUE(std::equal(&a[i], &a[i] + 3, &b[i])) << x << "," << y;
            }
        }
    EXPECT_NE(a, b);
    EXPECT_NE(b, make_bmp24(300, 620, px)); // -a corrected it
}
