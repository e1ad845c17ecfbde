// The engine's per-pixel functions on 16-bit samples. The decisions come
// from the 8-bit reduction of the picture (so they are those the 8-bit
// engine makes); here they are applied in double precision to every
// sample, v taken as v / 65535, and each stage's result rounded to 16 bits
// where the 8-bit path rounds to bytes: after the balance table, after the
// stretch, clip and bend together, and after the boost. Every pixel is
// computed on its own, so no memo, and the result does not depend on the
// thread count.
#include <cmath>
#include <vector>

#include "core/buffers.h"
#include "core/parallel.h"
#include "engine/color_model.h"
#include "engine/engine.h"
#include "engine/qxrgb.h"

namespace quenfix {

namespace {

inline std::uint16_t to_word(double x) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 65535;
    return std::uint16_t(std::floor(65535 * x + 0.5));
}

inline double unit(std::uint16_t v) {
    return v / 65535.0;
}

// The bend of correct_color in the 8-bit path, on the stretched channels.
void bend(double* x, double gamma) {
    const double mean = (x[2] + (x[0] + x[1])) / 3;
    const double bent = mean <= 0.5 ? 0.5 * std::pow(2 * mean, gamma) : mean;
    if (bent > mean) {
        const double q = 1 - bent;
        const double pm = 1 - mean;
        for (int c = 0; c < 3; ++c)
            x[c] = (1 - q * (1 - x[c]) / pm + x[c] * bent / mean) * 0.5;
    } else if (mean > 0) {
        for (int c = 0; c < 3; ++c)
            x[c] = x[c] * bent / mean;
    }
}

} // namespace

int apply_decisions_16(const EngineRecord& e, std::uint16_t* pixels, std::size_t count,
                       int threads) {
    constexpr std::size_t levels = 65536;
    const bool balance = (e.flags & engine_balance) != 0;
    byte_buffer balance_space = alloc_bytes(balance ? 3 * levels * sizeof(std::uint16_t) : 1);
    byte_buffer stretch_space = alloc_bytes(3 * levels * sizeof(double));
    if (!balance_space || !stretch_space) return 1;
    std::uint16_t* const gain_table = reinterpret_cast<std::uint16_t*>(balance_space.get());
    double* const lut = reinterpret_cast<double*>(stretch_space.get());
    parallel_for(threads, 3 * std::int64_t(levels), [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t k = begin; k < end; ++k) {
            const int c = int(k / std::int64_t(levels));
            const std::uint16_t v = std::uint16_t(k % std::int64_t(levels));
            if (balance)
                gain_table[k] =
                    to_word(gamma_encoded(std::fmin(1.0, e.balance_gain[c] * linear(unit(v)))));
            double x = stretch(unit(v), e.shadow_cast[c], e.bright_ref[c], e.highlight_cast[c],
                               e.dark_ref[c]);
            if (x > 1) x = 1;
            if (x < 0) x = 0;
            lut[k] = x;
        }
    });
    const double gamma = e.shadow_gamma;
    const bool boost = e.boosted;
    const double sat_gamma = e.sat_gamma;
    parallel_for(threads, std::int64_t(count), [=](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            std::uint16_t* p = pixels + 3 * std::size_t(i);
            std::uint16_t v[3] = {p[0], p[1], p[2]};
            if (balance)
                for (int c = 0; c < 3; ++c)
                    v[c] = gain_table[std::size_t(c) * levels + v[c]];
            double x[3] = {lut[v[0]], lut[levels + v[1]], lut[2 * levels + v[2]]};
            bend(x, gamma);
            for (int c = 0; c < 3; ++c)
                v[c] = to_word(x[c]);
            if (boost) {
                double h, s, l;
                to_hue_sat_light(unit(v[0]), unit(v[1]), unit(v[2]), &h, &s, &l);
                s = s + (std::pow(s, sat_gamma) - s) * (1 - 2 * std::fabs(0.5 - s));
                double y[3];
                from_hue_sat_light(h, s, l, &y[0], &y[1], &y[2]);
                for (int c = 0; c < 3; ++c)
                    v[c] = to_word(y[c]);
            }
            p[0] = v[0], p[1] = v[1], p[2] = v[2];
        }
    });
    return 0;
}

} // namespace quenfix
