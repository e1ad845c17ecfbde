#include "imageio/png.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/levels.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/deflate.h"
#include "imageio/exif.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

// libpng's messages, worded as its default handlers word them, held for the
// error stream; errors return through the jump buffer.
extern "C" void png_error_handler(png_structp png, png_const_charp text) {
    msg_library((std::string("libpng error: ") + text).c_str());
    png_longjmp(png, 1);
}

extern "C" void png_warning_handler(png_structp, png_const_charp text) {
    // A profile libpng refuses (an iCCP whose length does not match) is
    // one the picture goes without: said in the trace, as the others are.
    if (std::strncmp(text, "iCCP", 4) == 0) {
        msg_verbose((std::string("icc profile not usable, treated as none: libpng: ") + text + "\n")
                        .c_str());
        return;
    }
    msg_library((std::string("libpng warning: ") + text).c_str());
}

// libpng allocates a chunk's declared length before it reads the chunk (a
// 49-byte file can claim 2 GB of text): its blocks are refused above this
// size, which no row or block we carry comes near, and the chunk is
// passed over.
constexpr png_alloc_size_t max_png_block = png_alloc_size_t(64) << 20;

extern "C" png_voidp png_bounded_malloc(png_structp, png_alloc_size_t size) {
    return size <= max_png_block ? std::malloc(size) : nullptr;
}
extern "C" void png_bounded_free(png_structp, png_voidp p) {
    std::free(p);
}

// Owners of libpng's structures, destroyed on every path out.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string xmp; // the XMP packet as the text of its chunk
    ~PngWriter() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// What the header says, taken into the image state only after success.
struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    double resolution_x = 0, resolution_y = 0;
    int unit = 0;
};

void verbose_header(const PngHeader& h) {
    verbose_pair("dimension is ", int(h.width), int(h.height), " pixels\n");
    if (h.unit == 1)
        verbose_pair("resolution is ", int(h.resolution_x), int(h.resolution_y),
                     " pixels per meter\n");
    else
        msg_verbose_more("resolution is of unknown type\n");
    verbose_bit_depth(h.bit_depth);
}

int bytes_per_pixel_allocated(int color_type) {
    return color_type == color_rgb_alpha ? 5 : color_type == color_grey_alpha ? 4 : 3;
}

// Rows of `row_bytes` packed from the start of the buffer.
void fill_row_table(std::vector<png_bytep>& rows, std::uint8_t* buffer, std::size_t row_bytes) {
    parallel_for(run_options.threads, std::int64_t(rows.size()),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t y = begin; y < end; ++y)
                         rows[std::size_t(y)] = buffer + std::size_t(y) * row_bytes;
                 });
}

