// Tone and colour balance: each channel is stretched so that the shadow
// reference lands on the shadow cast and the highlight reference on the
// highlight cast, then the lower half of the tones is bent by an exponent
// chosen from the predicted histogram.
#include <cmath>

#include "core/parallel.h"
#include "engine/color_model.h"
#include "engine/engine.h"
#include "engine/qxrgb.h"

namespace quenfix {

double stretch(double v, double a, double s, double t, double r) {
    if (v > a && a < s) v = a + (v - a) * (t - a) / (s - a);
    const double g = a < s ? a + (r - a) * (t - a) / (s - a) : 0;
    if (v < t && g != t) v = t - (t - v) * (t - a) / (t - g);
    return v;
}

void predict_levels(EngineRecord& e) {
    e.shadow_target = (e.shadow_cast[0] + e.shadow_cast[1] + e.shadow_cast[2]) / 3;
    e.highlight_target = (e.highlight_cast[0] + e.highlight_cast[1] + e.highlight_cast[2]) / 3;
    e.mapped_hist.fill(0);
    for (int i = 0; i < 256; ++i) {
        const double v =
            stretch(i / 255.0, e.shadow_target, e.white_frac, e.highlight_target, e.black_frac);
        const int bin = v > 1 ? 255 : v >= 0 ? int(255 * v) : 0;
        e.mapped_hist[bin] += e.level_hist[i];
    }
}

void find_shadow_gamma(EngineRecord& e) {
    double lower = 0;
    for (int m = 0; m < 128; ++m)
        lower += double(e.mapped_hist[m]);
    int median = 0;
    double running = 0;
    for (int m = 0; m < 128; ++m) {
        running += double(e.mapped_hist[m]);
        if (running > 0.5 * lower) {
            median = m;
            break;
        }
    }
    e.shadow_median = median / 255.0;
    // A median of 0 gives log(0) = -inf and so an exponent of 0, raised below.
    double gamma = e.shadow_median < 0.333 ? ln_0_333 / std::log(e.shadow_median) : 1;
    if (gamma < 0.6666666666666666) gamma = 0.6666666666666666;
    if (gamma > 1.5) gamma = 1.5;
    e.shadow_gamma0 = gamma;
    // No lift on a picture the levels had to brighten.
    if ((e.flags & engine_keep_tones) && e.white_level < 240) gamma = 1.0;
    e.shadow_gamma = gamma;
}

namespace {

struct Correction {
    double lut[3][256]; // each channel's stretch and clipping, by byte
    double gamma;
};

// Corrects one colour. The result packs the three new bytes and, in bits 24
// and up, the saturation bin plus one (0 when the colour has no saturation).
std::uint64_t correct_color(const Correction& k, std::uint32_t color) {
    double x[3] = {k.lut[0][color & 0xFF], k.lut[1][(color >> 8) & 0xFF], k.lut[2][color >> 16]};
    const double mean = (x[2] + (x[0] + x[1])) / 3;
    const double bent = mean <= 0.5 ? 0.5 * std::pow(2 * mean, k.gamma) : mean;
    if (bent > mean) {
        // Raised: average a scaling towards white with one of the channel.
        const double q = 1 - bent;
        const double pm = 1 - mean;
        for (double& xi : x)
            xi = (1 - q * (1 - xi) / pm + xi * bent / mean) * 0.5;
    } else if (mean > 0) {
        for (double& xi : x)
            xi = xi * bent / mean;
    }
    std::uint64_t result = 0;
    for (int c = 0; c < 3; ++c) {
        if (x[c] > 1) x[c] = 1;
        result |= std::uint64_t(x[c] < 0 ? 0 : to_byte(x[c])) << (8 * c);
    }
    double s, l;
    to_sat_light(x[0], x[1], x[2], &s, &l);
    if (l > 0.5) l = 1 - l;
    const double measure = 2 * l * s;
    if (measure > 0) result |= std::uint64_t(to_byte(measure) + 1) << 24;
    return result;
}

} // namespace

void correct_pixels(EngineRecord& e, ThreadTables& tables) {
    Correction k;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 256; ++b) {
            double x = stretch(b / 255.0, e.shadow_cast[c], e.bright_ref[c], e.highlight_cast[c],
                               e.dark_ref[c]);
            if (x > 1) x = 1;
            if (x < 0) x = 0;
            k.lut[c][b] = x;
        }
    k.gamma = e.shadow_gamma;

    rewrite_pixels(
        e, tables.sat_hist, [&k](std::uint32_t color) { return correct_color(k, color); },
        [](std::uint64_t* sat, std::uint64_t r, bool inside) {
            const unsigned bin = unsigned(r >> 24);
            if (bin && inside) ++sat[bin - 1];
        });
    ThreadTables::merge(tables.sat_hist, tables.threads, e.sat_hist);
}

} // namespace quenfix
