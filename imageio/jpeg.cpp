#include "imageio/jpeg.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <omp.h>
#include <vector>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/levels.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/colour.h"
#include "imageio/exif.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

// libjpeg's errors come back here instead of ending the process; its
// messages are held for the file's.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

extern "C" void jpeg_output_message(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX + 1];
    (*cinfo->err->format_message)(cinfo, text);
    msg_library((std::string("libjpeg: ") + text).c_str());
}

extern "C" [[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// A stream that ends before the picture is complete would be written out
// with its missing part filled grey: that is damage, not a warning.
extern "C" void jpeg_emit_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_error_exit(cinfo);
    if (level < 0) {
        if (cinfo->err->num_warnings == 0 || cinfo->err->trace_level >= 3)
            (*cinfo->err->output_message)(cinfo);
        cinfo->err->num_warnings++;
    }
}

void install_error_manager(JpegError& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
    err.pub.emit_message = jpeg_emit_message;
    err.pub.output_message = jpeg_output_message;
}

// Most scans a progressive file may have: encoders write about ten, and
// each scan more costs a pass over every coefficient (a file of one scan
// repeated 30,000 times took half a minute).
constexpr int max_jpeg_scans = 1000;

extern "C" void jpeg_count_scans(j_common_ptr cinfo) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (cinfo->is_decompressor && d->input_scan_number > max_jpeg_scans) {
        msg_library("libjpeg: more than 1000 scans, not a picture an encoder writes");
        std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
    }
}