// Reads the header, then the image into buffer. Only trivially destructible
// locals, since libpng's errors longjmp back here; what it fills belongs to
// the caller. 0, or 1 on any failure.
int read_png(PngReader& r, std::FILE* file, PngHeader* h, byte_buffer* buffer,
             std::vector<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(r.png))) return status_failed;
    png_init_io(r.png, file);
    png_set_sig_bytes(r.png, 8);
    // What text chunks inflate to is bounded as the blocks are, and so is
    // the number of text and palette chunks kept.
    png_set_chunk_malloc_max(r.png, max_png_block);
    png_set_chunk_cache_max(r.png, 1000);
    png_read_info(r.png, r.info);
    int interlace = 0;
    png_get_IHDR(r.png, r.info, &h->width, &h->height, &h->bit_depth, &h->color_type, &interlace,
                 nullptr, nullptr);
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (!png_get_pHYs(r.png, r.info, &rx, &ry, &unit)) unit = 0;
    if (unit != 1) rx = ry = 0, unit = 0;
    h->resolution_x = rx;
    h->resolution_y = ry;
    h->unit = unit;
    verbose_header(*h);

    if (!dimensions_valid(h->width, h->height)) return status_failed;
    // Every kind becomes grey, RGB or either with alpha: palettes through
    // their colours (and tRNS as alpha), 1, 2 and 4-bit grey spread to 8
    // bits; 16-bit samples are kept, in host byte order.
    const bool transparent = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    int type = h->color_type;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(r.png);
        type = color_rgb;
    }
    if (type == color_grey && h->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if (transparent && (type == color_grey || type == color_rgb)) {
        png_set_tRNS_to_alpha(r.png);
        type = type == color_grey ? color_grey_alpha : color_rgb_alpha;
    }
    h->color_type = type;
    const bool sixteen = h->bit_depth == 16;
    if (sixteen) png_set_swap(r.png);
    msg_verbose(has_alpha(type) ? "alpha channel exists\n" : "no alpha channel\n");

    msg_verbose("allocating memory for uncompressed bitmap image\n");
    const std::size_t pixels = std::size_t(h->width) * std::size_t(h->height);
    const std::size_t room =
        pixels * std::size_t(bytes_per_pixel_allocated(type)) * (sixteen ? 2 : 1);
    *buffer = alloc_bytes(room);
    if (!*buffer) return status_failed;
    // Asked for, so that libpng does not warn on every interlaced file.
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    const std::size_t row_bytes = png_get_rowbytes(r.png, r.info);
    const std::size_t channels = png_get_channels(r.png, r.info);
    if (row_bytes != std::size_t(h->width) * channels * (sixteen ? 2 : 1)) return status_failed;
    std::uint8_t* target = buffer->get();
    if (row_bytes * h->height > room) return status_failed;
    rows->assign(h->height, nullptr);
    msg_verbose("creating row pointers for bitmap buffer\n");
    fill_row_table(*rows, target, row_bytes);

    msg_verbose("reading image file and copy colors to bitmap buffer\n");
    if (interlace == PNG_INTERLACE_NONE && !sixteen && type == color_rgb) {
        // Row by row, as png_read_image does, each row handed to the level
        // tap as it is decoded: 8-bit RGB rows are the bitmap's already.
        for (png_uint_32 y = 0; y < h->height; ++y) {
            png_read_row(r.png, (*rows)[y], nullptr);
            level_tap_rows((*rows)[y], int(y), 1, int(h->width));
        }
    } else {
        png_read_image(r.png, rows->data());
    }
    png_read_end(r.png, r.info); // the chunks after the image too
    if (sixteen) msg_verbose("keeping 16 bit samples\n");
    return status_ok;
}

// From the PNG rows packed at the start of the buffer to the bitmap layout.
// Each direction keeps every byte until it has been read.
template <class T> void png_to_bitmap(T* b, std::size_t n, int type) {
    switch (type) {
    case color_grey:
        for (std::size_t i = n; i-- > 0;)
            b[3 * i] = b[3 * i + 1] = b[3 * i + 2] = b[i];
        break;
    case color_grey_alpha:
        for (std::size_t i = n; i-- > 0;)
            b[3 * n + i] = b[2 * i + 1];
        for (std::size_t i = n; i-- > 0;)
            b[3 * i] = b[3 * i + 1] = b[3 * i + 2] = b[2 * i];
        break;
    case color_rgb_alpha:
        for (std::size_t i = n; i-- > 0;)
            b[4 * n + i] = b[4 * i + 3];
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                b[3 * i + c] = b[4 * i + c];
        for (std::size_t i = n; i-- > 0;)
            b[3 * n + i] = b[4 * n + i];
        break;
    default:
        break;
    }
}

// From the bitmap layout to packed PNG rows of the image's colour type.
template <class T> void bitmap_to_png(T* b, std::size_t n, int type) {
    // The truncated mean of the three colours, as grey_value.
    auto mean = [b](std::size_t i) {
        return T((std::uint32_t(b[3 * i]) + b[3 * i + 1] + b[3 * i + 2]) / 3);
    };
    switch (type) {
    case color_grey:
        for (std::size_t i = 0; i < n; ++i)
            b[i] = mean(i);
        break;
    case color_grey_alpha:
        for (std::size_t i = 0; i < n; ++i)
            b[2 * i] = mean(i);
        for (std::size_t i = 0; i < n; ++i)
            b[2 * i + 1] = b[3 * n + i];
        break;
    case color_rgb_alpha:
        for (std::size_t i = n; i-- > 0;)
            b[4 * n + i] = b[3 * n + i];
        for (std::size_t i = n; i-- > 0;)
            for (int c = 3; c-- > 0;)
                b[4 * i + c] = b[3 * i + c];
        for (std::size_t i = n; i-- > 0;)
            b[4 * i + 3] = b[4 * n + i];
        break;
    default:
        break;
    }
}

