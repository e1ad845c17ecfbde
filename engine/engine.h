// Inside the engine: the record that the phases of one call fill in turn, the
// per-thread tables, and the phases themselves. Everything a later phase (or
// the test overlay) reads comes from this record; nothing is recomputed.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/buffers.h"
#include "core/parallel.h"
#include "engine/qxrgb.h"

namespace quenfix {

using level_table = std::array<std::uint64_t, 256>;

// Level tables measured before the call (by the reader, through the level
// tap): the whole picture's, as measure_levels would find them.
struct MeasuredLevels {
    level_table hist{};
    level_table sum[3]{};
};

struct EngineRecord {
    // The pixels and the normalised region (memory rows y1..y2, columns x1..x2).
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    int x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    int region_only = 0;
    int threads = 1;
    unsigned flags = 0;                       // engine_* choices of qxrgb.h
    const MeasuredLevels* measured = nullptr; // taken instead of the level pass

    // Merged tables.
    level_table level_hist{};
    level_table level_sum[3]{};
    level_table mapped_hist{};
    level_table sat_hist{};
    level_table final_hist{};

    // Analysis.
    std::uint64_t level_peak = 0;
    double threshold = 0;
    int black_level = 0;
    int white_level = 255;
    // The levels the search found; black_level and white_level differ from
    // them only with engine_keep_tones. The casts are measured at these.
    int black0 = 0;
    int white0 = 255;
    double black_frac = 0;
    double white_frac = 1;
    double dark_ref[3]{};
    double bright_ref[3]{};
    double shadow_cast[3]{};
    double highlight_cast[3]{};
    // With engine_keep_colors: the ends whose weakened cast went back to its
    // value before the weakening.
    bool kept_highlight = false;
    bool kept_shadow = false;

    // With engine_balance: each channel's white point, its gain after the
    // clamp, and the rotation of the colours in degrees before it.
    int balance_white[3] = {255, 255, 255};
    double balance_gain[3] = {1, 1, 1};
    double balance_angle = 0;

    // Tone and colour balance.
    double shadow_target = 0;
    double highlight_target = 1;
    double shadow_median = 0;
    double shadow_gamma = 1;
    double shadow_gamma0 = 1; // before engine_keep_tones held it

    // Saturation.
    double sat_peak = 0;
    double sat_gamma = 1;
    bool boosted = false;
};

// One slice of 256 counters per thread for each table that a parallel pass
// fills; merged in thread order after the pass. Counts and byte sums are
// 64-bit, so no level of any image that fits in memory can wrap them.
struct ThreadTables {
    int threads;
    std::vector<std::uint64_t> level_hist, level_sum0, level_sum1, level_sum2, sat_hist, final_hist;
    explicit ThreadTables(int n);
    static std::uint64_t* slice(std::vector<std::uint64_t>& table, int t) {
        return table.data() + std::size_t(t) * 256;
    }
    static void merge(const std::vector<std::uint64_t>& table, int n, level_table& into);
};

constexpr double ln_0_333 = -1.0996127890016931; // log(0.333)

// The thread count of the engine's loops: the processor count, at least 1.
int engine_threads();

// correct_colors with a chosen thread count (the result does not depend on
// it); the record of the call is copied to `record` when one is given.
// `measured` (the whole picture's levels) stands in for the level pass
// when the region is the whole picture and engine_balance is not asked.
void correct_colors_threads(int threads, std::uint8_t* pixels, int width, int height, int left,
                            int top, int right, int bottom, int layout, int region_only, int test,
                            EngineRecord* record = nullptr, unsigned flags = 0,
                            const MeasuredLevels* measured = nullptr);

// Bytes written back by truncation of 255 x value, held to 0..255.
inline std::uint8_t to_byte(double v) {
    const double scaled = 255 * v;
    if (!(scaled > 0)) return 0;
    if (scaled >= 255) return 255;
    return static_cast<std::uint8_t>(scaled);
}

// A memo of a pixel pass whose result depends on the pixel's three bytes
// alone: neighbouring pixels of a photo repeat their colours, so most
// pixels are looked up instead of computed. The stored result is what the
// computation gives, so a hit and a miss write the same bytes, and a pass
// without memo space (none could be had) computes every pixel.
//
// The threads of a pass share one table, so that a colour met in several
// bands of the picture is computed about once instead of once a thread.
// Each slot is read and written whole, as one atomic word that holds its
// colour with its result: whatever the threads' stores interleave to, a
// slot holds a colour of its set with that colour's result (the same
// word, whichever thread wrote it).
//
// Slots come in sets of four within one cache line, the last one stored
// first: a direct-mapped table computed each colour of a 12-megapixel
// photo almost three times over, as colours that met in a slot evicted
// each other. Each slot holds its colour and the pass's generation, so
// the space of an earlier pass (or file) need not be cleared.
class PixelMemo {
  public:
    static constexpr int way_bits = 2;
    static constexpr int ways = 1 << way_bits;
    static constexpr int max_bits = 18; // slots: 2^18 of 8 bytes, 2 MiB
    // Slots for a pass over this many pixels: up to 2^18.
    static int bits_for(std::uint64_t pixels) {
        int bits = 8;
        while (bits < max_bits && (std::uint64_t(1) << bits) < pixels)
            ++bits;
        return bits;
    }
    // Over 2^bits slots of the caller's, stored in generation `generation`
    // (below 2^generation_bits), or none.
    PixelMemo(std::uint64_t* slots, int bits, unsigned generation)
        : slots_(slots), set_shift_(32 - (bits - way_bits)), generation_(generation << 24) {}
    // Finds the 34-bit result for the colour; false when it must be computed.
    bool find(std::uint32_t color, std::uint64_t* result) const {
        if (!slots_) return false;
        const std::uint64_t* set = slots_ + index(color);
        const std::uint64_t key = tag(color);
        // Masks instead of branches: which slot holds a colour is a coin
        // toss, and a mispredicted branch costs more than the four tests.
        // A colour is stored only when missing, so at most one slot matches,
        // or (stored by two threads at once) two that hold the same word.
        std::uint64_t found = 0;
        for (int k = 0; k < ways; ++k) {
            const std::uint64_t slot = load(set + k);
            found |= slot & (std::uint64_t(0) - std::uint64_t((slot >> 34) == key));
        }
        *result = found & result_mask;
        return found != 0;
    }
    // Asks for the colour's set ahead of its use: the table is larger than
    // the caches, and a photo's colours jump around it.
    void prefetch(std::uint32_t color) const {
        if (slots_) __builtin_prefetch(slots_ + index(color));
    }
    // The colour goes first in its set; the set's oldest slot goes.
    void store(std::uint32_t color, std::uint64_t result) {
        if (!slots_) return;
        std::uint64_t* set = slots_ + index(color);
        for (int k = ways - 1; k > 0; --k)
            save(set + k, load(set + k - 1));
        save(set, (tag(color) << 34) | (result & result_mask));
    }
    static constexpr int generation_bits = 5;

