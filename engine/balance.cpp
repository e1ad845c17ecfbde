// --balance: before the engine measures the picture, each channel is scaled
// in linear light so that its white point (the level that one pixel in a
// thousand passes) meets the brightest channel's, the rotation of the
// colours by those gains held to 6 degrees; the pixels are mapped through
// one table per channel, and the engine then runs on them.
#include <cmath>

#include "core/parallel.h"
#include "engine/engine.h"

namespace quenfix {

double linear(double x) {
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

double gamma_encoded(double y) {
    if (y < 0) y = 0;
    if (y > 1) y = 1;
    return y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
}

namespace {

constexpr double max_rotation = 6; // degrees

} // namespace

void balance_white_point(EngineRecord& e) {
    // Each channel's histogram over the pixels the engine measures.
    const int n = loop_threads(e.threads, e.y2 - e.y1 + 1);
    std::vector<std::uint64_t> slices(std::size_t(n) * 3 * 256, 0);
    const int x1 = e.x1, x2 = e.x2, y1 = e.y1;
    std::uint8_t* const pixels = e.pixels;
    const std::size_t stride = e.stride;
    std::uint64_t* const base = slices.data();
    parallel_for(n, e.y2 - e.y1 + 1, [=](std::int64_t begin, std::int64_t end, int t) {
        std::uint64_t* h = base + std::size_t(t) * 3 * 256;
        for (std::int64_t row = y1 + begin; row < y1 + end; ++row) {
            const std::uint8_t* p = pixels + std::size_t(row) * stride + 3 * std::size_t(x1);
            for (int j = x1; j <= x2; ++j, p += 3) {
                ++h[p[0]];
                ++h[256 + p[1]];
                ++h[512 + p[2]];
            }
        }
    });
    std::uint64_t count[3][256] = {};
    for (int t = 0; t < n; ++t)
        for (int k = 0; k < 3 * 256; ++k)
            count[k / 256][k % 256] += slices[std::size_t(t) * 3 * 256 + std::size_t(k)];
    const std::uint64_t total = std::uint64_t(x2 - x1 + 1) * std::uint64_t(e.y2 - e.y1 + 1);

    // W_c: the smallest level that at most one pixel in a thousand passes.
    double white[3];
    for (int c = 0; c < 3; ++c) {
        std::uint64_t above = total;
        int w = 255;
        for (int v = 0; v < 256; ++v) {
            above -= count[c][v]; // pixels whose channel is greater than v
            if (above * 1000 <= total) {
                w = v;
                break;
            }
        }
        e.balance_white[c] = w < 1 ? 1 : w;
        white[c] = linear(e.balance_white[c] / 255.0);
    }
    const double brightest = std::fmax(std::fmax(white[0], white[1]), white[2]);
    double g[3];
    for (int c = 0; c < 3; ++c)
        g[c] = brightest / white[c];
    const double cosine = (g[0] + g[1] + g[2]) /
                          (std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * std::sqrt(3.0));
    e.balance_angle = std::acos(std::fmin(cosine, 1.0)) * (180 / 3.14159265358979323846);
    if (e.balance_angle > max_rotation)
        for (double& gain : g)
            gain = std::pow(gain, max_rotation / e.balance_angle);
    for (int c = 0; c < 3; ++c)
        e.balance_gain[c] = g[c];
    apply_balance(e);
}

void apply_balance(EngineRecord& e) {
    std::uint8_t* const pixels = e.pixels;
    const std::size_t stride = e.stride;
    std::uint8_t table[3][256];
    for (int c = 0; c < 3; ++c) {
        const double gain = e.balance_gain[c];
        for (int v = 0; v < 256; ++v)
            table[c][v] = std::uint8_t(
                std::floor(255 * gamma_encoded(std::fmin(1.0, gain * linear(v / 255.0))) + 0.5));
    }

    // The pixels the engine corrects, through the tables.
    const bool all_rows = e.region_only == 0;
    const int first_row = all_rows ? 0 : e.y1;
    const int rows = all_rows ? e.height : e.y2 - e.y1 + 1;
    const int j0 = all_rows ? 0 : e.x1, j1 = all_rows ? e.width - 1 : e.x2;
    parallel_for(e.threads, rows, [=, &table](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t row = first_row + begin; row < first_row + end; ++row) {
            std::uint8_t* p = pixels + std::size_t(row) * stride + 3 * std::size_t(j0);
            for (int j = j0; j <= j1; ++j, p += 3)
                for (int c = 0; c < 3; ++c)
                    p[c] = table[c][p[c]];
        }
    });
}

} // namespace quenfix
