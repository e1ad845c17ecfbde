// Measuring: the level histogram with per-level channel sums, the black and
// white levels that ignore sparse tails, and the colour casts of the shadows
// and highlights. No pixel changes here.
#include <cmath>

#include "core/levels.h"
#include "core/parallel.h"
#include "engine/color_model.h"
#include "engine/engine.h"
#include "engine/qxrgb.h"

namespace quenfix {

namespace {

struct LevelRange {
    int first;
    int last;
};

// Lowest and highest level whose count reaches the limit, always widened to
// a range of at least two levels inside 0..255.
LevelRange search_levels(const level_table& hist, double limit) {
    int first = 255, last = 0;
    for (int k = 0; k < 256; ++k)
        if (double(hist[k]) >= limit) {
            first = k;
            break;
        }
    for (int k = 255; k >= 0; --k)
        if (double(hist[k]) >= limit) {
            last = k;
            break;
        }
    if (first > last) std::swap(first, last);
    if (first == last) {
        ++last;
        --first;
    }
    if (first < 0) first = 0;
    if (last > 255) last = 255;
    return {first, last};
}

// Mean colour (as fractions) of the pixels whose level lies in lo..hi.
void range_mean(const EngineRecord& e, int lo, int hi, double mean[3]) {
    double count = 0, sum[3] = {0, 0, 0};
    for (int k = lo; k <= hi; ++k) {
        count += double(e.level_hist[k]);
        for (int c = 0; c < 3; ++c)
            sum[c] += double(e.level_sum[c][k]);
    }
    for (int c = 0; c < 3; ++c)
        mean[c] = (count >= 1 ? sum[c] / count : sum[c]) / 255;
}

// The colour of hue and saturation of `mean` at lightness `light`.
void at_lightness(const double mean[3], double light, double out[3]) {
    double h, s, l;
    to_hue_sat_light(mean[0], mean[1], mean[2], &h, &s, &l);
    from_hue_sat_light(h, s, light, &out[0], &out[1], &out[2]);
}

// engine_keep_tones, in integers: each end clips at most 5 pixels in
// 10,000, and a black cut is at most 30 levels more than the white cut.
void keep_tones(EngineRecord& e) {
    std::uint64_t n = 0;
    for (std::uint64_t count : e.level_hist)
        n += count;
    int white = e.white_level, black = e.black_level;
    std::uint64_t above = 0, below = 0;
    for (int k = white + 1; k < 256; ++k)
        above += e.level_hist[k];
    while (white < 255 && above * 10000 > 5 * n) {
        ++white;
        above -= e.level_hist[white];
    }
    for (int k = 0; k < black; ++k)
        below += e.level_hist[k];
    while (black > 0 && below * 10000 > 5 * n) {
        --black;
        below -= e.level_hist[black];
    }
    if (black > 30 + (255 - white)) black = 30 + (255 - white);
    e.white_level = white;
    e.black_level = black;
}

} // namespace

void measure_levels(EngineRecord& e, ThreadTables& tables) {
    if (e.measured) {
        e.level_hist = e.measured->hist;
        for (int c = 0; c < 3; ++c)
            e.level_sum[c] = e.measured->sum[c];
        return;
    }
    const int x1 = e.x1, x2 = e.x2, y1 = e.y1;
    parallel_for(e.threads, e.y2 - e.y1 + 1, [&](std::int64_t begin, std::int64_t end, int t) {
        LevelCounts local{};
        for (std::int64_t row = y1 + begin; row < y1 + end; ++row)
            count_levels(e.pixels + std::size_t(row) * e.stride + 3 * std::size_t(x1),
                         std::size_t(x2 - x1 + 1), local);
        add_level_counts(local, ThreadTables::slice(tables.level_hist, t),
                         ThreadTables::slice(tables.level_sum0, t),
                         ThreadTables::slice(tables.level_sum1, t),
                         ThreadTables::slice(tables.level_sum2, t));
    });
    const int n = tables.threads;
    ThreadTables::merge(tables.level_hist, n, e.level_hist);
    ThreadTables::merge(tables.level_sum0, n, e.level_sum[0]);
    ThreadTables::merge(tables.level_sum1, n, e.level_sum[1]);
    ThreadTables::merge(tables.level_sum2, n, e.level_sum[2]);
}

void find_levels(EngineRecord& e) {
    double total = 0;
    e.level_peak = 0;
    for (std::uint64_t count : e.level_hist) {
        total += double(count);
        if (count > e.level_peak) e.level_peak = count;
    }
    const double base = total * 0.00390625 * 0.066666;

    // How sparse the occupied range is decides how far the threshold drops.
    const LevelRange occupied = search_levels(e.level_hist, 1);
    int sparse = 0;
    double sparse_sum = 0;
    for (int j = occupied.first; j < occupied.last; ++j)
        if (double(e.level_hist[j]) < base) {
            ++sparse;
            sparse_sum += double(e.level_hist[j]);
        }
    const double ratio = sparse > 0 ? sparse_sum / sparse / base : 0;
    const double share = double(sparse) / double(occupied.last - occupied.first);
    double weight = 3 * std::pow(share, 5);
    if (weight > 1) weight = 1;
    e.threshold = base - weight * (base - ratio);
    if (0.1 * base > e.threshold) e.threshold = 0.1 * base;

    const LevelRange levels = search_levels(e.level_hist, e.threshold);
    e.black0 = e.black_level = levels.first;
    e.white0 = e.white_level = levels.last;
    if (e.flags & engine_keep_tones) keep_tones(e);
    e.black_frac = e.black_level / 255.0;
    e.white_frac = e.white_level / 255.0;
}

namespace {

// (max - min) / max of a colour's channels, 0 for black: how far it is from
// grey whatever its lightness.
double colorfulness(const double c[3]) {
    double low = c[0], high = c[0];
    for (int k = 1; k < 3; ++k) {
        if (c[k] < low) low = c[k];
        if (c[k] > high) high = c[k];
    }
    return high > 0 ? (high - low) / high : 0;
}

// A strongly coloured end is the scene's colour, not a cast of the light:
// its cast goes back to its value before the weakening.
void keep_colorful_ends(EngineRecord& e, double dark_low, double bright_high) {
    // --balance has removed the light's cast already: less colour suffices.
    const double threshold = e.flags & engine_balance ? 0.2 : 0.5;
    if (colorfulness(e.bright_ref) > threshold) {
        for (int c = 0; c < 3; ++c)
            e.highlight_cast[c] = e.bright_ref[c] / bright_high;
        e.kept_highlight = true;
    }
    if (colorfulness(e.dark_ref) > threshold) {
        for (int c = 0; c < 3; ++c)
            e.shadow_cast[c] = e.dark_ref[c] - dark_low;
        e.kept_shadow = true;
    }
}

} // namespace

void find_casts(EngineRecord& e) {
    // Measured where the search found the ends; made at the levels used.
    double dark_mean[3], bright_mean[3];
    range_mean(e, 0, e.black0, dark_mean);
    range_mean(e, e.white0, 255, bright_mean);
    at_lightness(dark_mean, e.black_frac, e.dark_ref);
    at_lightness(bright_mean, e.white_frac, e.bright_ref);

    const double* d = e.dark_ref;
    const double* b = e.bright_ref;
    double low = d[0], high = b[0];
    for (int c = 1; c < 3; ++c) {
        if (d[c] < low) low = d[c];
        if (b[c] > high) high = b[c];
    }
    for (int c = 0; c < 3; ++c) {
        e.shadow_cast[c] = d[c] - low;
        e.highlight_cast[c] = b[c] / high;
    }

    // Casts of similar hue are most likely the scene's own colour, not a cast
    // of the light: the closer the hues, the more both are neutralised.
    double hs, ss, ls, hh, sh, lh;
    to_hue_sat_light(e.shadow_cast[0], e.shadow_cast[1], e.shadow_cast[2], &hs, &ss, &ls);
    to_hue_sat_light(e.highlight_cast[0], e.highlight_cast[1], e.highlight_cast[2], &hh, &sh, &lh);
    double dist = std::fabs(hh - hs);
    if (dist > 0.5) dist = 1 - dist;
    dist = 6 * dist;
    const double u = std::pow(dist, 3);
    if (dist <= 1 && u < 1) {
        double* sc = e.shadow_cast;
        double* hc = e.highlight_cast;
        from_hue_sat_light(hs, ss, u * ls, &sc[0], &sc[1], &sc[2]);
        from_hue_sat_light(hh, sh, 1 - (1 - lh) * u, &hc[0], &hc[1], &hc[2]);
        if (e.flags & (engine_keep_colors | engine_balance)) keep_colorful_ends(e, low, high);
    }
}

} // namespace quenfix
