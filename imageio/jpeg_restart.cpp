#include "imageio/jpeg_restart.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/bytes.h"
#include "core/levels.h"
#include "core/parallel.h"
#include "core/status.h"

namespace quenfix {

namespace {

// What the markers of the file say, checked against each other.
struct Layout {
    std::vector<std::pair<std::size_t, std::size_t>> tables; // segments a chunk needs: at, bytes
    std::size_t frame = 0;                                   // the frame header's offset
    std::size_t scan = 0;                                    // the scan header's offset
    std::size_t scan_size = 0;                               // its bytes
    int components = 0, mcu_rows = 0, mcus_per_row = 0, mcu_height = 0, interval = 0;
    // Each restart interval's entropy-coded bytes: where it begins, where it ends.
    std::vector<std::pair<std::size_t, std::size_t>> intervals;
};

bool lay_out(const std::uint8_t* f, std::size_t size, int width, int height, Layout* l) {
    if (size < 4 || f[0] != 0xFF || f[1] != 0xD8) return false;
    std::size_t p = 2;
    int components = 0, hmax = 1, vmax = 1;
    while (p + 4 <= size) {
        if (f[p] != 0xFF) return false;
        const int marker = f[p + 1];
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        const std::size_t length = get_be16(f + p + 2);
        if (length < 2 || p + 2 + length > size) return false;
        const std::uint8_t* s = f + p + 4;
        if (marker == 0xC0 || marker == 0xC1) { // baseline or extended sequential, Huffman
            if (length < 8 || s[0] != 8 || get_be16(s + 1) != unsigned(height) ||
                get_be16(s + 3) != unsigned(width))
                return false;
            components = s[5];
            if ((components != 1 && components != 3) || length != 8 + 3 * std::size_t(components))
                return false;
            for (int k = 0; k < components; ++k) {
                const int h = s[7 + 3 * k] >> 4, v = s[7 + 3 * k] & 15;
                if (h < 1 || h > 2 || v < 1 || v > 2) return false;
                hmax = std::max(hmax, h), vmax = std::max(vmax, v);
            }
            if (components == 1) hmax = vmax = 1; // one block is the MCU of a single component
            l->frame = p;
            l->tables.emplace_back(p, 2 + length);
        } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            return false; // progressive, lossless, arithmetic, hierarchical
        } else if (marker == 0xCC) {
            return false; // arithmetic conditioning
        } else if (marker == 0xDD) {
            if (length != 4) return false;
            l->interval = int(get_be16(s));
            l->tables.emplace_back(p, 2 + length);
        } else if (marker == 0xDB || marker == 0xC4 || marker == 0xE0 || marker == 0xEE) {
            l->tables.emplace_back(p, 2 + length); // tables; JFIF and Adobe decide the colours
        } else if (marker == 0xDA) {
            if (l->frame == 0 || length != 6 + 2 * std::size_t(components) || s[0] != components)
                return false;
            l->scan = p;
            l->scan_size = 2 + length;
            p += 2 + length;
            break;
        } else if (marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7)) {
            return false;
        }
        p += 2 + length;
    }
    if (l->scan == 0 || l->interval <= 0) return false;
    l->components = components;
    l->mcu_height = 8 * vmax;
    l->mcus_per_row = (width + 8 * hmax - 1) / (8 * hmax);
    l->mcu_rows = (height + l->mcu_height - 1) / l->mcu_height;
    const std::uint64_t mcus = std::uint64_t(l->mcus_per_row) * std::uint64_t(l->mcu_rows);
    const std::uint64_t expected =
        (mcus + std::uint64_t(l->interval) - 1) / std::uint64_t(l->interval);
    // The intervals: every restart marker in turn, then the end.
    std::size_t start = p;
    int next = 0;
    for (; p + 1 < size; ++p) {
        const void* mark = std::memchr(f + p, 0xFF, size - 1 - p);
        if (!mark) break;
        p = std::size_t(static_cast<const std::uint8_t*>(mark) - f);
        const int m = f[p + 1];
        if (m == 0x00 || m == 0xFF) continue;
        if (m >= 0xD0 && m <= 0xD7) {
            if (m != 0xD0 + next) return false; // misnumbered
            next = (next + 1) % 8;
            l->intervals.emplace_back(start, p);
            start = p + 2;
            ++p;
            continue;
        }
        if (m != 0xD9) return false; // a marker a single scan does not hold
        l->intervals.emplace_back(start, p);
        return l->intervals.size() == expected;
    }
    return false; // no end
}

