#include "imageio/content.h"

#include <cstring>

#include "engine/parallel.h"
#include "frontend/messages.h"
#include "frontend/run_options.h"
#include "imageio/bmp.h"
#include "imageio/image_state.h"
#include "imageio/jp2.h"
#include "imageio/jpeg.h"
#include "imageio/mif.h"
#include "imageio/pgx.h"
#include "imageio/pnm.h"
#include "imageio/ras.h"

namespace quenfix {

namespace {

// Content signatures in registry order; the first that matches wins.
struct Signature {
    int format;
    std::size_t min_size; // bytes that must be present
    std::size_t offset;
    const char* magic;
    std::size_t length;
};
constexpr Signature signatures[] = {
    {format_mif, 4, 0, "MIF\n", 4},    {format_pnm, 2, 0, "P", 1}, // and a digit, checked below
    {format_bmp, 2, 0, "BM", 2},       {format_ras, 4, 0, "\x59\xA6\x6A\x95", 4},
    {format_jp2, 16, 4, "jP  ", 4},    {format_jpc, 2, 0, "\xFF\x4F", 2},
    {format_jpg, 2, 0, "\xFF\xD8", 2}, {format_pgx, 2, 0, "PG", 2},
};

const ContentCodec* codec_for(int format) {
    switch (format) {
    case format_mif:
        return &mif_codec;
    case format_pnm:
        return &pnm_codec;
    case format_ras:
        return &ras_codec;
    case format_jp2:
    case format_jpc:
        return &jp2_codec;
    case format_pgx:
        return &pgx_codec;
    default:
        return nullptr;
    }
}

void verbose_report(int width, int height, int depth) {
    verbose_pair("dimension is ", width, height, " pixels\n");
    verbose_bit_depth(depth);
}

} // namespace

int content_format_of(const std::uint8_t* head, std::size_t size) {
    for (const Signature& s : signatures) {
        if (size < s.min_size || size < s.offset + s.length) continue;
        if (std::memcmp(head + s.offset, s.magic, s.length) != 0) continue;
        if (s.format == format_pnm && (size < 2 || head[1] < '0' || head[1] > '9')) continue;
        return s.format;
    }
    return -1;
}

int write_head_and_body(ContentOutput& out, std::FILE* file) {
    if (!out.head.empty() &&
        std::fwrite(out.head.data(), 1, out.head.size(), file) != out.head.size())
        return 1;
    if (out.body_size && std::fwrite(out.body, 1, out.body_size, file) != out.body_size) return 1;
    return 0;
}

int grey_body(ContentOutput* out, int threads) {
    const std::size_t n = std::size_t(image_state.width) * std::size_t(image_state.height);
    out->owned = alloc_bytes(n);
    if (!out->owned) return 1;
    std::uint8_t* body = out->owned.get();
    bitmap_to_planes(1, threads, [body](int, std::size_t i, std::uint8_t v) { body[i] = v; });
    out->body = body;
    out->body_size = n;
    return 0;
}

int content_load(const char* name) {
    msg_verbose("jasper initializations\n");
    msg_verbose("opening file for reading\n");
    // The first bytes tell the format; BMP and JPEG go to our own readers
    // (which read the file themselves and set the resolution it carries).
    std::uint8_t head[16];
    std::size_t head_size = 0;
    {
        file_ptr probe = open_file(name, "rb");
        if (!probe) return 1;
        head_size = std::fread(head, 1, sizeof head, probe.get());
    }
    const int format = content_format_of(head, head_size);
    if (format == format_bmp || format == format_jpg) {
        const int rc = format == format_bmp ? bmp_load(name) : jpeg_load(name);
        if (rc == 0) image_state.content_format = format;
        return rc;
    }
    const ContentCodec* codec = codec_for(format);
    if (!codec) return 1;
    byte_buffer file;
    std::size_t size = 0;
    if (read_file_bytes(name, &file, &size) != 0 || content_format_of(file.get(), size) != format)
        return 1;

    msg_verbose("decoding jasper image\n");
    ContentImage image;
    if (codec->decode(file.get(), size, &image) != 0) return 1;
    if (!dimensions_valid(image.width, image.height)) return 1;
    const int depth = image.family == family_grey ? 8 : 24;

    msg_verbose("allocating memory for uncompressed bitmap image\n");
    byte_buffer pixels = alloc_bytes(color_bytes(image.width, image.height));
    if (!pixels) return 1;
    verbose_report(image.width, image.height, image.family == family_other ? 0 : depth);
    // Grey and RGB only, 8-bit, every component the full picture.
    if (image.family == family_other || image.precision != 8 || !image.regular) return 1;

    msg_verbose("copying colors from jasper object to bitmap buffer\n");
    if (codec->copy(file.get(), size, image, pixels.get(), run_options.threads) != 0) return 1;
    msg_verbose("freeing jasper object\n");

    image_state.buffer = std::move(pixels);
    image_state.width = image.width;
    image_state.height = image.height;
    image_state.color_depth = image_state.bmp_bit_count = depth;
    image_state.color_type = depth == 8 ? color_grey : color_rgb;
    image_state.content_format = format;
    // These formats carry no resolution: the start-up default, whatever the
    // file before this one had.
    image_state.resolution_x = image_state.resolution_y = 2835.0;
    image_state.resolution_known = 1;
    return 0;
}

int content_save(const char* name) {
    const int format = image_state.content_format;
    if (format == format_bmp) return bmp_save(name);
    if (format == format_jpg) return jpeg_save(name);
    const ContentCodec* codec = codec_for(format);
    if (!codec) return 1;

    msg_verbose("jasper initializations\n");
    msg_verbose("copying colors from bitmap buffer to jasper object\n");
    ContentOutput out;
    if (codec->prepare(&out, run_options.threads) != 0) return 1;
    msg_verbose("opening file for writing\n");
    file_ptr file = open_file(name, "wb");
    if (!file) return 1;
    msg_verbose("encoding jasper image\n");
    const int rc = codec->write(out, file.get());
    msg_verbose("writing image file\n");
    const bool closed = close_written(file);
    if (rc != 0 || !closed) return 1;
    msg_verbose("freeing jasper object\n");
    return 0;
}

} // namespace quenfix
