// The test overlay: the engine's measurements drawn into the top-left corner
// of the corrected picture (257 x 602 pixels, or what of it the picture has).
// Four histogram panels of 100 rows, each with the levels the analysis chose,
// and a colour wheel with the hue and saturation of the two reference colours.
#include <cmath>

#include "core/parallel.h"
#include "engine/color_model.h"
#include "engine/engine.h"

namespace quenfix {

namespace {

// Bytes in the order draw_overlay stores them in px[0], px[1] and px[2].
struct Color {
    std::uint8_t c0, c1, c2;
};
constexpr Color black{0, 0, 0}, white{255, 255, 255}, green{0, 255, 0}, yellow{255, 255, 0},
    olive{112, 112, 0}, dark_red{160, 0, 0}, light_blue{0, 128, 255}, grey{96, 96, 96};

// Starts from 1, not 0, so that an empty table still gives bar a divisor it can use.
std::uint64_t peak_of(const level_table& t) {
    std::uint64_t peak = 1;
    for (std::uint64_t v : t)
        if (v > peak) peak = v;
    return peak;
}

// The zero case matters to on_needle: a product of exactly 0 matches only pixels on that axis.
int sign(double v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

struct Needle {
    double h, s, cos_t, sin_t;
};

// The hue is a fraction of a turn, so theta covers the circle once as h goes from 0 to 1. The
// lightness is dropped, because the wheel shows only hue and saturation.
Needle needle_of(const double ref[3]) {
    Needle n;
    double l;
    to_hue_sat_light(ref[0], ref[1], ref[2], &n.h, &n.s, &l);
    const double theta = 2 * M_PI * n.h;
    n.cos_t = std::cos(theta);
    n.sin_t = std::sin(theta);
    return n;
}

// The needle points along (sin_t, -cos_t), with dy growing downwards, so hue 0 points straight up
// and larger hues turn clockwise. The fabs term is the pixel's distance from the line through the
// centre; the sign tests keep only the half on the needle's side. A reference with saturation 0
// makes both products 0, which only the centre could match, and r > 0 excludes that, so a grey
// reference has no needle.
bool on_needle(const Needle& n, int dx, int dy, double r) {
    return r > 0 && std::fabs(dx * n.cos_t + dy * n.sin_t) < 1 && r < 100 &&
           sign(dx) == sign(n.s * n.sin_t) && sign(dy) == -sign(n.s * n.cos_t);
}

// Everything the panels need, worked out once from the record.
struct Overlay {
    const EngineRecord* e;
    int a, b, x, y, m, p; // black, white, shadow and highlight targets, median, saturation peak
    int threshold_row;
    std::uint64_t peak[4];
    Needle dark, bright;

    // Height from 0 to 99, scaled so that the table's highest count gives 99. The tests in pixel
    // then fill the lowest rows of a panel: a height of 99 covers its rows 1 to 99, and a height
    // of 0 covers none. The column must be below 256.
    int bar(const level_table& t, std::uint64_t t_peak, int col) const {
        return int((99 * t[std::size_t(col)]) / t_peak);
    }

    Color pixel(int col, int row) const {
        // This test has to come first: column 256 is past the end of the level tables.
        if (col == 256 || row == 601) return black;
        if (row < 100) {
            Color c = black;
            if (row == threshold_row)
                c = yellow;
            else if (bar(e->level_hist, peak[0], col) > 99 - row)
                c = green;
            else if ((x < col && col < a) || (b < col && col < y))
                c = olive;
            // The chosen levels are drawn over everything else in the panel, the threshold line
            // included.
            return (col == a || col == b) ? white : c;
        }
        if (row < 200) {
            if (bar(e->mapped_hist, peak[1], col) > 199 - row) return col == m ? white : green;
            // Level 84 is the fixed mark here, int(255 * 0.333). A median below it leaves an olive
            // gap up to the mark, one above it a dark red gap back to it.
            if (m < col && col < 84) return olive;
            if (84 < col && col < m) return dark_red;
            return col == m ? white : black;
        }
        if (row < 300) {
            if (bar(e->sat_hist, peak[2], col) > 299 - row) return col == p ? white : light_blue;
            if (p < col && col <= 83) return olive;
            return col == p ? white : black;
        }
        if (row < 400) return bar(e->final_hist, peak[3], col) > 399 - row ? green : black;
        // The wheel's centre is at column 100, row 500, so its radius of 100 just fits rows 400 to
        // 600.
        return wheel(col - 100, row - 500);
    }

    // The ring from radius 90 to 100 shows the hues, the disc inside it the needles. Each quadrant
    // uses an arcsine that runs from 0 to a quarter turn and adds its own offset, clockwise from
    // the top: dx = 95, dy = 0 gives asin(0) + 0.25, so hue 0.25 is at the right.
    Color wheel(int dx, int dy) const {
        const double r = std::sqrt(double(dx * dx + dy * dy));
        if (r >= 90 && r <= 100) {
            double h;
            if (dx >= 0 && dy < 0)
                h = std::asin(dx / r) / M_PI * 0.5;
            else if (dx >= 0)
                h = std::asin(dy / r) / M_PI * 0.5 + 0.25;
            else if (dy >= 0)
                h = std::asin(-dx / r) / M_PI * 0.5 + 0.5;
            else
                h = std::asin(-dy / r) / M_PI * 0.5 + 0.75;
            // The lightness rises from 0 at both edges of the ring to 0.5 in its middle: r = 95
            // gives t = 5 and a lightness of 5 / 10, while r = 98 gives t = 2 and 0.2.
            double t = 100 - r;
            if (t > 5) t = 10 - t;
            double c[3];
            from_hue_sat_light(h, 1, t / 10, &c[0], &c[1], &c[2]);
            return {to_byte(c[0]), to_byte(c[1]), to_byte(c[2])};
        }
        // The bright reference's needle is drawn over the dark one's.
        Color c = black;
        // White runs out to 100 times the saturation and grey goes on to the ring: s = 0.4 is
        // white below radius 40.
        for (const Needle* n : {&dark, &bright})
            if (on_needle(*n, dx, dy, r)) c = r < 100 * n->s ? white : grey;
        return c;
    }
};

} // namespace

void draw_overlay(EngineRecord& e) {
    Overlay o;
    o.e = &e;
    o.a = int(255 * e.black_frac);
    o.b = int(255 * e.white_frac);
    o.x = int(255 * e.shadow_target);
    o.y = int(255 * e.highlight_target);
    o.m = int(255 * e.shadow_median);
    o.p = e.sat_peak == 0.333 ? 84 : int(255 * e.sat_peak);
    const std::uint64_t level_peak = e.level_peak ? e.level_peak : 1;
    // The row at which a bar as high as the threshold would end, on the same scale of 99: a
    // threshold of 250 with a peak of 1000 gives 99 - 24 = 75.
    o.threshold_row = int(99 - (99 * std::uint64_t(e.threshold)) / level_peak);
    o.peak[0] = peak_of(e.level_hist);
    o.peak[1] = peak_of(e.mapped_hist);
    o.peak[2] = peak_of(e.sat_hist);
    o.peak[3] = peak_of(e.final_hist);
    o.dark = needle_of(e.dark_ref);
    o.bright = needle_of(e.bright_ref);

    const int rows = e.height < 602 ? e.height : 602;
    const int cols = e.width < 257 ? e.width : 257;
    // The overlay is only read here and each row has one owner, so the threads need no locking.
    parallel_for(e.threads, rows, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t row = begin; row < end; ++row) {
            std::uint8_t* px = e.pixels + std::size_t(row) * e.stride;
            for (int col = 0; col < cols; ++col, px += 3) {
                const Color c = o.pixel(col, int(row));
                px[0] = c.c0;
                px[1] = c.c1;
                px[2] = c.c2;
            }
        }
    });
}

} // namespace quenfix