// One chunk: the JPEG made of it, and the rows it gives. Its stream is its
// own head (the file's tables, a frame of the chunk's height, the scan
// header) followed by the file's intervals [i0, i1) where they lie, each
// after the first behind a restart marker numbered from 0, then the end:
// served to libjpeg piece by piece, so that no entropy-coded byte is copied.
struct Chunk {
    jpeg_source_mgr source; // first: libjpeg hands it back as the chunk
    std::vector<std::uint8_t> head;
    const Layout* layout = nullptr;
    const std::uint8_t* file = nullptr;
    std::size_t i0 = 0, i1 = 0; // its intervals
    std::size_t next = 0;       // the next interval to serve
    bool marker_due = false;    // a restart marker goes before it
    bool ended = false;         // the end marker was served
    int first_decoded = 0;      // the image row its first decoded row is
    int first = 0, last = 0;    // the image rows [first, last) it writes
    bool failed = false;
};

constexpr std::uint8_t restart_markers[8][2] = {{0xFF, 0xD0}, {0xFF, 0xD1}, {0xFF, 0xD2},
                                                {0xFF, 0xD3}, {0xFF, 0xD4}, {0xFF, 0xD5},
                                                {0xFF, 0xD6}, {0xFF, 0xD7}};
constexpr std::uint8_t end_marker[2] = {0xFF, 0xD9};

extern "C" void chunk_source_init(j_decompress_ptr) {}
extern "C" void chunk_source_term(j_decompress_ptr) {}

extern "C" boolean chunk_source_fill(j_decompress_ptr d) {
    auto* k = reinterpret_cast<Chunk*>(d->src);
    jpeg_source_mgr& src = k->source;
    for (;;) {
        if (k->next >= k->i1) {
            // Past the end libjpeg asked for more: a damaged chunk, which
            // its warning fails.
            if (k->ended) WARNMS(d, JWRN_JPEG_EOF);
            k->ended = true;
            src.next_input_byte = end_marker;
            src.bytes_in_buffer = 2;
            return TRUE;
        }
        if (k->marker_due) {
            k->marker_due = false;
            src.next_input_byte = restart_markers[(k->next - k->i0 - 1) % 8];
            src.bytes_in_buffer = 2;
            return TRUE;
        }
        const auto [from, to] = k->layout->intervals[k->next++];
        k->marker_due = k->next < k->i1;
        if (to > from) {
            src.next_input_byte = k->file + from;
            src.bytes_in_buffer = to - from;
            return TRUE;
        }
    }
}

extern "C" void chunk_source_skip(j_decompress_ptr d, long count) {
    jpeg_source_mgr& src = *d->src;
    while (count > long(src.bytes_in_buffer)) {
        count -= long(src.bytes_in_buffer);
        src.fill_input_buffer(d);
    }
    if (count > 0) {
        src.next_input_byte += count;
        src.bytes_in_buffer -= std::size_t(count);
    }
}

extern "C" void chunk_error_exit(j_common_ptr cinfo) {
    std::longjmp(*static_cast<std::jmp_buf*>(cinfo->client_data), 1);
}
extern "C" void chunk_quiet(j_common_ptr) {}
// A warning means the chunk may not match the whole file's decode.
extern "C" void chunk_warning(j_common_ptr cinfo, int level) {
    if (level < 0) std::longjmp(*static_cast<std::jmp_buf*>(cinfo->client_data), 1);
}

// The chunk's rows into `into`, the rows it decodes only for their
// neighbours' sake into `scratch`; the levels of its own rows counted into
// `levels` (when given) while they are in the cache.
[[gnu::noinline]] void decode_chunk(Chunk* k, std::uint8_t* into, int width, std::uint8_t* scratch,
                                    LevelCounts* levels) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    std::jmp_buf jump;
    d.err = jpeg_std_error(&err);
    err.error_exit = chunk_error_exit;
    err.output_message = chunk_quiet;
    err.emit_message = chunk_warning;
    d.client_data = &jump;
    if (setjmp(jump)) {
        jpeg_destroy_decompress(&d);
        k->failed = true;
        return;
    }
    jpeg_create_decompress(&d);
    d.client_data = &jump;
    k->source.init_source = chunk_source_init;
    k->source.fill_input_buffer = chunk_source_fill;
    k->source.skip_input_data = chunk_source_skip;
    k->source.resync_to_restart = jpeg_resync_to_restart;
    k->source.term_source = chunk_source_term;
    k->source.next_input_byte = k->head.data();
    k->source.bytes_in_buffer = k->head.size();
    k->next = k->i0;
    k->marker_due = false;
    k->ended = false;
    d.src = &k->source;
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    const std::size_t stride = 3 * std::size_t(width);
    if (d.output_width != JDIMENSION(width) ||
        (d.output_components != 1 && d.output_components != 3))
        chunk_error_exit(reinterpret_cast<j_common_ptr>(&d));
    while (d.output_scanline < d.output_height) {
        const int y = k->first_decoded + int(d.output_scanline);
        const bool own = y >= k->first && y < k->last;
        JSAMPROW row = own ? into + std::size_t(y) * stride : scratch;
        jpeg_read_scanlines(&d, &row, 1);
        if (own && levels) count_levels(row, std::size_t(width), *levels);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

} // namespace

