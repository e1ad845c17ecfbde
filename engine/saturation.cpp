// The saturation boost: when even the highest noticeable saturation of the
// corrected picture is low, saturation is raised at constant hue and
// lightness, most for medium colours and hardly for pale or vivid ones.
#include <cmath>

#include "engine/color_model.h"
#include "engine/engine.h"
#include "engine/parallel.h"

namespace quenfix {

void decide_saturation(EngineRecord& e) {
    double total = 0;
    for (std::uint64_t count : e.sat_hist) total += double(count);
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
    const bool all_rows = e.region_only == 0;
    const int first_row = all_rows ? 0 : e.y1;
    const int rows = all_rows ? e.height : e.y2 - e.y1 + 1;
    const int j0 = all_rows ? 0 : e.x1;
    const int j1 = all_rows ? e.width - 1 : e.x2;
    parallel_for(e.threads, rows, [&](std::int64_t begin, std::int64_t end, int t) {
        std::uint64_t* hist = ThreadTables::slice(tables.final_hist, t);
        PixelMemo memo;
        for (std::int64_t row = first_row + begin; row < first_row + end; ++row) {
            std::uint8_t* p = e.pixels + std::size_t(row) * e.stride + 3 * std::size_t(j0);
            for (int j = j0; j <= j1; ++j, p += 3) {
                const std::uint32_t color = pack_color(p);
                std::uint64_t r;
                if (!memo.find(color, &r)) {
                    r = boost_color(gamma, color);
                    memo.store(color, r);
                }
                p[0] = std::uint8_t(r);
                p[1] = std::uint8_t(r >> 8);
                p[2] = std::uint8_t(r >> 16);
                ++hist[(unsigned(p[0]) + p[1] + p[2]) / 3];
            }
        }
    });
    ThreadTables::merge(tables.final_hist, tables.threads, e.final_hist);
}

} // namespace quenfix