// Owners of the library objects, destroyed on every path out.
struct Decoder {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress{};
    bool created = false;
    byte_buffer planes;              // the split colour stage: four chunk buffers of planes
    byte_buffer scratch;             // and each thread's upsampled chroma rows
    std::vector<LevelCounts> levels; // and each thread's level counts, for the tap
    ~Decoder() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

struct Encoder {
    jpeg_compress_struct cinfo;
    JpegError err;
    bool created = false;
    ~Encoder() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

// What a decode found, set into the image state only once it succeeded.
struct Decoded {
    int width = 0, height = 0, components = 0;
    bool inverted = false; // CMYK as Adobe writes it, 255 meaning no ink
    double resolution_x = 0, resolution_y = 0;
    int resolution_known = 0;
    int unit = 0; // the JFIF density unit
};

void verbose_resolution(const Decoded& d) {
    verbose_pair("dimension is ", d.width, d.height, " pixels\n");
    verbose_pair("resolution is ", int(d.resolution_x), int(d.resolution_y),
                 d.resolution_known ? " pixels per meter\n" : " with unknown type\n");
    verbose_bit_depth(8 * d.components);
}

bool starts_with_id(const jpeg_saved_marker_ptr m, const char* id) {
    const std::size_t n = std::strlen(id) + 1; // with its NUL
    return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
}

// The blocks of the saved segments: the ICC profile put together from its
// numbered APP2 chunks (not carried unless every chunk is there and the
// whole is a profile), XMP and its extension, APP13 and comments.
void take_metadata(jpeg_saved_marker_ptr list, Metadata* m) {
    constexpr char icc_id[] = "ICC_PROFILE";
    constexpr std::size_t icc_head = sizeof icc_id + 2; // identifier, NUL, number, count
    std::vector<jpeg_saved_marker_ptr> chunks;
    int chunk_count = 0;
    bool chunks_ok = true;
    std::size_t extended = 0;
    for (jpeg_saved_marker_ptr s = list; s; s = s->next) {
        const std::uint8_t* data = s->data;
        const std::size_t n = s->data_length;
        if (s->marker == JPEG_APP0 + 2 && starts_with_id(s, icc_id) && n > icc_head) {
            const int number = data[icc_head - 2], count = data[icc_head - 1];
            if (chunk_count == 0)
                chunk_count = count, chunks.assign(std::size_t(count) + 1, nullptr);
            if (count != chunk_count || number < 1 || number > count || chunks[number])
                chunks_ok = false;
            else
                chunks[number] = s;
        } else if (s->marker == JPEG_APP0 + 1 && starts_with_id(s, xmp_id)) {
            if (m->xmp.empty()) m->xmp.assign(data + sizeof xmp_id, data + n);
        } else if (s->marker == JPEG_APP0 + 1 && starts_with_id(s, xmp_extension_id)) {
            if ((extended += n) <= max_metadata_block) m->xmp_extended.emplace_back(data, data + n);
        } else if (s->marker == JPEG_APP0 + 13 && starts_with_id(s, iptc_id)) {
            m->iptc.emplace_back(data, data + n);
        } else if (s->marker == JPEG_COM) {
            m->comments.emplace_back(data, data + n);
        }
    }
    if (extended > max_metadata_block) {
        msg_verbose("extended xmp data not carried\n");
        m->xmp_extended.clear();
    }
    if (chunk_count > 0 && chunks_ok) {
        for (int k = 1; k <= chunk_count && chunks_ok; ++k) {
            if (!chunks[std::size_t(k)]) {
                chunks_ok = false;
                break;
            }
            const jpeg_saved_marker_ptr s = chunks[std::size_t(k)];
            m->icc.insert(m->icc.end(), s->data + icc_head, s->data + s->data_length);
            if (m->icc.size() > max_metadata_block) {
                msg_verbose("icc profile not carried\n");
                chunks_ok = false;
            }
        }
        if (!chunks_ok || !icc_profile_usable(m->icc.data(), m->icc.size())) m->icc.clear();
    }
}

// The held blocks after the EXIF segment and JFIF: the ICC profile in APP2
// chunks, XMP and its extension in APP1, APP13, comments; each as read.
void write_metadata(jpeg_compress_struct& c) {
    const Metadata& m = image_state.metadata;
    if (!m.icc.empty()) {
        msg_verbose("writing icc profile\n");
        jpeg_write_icc_profile(&c, m.icc.data(), unsigned(m.icc.size()));
    }
    if (!m.xmp.empty() && m.xmp.size() <= max_jpeg_xmp) {
        msg_verbose("writing xmp data\n");
        jpeg_write_m_header(&c, JPEG_APP0 + 1, unsigned(sizeof xmp_id + m.xmp.size()));
        for (std::size_t i = 0; i < sizeof xmp_id; ++i)
            jpeg_write_m_byte(&c, xmp_id[i]);
        for (std::uint8_t b : m.xmp)
            jpeg_write_m_byte(&c, b);
    }
    for (const block& b : m.xmp_extended)
        jpeg_write_marker(&c, JPEG_APP0 + 1, b.data(), unsigned(b.size()));
    if (!m.iptc.empty()) msg_verbose("writing iptc data\n");
    for (const block& b : m.iptc)
        jpeg_write_marker(&c, JPEG_APP0 + 13, b.data(), unsigned(b.size()));
    for (const block& b : m.comments)
        jpeg_write_marker(&c, JPEG_COM, b.data(), unsigned(b.size()));
}

// The colour stage of a decode split from the library's: on several
// threads, libjpeg-turbo hands over the decoded YCbCr planes, and their
// upsampling and conversion to RGB (half of a 4:2:0 decode) run on the
// team, a chunk of rows at a time. The arithmetic is the library's own
// (jdsample.c's fancy upsampling, jdcolor.c's tables), so every byte is
// the one its own colour stage gives; files it does not cover keep it.
struct SplitGeometry {
    int hs = 1, vs = 1;    // the luma's sampling factors
    int chroma_width = 0;  // downsampled columns
    int chroma_height = 0; // downsampled rows
    std::size_t luma_stride = 0, chroma_stride = 0;
    int imcu_rows = 0;   // luma rows a raw read gives
    int chunk_imcus = 0; // raw reads a chunk
};

bool split_color_stage(const jpeg_decompress_struct& c) {
    if (run_options.threads < 2 || c.num_components != 3 || c.jpeg_color_space != JCS_YCbCr ||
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
template <class Fn> [[gnu::noinline]] bool caught(Decoder& d, const Fn& fn, std::uint8_t* b) {
    std::jmp_buf outer;
    std::memcpy(&outer, &d.err.jump, sizeof outer);
    const bool ok = setjmp(d.err.jump) == 0;
    if (ok) fn(b);
    std::memcpy(&d.err.jump, &outer, sizeof outer);
    return ok;
}

// A pipeline on the team: while the calling thread decodes chunk s of the
// planes, the others convert the chunks before it, each once its context
// rows (the last of the chunk before, the first of the chunk after) are in;
// four chunk buffers, none written while it is read. libjpeg's errors,
// which longjmp, are caught on the decoding thread inside the parallel
// region and end every thread's loop.
constexpr int split_converters = 4;

int read_split(Decoder& d, std::uint8_t* rgb, int width, int height) {
    jpeg_decompress_struct& c = d.cinfo;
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
    const int team = std::min(run_options.threads, thread_team_size());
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
    // converting thread. Nobody waits at a barrier: the decoding thread
    // waits only when its next buffer is still read, a converting thread
    // until its chunk and the next are in, both asleep, not spinning. A
    // converting thread needs about half the decoding thread's time for a
    // whole chunk, so a few of them keep up; more would only cost the
    // decoding thread their wake-ups (two barriers a chunk on the whole
    // team took 15 ms of a 17.9-megapixel photo's 100 ms decode).
    std::atomic<int> decoded{0};
    std::atomic<int> converted_total{0}; // what the decoding thread waits on
    std::atomic<bool> failed{false};
    std::vector<std::atomic<int>> converted;
    try {
        converted = std::vector<std::atomic<int>>(std::size_t(team));
    } catch (const std::bad_alloc&) {
        return status_failed;
    }
#pragma omp parallel num_threads(thread_team_size())
    {
        const int granted = omp_get_num_threads();
        const int used = std::min(team, granted);
        const int t = omp_get_thread_num();
        const int converters = std::min(used - 1, split_converters);
        // The chunks that every converting thread has converted.
        auto slowest = [&] {
            int least = chunks;
            for (int u = 1; u <= converters; ++u)
                least = std::min(least, converted[std::size_t(u)].load(std::memory_order_acquire));
            return least;
        };
        if (used < 2) {
            for (int step = 0; t == 0 && step < chunks + 2; ++step) {
                if (step < chunks && !caught(d, read_chunk, buffer(step))) {
                    failed = true;
                    break;
                }
                if (step >= 2) convert(step - 2, 0, 1, 0);
            }
        } else if (t == 0) {
            for (int k = 0; k < chunks; ++k) {
                // Chunk k - 4's buffer: the chunks whose conversion reads it
                // (k - 5 to k - 3) converted.
                while (k >= buffers) {
                    const int seen = converted_total.load(std::memory_order_acquire);
                    if (slowest() >= k - 2) break;
                    converted_total.wait(seen, std::memory_order_acquire);
                }
                const bool ok = caught(d, read_chunk, buffer(k));
                if (!ok) failed.store(true, std::memory_order_release);
                // On failure, a count that releases every waiting thread.
                decoded.store(ok ? k + 1 : chunks + 1, std::memory_order_release);
                decoded.notify_all();
                if (!ok) break;
            }
        } else if (t <= converters) {
            for (int k = 0; k < chunks; ++k) {
                const int needed = std::min(k + 2, chunks); // its context rows too
                for (int seen; (seen = decoded.load(std::memory_order_acquire)) < needed;)
                    decoded.wait(seen, std::memory_order_acquire);
                if (failed.load(std::memory_order_acquire)) break;
                convert(k, t - 1, converters, t);
                converted[std::size_t(t)].store(k + 1, std::memory_order_release);
                converted_total.fetch_add(1, std::memory_order_release);
                converted_total.notify_one();
            }
        }
    }
    if (failed) return status_failed;
    if (levels) level_tap_whole(levels, team, width, height);
    return status_ok;
}

// Decodes straight into the bitmap buffer. Holds only trivially destructible
// locals, since libjpeg's errors longjmp back into it; the objects it fills
// belong to the caller. Returns 0, or 1 after any error.
int decode(Decoder& d, std::FILE* file, byte_buffer* pixels, byte_buffer* cmyk, Decoded* out,
           Metadata* metadata) {
    jpeg_decompress_struct& c = d.cinfo;
    c.err = &d.err.pub;
    install_error_manager(d.err);
    if (setjmp(d.err.jump)) return status_failed;
    jpeg_create_decompress(&c);
    d.created = true;
    d.progress.progress_monitor = jpeg_count_scans;
    c.progress = &d.progress;
    jpeg_stdio_src(&c, file);
    for (int marker : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_APP0 + 13, int(JPEG_COM)})
        jpeg_save_markers(&c, marker, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    // The saved segments last only until the decode ends.
    take_metadata(c.marker_list, metadata);
    // Refused before the library allocates for it (a progressive file's
    // coefficients take memory in proportion to its size).
    if (!dimensions_valid(c.image_width, c.image_height)) return status_failed;

    // CMYK and YCCK (which libjpeg turns into CMYK) are read as CMYK.
    const bool four = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    if (four) c.out_color_space = JCS_CMYK;
    out->inverted = four && c.saw_Adobe_marker;
    const bool split = split_color_stage(c);
    if (split) c.raw_data_out = TRUE;

    msg_verbose("decoding jpeg image\n");
    jpeg_start_decompress(&c);
    if (c.output_components != 1 && c.output_components != 3 && !(four && c.output_components == 4))
        return status_failed;
    if (!dimensions_valid(c.output_width, c.output_height)) return status_failed;

    out->width = int(c.output_width);
    out->height = int(c.output_height);
    out->components = c.output_components;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    *pixels = alloc_bytes(color_bytes(out->width, out->height));
    if (!*pixels) return status_failed;
    if (four && !(*cmyk = alloc_bytes(4 * std::size_t(out->width) * std::size_t(out->height))))
        return status_failed;

    out->resolution_known = c.density_unit == 1 || c.density_unit == 2;
    out->unit = c.density_unit;
    out->resolution_x = jfif_to_resolution(c.density_unit, c.X_density);
    out->resolution_y = jfif_to_resolution(c.density_unit, c.Y_density);
    verbose_resolution(*out);

    msg_verbose("copying colors from jpeg object to bitmap buffer\n");
    std::uint8_t* const into = four ? cmyk->get() : pixels->get();
    const std::size_t stride = (four ? 4 : 3) * std::size_t(out->width);
    if (split) {
        if (read_split(d, into, out->width, out->height) != status_ok) return status_failed;
        msg_verbose("freeing jpeg object\n");
        jpeg_finish_decompress(&c);
        return status_ok;
    }
    // Colour rows are final as decoded: the level tap measures them now.
    const bool tap = !four && out->components == 3;
    while (c.output_scanline < c.output_height) {
        const int y = int(c.output_scanline);
        JSAMPROW row = into + std::size_t(y) * stride;
        const int got = int(jpeg_read_scanlines(&c, &row, 1));
        if (tap) level_tap_rows(row, y, got, out->width);
    }
    msg_verbose("freeing jpeg object\n");
    jpeg_finish_decompress(&c);
    return status_ok;
}

// A grey row was decoded into the first third of its bitmap row; spread
// each byte over its pixel, from the end so nothing is overwritten unread.
void spread_grey_rows(std::uint8_t* buffer, int width, int height) {
    const std::size_t stride = 3 * std::size_t(width);
    parallel_for(run_options.threads, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y) {
            std::uint8_t* row = buffer + std::size_t(y) * stride;
            spread_grey(row, row, std::size_t(width));
        }
    });
}

// The JFIF APP0 payload that libjpeg would write, for files where the EXIF
// segment must come first.
void write_jfif_marker(jpeg_compress_struct& c) {
    const JOCTET payload[14] = {'J',
                                'F',
                                'I',
                                'F',
                                0,
                                c.JFIF_major_version,
                                c.JFIF_minor_version,
                                c.density_unit,
                                JOCTET(c.X_density >> 8),
                                JOCTET(c.X_density & 0xFF),
                                JOCTET(c.Y_density >> 8),
                                JOCTET(c.Y_density & 0xFF),
                                0,
                                0};
    jpeg_write_marker(&c, JPEG_APP0, payload, sizeof payload);
}

int encode(Encoder& e, std::FILE* file, std::uint8_t* buffer) {
    jpeg_compress_struct& c = e.cinfo;
    c.err = &e.err.pub;
    install_error_manager(e.err);
    if (setjmp(e.err.jump)) return status_failed;
    jpeg_create_compress(&c);
    e.created = true;
    jpeg_stdio_dest(&c, file);

    const int width = image_state.width;
    const int height = image_state.height;
    const bool grey = image_state.color_depth == 8;
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    if (image_state.resolution_known) {
        c.density_unit = 1;
        c.X_density = UINT16(jfif_dpi_density(image_state.resolution_x));
        c.Y_density = UINT16(jfif_dpi_density(image_state.resolution_y));
    } else {
        c.density_unit = 0;
        c.X_density = UINT16(jfif_bare_density(image_state.resolution_x));
        c.Y_density = UINT16(jfif_bare_density(image_state.resolution_y));
    }
    run_options.quality = jpeg_quality(run_options.quality);
    jpeg_set_quality(&c, run_options.quality, TRUE);

    const block& exif = image_state.metadata.exif;
    const bool carry_exif = !exif.empty();
    if (carry_exif) c.write_JFIF_header = FALSE;
    msg_verbose("encoding jpeg image\n");
    jpeg_start_compress(&c, TRUE);
    if (carry_exif) {
        // The whole source segment, unchanged, right after the start of image.
        msg_verbose("writing exif info ");
        msg_verbose_number(int(exif.size()));
        msg_verbose_more(" bytes\n");
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data() + 4, unsigned(exif.size() - 4));
        write_jfif_marker(c);
    }
    write_metadata(c);

    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (grey) {
        // In place: byte n is written only after pixel n has been read.
        gather_grey(buffer, buffer, pixels);
    }
    msg_verbose("copying colors from bitmap buffer to jpeg object\n");
    const std::size_t stride = std::size_t(c.input_components) * std::size_t(width);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = buffer + std::size_t(c.next_scanline) * stride;
        jpeg_write_scanlines(&c, &row, 1);
    }
    msg_verbose("freeing jpeg object\n");
    jpeg_finish_compress(&c);
    return status_ok;
}

} // namespace

