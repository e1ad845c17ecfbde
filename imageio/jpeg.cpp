#include "imageio/jpeg.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>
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
#include "imageio/jpeg_restart.h"
#include "imageio/jpeg_split.h"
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
    SplitBuffers split; // the split colour stage's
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

// The file's bytes (read by position, so the library's own reading is
// left as it is), decoded in chunks of restart intervals; 1 when that
// cannot be done. The bytes are read side by side, a slice a thread: the
// copy and the first touch of the buffer's pages took one thread 1.7 ms
// of a 12-megapixel photo.
int read_whole_and_chunk(std::FILE* file, std::uint8_t* into, int width, int height) {
    const int fd = ::fileno(file);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 4) return status_failed;
    const std::size_t size = std::size_t(st.st_size);
    byte_buffer bytes = alloc_bytes(size);
    if (!bytes) return status_failed;
    constexpr std::int64_t slice_bytes = 256 * 1024;
    const std::int64_t slices = (std::int64_t(size) + slice_bytes - 1) / slice_bytes;
    std::atomic<bool> whole{true};
    std::uint8_t* const to = bytes.get();
    parallel_for(
        run_options.threads, slices,
        [=, &whole](std::int64_t begin, std::int64_t end, int) {
            const std::size_t from = std::size_t(begin * slice_bytes);
            const std::size_t n = std::min(size, std::size_t(end * slice_bytes)) - from;
            if (read_at(fd, to + from, n, from) != n) whole.store(false);
        },
        1);
    if (!whole.load()) return status_failed;
    return read_in_chunks(to, size, into, width, height, run_options.threads);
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
    // On several threads, a file whose restart markers allow it is decoded
    // in chunks of MCU rows, one a thread; the rest as before.
    const bool chunked = run_options.threads > 1 && !c.progressive_mode && !c.arith_code &&
                         c.restart_interval > 0 && c.data_precision == 8 &&
                         ((c.num_components == 3 && c.jpeg_color_space == JCS_YCbCr &&
                           c.out_color_space == JCS_RGB) ||
                          (c.num_components == 1 && c.jpeg_color_space == JCS_GRAYSCALE)) &&
                         c.scale_num == c.scale_denom;
    const bool split = !chunked && split_color_stage(c, run_options.threads);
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
    if (chunked && read_whole_and_chunk(file, into, out->width, out->height) == status_ok) {
        msg_verbose("freeing jpeg object\n");
        jpeg_abort_decompress(&c);
        return status_ok;
    }
    if (split) {
        if (read_split(c, d.err.jump, d.split, into, out->width, out->height,
                       run_options.threads) != status_ok)
            return status_failed;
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

// The writer's settings, the same for the whole picture and for each of
// its strips: size, colour space, libjpeg's defaults, the density, the
// quality.
void set_up_writer(jpeg_compress_struct& c, int width, int height, bool grey) {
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
    jpeg_set_quality(&c, run_options.quality, TRUE);
}

// The picture's rows to the compressor, from its first row on (`stride`
// bytes apart).
void write_rows(jpeg_compress_struct& c, const std::uint8_t* first, std::size_t stride) {
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(first + std::size_t(c.next_scanline) * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
}

// The trace's line of a carried EXIF segment.
void say_exif_written(const block& exif) {
    msg_verbose("writing exif info ");
    msg_verbose_number(int(exif.size()));
    msg_verbose_more(" bytes\n");
}

// The segments before the tables: the EXIF segment first when one is
// carried (with the JFIF segment libjpeg would write after it), then the
// other blocks.
void write_leading_segments(jpeg_compress_struct& c) {
    const block& exif = image_state.metadata.exif;
    if (!exif.empty()) {
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data() + 4, unsigned(exif.size() - 4));
        write_jfif_marker(c);
    }
    write_metadata(c);
}

// Pictures of at least this many pixels are encoded in strips of whole MCU
// rows on the team, one a thread, each strip a JPEG of its own with a
// restart marker every MCU row, stitched into one file. With every MCU row
// an interval of its own, each row's coded bytes depend on that row alone,
// so the file is the same however the rows are shared out (the same bytes
// on every thread count); it decodes to the same pixels as one encoded
// whole (the restarts only reset the DC prediction between rows), and its
// own copy decodes in parallel later.
constexpr std::uint64_t strip_encode_pixels = 1000000;

// A strip's JPEG, in a buffer of its own that libjpeg's writes grow. (The
// library's memory destination frees a buffer it outgrew without telling
// its caller, so after an error its caller cannot know what to free.)
struct Strip {
    jpeg_destination_mgr dest{}; // first: the library hands back its address
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t size = 0;      // the bytes of the finished JPEG
    std::size_t coded = 0;     // where its coded data begins; 0: no JPEG of the expected shape
    std::size_t height_at = 0; // its frame header's height
    int first_mcu_row = 0, mcu_rows = 0;
    bool failed = false;
    ~Strip() { std::free(data); }
};

// The buffer grows by its size (64 KiB first): libjpeg writes a byte before
// it asks for room, so there is always some.
extern "C" boolean strip_grow(j_compress_ptr c) {
    Strip* s = reinterpret_cast<Strip*>(c->dest);
    const std::size_t used = s->capacity;
    const std::size_t more = used < 65536 ? 65536 : used;
    auto* grown = static_cast<unsigned char*>(std::realloc(s->data, used + more));
    if (!grown) ERREXIT(c, JERR_OUT_OF_MEMORY); // the old buffer stays ours
    s->data = grown;
    s->capacity = used + more;
    s->dest.next_output_byte = grown + used;
    s->dest.free_in_buffer = more;
    return TRUE;
}

extern "C" void strip_init(j_compress_ptr c) {
    strip_grow(c);
}

extern "C" void strip_term(j_compress_ptr c) {
    Strip* s = reinterpret_cast<Strip*>(c->dest);
    s->size = s->capacity - s->dest.free_in_buffer;
}

extern "C" void strip_quiet(j_common_ptr) {}
extern "C" void strip_quiet_level(j_common_ptr, int) {}

// Encodes rows [first, first + rows) as strip s; a libjpeg error fails the
// strip alone (its longjmp lands here, on this thread).
[[gnu::noinline]] void encode_strip(const std::uint8_t* buffer, int width, int first, int rows,
                                    bool grey, bool leading, Strip* out) {
    jpeg_compress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
    err.pub.output_message = strip_quiet;
    err.pub.emit_message = strip_quiet_level;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        out->failed = true;
        return;
    }
    jpeg_create_compress(&c);
    out->dest.init_destination = strip_init;
    out->dest.empty_output_buffer = strip_grow;
    out->dest.term_destination = strip_term;
    c.dest = &out->dest;
    set_up_writer(c, width, rows, grey);
    c.restart_in_rows = 1;
    // Only the first strip carries the file's segments before the tables.
    if (!leading || !image_state.metadata.exif.empty()) c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    if (leading) write_leading_segments(c);
    const std::size_t stride = std::size_t(grey ? 1 : 3) * std::size_t(width);
    write_rows(c, buffer + std::size_t(first) * stride, stride);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
}

