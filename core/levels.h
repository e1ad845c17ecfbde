// The colour engine's first measure, for each level (the truncated mean of
// a pixel's three bytes): how many pixels have it and each channel's byte
// sum over them. It is taken by the engine's own pass, or by a reader from
// the rows it decodes while they are still in the cache (the level tap):
// both add the same integers, so the tables are the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

// Running counts: two sets, for even and odd pixels, each level's count
// and three sums side by side, so that neighbouring pixels of one level
// do not wait on each other's additions.
struct LevelCounts {
    std::uint64_t at[2][256][4];
};

inline void count_levels(const std::uint8_t* p, std::size_t n, LevelCounts& into) {
    std::size_t i = 0;
    for (; i + 1 < n; i += 2, p += 6) {
        std::uint64_t* a = into.at[0][(unsigned(p[0]) + p[1] + p[2]) / 3];
        std::uint64_t* b = into.at[1][(unsigned(p[3]) + p[4] + p[5]) / 3];
        ++a[0], a[1] += p[0], a[2] += p[1], a[3] += p[2];
        ++b[0], b[1] += p[3], b[2] += p[4], b[3] += p[5];
    }
    if (i < n) {
        std::uint64_t* a = into.at[0][(unsigned(p[0]) + p[1] + p[2]) / 3];
        ++a[0], a[1] += p[0], a[2] += p[1], a[3] += p[2];
    }
}

// The counts added to a histogram and three sum tables of 256 entries.
void add_level_counts(const LevelCounts& counts, std::uint64_t* hist, std::uint64_t* sum0,
                      std::uint64_t* sum1, std::uint64_t* sum2);

// The level tap. The pipeline arms it before a load when the engine will
// measure the picture as loaded; a reader hands it each band of finished
// 8-bit RGB rows (no padding) in order, or the counts of all of them.
// Rows out of order, or a width that changes, leave it unusable for the
// picture.
// `rows`: a reader may hand in rows in order (a file on one thread; on
// more, the engine's parallel pass is quicker than the decoding thread).
void level_tap_arm(bool on, bool rows);
bool level_tap_armed();
void level_tap_rows(const std::uint8_t* rgb, int first_row, int rows, int width);
// A reader that measured every row itself (on several threads, each its
// own counts) hands in the whole picture's counts at once.
void level_tap_whole(const LevelCounts* counts, int parts, int width, int height);
// Anything that changes the pixels after their rows were handed in.
void level_tap_disarm();
// The counts, when the tap saw every row of a width x height picture (valid
// until it is armed again), or null; it is disarmed either way.
const LevelCounts* level_tap_take(int width, int height);

} // namespace quenfix