double jfif_to_resolution(int unit, unsigned density) {
    if (unit == 1) return density * 1000.0 / 25.4;
    if (unit == 2) return density * 100.0;
    return double(density);
}

unsigned jfif_dpi_density(double pixels_per_metre) {
    const double tenths = 25.4 * pixels_per_metre / 100; // dots per inch times ten
    if (!(tenths < 655355)) return 65535;
    const long e = tenths > 0 ? long(tenths) : 0;
    const long dpi = e % 10 <= 5 ? e / 10 : (e + 5) / 10;
    return dpi < 1 ? 1 : dpi > 65535 ? 65535 : unsigned(dpi);
}

unsigned jfif_bare_density(double value) {
    if (!(value >= 1)) return 1;
    return value >= 65535 ? 65535 : unsigned(value);
}

int jpeg_quality(int requested) {
    if (requested <= 0) return 95;
    return requested > 100 ? 100 : requested;
}

std::uint64_t jpeg_pixels(const std::uint8_t* head, std::size_t size) {
    // Segment to segment up to the first frame header.
    std::size_t p = 2;
    while (p + 4 <= size) {
        if (head[p] != 0xFF) return 0;
        const int marker = head[p + 1];
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (p + 9 > size) return 0;
            return std::uint64_t(get_be16(head + p + 5)) * get_be16(head + p + 7);
        }
        p += 2 + get_be16(head + p + 2);
    }
    return 0;
}

