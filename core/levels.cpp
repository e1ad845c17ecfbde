#include "core/levels.h"

#include <cstring>

namespace quenfix {

void add_level_counts(const LevelCounts& counts, std::uint64_t* hist, std::uint64_t* sum0,
                      std::uint64_t* sum1, std::uint64_t* sum2) {
    for (int m = 0; m < 256; ++m) {
        hist[m] += counts.at[0][m][0] + counts.at[1][m][0];
        sum0[m] += counts.at[0][m][1] + counts.at[1][m][1];
        sum1[m] += counts.at[0][m][2] + counts.at[1][m][2];
        sum2[m] += counts.at[0][m][3] + counts.at[1][m][3];
    }
}

namespace {

struct LevelTap {
    bool armed = false;
    bool rows = false; // rows handed in one by one are taken
    int width = 0;
    int next_row = 0;
    LevelCounts counts;
};

LevelTap tap;

} // namespace

void level_tap_arm(bool on, bool rows) {
    tap.armed = on;
    tap.rows = rows;
    tap.width = 0;
    tap.next_row = 0;
    if (on) std::memset(&tap.counts, 0, sizeof tap.counts);
}

bool level_tap_armed() {
    return tap.armed;
}

void level_tap_rows(const std::uint8_t* rgb, int first_row, int rows, int width) {
    if (!tap.armed) return;
    if (!tap.rows || first_row != tap.next_row || (tap.width != 0 && width != tap.width) ||
        rows < 0) {
        tap.armed = false;
        return;
    }
    tap.width = width;
    count_levels(rgb, std::size_t(rows) * std::size_t(width), tap.counts);
    tap.next_row += rows;
}

void level_tap_whole(const LevelCounts* counts, int parts, int width, int height) {
    if (!tap.armed) return;
    if (tap.next_row != 0) {
        tap.armed = false;
        return;
    }
    for (int k = 0; k < parts; ++k)
        for (int set = 0; set < 2; ++set)
            for (int m = 0; m < 256; ++m)
                for (int c = 0; c < 4; ++c)
                    tap.counts.at[set][m][c] += counts[k].at[set][m][c];
    tap.width = width;
    tap.next_row = height;
}

void level_tap_disarm() {
    tap.armed = false;
}

bool level_tap_take(int width, int height, std::uint64_t hist[256], std::uint64_t sums[3][256]) {
    const bool complete = tap.armed && tap.width == width && tap.next_row == height;
    tap.armed = false;
    if (!complete) return false;
    for (int m = 0; m < 256; ++m)
        hist[m] = sums[0][m] = sums[1][m] = sums[2][m] = 0;
    add_level_counts(tap.counts, hist, sums[0], sums[1], sums[2]);
    return true;
}

} // namespace quenfix