  private:
    static constexpr std::uint64_t result_mask = (std::uint64_t(1) << 34) - 1;
    std::size_t index(std::uint32_t color) const {
        return std::size_t((color * 2654435761u) >> set_shift_) * ways;
    }
    // Plain moves on the machines we build for; atomic for the language.
    static std::uint64_t load(const std::uint64_t* slot) {
        // (atomic_ref of a const type comes only with C++26)
        return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(slot))
            .load(std::memory_order_relaxed);
    }
    static void save(std::uint64_t* slot, std::uint64_t word) {
        std::atomic_ref<std::uint64_t>(*slot).store(word, std::memory_order_relaxed);
    }
    // Never 0, the value of a slot that was never written.
    std::uint64_t tag(std::uint32_t color) const { return std::uint64_t(generation_ | color) + 1; }
    std::uint64_t* slots_;
    int set_shift_;
    std::uint32_t generation_;
};

// Memo space for the pixel passes, 2^max_bits slots (a pass over a small
// picture takes the first of them), kept by the process and reused by every
// pass, with the generation that this pass stores in. Its pages are written through when
// it is first taken: a page first read maps the shared zero page, and its
// first write then costs a copy and a TLB flush on every processor of the
// process. Null when the space cannot be had. Called outside the parallel
// loops.
struct MemoSpace {
    std::uint64_t* slots = nullptr;
    unsigned generation = 0;
};
MemoSpace memo_space();

// Pixels ahead whose memo sets are fetched early.
constexpr int prefetch_distance = 16;

inline std::uint32_t pack_color(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

// pack_color from one load of four bytes, the fourth of which must exist.
inline std::uint32_t color_word(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v & 0xFFFFFFu;
    } else {
        return pack_color(p);
    }
}

// A pass that rewrites the pixels the call corrects (every pixel, or only the
// region's with region_only): each colour becomes the low 24 bits of
// compute(colour), looked up in a per-thread memo, and count(slice, result,
// inside) records the pixel in its thread's slice of `slices`.
template <class Compute, class Count>
void rewrite_pixels(EngineRecord& e, std::vector<std::uint64_t>& slices, Compute compute,
                    Count count);

// Phases, in the order of a call.
void balance_white_point(EngineRecord& e); // engine_balance only: measures, then applies
void apply_balance(EngineRecord& e);       // the tables of e.balance_gain on the pixels
void measure_levels(EngineRecord& e, ThreadTables& tables);
void find_levels(EngineRecord& e);
void find_casts(EngineRecord& e);
void predict_levels(EngineRecord& e);
void find_shadow_gamma(EngineRecord& e);
void correct_pixels(EngineRecord& e, ThreadTables& tables);
void decide_saturation(EngineRecord& e);
void boost_saturation(EngineRecord& e, ThreadTables& tables);
void draw_overlay(EngineRecord& e);