int jpeg_load(const char* name) {
    exif_read(name);
    msg_verbose("jpeg initializations\n");
    msg_verbose("opening file for reading\n");
    file_ptr file = open_file(name, "rb");
    if (!file) return status_failed;

    byte_buffer pixels, cmyk;
    Decoded d;
    Metadata metadata;
    {
        Decoder decoder;
        if (decode(decoder, file.get(), &pixels, &cmyk, &d, &metadata) != 0) return status_failed;
    }
    if (d.components == 1) spread_grey_rows(pixels.get(), d.width, d.height);
    if (d.components == 4) {
        // To RGB through the file's CMYK profile, which does not go on.
        msg_verbose("converting cmyk colours to rgb\n");
        const std::size_t n = std::size_t(d.width) * std::size_t(d.height);
        if (cmyk_to_rgb(cmyk.get(), n, d.inverted, metadata.icc, pixels.get(),
                        run_options.threads) != 0)
            return status_failed;
        cmyk.reset();
        // A CMYK profile was used; any other never described these inks.
        if (!metadata.icc.empty() && icc_color_space(metadata.icc) != "CMYK")
            msg_verbose("icc profile is not cmyk, not of the picture's colours: dropped\n");
        metadata.icc.clear();
    }

    LoadedImage image;
    image.width = d.width;
    image.height = d.height;
    image.color_type = d.components == 1 ? color_grey : color_rgb;
    image.resolution_x = d.resolution_x;
    image.resolution_y = d.resolution_y;
    image.resolution_known = d.resolution_known;
    image.resolution_metric = d.unit == 2 ? 1 : 0;
    metadata_hold(std::move(metadata));
    return finish_load(std::move(pixels), image);
}

