/*
 * Evens out brightness flicker across a series of pictures. series_grid and series_sums measure
 * one picture in linear light, both through a shared 256-entry table, and leave their totals in
 * its SeriesStats. series_gains then needs the stats of the whole series in order: it splits the
 * series into scenes, fits a line through the log means around each file and returns how far each
 * channel lies from that line. apply_series_gain rewrites one picture's samples in place from
 * those log gains.
 */
#include "frontend/deflicker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "core/parallel.h"
#include "core/status.h"
#include "engine/qxrgb.h"

namespace quenfix {

namespace {

std::array<std::uint16_t, 256> make_lin16() {
    std::array<std::uint16_t, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[std::size_t(v)] = std::uint16_t(std::floor(65535 * linear(v / 255.0) + 0.5));
    return t;
}

// Filled during static initialisation, so a static initialiser in another file cannot count on it.
const std::array<std::uint16_t, 256> lin16_table = make_lin16();

// The 8-bit level of sample i of a picture (its reduction at 16 bits).
inline std::uint8_t level(const Picture& p, std::size_t i) {
    if (p.sample_depth == 16)
        return reduce_sample(reinterpret_cast<const std::uint16_t*>(p.buffer.get())[i]);
    return p.buffer[i];
}

} // namespace

// v indexes the table unchecked and must be 0 to 255.
std::uint16_t lin16(int v) {
    return lin16_table[std::size_t(v)];
}

// Sums linear values and counts pixels for each cell of an 8 by 8 grid, starting from zero.
// Returns false when the column map cannot be allocated; the cells are then all zero.
bool series_grid(const Picture& p, SeriesStats* s) {
    const int w = p.width, h = p.height;
    for (auto& cell : s->cells)
        for (std::uint64_t& v : cell)
            v = 0;
    // Cell (i, j): rows [i·H/8, (i+1)·H/8), columns [j·W/8, (j+1)·W/8).
    std::vector<int> column_cell;
    try {
        column_cell.resize(static_cast<std::size_t>(w));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Integer edges give each column exactly one cell: at width 10, cell 1 takes column 1 and cell
    // 3 takes columns 3 and 4. Below 8 columns some cells stay empty, with a count of 0.
    for (int j = 0; j < 8; ++j)
        for (std::int64_t x = std::int64_t(j) * w / 8; x < std::int64_t(j + 1) * w / 8; ++x)
            column_cell[std::size_t(x)] = j;
    for (int i = 0; i < 8; ++i)
        for (std::int64_t y = std::int64_t(i) * h / 8; y < std::int64_t(i + 1) * h / 8; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint64_t* cell = s->cells[i * 8 + column_cell[std::size_t(x)]];
                const std::size_t at = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
                for (int c = 0; c < 3; ++c)
                    cell[c] += lin16_table[level(p, at + std::size_t(c))];
                ++cell[3];
            }
    return true;
}

// Totals each channel over the whole picture. 16-bit samples go through their 8-bit level here
// too, so both depths share one scale. pixels is the divisor series_gains uses for the mean.
void series_sums(const Picture& p, SeriesStats* s) {
    const std::size_t n = std::size_t(p.width) * std::size_t(p.height);
    s->sum[0] = s->sum[1] = s->sum[2] = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            s->sum[c] += lin16_table[level(p, 3 * i + std::size_t(c))];
    s->pixels = n;
    s->kept = true;
}

std::vector<SeriesGain> series_gains(const std::vector<SeriesStats>& files, int window) {
    const std::size_t count = files.size();
    // Files on each side of the centre: a window of 9 gives 4.
    const int half = (window - 1) / 2;
    std::vector<SeriesGain> out(count);
    std::vector<std::array<double, 3>> y(count);
    const double ln2 = std::log(2.0);
    // Scenes: a file starts one when at least 16 of its cells changed by
    // more than a stop against the file before, its overall change taken out.
    auto cell_logs = [](const SeriesStats& s, double logs[deflicker_cells][3]) {
        for (int j = 0; j < deflicker_cells; ++j)
            for (int c = 0; c < 3; ++c) {
                const std::uint64_t n = s.cells[j][3];
                const double m = n ? double(s.cells[j][c]) / (double(n) * 65535.0) : 0;
                // The floor keeps the logarithm finite for black or empty cells, and keeps changes
                // below 1/4096 from counting as a scene change.
                logs[j][c] = std::log(std::max(m, 1 / 4096.0));
            }
    };
    int scene = 0;
    double before[deflicker_cells][3], now[deflicker_cells][3];
    for (std::size_t k = 0; k < count; ++k) {
        cell_logs(files[k], now);
        if (k > 0) {
            double d[deflicker_cells][3];
            for (int c = 0; c < 3; ++c) {
                std::array<double, deflicker_cells> sorted;
                for (int j = 0; j < deflicker_cells; ++j)
                    sorted[std::size_t(j)] = d[j][c] = now[j][c] - before[j][c];
                std::sort(sorted.begin(), sorted.end());
                // The median of 64 cells is the mean of the middle two. Subtracting it removes an
                // exposure change common to the picture, so flicker alone does not start a new
                // scene.
                const double median = (sorted[31] + sorted[32]) / 2;
                for (int j = 0; j < deflicker_cells; ++j)
                    d[j][c] -= median;
            }
            int changed = 0;
            for (int j = 0; j < deflicker_cells; ++j) {
                double most = 0;
                for (int c = 0; c < 3; ++c)
                    most = std::max(most, std::fabs(d[j][c]));
                // A cell counts once, by its most changed channel; ln 2 is one stop.
                changed += most > ln2;
            }
            if (changed >= 16) {
                ++scene;
                out[k].cut = true;
            }
        }
        std::copy(&now[0][0], &now[0][0] + deflicker_cells * 3, &before[0][0]);
        out[k].scene = scene;
        out[k].window = window;
        for (int c = 0; c < 3; ++c) {
            const double n = double(files[k].pixels) * 65535.0;
            y[k][std::size_t(c)] =
                std::log(double(std::max<std::uint64_t>(files[k].sum[c], 1)) / n);
            out[k].log_mean[c] = y[k][std::size_t(c)];
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        // The window: the files within h of k in k's scene (a run of them).
        std::size_t first = k, last = k;
        // The window is cut short at a scene's edge or the series' end, so it may be lopsided:
        // with half 4, file 1 of a long scene uses files 0 to 5.
        while (first > 0 && k - (first - 1) <= std::size_t(half) &&
               out[first - 1].scene == out[k].scene)
            --first;
        while (last + 1 < count && (last + 1) - k <= std::size_t(half) &&
               out[last + 1].scene == out[k].scene)
            ++last;
        for (int c = 0; c < 3; ++c) {
            double t = y[k][std::size_t(c)];
            if (last > first) {
                const double size = double(last - first + 1);
                double xm = 0, ym = 0;
                for (std::size_t j = first; j <= last; ++j) {
                    xm += double(j) - double(k);
                    ym += y[j][std::size_t(c)];
                }
                xm /= size;
                ym /= size;
                double sxx = 0, sxy = 0;
                for (std::size_t j = first; j <= last; ++j) {
                    const double x = double(j) - double(k) - xm;
                    sxx += x * x;
                    sxy += x * (y[j][std::size_t(c)] - ym);
                }
                // The line's value at file k, where x is 0. For k = 0 and logs 0, 0.3, 0.3: xm is
                // 1, ym 0.2, the slope 0.3 / 2 = 0.15, so t is 0.05. Two or more files keep sxx
                // above zero; a file alone keeps its own value and gets no gain.
                t = ym - (sxy / sxx) * xm;
            }
            double a = t - y[k][std::size_t(c)];
            a = std::clamp(a, -ln2, ln2);
            // Corrections under 0.4% become exactly 0, which apply_series_gain takes as leaving
            // the channel alone. target keeps the fitted value, before this and the one-stop
            // limit.
            if (std::fabs(a) < std::log(1.004)) a = 0;
            out[k].target[c] = t;
            out[k].ln_gain[c] = a;
        }
    }
    return out;
}

// Works through one lookup table per changed channel. All tables are built before a sample is
// written, so a failed allocation leaves the picture as it was.
int apply_series_gain(Picture& p, const double ln_gain[3], int threads) {
    const bool deep = p.sample_depth == 16;
    const std::size_t levels = deep ? 65536 : 256;
    const double top = deep ? 65535.0 : 255.0;
    std::vector<std::uint16_t> tables[3];
    try {
        for (int c = 0; c < 3; ++c) {
            if (ln_gain[c] == 0) continue;
            tables[c].resize(levels);
            const double gain = std::exp(ln_gain[c]);
            for (std::size_t v = 0; v < levels; ++v)
                tables[c][v] = std::uint16_t(std::floor(
                    top * gamma_encoded(std::min(1.0, gain * linear(double(v) / top))) + 0.5));
        }
    } catch (const std::bad_alloc&) {
        return status_failed;
    }
    const std::size_t n = std::size_t(p.width) * std::size_t(p.height);
    std::uint8_t* const bytes = p.buffer.get();
    const std::uint16_t* const t[3] = {tables[0].empty() ? nullptr : tables[0].data(),
                                       tables[1].empty() ? nullptr : tables[1].data(),
                                       tables[2].empty() ? nullptr : tables[2].data()};
    // The range counts pixels, not samples, so a pixel's three channels are handled together.
    parallel_for(threads, std::int64_t(n), [=](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i)
            for (int c = 0; c < 3; ++c) {
                if (!t[c]) continue;
                const std::size_t at = 3 * std::size_t(i) + std::size_t(c);
                if (deep) {
                    auto* w = reinterpret_cast<std::uint16_t*>(bytes);
                    w[at] = t[c][w[at]];
                } else {
                    bytes[at] = std::uint8_t(t[c][bytes[at]]);
                }
            }
    });
    return status_ok;
}

} // namespace quenfix