// Where a strip's entropy-coded data begins (after its scan header), and
// the offset of its frame header's height into *frame_height; 0 when the
// strip is no JPEG of the expected shape.
std::size_t scan_data(const Strip& s, std::size_t* frame_height) {
    std::size_t p = 2;
    while (p + 4 <= s.size && s.data[p] == 0xFF) {
        const int marker = s.data[p + 1];
        const std::size_t length = get_be16(s.data + p + 2);
        if (marker == 0xC0) *frame_height = p + 5;
        if (marker == 0xDA) return p + 2 + length <= s.size ? p + 2 + length : 0;
        p += 2 + length;
    }
    return 0;
}

// A strip's restart markers numbered as in the whole picture's scan, whose
// MCU row first_row is the strip's first (the strip's own are counted from
// its start): in its coded data, from `from` on, a 0xFF is followed by 0
// (stuffed) or a marker.
void renumber_restarts(Strip* s, std::size_t from, int first_row) {
    std::uint8_t* const data = s->data;
    const std::size_t n = s->size;
    for (std::size_t i = from; i + 1 < n;) {
        const auto* mark = static_cast<std::uint8_t*>(std::memchr(data + i, 0xFF, n - 1 - i));
        if (!mark) break;
        i = std::size_t(mark - data);
        const int code = data[i + 1];
        if (code >= 0xD0 && code <= 0xD7)
            data[i + 1] = std::uint8_t(0xD0 + (first_row + code - 0xD0) % 8);
        i += 2;
    }
}