// The ICC profile (when it describes the image's colour family) in iCCP,
// the EXIF data's TIFF structure in eXIf, the XMP packet in an iTXt chunk.
void set_metadata(PngWriter& w) {
    const Metadata& m = image_state.metadata;
    const bool grey = image_state.color_depth == 8;
    const std::string_view space = icc_color_space(m.icc);
    if (!m.icc.empty()) {
        if (space == (grey ? "GRAY" : "RGB ")) {
            msg_verbose("writing icc profile\n");
            png_set_iCCP(w.png, w.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, m.icc.data(),
                         png_uint_32(m.icc.size()));
        } else {
            msg_verbose("icc profile not carried\n");
        }
    }
    if (m.exif.size() > 10) {
        msg_verbose("writing exif info\n");
        png_set_eXIf_1(w.png, w.info, png_uint_32(m.exif.size() - 10),
                       const_cast<png_bytep>(m.exif.data() + 10));
    }
    if (!w.xmp.empty()) {
        msg_verbose("writing xmp data\n");
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<char*>(png_xmp_keyword);
        text.text = w.xmp.data();
        text.itxt_length = w.xmp.size();
        text.lang = const_cast<char*>("");
        text.lang_key = const_cast<char*>("");
        png_set_text(w.png, w.info, &text, 1);
    }
}

// The blocks of a read PNG: iCCP, eXIf (held as the EXIF segment) and XMP.
void take_metadata(const PngReader& r, Metadata* m) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &length) && profile &&
        icc_profile_usable(profile, length))
        m->icc.assign(profile, profile + length);
    png_bytep exif = nullptr;
    png_uint_32 exif_length = 0;
    if (png_get_eXIf_1(r.png, r.info, &exif_length, &exif) && exif)
        exif_segment_of_tiff(exif, exif_length, &m->exif);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(r.png, r.info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        if (t.key && std::strcmp(t.key, png_xmp_keyword) == 0 && t.text &&
            t.compression >= PNG_ITXT_COMPRESSION_NONE && t.itxt_length > max_metadata_block) {
            msg_verbose("xmp data not carried\n");
            break;
        }
        if (t.key && std::strcmp(t.key, png_xmp_keyword) == 0 && t.text &&
            t.compression >= PNG_ITXT_COMPRESSION_NONE) {
            const auto* text = reinterpret_cast<const std::uint8_t*>(t.text);
            m->xmp.assign(text, text + t.itxt_length);
            break;
        }
    }
}

// Below this much pixel data libpng's own single-threaded path is kept.
constexpr std::size_t parallel_threshold = std::size_t(256) << 10;

int write_png(PngWriter& w, std::FILE* file, std::uint8_t* buffer, std::vector<png_bytep>* rows,
              const std::vector<std::uint8_t>& idat) {
    if (setjmp(png_jmpbuf(w.png))) return status_failed;
    png_init_io(w.png, file);
    png_set_compression_level(w.png, 5);
    // A profile that libpng finds fault with is left out, not the image.
    png_set_benign_errors(w.png, 1);
    // A profile is carried as it is, even one that matches sRGB.
    png_set_option(w.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    const png_uint_32 width = png_uint_32(image_state.width);
    const png_uint_32 height = png_uint_32(image_state.height);
    png_set_IHDR(w.png, w.info, width, height, image_state.sample_depth == 16 ? 16 : 8,
                 image_state.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    auto per_unit = [](double v) -> png_uint_32 {
        if (!(v > 0)) return 0;
        return v >= 2147483647.0 ? 2147483647u : png_uint_32(v); // PNG's 31-bit limit
    };
    const int unit = image_state.resolution_known ? 1 : 0;
    png_set_pHYs(w.png, w.info, per_unit(image_state.resolution_x),
                 per_unit(image_state.resolution_y), unit);
    set_metadata(w);
    png_write_info(w.png, w.info);
    if (!idat.empty()) {
        // The image data filtered and compressed on every core: written as
        // IDAT chunks of at most 1 MiB, then the end.
        msg_verbose("copying colors from bitmap buffer and write image file\n");
        constexpr std::size_t chunk = std::size_t(1) << 20;
        for (std::size_t at = 0; at < idat.size(); at += chunk)
            png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IDAT"), idat.data() + at,
                            std::min(chunk, idat.size() - at));
        png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
        png_write_flush(w.png);
        return status_ok;
    }

    const std::size_t row_bytes = png_get_rowbytes(w.png, w.info);
    rows->assign(height, nullptr);
    msg_verbose("creating row pointers for bitmap buffer\n");
    fill_row_table(*rows, buffer, row_bytes);
    msg_verbose("copying colors from bitmap buffer and write image file\n");
    png_write_image(w.png, rows->data());
    png_write_end(w.png, nullptr);
    return status_ok;
}

} // namespace

std::uint64_t png_pixels(const std::uint8_t* head, std::size_t size) {
    if (size < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) return 0;
    return std::uint64_t(get_be32(head + 16)) * get_be32(head + 20);
}

