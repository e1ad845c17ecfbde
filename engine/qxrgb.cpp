// Entry points of the engine, the normalisation of region and layout, the
// work tables and the fixed order of the phases.
#include "engine/qxrgb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <omp.h>

#include "core/bytes.h"
#include "core/levels.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "engine/engine.h"

namespace quenfix {

// The vectors start at zero, so a pass can add to its slice without clearing it first. Running out
// of memory throws std::bad_alloc, which the functions here that build the tables catch before a
// pixel has changed.
ThreadTables::ThreadTables(int n)
    : threads(n), level_hist(std::size_t(n) * 256), level_sum0(std::size_t(n) * 256),
      level_sum1(std::size_t(n) * 256), level_sum2(std::size_t(n) * 256),
      sat_hist(std::size_t(n) * 256), final_hist(std::size_t(n) * 256) {}

// Thread t's counter for level k sits at t * 256 + k, so level 10 of thread 2 is entry 522. The n
// given must not exceed the thread count the table was built for, or the sum reads past its end.
void ThreadTables::merge(const std::vector<std::uint64_t>& table, int n, level_table& into) {
    // Whatever the target held is dropped, so merging the same table twice gives the same totals
    // rather than doubled ones.
    into.fill(0);
    for (int t = 0; t < n; ++t)
        for (int k = 0; k < 256; ++k)
            into[k] += table[std::size_t(t) * 256 + k];
}

namespace {

// Neither this block nor the generation counter in memo_space is guarded by a lock, so calls to
// memo_space must not overlap.
byte_buffer memo_block; // 2^max_bits slots, or none yet

} // namespace

// Hands each pass the same block under a new generation. PixelMemo puts the generation above the
// 24 colour bits of its tag, so slots left by an earlier pass fail the comparison and count as
// misses.
MemoSpace memo_space() {
    static unsigned next = 0; // the next pass's generation
    const std::size_t slots = std::size_t(1) << PixelMemo::max_bits;
    if (!memo_block) {
        // Sets aligned to cache lines.
        memo_block.reset(
            static_cast<std::uint8_t*>(std::aligned_alloc(64, slots * sizeof(std::uint64_t))));
        // The null slots make every PixelMemo lookup miss. As memo_block stays empty, the next
        // pass tries the allocation again.
        if (!memo_block) return {};
        // aligned_alloc leaves the contents undefined. Setting the counter to its limit forces the
        // clearing below, so a new block never shows stray words as stored colours.
        next = 1u << PixelMemo::generation_bits;
    }
    auto* const base = reinterpret_cast<std::uint64_t*>(memo_block.get());
    // Generations run from 0 to 31. Before 0 is used again the slots must be zeroed, or a colour
    // stored 32 passes ago would match and return the result of a different computation.
    if (next == 1u << PixelMemo::generation_bits) {
        std::memset(base, 0, slots * sizeof(std::uint64_t));
        next = 0;
    }
    return {base, next++};
}

int engine_threads() {
    const int procs = omp_get_num_procs();
    return procs >= 1 ? procs : 1;
}

namespace {

// The size must be at least 1: with 0 the upper limit would be -1. correct_colors_threads turns
// away empty pictures before it gets here.
int clamp_to(int v, int size) {
    if (v < 0) return 0;
    if (v >= size) return size - 1;
    return v;
}

} // namespace

// Edges are inclusive and counted from the picture's top. Clamping comes before swapping, so the
// result holds at least one pixel: at width 100, left 120 and right -5 become 99 and 0, then 0 and
// 99, while 150 and 200 both become 99, the last column.
Region normalised_region(int width, int height, int left, int top, int right, int bottom) {
    Region r;
    r.left = clamp_to(left, width), r.right = clamp_to(right, width);
    r.top = clamp_to(top, height), r.bottom = clamp_to(bottom, height);
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

// Each phase reads what the earlier ones left in the local record e, so their order is part of the
// algorithm. The caller's record is written only at the very end; after an early return or a
// failed allocation it keeps its old contents.
void correct_colors_threads(int threads, std::uint8_t* pixels, int width, int height, int left,
                            int top, int right, int bottom, int layout, int region_only, int test,
                            EngineRecord* record, unsigned flags, const MeasuredLevels* measured) {
    if (!pixels || width < 1 || height < 1) return; // no rows to process

    EngineRecord e;
    e.pixels = pixels;
    e.width = width;
    e.height = height;
    e.threads = threads < 1 ? 1 : threads;
    e.region_only = region_only;
    e.flags = flags;
    const bool bottom_up = layout == 1 || layout == 2;
    const std::size_t row_bytes = 3 * std::size_t(width);
    // Bottom-up rows are padded to a multiple of four bytes, as in a BMP, and the others are
    // packed tightly. A row of 5 pixels takes 15 bytes, or 16 when padded.
    e.stride = bottom_up ? (row_bytes + 3) & ~std::size_t(3) : row_bytes;

    const Region r = normalised_region(width, height, left, top, right, bottom);
    const int x1 = r.left, x2 = r.right;
    // The region counts rows from the top but e counts them in memory order, so a bottom-up layout
    // mirrors them and exchanges the two ends. At height 10, rows 2 to 4 become memory rows 5 to
    // 7.
    const int y1 = bottom_up ? height - 1 - r.bottom : r.top;
    const int y2 = bottom_up ? height - 1 - r.top : r.bottom;
    e.x1 = x1;
    e.x2 = x2;
    e.y1 = y1;
    e.y2 = y2;
    // Levels taken beforehand describe the unbalanced, whole picture. Balancing rewrites the
    // pixels before the level pass, and a smaller region has other counts, so in both cases the
    // levels are measured afresh.
    if (measured && !(flags & engine_balance) && x1 == 0 && y1 == 0 && x2 == width - 1 &&
        y2 == height - 1)
        e.measured = measured;

    try {
        ThreadTables tables(e.threads);
        if (e.flags & engine_balance) balance_white_point(e);
        measure_levels(e, tables);
        find_levels(e);
        find_casts(e);
        predict_levels(e);
        find_shadow_gamma(e);
        correct_pixels(e, tables);
        decide_saturation(e);
        boost_saturation(e, tables);
        if (test == 1 && layout == 0) draw_overlay(e);
        // The borrowed tables may not outlive the call, so the copied record must not point to
        // them. It does still carry the pixel pointer, valid only as long as the caller's buffer.
        e.measured = nullptr;
        if (record) *record = e;
    } catch (const std::bad_alloc&) {
        // The tables come first: without them nothing has been changed.
    }
}

void correct_colors(std::uint8_t* pixels, int width, int height, int left, int top, int right,
                    int bottom, int layout, int region_only, int test) {
    correct_colors_threads(engine_threads(), pixels, width, height, left, top, right, bottom,
                           layout, region_only, test);
}

void correct_colors_flags(std::uint8_t* pixels, int width, int height, int left, int top, int right,
                          int bottom, int layout, int region_only, int test, unsigned flags) {
    correct_colors_threads(engine_threads(), pixels, width, height, left, top, right, bottom,
                           layout, region_only, test, nullptr, flags);
}

void correct_image(std::uint8_t* pixels, int width, int height) {
    correct_colors(pixels, width, height, 0, 0, width - 1, height - 1, 0, 0, 0);
}

void correct_image_region(std::uint8_t* pixels, int width, int height, int left, int top, int right,
                          int bottom, int region_only) {
    correct_colors(pixels, width, height, left, top, right, bottom, 0, region_only, 0);
}

void correct_image_bottom_up(std::uint8_t* pixels, int width, int height) {
    correct_colors(pixels, width, height, 0, 0, width - 1, height - 1, 1, 0, 0);
}

// The region is given as for a top-down picture; the mirroring to memory rows happens in
// correct_colors_threads.
void correct_image_bottom_up_region(std::uint8_t* pixels, int width, int height, int left, int top,
                                    int right, int bottom, int region_only) {
    correct_colors(pixels, width, height, left, top, right, bottom, 1, region_only, 0);
}

namespace {

// The pixel data of a 24-bit uncompressed BMP file, or false for any other.
bool bmp_pixels(std::uint8_t* bmp, std::uint8_t** pixels, int* width, int* height) {
    // BMP fields are little-endian: the letters BM read as 0x4D42, offset 28 holds the bits per
    // pixel and offset 30 the compression, 0 for none.
    if (get_le16(bmp) != 0x4D42 || get_le16(bmp + 28) != 24 || get_le32(bmp + 30) != 0)
        return false;
    *pixels = bmp + get_le32(bmp + 10);
    *width = std::int32_t(get_le32(bmp + 18));
    *height = std::int32_t(get_le32(bmp + 22));
    // A top-down BMP stores a negative height. It passes here, but correct_colors_threads returns
    // on a height below 1, so such a file stays unchanged.
    return true;
}

} // namespace

void correct_bmp(std::uint8_t* bmp) {
    std::uint8_t* pixels;
    int width, height;
    if (bmp_pixels(bmp, &pixels, &width, &height))
        correct_colors(pixels, width, height, 0, 0, width - 1, height - 1, 2, 0, 0);
}

void correct_bmp_region(std::uint8_t* bmp, int left, int top, int right, int bottom,
                        int region_only) {
    std::uint8_t* pixels;
    int width, height;
    if (bmp_pixels(bmp, &pixels, &width, &height))
        correct_colors(pixels, width, height, left, top, right, bottom, 2, region_only, 0);
}

// Fills only the decisions. Pixels, size, stride, region and threads keep their values, so a
// caller that runs phases on the record must set them itself.
void take_decisions(const Decisions& d, EngineRecord* e) {
    e->flags = d.flags;
    for (int c = 0; c < 3; ++c) {
        e->shadow_cast[c] = d.shadow_cast[c];
        e->highlight_cast[c] = d.highlight_cast[c];
        e->dark_ref[c] = d.dark_ref[c];
        e->bright_ref[c] = d.bright_ref[c];
        e->balance_gain[c] = d.balance_gain[c];
    }
    e->shadow_gamma = d.shadow_gamma;
    e->boosted = d.boosted;
    e->sat_gamma = d.sat_gamma;
}

// The mirror of take_decisions: a new decision has to be copied in both, or replaying a recorded
// call would lose it.
Decisions decisions_of(const EngineRecord& e) {
    Decisions d;
    d.flags = e.flags;
    for (int c = 0; c < 3; ++c) {
        d.shadow_cast[c] = e.shadow_cast[c];
        d.highlight_cast[c] = e.highlight_cast[c];
        d.dark_ref[c] = e.dark_ref[c];
        d.bright_ref[c] = e.bright_ref[c];
        d.balance_gain[c] = e.balance_gain[c];
    }
    d.shadow_gamma = e.shadow_gamma;
    d.boosted = e.boosted;
    d.sat_gamma = e.sat_gamma;
    return d;
}

void apply_decisions_8(const Decisions& d, std::uint8_t* pixels, int width, int height,
                       int threads) {
    if (!pixels || width < 1 || height < 1) return;
    EngineRecord e;
    take_decisions(d, &e);
    e.pixels = pixels;
    e.width = width;
    e.height = height;
    e.stride = 3 * std::size_t(width);
    e.threads = threads < 1 ? 1 : threads;
    // x1, y1 and region_only stay 0, which makes the region the whole picture.
    e.x2 = width - 1;
    e.y2 = height - 1;
    try {
        ThreadTables tables(e.threads);
        if (e.flags & engine_balance) apply_balance(e);
        correct_pixels(e, tables);
        boost_saturation(e, tables);
    } catch (const std::bad_alloc&) {
        // The tables come first: without them nothing has been changed.
    }
}

namespace {

// --strength: each corrected colour sample moved back towards its source,
// (in x (100 - N) + corrected x N + 50) / 100 in integers.
template <class T>
void blend(const T* source, T* corrected, std::size_t count, int strength, int threads) {
    // The work goes out in blocks of 4096 samples. The added one covers the remainder: 10000
    // samples give three blocks, the last cut at 10000, and for an exact multiple the last block
    // is empty.
    parallel_for(
        threads, std::int64_t(count / 4096 + 1), [=](std::int64_t begin, std::int64_t end, int) {
            const std::size_t from = std::size_t(begin) * 4096;
            const std::size_t to = std::min(count, std::size_t(end) * 4096);
            // Adding 50 rounds to the nearest value: source 100 and corrected 200 at strength 25
            // give 12550 / 100 = 125. The largest 16-bit sum, 6553550, fits in 32 bits.
            for (std::size_t i = from; i < to; ++i)
                corrected[i] = T((std::uint32_t(source[i]) * std::uint32_t(100 - strength) +
                                  std::uint32_t(corrected[i]) * std::uint32_t(strength) + 50) /
                                 100);
        });
}

} // namespace

// Returns 0, or 1 when memory for a step cannot be had, in which case the summary is not filled.
// With recorded decisions nothing is measured, and the region, the test option and the tapped
// levels are ignored.
int correct_picture(Picture& picture, const CorrectionOptions& options, const LevelCounts* tapped,
                    const Decisions* apply, AdjustSummary* summary) {
    EngineRecord record;
    Picture& s = picture;
    const int threads = options.threads;
    const bool deep = s.sample_depth == 16;
    const std::size_t samples = 3 * std::size_t(s.width) * std::size_t(s.height);
    const std::size_t sample_bytes = deep ? 2 : 1;
    // Below strength 100 the source's colours are kept to blend back.
    const int strength = options.strength;
    byte_buffer source;
    // The correction works in place, so the copy must be taken before any step writes to the
    // buffer.
    if (strength < 100) {
        source = alloc_bytes(samples * sample_bytes);
        if (!source) return 1;
        std::memcpy(source.get(), s.buffer.get(), samples * sample_bytes);
    }
    // After the correction; not onto a --test overlay's 8-bit reduction.
    auto blend_back = [&] {
        if (strength == 100 || s.sample_depth != (deep ? 16 : 8)) return;
        if (deep)
            blend(reinterpret_cast<const std::uint16_t*>(source.get()),
                  reinterpret_cast<std::uint16_t*>(s.buffer.get()), samples, strength, threads);
        else
            blend(source.get(), s.buffer.get(), samples, strength, threads);
    };
    if (apply) {
        msg_verbose("applying recorded decisions\n");
        if (deep) {
            take_decisions(*apply, &record);
            if (apply_decisions_16(record, reinterpret_cast<std::uint16_t*>(s.buffer.get()),
                                   samples / 3, threads) != 0)
                return 1;
        } else {
            apply_decisions_8(*apply, s.buffer.get(), s.width, s.height, threads);
        }
        blend_back();
        // Only the decisions are filled in on this path; the levels, region and measured flag stay
        // as the caller set them.
        if (summary) summary->decisions = *apply;
        return 0;
    }
    // A 16-bit picture: the decisions from its 8-bit reduction, applied to
    // its own samples after. The test overlay is drawn into the reduction,
    // which then becomes the picture.
    byte_buffer reduced;
    if (deep) {
        reduced = reduced_copy(s);
        if (!reduced) return 1;
    }
    // The levels the reader measured as it decoded, when it saw the whole
    // picture as it is now.
    MeasuredLevels measured;
    const bool use_tapped = tapped && !deep;
    if (use_tapped)
        add_level_counts(*tapped, measured.hist.data(), measured.sum[0].data(),
                         measured.sum[1].data(), measured.sum[2].data());
    const Region whole{0, 0, s.width - 1, s.height - 1};
    // Normalised here as well so that the message and the summary show the region actually
    // measured; doing it again inside the call changes nothing.
    const Region region =
        options.region_set
            ? normalised_region(s.width, s.height, options.region.left, options.region.top,
                                options.region.right, options.region.bottom)
            : whole;
    if (options.region_set) {
        char line[96];
        std::snprintf(line, sizeof line, "measuring region %d %d %d %d\n", region.left, region.top,
                      region.right, region.bottom);
        msg_verbose(line);
    }
    // With region_only 0 the region only steers the measuring, and the correction covers every
    // pixel.
    correct_colors_threads(threads, deep ? reduced.get() : s.buffer.get(), s.width, s.height,
                           region.left, region.top, region.right, region.bottom, 0, 0, options.test,
                           &record, options.flags, use_tapped ? &measured : nullptr);
    // The depth must change together with the buffer: blend_back compares it and then leaves the
    // 8-bit result alone, since the kept source has 16-bit samples.
    if (deep && options.test) {
        s.buffer = std::move(reduced);
        s.sample_depth = 8;
    } else if (deep) {
        // Frees the reduction before the 16-bit pass. From here record.pixels no longer points to
        // live memory, so only the record's decisions and measurements may be read.
        reduced.reset();
        const std::size_t n = std::size_t(s.width) * std::size_t(s.height);
        if (apply_decisions_16(record, reinterpret_cast<std::uint16_t*>(s.buffer.get()), n,
                               threads) != 0)
            return 1;
    }
    if (options.flags & engine_balance) {
        char line[160];
        // The angle is the one before clamping while the gains are those after it, so a cast of
        // 8.2 degrees prints as 8.2 with the clamped note beside the reduced gains.
        std::snprintf(line, sizeof line,
                      "balance: white %d %d %d, gains %.3f %.3f %.3f, cast %.1f deg%s\n",
                      record.balance_white[0], record.balance_white[1], record.balance_white[2],
                      record.balance_gain[0], record.balance_gain[1], record.balance_gain[2],
                      record.balance_angle, record.balance_angle > 6 ? " clamped to 6" : "");
        msg_verbose(line);
    }
    if (options.flags & engine_keep_tones) {
        char line[160];
        if (record.black_level == record.black0 && record.white_level == record.white0 &&
            record.shadow_gamma == record.shadow_gamma0)
            std::snprintf(line, sizeof line, "keeping tones: nothing limited\n");
        else
            std::snprintf(line, sizeof line,
                          "keeping tones: levels %d %d -> %d %d, gamma %.2f -> %.2f\n",
                          record.black0, record.white0, record.black_level, record.white_level,
                          record.shadow_gamma0, record.shadow_gamma);
        msg_verbose(line);
    }
    if (record.kept_highlight) msg_verbose("keeping highlight colour\n");
    if (record.kept_shadow) msg_verbose("keeping shadow colour\n");
    blend_back();
    if (!summary) return 0;
    summary->decisions = decisions_of(record);
    summary->black_level = record.black_level;
    summary->white_level = record.white_level;
    // Tells a measured result from replayed decisions, for which no levels or region exist.
    summary->measured = true;
    summary->region = region;
    summary->kept_highlight = record.kept_highlight;
    summary->kept_shadow = record.kept_shadow;
    return 0;
}

} // namespace quenfix