int encode_in_strips(std::FILE* file, std::uint8_t* buffer, int width, int height, bool grey) {
    const int mcu_height = grey ? 8 : 16; // libjpeg's defaults: 4:2:0 for colour
    const int mcu_rows = (height + mcu_height - 1) / mcu_height;
    const int strips = loop_threads(run_options.threads, mcu_rows, 1);
    std::unique_ptr<Strip[]> parts(new (std::nothrow) Strip[std::size_t(strips)]);
    if (!parts) return status_failed;
    Strip* const out = parts.get();
    for (int k = 0; k < strips; ++k) {
        const auto [first, end] = thread_range(mcu_rows, strips, k);
        out[k].first_mcu_row = int(first);
        out[k].mcu_rows = int(end - first);
    }
    parallel_for(
        strips, strips,
        [=](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t k = begin; k < end; ++k) {
                Strip& s = out[k];
                const int first = s.first_mcu_row * mcu_height;
                encode_strip(buffer, width, first,
                             std::min(s.mcu_rows * mcu_height, height - first), grey, k == 0, &s);
                if (!s.failed) s.coded = scan_data(s, &s.height_at);
                if (s.coded) renumber_restarts(&s, s.coded, s.first_mcu_row);
            }
        },
        1);
    // Stitched: the first strip's segments and tables with the whole
    // picture's height, then every strip's rows, a restart marker between
    // strips and each restart numbered as in one scan.
    for (int k = 0; k < strips; ++k)
        if (out[k].coded == 0 || out[k].height_at == 0 || out[k].size < out[k].coded + 2) {
            msg_library("libjpeg: a strip of the picture could not be encoded");
            return status_failed;
        }
    out[0].data[out[0].height_at] = std::uint8_t(height >> 8);
    out[0].data[out[0].height_at + 1] = std::uint8_t(height);
    bool written = std::fwrite(out[0].data, 1, out[0].coded, file) == out[0].coded;
    for (int k = 0; k < strips && written; ++k) {
        const std::size_t n = out[k].size - out[k].coded - 2; // without its end marker
        written = std::fwrite(out[k].data + out[k].coded, 1, n, file) == n;
        if (k + 1 < strips) {
            const int last_row = out[k].first_mcu_row + out[k].mcu_rows - 1;
            const std::uint8_t restart[2] = {0xFF, std::uint8_t(0xD0 + last_row % 8)};
            written = written && std::fwrite(restart, 1, 2, file) == 2;
        }
    }
    const std::uint8_t end[2] = {0xFF, 0xD9};
    written = written && std::fwrite(end, 1, 2, file) == 2;
    return written ? status_ok : status_failed;
}

int encode(Encoder& e, std::FILE* file, std::uint8_t* buffer) {
    const int width = image_state.width;
    const int height = image_state.height;
    const bool grey = image_state.color_depth == 8;
    run_options.quality = jpeg_quality(run_options.quality);
    const block& exif = image_state.metadata.exif;
    const bool carry_exif = !exif.empty();
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (pixels >= strip_encode_pixels) {
        msg_verbose("encoding jpeg image\n");
        if (carry_exif) say_exif_written(exif);
        if (grey) gather_grey(buffer, buffer, pixels);
        msg_verbose("copying colors from bitmap buffer to jpeg object\n");
        const int rc = encode_in_strips(file, buffer, width, height, grey);
        msg_verbose("freeing jpeg object\n");
        return rc;
    }

    jpeg_compress_struct& c = e.cinfo;
    c.err = &e.err.pub;
    install_error_manager(e.err);
    if (setjmp(e.err.jump)) return status_failed;
    jpeg_create_compress(&c);
    e.created = true;
    jpeg_stdio_dest(&c, file);
    set_up_writer(c, width, height, grey);
    if (carry_exif) c.write_JFIF_header = FALSE;
    msg_verbose("encoding jpeg image\n");
    jpeg_start_compress(&c, TRUE);
    // The whole source segment, unchanged, right after the start of image.
    if (carry_exif) say_exif_written(exif);
    write_leading_segments(c);

    if (grey) {
        // In place: byte n is written only after pixel n has been read.
        gather_grey(buffer, buffer, pixels);
    }
    msg_verbose("copying colors from bitmap buffer to jpeg object\n");
    write_rows(c, buffer, std::size_t(c.input_components) * std::size_t(width));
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
    block exif;
    exif_read(name, &exif);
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
    metadata.exif = std::move(exif);
    return finish_load(std::move(pixels), image, std::move(metadata));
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
    write_rows(c, rgb, 3 * std::size_t(width));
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