PixelLayout png_layout(const std::uint8_t* head, std::size_t size) {
    PixelLayout layout{3, 1};
    if (size < 26 || std::memcmp(head + 12, "IHDR", 4) != 0) return PixelLayout{};
    const int depth = head[24], type = head[25];
    if (depth == 16) layout.sample_bytes = 2;
    const std::string_view all(reinterpret_cast<const char*>(head), size);
    if (type == 4 || type == 6 || all.find("tRNS") != std::string_view::npos) layout.channels = 4;
    return layout;
}

int png_load(const char* name) {
    msg_verbose("opening file for reading\n");
    file_ptr file = open_file(name, "rb");
    if (!file) return status_failed;
    png_byte signature[8];
    if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        return status_failed;

    msg_verbose("png initializations\n");
    PngHeader h;
    byte_buffer buffer;
    std::vector<png_bytep> rows;
    Metadata metadata;
    {
        PngReader r;
        r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_error_handler,
                                         png_warning_handler, nullptr, png_bounded_malloc,
                                         png_bounded_free);
        if (!r.png) return status_failed;
        r.info = png_create_info_struct(r.png);
        if (!r.info) return status_failed;
        if (read_png(r, file.get(), &h, &buffer, &rows) != 0) return status_failed;
        take_metadata(r, &metadata);
        msg_verbose("freeing png object\n");
    }
    file.reset();

    msg_verbose("converting colors to different format\n");
    const std::size_t n = std::size_t(h.width) * h.height;
    if (h.bit_depth == 16)
        png_to_bitmap(reinterpret_cast<std::uint16_t*>(buffer.get()), n, h.color_type);
    else
        png_to_bitmap(buffer.get(), n, h.color_type);
    LoadedImage image;
    image.width = int(h.width);
    image.height = int(h.height);
    image.color_type = h.color_type;
    image.resolution_x = h.resolution_x;
    image.resolution_y = h.resolution_y;
    image.resolution_known = h.unit;
    image.sample_depth = h.bit_depth == 16 ? 16 : 8;
    return finish_load(std::move(buffer), image, std::move(metadata));
}

int png_save(const char* name) {
    msg_verbose("converting colors to different format\n");
    const std::size_t n = std::size_t(image_state.width) * std::size_t(image_state.height);
    const bool sixteen = image_state.sample_depth == 16;
    const int channels = image_state.color_type == color_rgb_alpha    ? 4
                         : image_state.color_type == color_rgb        ? 3
                         : image_state.color_type == color_grey_alpha ? 2
                                                                      : 1;
    if (sixteen) {
        std::uint16_t* words = reinterpret_cast<std::uint16_t*>(image_state.buffer.get());
        bitmap_to_png(words, n, image_state.color_type);
        // PNG stores the most significant byte first.
        for (std::size_t i = 0; i < n * std::size_t(channels); ++i)
            words[i] = std::uint16_t((words[i] >> 8) | (words[i] << 8));
    } else {
        bitmap_to_png(image_state.buffer.get(), n, image_state.color_type);
    }

    msg_verbose("png initializations\n");
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> idat;
    const std::size_t bpp = std::size_t(channels) * (sixteen ? 2 : 1);
    const std::size_t row_bytes = std::size_t(image_state.width) * bpp;
    if (row_bytes * std::size_t(image_state.height) >= parallel_threshold &&
        png_image_data(image_state.buffer.get(), row_bytes, std::size_t(image_state.height), bpp, 5,
                       run_options.threads, &idat) != 0)
        return status_failed;
    int rc;
    file_ptr file;
    {
        PngWriter w;
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_handler,
                                        png_warning_handler);
        if (!w.png) return status_failed;
        w.info = png_create_info_struct(w.png);
        if (!w.info) return status_failed;
        // A packet with a NUL byte is no chunk text.
        const block& xmp = image_state.metadata.xmp;
        if (!xmp.empty() && std::memchr(xmp.data(), 0, xmp.size()) == nullptr)
            w.xmp.assign(xmp.begin(), xmp.end());
        msg_verbose("opening file for writing\n");
        file = open_file(name, "wb");
        if (!file) return status_failed;
        rc = write_png(w, file.get(), image_state.buffer.get(), &rows, idat);
        if (rc == 0) msg_verbose("freeing png object\n");
    }
    const bool closed = close_written(file);
    return rc == 0 && closed ? 0 : 1;
}

} // namespace quenfix
