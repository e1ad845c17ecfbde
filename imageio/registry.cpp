#include "imageio/registry.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/stage_hook.h"
#include "core/status.h"
#include "imageio/bmp.h"
#include "imageio/exif.h"
#include "imageio/heif.h"
#include "imageio/jp2.h"
#include "imageio/jpeg.h"
#include "imageio/metadata.h"
#include "imageio/mif.h"
#include "imageio/pgx.h"
#include "imageio/png.h"
#include "imageio/pnm.h"
#include "imageio/ras.h"
#include "imageio/raw.h"
#include "imageio/raw_peek.h"
#include "imageio/safe_write.h"
#include "imageio/tiff.h"
#include "imageio/webp.h"

namespace quenfix {

namespace {

bool raw_tiff_claims(const char* name, const std::uint8_t* head, std::size_t size);
std::uint64_t raw_pixels(const std::uint8_t* head, std::size_t size) {
    return raw_peek(head, size).pixels;
}
// LibRaw develops every file to 16-bit RGB.
PixelLayout raw_layout(const std::uint8_t*, std::size_t) {
    return PixelLayout{3, 2};
}
PixelLayout jpeg_layout(const std::uint8_t*, std::size_t) {
    return PixelLayout{3, 1}; // CMYK is converted as it is read
}

// In signature order: the first row whose signature matches names the file.
constexpr unsigned all_blocks = holds_exif | holds_icc | holds_xmp | holds_jpeg_blocks;

constexpr FormatRow format_rows[] = {
    {.code = format_mif,
     .extensions = {".mif"},
     .magics = {"MIF\n"},
     .min_size = 4,
     .load = mif_load,
     .save = mif_save,
     .written_as_recognised = true},
    {.code = format_pnm,
     .extensions = {".pnm", ".pgm", ".ppm", ".pbm"},
     .magics = {"P#"},
     .min_size = 2,
     .load = pnm_load,
     .save = pnm_save,
     .written_as_recognised = true,
     .writes_16_bits = true},
    {.code = format_bmp,
     .extensions = {".bmp"},
     .magics = {"BM"},
     .min_size = 2,
     .load = bmp_load,
     .save = bmp_save,
     .pixels_of = bmp_pixels},
    {.code = format_ras,
     .extensions = {".ras"},
     .magics = {"\x59\xA6\x6A\x95"},
     .min_size = 4,
     .load = ras_load,
     .save = ras_save,
     .written_as_recognised = true,
     .pixels_of = ras_pixels},
    // OpenJPEG holds every component as 32-bit integers.
    {.code = format_jp2,
     .extensions = {".jp2", ".jpf", ".jpx"},
     .magic_offset = 4,
     .magics = {"jP  "},
     .min_size = 16,
     .load = jp2_load,
     .save = jp2_save,
     .written_as_recognised = true,
     .pixels_of = jp2_pixels,
     .holds = holds_icc,
     .decoder_room = 16,
     .writer_room = 19},
    {.code = format_jpc,
     .extensions = {".jpc", ".j2k", ".j2c"},
     .magics = {"\xFF\x4F"},
     .min_size = 2,
     .load = jp2_load,
     .save = jpc_save,
     .written_as_recognised = true,
     .pixels_of = jp2_pixels,
     .decoder_room = 16,
     .writer_room = 19},
    {.code = format_jpg,
     .extensions = {".jpg", ".jpeg", ".jpe"},
     .magics = {"\xFF\xD8"},
     .min_size = 2,
     .load = jpeg_load,
     .save = jpeg_save,
     .pixels_of = jpeg_pixels,
     .holds = all_blocks,
     .layout_of = jpeg_layout,
     .streams = true,
     .writer_copies = 0},
    // No extension names PGX: its files are found by their contents and
    // written back as read (the completion still offers ".pgx").
    {.code = format_pgx,
     .magics = {"PG"},
     .min_size = 2,
     .load = pgx_load,
     .save = pgx_save,
     .written_as_recognised = true},
    {.code = format_png,
     .extensions = {".png"},
     .magics = {"\x89PNG\r\n\x1A\n"},
     .min_size = 8,
     .load = png_load,
     .save = png_save,
     .pixels_of = png_pixels,
     .holds = holds_exif | holds_icc | holds_xmp,
     .writes_16_bits = true,
     .layout_of = png_layout,
     .streams = true,
     .decoder_copies = 1,
     .writer_copies = 2.75},
    // Camera raw before TIFF: most raw files have a TIFF header, and the
    // program's own look at its directories (or a raw extension) tells them
    // from ordinary TIFFs; LibRaw sees a file only when it is read. Written
    // as JPEG unless asked.
    {.code = format_raw,
     .extensions = {".dng", ".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2",
                    ".orf", ".raf", ".rw2", ".rwl", ".pef", ".srw", ".x3f", ".3fr", ".erf",
                    ".kdc", ".dcr", ".mrw", ".mos", ".iiq", ".mef", ".raw", ".gpr"},
     .magics = {std::string_view("II*\0", 4), std::string_view("MM\0*", 4)},
     .min_size = 16,
     .load = raw_load,
     .pixels_of = raw_pixels,
     .decoder_room = 18,
     .claims = raw_tiff_claims,
     .layout_of = raw_layout},
    // The makers' own signatures (Olympus, Panasonic, Fujifilm, Minolta,
    // Sigma, Canon's CRW, Phase One).
    {.code = format_raw,
     .magics = {"IIRO", "IIRS", "MMOR", std::string_view("IIU\0", 4), "FUJIFILM",
                std::string_view("\0MRM", 4), "FOVb", std::string_view("II\x1a\0", 4), "IIII"},
     .min_size = 16,
     .load = raw_load,
     .decoder_room = 18,
     .layout_of = raw_layout},
    {.code = format_raw, // CR3: an ISO media file of Canon's brand
     .magic_offset = 4,
     .magics = {"ftypcrx "},
     .min_size = 16,
     .load = raw_load,
     .decoder_room = 18,
     .layout_of = raw_layout},
    {.code = format_tif,
     .extensions = {".tif", ".tiff"},
     .magics = {std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                std::string_view("II+\0", 4), std::string_view("MM\0+", 4)}, // and BigTIFF
     .min_size = 8,
     .load = tiff_load,
     .save = tiff_save,
     .pixels_of = tiff_pixels,
     .holds = holds_exif | holds_icc | holds_xmp,
     .writes_16_bits = true,
     .layout_of = tiff_layout,
     .streams = true,
     .decoder_copies = 1,
     .writer_copies = 2.2},
    {.code = format_webp,
     .extensions = {".webp"},
     .magic_offset = 8,
     .magics = {"WEBP"},
     .min_size = 12,
     .load = webp_load,
     .save = webp_save,
     .pixels_of = webp_pixels,
     .holds = holds_exif | holds_icc | holds_xmp,
     .writer_room = 1,
     .writer_copies = 2.5},
    // HEIF's brands. libheif decodes a grid whole, into its own planes and
    // then interleaved RGB, before the bitmap is filled.
    {.code = format_heic,
     .extensions = {".heic", ".heif", ".hif"},
     .magic_offset = 4,
     .magics = {"ftypheic", "ftypheix", "ftyphevc", "ftypmif1", "ftypmsf1"},
     .min_size = 12,
     .load = heif_load,
     .save = heic_save,
     .pixels_of = heif_pixels,
     .holds = holds_exif | holds_icc | holds_xmp,
     .decoder_room = 16,
     .writes_16_bits = true,
     .writer_room = 13,
     .writer_copies = 3},
    {.code = format_avif,
     .extensions = {".avif"},
     .magic_offset = 4,
     .magics = {"ftypavif", "ftypavis"},
     .min_size = 12,
     .load = heif_load,
     .save = avif_save,
     .pixels_of = heif_pixels,
     .holds = holds_exif | holds_icc | holds_xmp,
     // Written at 10 bits in 4:2:2 from 16 (libaom 3.6 aborts on 10-bit
     // 4:2:0 and 4:4:4 through libheif 1.15), at 8 bits when lossless.
     .decoder_room = 16,
     .writes_16_bits = true,
     // libaom's room grows faster than the bitmap: its 10-bit path holds
     // 16-bit planes.
     .writer_room = 11,
     .writer_copies = 4.5},
};
// clang-format on

bool magic_matches(std::string_view magic, const std::uint8_t* at) {
    for (std::size_t i = 0; i < magic.size(); ++i) {
        const std::uint8_t c = at[i];
        const bool hit = magic[i] == '#' ? c >= '0' && c <= '9' : c == std::uint8_t(magic[i]);
        if (!hit) return false;
    }
    return true;
}

bool signature_matches(const FormatRow& row, const std::uint8_t* head, std::size_t size) {
    if (size < row.min_size) return false;
    for (std::string_view magic : row.magics)
        if (!magic.empty() && size >= row.magic_offset + magic.size() &&
            magic_matches(magic, head + row.magic_offset))
            return true;
    return false;
}

// The row that a file's first bytes (and its name, where a row asks; it
// may be null) name, or null.
const FormatRow* recognise_head(const char* name, const std::uint8_t* head, std::size_t size) {
    for (const FormatRow& row : format_rows)
        if (signature_matches(row, head, size) && (!row.claims || row.claims(name, head, size)))
            return &row;
    return nullptr;
}

// Enough of a file for any header that the peeks read.
constexpr std::size_t probe_head_size = 64 * 1024;

bool raw_tiff_claims(const char* name, const std::uint8_t* head, std::size_t size) {
    return raw_peek(head, size).raw || (name && format_from_name(name) == format_raw);
}

// A reader or writer, with any exception from its library or the standard
// library (std::bad_alloc under a memory limit) failing the file instead of
// the process.
int run_codec(codec_fn codec, const char* name) {
    try {
        return codec(name);
    } catch (const std::bad_alloc&) {
        msg_library("out of memory");
    } catch (const std::exception& e) {
        msg_library(e.what());
    } catch (...) {
        msg_library("unknown error");
    }
    return status_failed;
}

void free_buffer_verbose() {
    msg_verbose("freeing uncompressed bitmap buffer\n");
    image_state.buffer.reset();
}

} // namespace

const FormatRow* format_row(int code) {
    for (const FormatRow& row : format_rows)
        if (row.code == code) return &row;
    return nullptr;
}

unsigned format_holds(int code) {
    const FormatRow* row = format_row(code);
    return row ? row->holds : 0;
}

std::string_view format_label(int code) {
    if (code == format_pgx) return "pgx";
    const FormatRow* row = format_row(code);
    return row && !row->extensions[0].empty() ? row->extensions[0].substr(1) : "?";
}

int format_from_name(const char* name) {
    char extension[text_capacity];
    char lower[text_capacity];
    path_extension(name, extension);
    lower_copy(extension, lower);
    if (lower[0] == '\0') return format_unknown;
    for (const FormatRow& row : format_rows)
        for (std::string_view e : row.extensions)
            if (!e.empty() && e == lower) return row.code;
    return format_unknown;
}

int content_format_of(const std::uint8_t* head, std::size_t size) {
    const FormatRow* row = recognise_head(nullptr, head, size);
    return row ? row->code : format_unknown;
}

namespace {

// The probe of a file open for reading at fd.
Probe probe_descriptor(const char* name, int fd) {
    Probe probe;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return probe;
    byte_buffer head = alloc_bytes(probe_head_size);
    if (!head) return probe;
    const std::size_t got = read_at(fd, head.get(), probe_head_size, 0);
    probe.opened = true;
    probe.size = std::uint64_t(st.st_size);
    probe.row = recognise_head(name, head.get(), got);
    if (probe.row && probe.row->pixels_of) probe.pixels = probe.row->pixels_of(head.get(), got);
    if (probe.row && probe.row->layout_of) probe.layout = probe.row->layout_of(head.get(), got);
    // A TIFF whose IFD0 follows its picture (as ImageMagick writes them):
    // the directory is read where it lies.
    if (probe.row && probe.row->code == format_tif && probe.pixels == 0) {
        const TiffStructure near{head.get(), got};
        const std::uint64_t ifd = near.first_directory();
        byte_buffer far = alloc_bytes(probe_head_size);
        if (far && ifd >= got && ifd < probe.size) {
            const std::size_t n = read_at(fd, far.get(), probe_head_size, ifd);
            if (n > 0) {
                const TiffStructure both{head.get(), got, far.get(), std::size_t(ifd),
                                         std::size_t(n)};
                probe.pixels = tiff_pixels_in(both);
                probe.layout = tiff_layout_in(both);
            }
        }
    }
    if (probe.pixels > max_pixels) probe.pixels = max_pixels; // refused by its reader anyway
    return probe;
}

} // namespace

Probe probe_file(const char* name) {
    const int fd = open_regular(name);
    if (fd < 0) return Probe{};
    Probe probe = probe_descriptor(name, fd);
    ::close(fd);
    return probe;
}

std::uint64_t probe_memory(const Probe& probe, const MemoryPlan& plan) {
    if (!probe.opened) return 0;
    const FormatRow* reader = probe.row;
    const int code = plan.output_format != format_unknown ? plan.output_format
                     : reader && reader->save             ? reader->code
                                                          : format_jpg;
    const FormatRow* writer = format_row(code);
    // Without a header that tells, every byte of the file taken for a pixel.
    const double pixels = double(probe.pixels ? probe.pixels : probe.size);
    const double bitmap = double(probe.layout.channels * probe.layout.sample_bytes);
    const bool reduced =
        probe.layout.sample_bytes == 2 && (plan.depth8 || !writer || !writer->writes_16_bits);
    const double written = reduced ? double(probe.layout.channels) : bitmap;
    // Besides the bitmap, the largest of what the reader holds while it
    // decodes, the 8-bit copy a reduction makes, a transform's second
    // bitmap and what the writer holds.
    double beside = reader ? reader->decoder_room + reader->decoder_copies * bitmap : 0;
    if (reduced && written > beside) beside = written;
    if (plan.transformed && bitmap > beside) beside = bitmap;
    const double writing = writer ? writer->writer_room + writer->writer_copies * written : written;
    if (writing > beside) beside = writing;
    const double file = reader && reader->streams ? 0 : double(probe.size);
    const double total = file + pixels * (bitmap + beside);
    return total >= 1.8e19 ? UINT64_MAX : std::uint64_t(total);
}

int content_load(const char* name) {
    return load_probed(name, probe_file(name));
}

int load_probed(const char* name, const Probe& probe) {
    // A raw file without a signature (a headerless one that LibRaw knows by
    // its size) goes to LibRaw by its extension.
    const FormatRow* row = probe.row;
    if (!row && probe.opened && format_from_name(name) == format_raw) row = format_row(format_raw);
    if (!row || run_codec(row->load, name) != 0) return status_failed;
    image_state.content_format = row->code;
    return status_ok;
}

int content_save(const char* name) {
    const FormatRow* row = format_row(image_state.content_format);
    return row && row->save && run_codec(row->save, name) == 0 ? status_ok : status_failed;
}

int load_image(const char* name) {
    image_state.source_lossless = 0;
    metadata_clear();
    if (exists_but_not_regular(name)) return status_failed; // a FIFO, a device
    // Opened once: recognised, then read by its reader from the same file.
    const fd_owner source(open_regular(name));
    const int fd = source.fd;
    if (fd < 0) return status_cannot_open;
    const Probe probe = probe_descriptor(name, fd);
    if (!probe.opened) return status_cannot_open;
    msg_verbose("file exists\n");
    // The contents choose the reader, whatever the name says.
    const HeldSource held(name, fd);
    return load_probed(name, probe);
}

int output_format_for(const char* name, int content_format) {
    const FormatRow* named = format_row(format_from_name(name));
    if (named && !named->written_as_recognised && named->save) return named->code;
    // The JasPer-family rule: written as read; a source read only (camera
    // raw) goes out in the named format, else as JPEG.
    const FormatRow* content = format_row(content_format);
    if (content && content->save) return content->code;
    return named && named->save ? named->code : format_jpg;
}

int output_format_of(const char* name) {
    return output_format_for(name, image_state.content_format);
}

int save_image(const char* name, bool output_only) {
    const int code = format_from_name(name);
    // Metadata reaches the outputs whose format holds it.
    const int target = output_format_of(name);
    metadata_keep_for(target);
    // 16-bit samples reach the writers that take them, unless --depth8.
    const FormatRow* writer = format_row(target);
    if (image_state.sample_depth == 16 &&
        (run_options.depth8 || !writer || !writer->writes_16_bits)) {
        msg_verbose("reducing 16 bit samples to 8 bit\n");
        reduce_bitmap_to_8_bits();
    }

    std::string temp;
    int rc = begin_output(name, &temp);
    if (rc == 0) {
        at_stage(Stage::writing, name);
        rc = writer && writer->save ? run_codec(writer->save, temp.c_str()) : status_failed;
        // A source read only (camera raw) is never replaced, whatever its
        // name; a name that can only be an output is.
        const FormatRow* source = format_row(image_state.content_format);
        const bool replace =
            run_options.overwrite != 0 && ((source && source->save) || output_only);
        if (rc == 0)
            rc = commit_output(temp, name, replace);
        else
            abandon_output(temp);
    }
    // Metadata reaches only the output of its own file.
    exif_free();
    metadata_clear();
    if (rc != 0 && code == format_bmp)
        image_state.buffer.reset();
    else
        free_buffer_verbose();
    return rc == 0 ? status_ok : status_failed;
}

MemoryPlan memory_plan_for(const char* output_name, const Probe& probe) {
    MemoryPlan plan;
    // A forced JPEG or JPEG 2000 output is written so whatever the name says.
    const int content = run_options.out_jpg   ? format_jpg
                        : run_options.out_jp2 ? format_jp2
                        : probe.row           ? probe.row->code
                                              : format_unknown;
    if (output_name) plan.output_format = output_format_for(output_name, content);
    plan.depth8 = run_options.depth8 != 0;
    plan.transformed = run_options.resize || run_options.rotate90 || run_options.rotate180 ||
                       run_options.rotate270 || run_options.flipx || run_options.flipy;
    return plan;
}

std::uint64_t memory_needed(const char* name) {
    const Probe probe = probe_file(name);
    return probe_memory(probe, memory_plan_for(nullptr, probe));
}

void release_image() {
    image_state.buffer.reset();
    exif_free();
    metadata_clear();
}

} // namespace quenfix
