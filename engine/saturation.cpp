// The saturation boost: when even the highest noticeable saturation of the
// corrected picture is low, saturation is raised at constant hue and
// lightness, most for medium colours and hardly for pale or vivid ones.
#include <cmath>

#include "core/parallel.h"
#include "engine/color_model.h"
#include "engine/engine.h"

namespace quenfix {

void decide_saturation(EngineRecord& e) {
    double total = 0;
    for (std::uint64_t count : e.sat_hist)
        total += double(count);
    const double limit = total / 255 * 0.1;
    e.sat_peak = 0;
    for (int k = 255; k >= 0; --k)
        if (double(e.sat_hist[k]) >= limit) {
            e.sat_peak = k / 255.0;
            break;
        }
    e.boosted = false;
    if (e.sat_peak > 0.333) {
        e.sat_peak = 0.333;
    } else if (e.sat_peak > 0) {
        e.sat_gamma = ln_0_333 / std::log(e.sat_peak);
        e.boosted = e.sat_gamma != 1;
    }
}

namespace {

// The colour with its saturation raised, as three packed bytes.
std::uint64_t boost_color(double gamma, std::uint32_t color) {
    double h, s, l;
    to_hue_sat_light((color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color >> 16) / 255.0,
                     &h, &s, &l);
    s = s + (std::pow(s, gamma) - s) * (1 - 2 * std::fabs(0.5 - s));
    double x0, x1, x2;
    from_hue_sat_light(h, s, l, &x0, &x1, &x2);
    return std::uint64_t(to_byte(x0)) | (std::uint64_t(to_byte(x1)) << 8) |
           (std::uint64_t(to_byte(x2)) << 16);
}

} // namespace

void boost_saturation(EngineRecord& e, ThreadTables& tables) {
    if (!e.boosted) {
        e.final_hist = e.mapped_hist;
        return;
    }
    const double gamma = e.sat_gamma;
    rewrite_pixels(
        e, tables.final_hist, [gamma](std::uint32_t color) { return boost_color(gamma, color); },
        [](std::uint64_t* hist, std::uint64_t r, bool) {
            // Every rewritten pixel counts, inside the region or not.
            ++hist[((r & 0xFF) + ((r >> 8) & 0xFF) + ((r >> 16) & 0xFF)) / 3];
        });
    ThreadTables::merge(tables.final_hist, tables.threads, e.final_hist);
}

} // namespace quenfix
