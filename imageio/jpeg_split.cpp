// The colour stage of a JPEG decode split from the library's: on several
// threads, libjpeg-turbo hands over the decoded YCbCr planes, and their
// upsampling and conversion to RGB (half of a 4:2:0 decode) run on the
// team, a chunk of rows at a time. The arithmetic is libjpeg-turbo 2.1's
// own (jdsample.c's h2v1 and h2v2 fancy upsampling, jdcolor.c's
// ycc_rgb_convert tables, unchanged since libjpeg 6b), so every byte is the
// one the library's own colour stage gives; the tests compare the two on
// every layout it covers. Files it does not cover keep the library's.
#include "imageio/jpeg_split.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/levels.h"
#include "core/parallel.h"
#include "core/status.h"

namespace quenfix {

namespace {

struct SplitGeometry {
    int hs = 1, vs = 1;    // the luma's sampling factors
    int chroma_width = 0;  // downsampled columns
    int chroma_height = 0; // downsampled rows
    std::size_t luma_stride = 0, chroma_stride = 0;
    int imcu_rows = 0;   // luma rows a raw read gives
    int chunk_imcus = 0; // raw reads a chunk
};

} // namespace

bool split_color_stage(const jpeg_decompress_struct& c, int threads) {
#if !defined(LIBJPEG_TURBO_VERSION_NUMBER) || LIBJPEG_TURBO_VERSION_NUMBER < 2000000 ||            \
    LIBJPEG_TURBO_VERSION_NUMBER >= 3001000
    return false; // a library whose arithmetic this stage was not checked against
#endif
    if (threads < 2 || c.num_components != 3 || c.jpeg_color_space != JCS_YCbCr ||
        c.out_color_space != JCS_RGB || c.CCIR601_sampling || !c.do_fancy_upsampling ||
        c.scale_num != c.scale_denom)
        return false;
    const jpeg_component_info* k = c.comp_info;
    for (int i = 1; i < 3; ++i)
        if (k[i].h_samp_factor != 1 || k[i].v_samp_factor != 1) return false;
    const int h = k[0].h_samp_factor, v = k[0].v_samp_factor;
    if (!((h == 2 && v == 2) || (h == 2 && v == 1) || (h == 1 && v == 1))) return false;
    // The library upsamples two columns or fewer without interpolation.
    return h == 1 || (c.image_width + 1) / 2 > 2;
}

namespace {

struct YccTables {
    int cr_r[256], cb_b[256];
    std::int64_t cr_g[256], cb_g[256];
};

const YccTables& ycc_tables() {
    static const YccTables tables = [] {
        YccTables t{};
        constexpr int bits = 16;
        constexpr std::int64_t half = std::int64_t(1) << (bits - 1);
        auto fix = [](double x) { return std::int64_t(x * (1 << bits) + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const std::int64_t x = i - 128;
            t.cr_r[i] = int((fix(1.40200) * x + half) >> bits);
            t.cb_b[i] = int((fix(1.77200) * x + half) >> bits);
            t.cr_g[i] = -fix(0.71414) * x;
            t.cb_g[i] = -fix(0.34414) * x + half;
        }
        return t;
    }();
    return tables;
}

inline std::uint8_t clamp_sample(int v) {
    return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One chroma row of n samples to full width: near is the nearest row, far
// the next nearest above or below (vs 2), or null (vs 1).
void upsample_row(const std::uint8_t* near, const std::uint8_t* far, int hs, int n,
                  std::uint8_t* out) {
    if (hs == 1) {
        std::memcpy(out, near, std::size_t(n));
        return;
    }
    if (far) {
        auto sum = [&](int i) { return int(near[i]) * 3 + far[i]; };
        int last = sum(0), here = last, next = sum(1);
        out[0] = std::uint8_t((here * 4 + 8) >> 4);
        out[1] = std::uint8_t((here * 3 + next + 7) >> 4);
        for (int i = 1; i < n - 1; ++i) {
            last = here, here = next, next = sum(i + 1);
            out[2 * i] = std::uint8_t((here * 3 + last + 8) >> 4);
            out[2 * i + 1] = std::uint8_t((here * 3 + next + 7) >> 4);
        }
        out[2 * n - 2] = std::uint8_t((next * 3 + here + 8) >> 4);
        out[2 * n - 1] = std::uint8_t((next * 4 + 7) >> 4);
    } else {
        out[0] = near[0];
        out[1] = std::uint8_t((near[0] * 3 + near[1] + 2) >> 2);
        for (int i = 1; i < n - 1; ++i) {
            const int here = near[i] * 3;
            out[2 * i] = std::uint8_t((here + near[i - 1] + 1) >> 2);
            out[2 * i + 1] = std::uint8_t((here + near[i + 1] + 2) >> 2);
        }
        out[2 * n - 2] = std::uint8_t((near[n - 1] * 3 + near[n - 2] + 1) >> 2);
        out[2 * n - 1] = near[n - 1];
    }
}

// Rows [begin, end) of a chunk that starts at first_row to RGB. chroma(p, r)
// gives row r (0..chroma_height - 1) of chroma plane p.
template <class Chroma>
void convert_rows(const SplitGeometry& g, const std::uint8_t* luma, int first_row, int begin,
                  int end, int width, Chroma chroma, std::uint8_t* rgb, std::uint8_t* cb_up,
                  std::uint8_t* cr_up, LevelCounts* levels) {
    const YccTables& t = ycc_tables();
    for (int r = begin; r < end; ++r) {
        const int y = first_row + r;
        const int cy = g.vs == 2 ? y / 2 : y;
        int far_row = -1;
        if (g.vs == 2) {
            far_row = y % 2 == 0 ? cy - 1 : cy + 1;
            if (far_row < 0) far_row = 0;
            if (far_row > g.chroma_height - 1) far_row = g.chroma_height - 1;
        }
        upsample_row(chroma(0, cy), far_row < 0 ? nullptr : chroma(0, far_row), g.hs,
                     g.chroma_width, cb_up);
        upsample_row(chroma(1, cy), far_row < 0 ? nullptr : chroma(1, far_row), g.hs,
                     g.chroma_width, cr_up);
        const std::uint8_t* yp = luma + std::size_t(r) * g.luma_stride;
        std::uint8_t* const row = rgb + std::size_t(y) * 3 * std::size_t(width);
        std::uint8_t* out = row;
        for (int x = 0; x < width; ++x, out += 3) {
            const int l = yp[x], cb = cb_up[x], cr = cr_up[x];
            out[0] = clamp_sample(l + t.cr_r[cr]);
            out[1] = clamp_sample(l + int((t.cb_g[cb] + t.cr_g[cr]) >> 16));
            out[2] = clamp_sample(l + t.cb_b[cb]);
        }
        if (levels) count_levels(row, std::size_t(width), *levels);
    }
}

// fn(b) with libjpeg's errors caught here rather than by decode()'s
// setjmp, which a longjmp from inside a parallel region must not reach.
template <class Fn>
[[gnu::noinline]] bool caught(std::jmp_buf& jump, const Fn& fn, std::uint8_t* b) {
    std::jmp_buf outer;
    std::memcpy(&outer, &jump, sizeof outer);
    const bool ok = setjmp(jump) == 0;
    if (ok) fn(b);
    std::memcpy(&jump, &outer, sizeof outer);
    return ok;
}

// A pipeline on the team: while the calling thread decodes chunk s of the
// planes, the others convert the chunks before it; four chunk buffers, none
// written while it is read. libjpeg's errors, which longjmp, are caught on
// the decoding thread inside the parallel region and end every thread's
// loop. A progressive file's scans are all read before its first chunk,
// which then costs the decoding thread only its inverse DCT: every thread
// of the team converts (a 17.9-megapixel photo's rows took 51 ms on four
// converters, 36 on fourteen).
constexpr int split_converters = 4;

} // namespace

int read_split(jpeg_decompress_struct& c, std::jmp_buf& jump, SplitBuffers& d, std::uint8_t* rgb,
               int width, int height, int threads) {
    SplitGeometry g;
    g.hs = c.comp_info[0].h_samp_factor;
    g.vs = c.comp_info[0].v_samp_factor;
    g.chroma_width = int(c.comp_info[1].downsampled_width);
    g.chroma_height = int(c.comp_info[1].downsampled_height);
    g.luma_stride = std::size_t(c.comp_info[0].width_in_blocks) * DCTSIZE;
    g.chroma_stride = std::size_t(c.comp_info[1].width_in_blocks) * DCTSIZE;
    g.imcu_rows = g.vs * DCTSIZE;
    g.chunk_imcus = 64 / g.imcu_rows;
    const int chunk_rows = g.chunk_imcus * g.imcu_rows; // luma
    const int chunk_chroma = g.chunk_imcus * DCTSIZE;   // chroma
    const int chunks = (height + chunk_rows - 1) / chunk_rows;
    const std::size_t luma_bytes = std::size_t(chunk_rows) * g.luma_stride;
    const std::size_t chroma_bytes = std::size_t(chunk_chroma) * g.chroma_stride;
    const std::size_t chunk_bytes = luma_bytes + 2 * chroma_bytes;
    constexpr int buffers = 4;
    const int team = std::min(threads, thread_team_size());
    const std::size_t up = 2 * std::size_t(g.chroma_width) + 2;
    d.planes = alloc_bytes(buffers * chunk_bytes);
    d.scratch = alloc_bytes(std::size_t(team) * 2 * up);
    if (!d.planes || !d.scratch) return status_failed;
    // The converting threads count the levels of the rows they write, for
    // the tap, while the rows are in their caches.
    LevelCounts* levels = nullptr;
    if (level_tap_armed()) {
        try {
            d.levels.assign(std::size_t(team), LevelCounts{});
        } catch (const std::bad_alloc&) {
            return status_failed;
        }
        levels = d.levels.data();
    }
    std::uint8_t* const planes = d.planes.get();
    std::uint8_t* const scratch = d.scratch.get();
    auto buffer = [=](int k) { return planes + std::size_t(k % buffers) * chunk_bytes; };
    auto chroma = [=](int plane, int r) -> const std::uint8_t* {
        return buffer(r / chunk_chroma) + luma_bytes + std::size_t(plane) * chroma_bytes +
               std::size_t(r % chunk_chroma) * g.chroma_stride;
    };
    auto read_chunk = [&c, &g, luma_bytes, chroma_bytes](std::uint8_t* b) {
        for (int m = 0; m < g.chunk_imcus && c.output_scanline < c.output_height; ++m) {
            JSAMPROW y_rows[2 * DCTSIZE], cb_rows[DCTSIZE], cr_rows[DCTSIZE];
            for (int i = 0; i < g.imcu_rows; ++i)
                y_rows[i] = b + (std::size_t(m) * g.imcu_rows + i) * g.luma_stride;
            for (int i = 0; i < DCTSIZE; ++i) {
                const std::size_t at = (std::size_t(m) * DCTSIZE + i) * g.chroma_stride;
                cb_rows[i] = b + luma_bytes + at;
                cr_rows[i] = b + luma_bytes + chroma_bytes + at;
            }
            JSAMPARRAY rows[3] = {y_rows, cb_rows, cr_rows};
            jpeg_read_raw_data(&c, rows, JDIMENSION(g.imcu_rows));
        }
    };
    auto convert = [&](int k, int part, int parts, int t) {
        const int first = k * chunk_rows;
        const int rows = std::min(chunk_rows, height - first);
        const auto [begin, end] = thread_range(rows, parts, part);
        std::uint8_t* const cb_up = scratch + std::size_t(t) * 2 * up;
        convert_rows(g, buffer(k), first, int(begin), int(end), width, chroma, rgb, cb_up,
                     cb_up + up, levels ? levels + t : nullptr);
    };

    // Progress in chunks: decoded by the calling thread, converted by each
    // converting thread. A converting thread needs about half the decoding
    // thread's time for a whole chunk, so a few of them keep up; more would
    // only cost the decoding thread their wake-ups (two barriers a chunk on
    // the whole team took 15 ms of a 17.9-megapixel photo's 100 ms decode).
    // The context rows of a chunk are the last of the chunk before and the
    // first of the chunk after.
    const bool ok = ring_pipeline(
        team, chunks, buffers, 1, c.progressive_mode ? most_ring_consumers : split_converters,
        [&](int k) { return caught(jump, read_chunk, buffer(k)); }, convert);
    if (!ok) return status_failed;
    if (levels) level_tap_whole(levels, team, width, height);
    return status_ok;
}

} // namespace quenfix