int read_in_chunks(const std::uint8_t* f, std::size_t size, std::uint8_t* into, int width,
                   int height, int threads) {
    try {
        Layout l;
        if (!lay_out(f, size, width, height, &l)) return status_failed;
        // Chunks begin where a restart interval and an MCU row begin together.
        const std::int64_t unit_mcus =
            std::lcm(std::int64_t(l.interval), std::int64_t(l.mcus_per_row));
        const int unit_rows = int(unit_mcus / l.mcus_per_row);
        const int units = (l.mcu_rows + unit_rows - 1) / unit_rows;
        const int chunks = std::min(units, std::max(threads, 1));
        if (chunks < 2) return status_failed;
        std::vector<Chunk> parts(static_cast<std::size_t>(chunks));
        const std::size_t intervals_per_unit = std::size_t(unit_mcus / l.interval);
        for (int c = 0; c < chunks; ++c) {
            Chunk& k = parts[std::size_t(c)];
            const auto [u0, u1] = thread_range(units, chunks, c);
            // A unit more on either side: the rows that chroma upsampling
            // reads past the chunk's own.
            const int a = int(std::max<std::int64_t>(0, u0 - 1)) * unit_rows;
            const int b =
                std::min(l.mcu_rows, int(std::min<std::int64_t>(units, u1 + 1)) * unit_rows);
            k.first_decoded = a * l.mcu_height;
            k.first = int(u0) * unit_rows * l.mcu_height;
            k.last = std::min(height, int(u1) * unit_rows * l.mcu_height);
            const int decoded_height = std::min(height, b * l.mcu_height) - k.first_decoded;
            std::vector<std::uint8_t>& s = k.head;
            s = {0xFF, 0xD8};
            for (const auto& [at, bytes] : l.tables) {
                const std::size_t here = s.size();
                s.insert(s.end(), f + at, f + at + bytes);
                if (at == l.frame) {
                    s[here + 5] = std::uint8_t(decoded_height >> 8);
                    s[here + 6] = std::uint8_t(decoded_height);
                }
            }
            s.insert(s.end(), f + l.scan, f + l.scan + l.scan_size);
            k.layout = &l;
            k.file = f;
            k.i0 = std::size_t(a / unit_rows) * intervals_per_unit;
            k.i1 = std::min(l.intervals.size(),
                            std::size_t((b + unit_rows - 1) / unit_rows) * intervals_per_unit);
        }
        std::vector<std::uint8_t> scratch(static_cast<std::size_t>(chunks) * 3 *
                                          std::size_t(width));
        // The level tap's counts of a colour picture, one set a chunk,
        // when it is armed.
        std::vector<LevelCounts> counts;
        if (level_tap_armed() && l.components == 3)
            counts.assign(std::size_t(chunks), LevelCounts{});
        Chunk* const part = parts.data();
        std::uint8_t* const rows = scratch.data();
        LevelCounts* const levels = counts.empty() ? nullptr : counts.data();
        parallel_for(
            threads, chunks,
            [=](std::int64_t begin, std::int64_t end, int) {
                for (std::int64_t c = begin; c < end; ++c)
                    decode_chunk(&part[c], into, width,
                                 rows + std::size_t(c) * 3 * std::size_t(width),
                                 levels ? levels + c : nullptr);
            },
            1);
        for (const Chunk& k : parts)
            if (k.failed) return status_failed;
        if (levels) level_tap_whole(levels, chunks, width, height);
        return status_ok;
    } catch (const std::bad_alloc&) {
        return status_failed;
    }
}

} // namespace quenfix