// The two-step stretch shared by the prediction and the correction: moves r to
// a and s to t, piecewise linearly.
double stretch(double v, double a, double s, double t, double r);

// The decisions of a call (made on the 8-bit reduction of a picture)
// applied to its 16-bit samples, in place: the balance table (with
// engine_balance), the stretch and bend, then the boost when the record
// says so, each stage rounded to 16 bits. Colours only, 3 a pixel. 0, or 1
// when its tables cannot be had.
int apply_decisions_16(const EngineRecord& e, std::uint16_t* pixels, std::size_t count,
                       int threads);

// A record's decisions in an engine record, and back.
void take_decisions(const Decisions& d, EngineRecord* e);
Decisions decisions_of(const EngineRecord& e);

// The decisions applied to an 8-bit picture (top-down, every pixel), as a
// call that had made them would apply them.
void apply_decisions_8(const Decisions& d, std::uint8_t* pixels, int width, int height,
                       int threads);

template <class Compute, class Count>
void rewrite_pixels(EngineRecord& e, std::vector<std::uint64_t>& slices, Compute compute,
                    Count count) {
    const bool all_rows = e.region_only == 0;
    const int first_row = all_rows ? 0 : e.y1;
    const int rows = all_rows ? e.height : e.y2 - e.y1 + 1;
    const int j0 = all_rows ? 0 : e.x1;
    const int j1 = all_rows ? e.width - 1 : e.x2;
    // Locals, so that the pixel stores need not reload them.
    const int x1 = e.x1, x2 = e.x2, y1 = e.y1, y2 = e.y2;
    std::uint8_t* const pixels = e.pixels;
    const std::size_t stride = e.stride;
    // The memo's space before the loop, one table for every thread; without
    // it the pass computes every pixel.
    const int threads = loop_threads(e.threads, rows);
    const int bits = PixelMemo::bits_for(std::uint64_t(rows) * std::uint64_t(j1 - j0 + 1));
    const MemoSpace space = memo_space();
    std::uint64_t* const memo_base = space.slots;
    const unsigned generation = space.generation;
    std::uint64_t* const slice_base = slices.data();
    // Everything by value: the pixel stores (bytes, which may alias
    // anything) would make the compiler reload what it reads by reference.
    // Every pixel the pass rewrites counts when the region is the picture,
    // or the pass takes the region's pixels alone.
    const bool always_inside =
        !all_rows || (x1 == 0 && x2 == e.width - 1 && y1 == 0 && y2 == e.height - 1);
    auto band = [=](std::int64_t begin, std::int64_t end, int t) {
        std::uint64_t* const slice = slice_base + std::size_t(t) * 256;
        PixelMemo memo(memo_base, bits, generation);
        auto pixel = [&](std::uint8_t* p, std::uint32_t color, bool inside) {
            // Every pixel goes to the memo, a run of one colour too: a test
            // for runs mispredicts on a photo's detail, and a run's set is
            // in the first-level cache anyway.
            std::uint64_t r;
            if (!memo.find(color, &r)) {
                r = compute(color);
                memo.store(color, r);
            }
            p[0] = std::uint8_t(r);
            p[1] = std::uint8_t(r >> 8);
            p[2] = std::uint8_t(r >> 16);
            count(slice, r, inside);
        };
        const int n = j1 - j0 + 1;
        for (std::int64_t row = first_row + begin; row < first_row + end; ++row) {
            std::uint8_t* p = pixels + std::size_t(row) * stride + 3 * std::size_t(j0);
            if (always_inside) {
                // A pixel's colour read as one word with the next pixel's
                // first byte, which every pixel but a row's last has.
                int j = 0;
                for (; j + prefetch_distance < n - 1; ++j, p += 3) {
                    memo.prefetch(color_word(p + 3 * prefetch_distance));
                    pixel(p, color_word(p), true);
                }
                for (; j < n - 1; ++j, p += 3)
                    pixel(p, color_word(p), true);
                pixel(p, pack_color(p), true);
            } else {
                const bool row_inside = row >= y1 && row <= y2;
                for (int j = j0; j <= j1; ++j, p += 3) {
                    if (j + prefetch_distance <= j1)
                        memo.prefetch(pack_color(p + 3 * prefetch_distance));
                    pixel(p, pack_color(p), row_inside && j >= x1 && j <= x2);
                }
            }
        }
    };
    // Pieces of an eighth of a thread's share: a band of detail computes
    // many more new colours than one of sky, and with a range each the
    // slowest thread of a large photo took three times the quickest's time.
    parallel_pieces(threads, rows, rows / (8 * std::int64_t(threads)), band);
}

} // namespace quenfix