namespace {

int encode_picture(Encoder& e, std::FILE* file, const std::uint8_t* rgb, int width, int height,
                   int quality) {
    jpeg_compress_struct& c = e.cinfo;
    c.err = &e.err.pub;
    install_error_manager(e.err);
    if (setjmp(e.err.jump)) return status_failed;
    jpeg_create_compress(&c);
    e.created = true;
    jpeg_stdio_dest(&c, file);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    const std::size_t stride = 3 * std::size_t(width);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t(c.next_scanline) * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return status_ok;
}

} // namespace

int jpeg_write_picture(const char* name, const std::uint8_t* rgb, int width, int height,
                       int quality) {
    file_ptr file = open_file(name, "wb");
    if (!file) return status_failed;
    int rc;
    {
        Encoder encoder;
        rc = encode_picture(encoder, file.get(), rgb, width, height, quality);
    }
    const bool closed = close_written(file);
    return rc == 0 && closed ? status_ok : status_failed;
}

int jpeg_save(const char* name) {
    msg_verbose("jpeg initializations\n");
    msg_verbose("opening file for writing\n");
    file_ptr file = open_file(name, "wb");
    if (!file) return status_failed;
    int rc;
    {
        Encoder encoder;
        rc = encode(encoder, file.get(), image_state.buffer.get());
    }
    const bool closed = close_written(file);
    return rc == 0 && closed ? 0 : 1;
}

} // namespace quenfix
