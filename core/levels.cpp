/*
 * Gathers level counts while a picture is loaded and hands them over only if they cover all of it.
 * Arming clears the one shared tap, a reader then feeds it bands of rows or finished counts, and
 * taking compares the width and the number of rows before disarming it. A broken rule disarms the
 * tap, after which further feeding does nothing and taking gives null. The tap has no lock, so
 * calls must not overlap.
 */
#include "core/levels.h"

#include <cstring>

namespace quenfix {

void add_level_counts(const LevelCounts& counts, std::uint64_t* hist, std::uint64_t* sum0,
                      std::uint64_t* sum1, std::uint64_t* sum2) {
    // Folds the even and odd sets together and adds to what the tables hold, so the caller sets
    // their starting values.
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
    // After rows 0 to 15 next_row is 16; a band that starts at 20 would leave a gap, and one at 8
    // would count rows twice.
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
    // Rows already counted would be counted again in the whole picture's counts.
    if (tap.next_row != 0) {
        tap.armed = false;
        return;
    }
    constexpr std::size_t n = sizeof(LevelCounts) / sizeof(std::uint64_t);
    std::uint64_t* into = &tap.counts.at[0][0][0];
    for (int k = 0; k < parts; ++k)
        for (std::size_t i = 0; i < n; ++i)
            into[i] += (&counts[k].at[0][0][0])[i];
    tap.width = width;
    tap.next_row = height;
}

void level_tap_disarm() {
    tap.armed = false;
}

const LevelCounts* level_tap_take(int width, int height) {
    const bool complete = tap.armed && tap.width == width && tap.next_row == height;
    tap.armed = false;
    return complete ? &tap.counts : nullptr;
}

} // namespace quenfix
