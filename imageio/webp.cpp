// WebP through libwebp: still images, lossy or lossless, with alpha; an
// animation is refused. Written lossy at the quality value (95 when none was
// given; a lossless source without a quality value stays lossless),
// lossless at 100, with the ICC profile, EXIF and XMP in the
// container's chunks.
#include "imageio/webp.h"

#include <cstring>
#include <string>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/exif.h"
#include "imageio/jpeg.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

// Frees the picture's planes on every way out of the save. The flag stays false until
// WebPPictureInit has succeeded, so an early return never hands an uninitialised structure to
// WebPPictureFree.
struct picture_owner {
    WebPPicture picture;
    bool ready = false;
    ~picture_owner() {
        if (ready) WebPPictureFree(&picture);
    }
};
// Holds the encoded bytes, which grow while WebPEncode runs. The muxer refers to them without a
// copy, so this object must outlive it.
struct memory_owner {
    WebPMemoryWriter writer;
    memory_owner() { WebPMemoryWriterInit(&writer); }
    ~memory_owner() { WebPMemoryWriterClear(&writer); }
};
// Starts empty, so clearing is harmless when the assembly fails before anything was allocated.
struct data_owner {
    WebPData data;
    data_owner() { WebPDataInit(&data); }
    ~data_owner() { WebPDataClear(&data); }
};

// Every refusal says why on the error stream, as the other codecs' do.
int fail(const char* why) {
    msg_library((std::string("libwebp: ") + why).c_str());
    return status_failed;
}

const char* decode_error(VP8StatusCode code) {
    switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "the file is cut short";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "a feature this decoder does not support";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "damaged image data";
    // Any other status, such as an invalid parameter, ends up here too.
    default:
        return "not a WebP image";
    }
}

const char* encode_error(WebPEncodingError code) {
    switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return "out of memory while encoding";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
        return "the encoded picture is too large for one partition";
    case VP8_ENC_ERROR_BAD_DIMENSION:
        return "a picture size the encoder does not take";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        return "the encoded picture is larger than 4 GiB";
    default:
        return "the encoder failed";
    }
}

// The ICC, EXIF and XMP chunks of the container.
void take_metadata(const std::uint8_t* file, std::size_t size, Metadata* m) {
    // The demuxer only refers to the file's bytes, and the chunks point into them, so what is kept
    // is copied out. A file the demuxer does not take just leaves the metadata empty; the load
    // goes on.
    WebPData data{file, size};
    c_ptr<WebPDemuxer, WebPDemuxDelete> demux(WebPDemux(&data));
    if (!demux) return;
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
        if (icc_profile_usable(chunk.chunk.bytes, chunk.chunk.size))
            m->icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
        const std::uint8_t* tiff = chunk.chunk.bytes;
        std::size_t n = chunk.chunk.size;
        // Some files carry the six-byte JPEG prefix in front of the TIFF header. It is skipped so
        // that the pointer passed on starts at the header itself.
        if (n >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) tiff += 6, n -= 6;
        exif_segment_of_tiff(tiff, n, &m->exif);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux.get(), "XMP ", 1, &chunk)) {
        // A larger block is left out without failing the load.
        if (chunk.chunk.size <= max_metadata_block)
            m->xmp.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
}

} // namespace

// Reads the whole file into memory, checks its header, decodes it, and hands pixels and metadata
// to finish_load. Size and animation are checked from the header alone, before any memory is taken
// for pixels.
int webp_load(const char* name) {
    msg_verbose("webp initializations\n");
    msg_verbose("opening file for reading\n");
    byte_buffer file;
    std::size_t size = 0;
    if (read_file_bytes(name, &file, &size) != 0) return status_failed;
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(file.get(), size, &features);
    if (status != VP8_STATUS_OK) return fail(decode_error(status));
    verbose_pair("dimension is ", features.width, features.height, " pixels\n");
    if (features.has_animation) {
        msg_verbose("animated webp images are not supported\n");
        return fail("an animation, not a still picture");
    }
    if (!dimensions_valid(features.width, features.height)) return fail("picture too large");
    const bool alpha = features.has_alpha != 0;
    verbose_bit_depth(alpha ? 32 : 24);
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    const std::size_t n = std::size_t(features.width) * std::size_t(features.height);
    // With alpha, four bytes a pixel take the decoded RGBA and a fifth is working room for the
    // alpha plane. For 100 pixels that is 500 bytes: RGBA in 0 to 399, alpha set aside in 400 to
    // 499.
    byte_buffer pixels = alloc_bytes(n * (alpha ? 5 : 3));
    if (!pixels) return status_failed;
    msg_verbose("decoding webp image\n");
    std::uint8_t* b = pixels.get();
    if (alpha) {
        // RGBA at the start, then split into colours and the alpha plane
        // (from the end, so that nothing is overwritten unread).
        if (!WebPDecodeRGBAInto(file.get(), size, b, n * 4, features.width * 4))
            return fail("the image data cannot be decoded");
        // Alpha goes to the spare room past the RGBA data first, because packing the colours below
        // overwrites the places it came from.
        for (std::size_t i = n; i-- > 0;)
            b[4 * n + i] = b[4 * i + 3];
        // Packing must run forwards: the target 3i + c is never past the source 4i + c, so no
        // colour is overwritten before it is read. Pixel 2 moves from bytes 8 to 10 into bytes 6
        // to 8.
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                b[3 * i + std::size_t(c)] = b[4 * i + std::size_t(c)];
        // Closes the gap left by the packing, so that alpha directly follows the colours, the
        // layout webp_save reads at in + 3 * n. For 100 pixels it moves from 400 to 300.
        std::memmove(b + 3 * n, b + 4 * n, n);
    } else if (!WebPDecodeRGBInto(file.get(), size, b, n * 3, features.width * 3)) {
        return fail("the image data cannot be decoded");
    }
    Metadata metadata;
    take_metadata(file.get(), size, &metadata);
    LoadedImage image;
    image.width = features.width;
    image.height = features.height;
    image.color_type = alpha ? color_rgb_alpha : color_rgb;
    msg_verbose("freeing webp object\n");
    if (finish_load(std::move(pixels), image, std::move(metadata)) != status_ok)
        return status_failed;
    // Set only once finish_load has succeeded. webp_save reads it to choose lossless when no
    // quality is given.
    image_state.source_lossless = features.format == 2 ? 1 : 0; // VP8L
    return status_ok;
}

// Encodes into memory, wraps the result in a container with the metadata, and writes the file in
// one call at the end. A failure in encoding or assembling therefore comes before the output name
// is used.
int webp_save(const char* name) {
    msg_verbose("webp initializations\n");
    const int w = image_state.width, h = image_state.height;
    if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION)
        return fail("WebP holds at most 16383 pixels a side");
    const int quality = jpeg_quality(run_options.quality);
    WebPConfig config;
    if (!WebPConfigInit(&config)) return fail("library version mismatch");
    // Lossless at 100, and a lossless source stays lossless unless a
    // quality is given.
    const bool lossless =
        quality >= 100 || (run_options.quality == 0 && image_state.source_lossless);
    // A given quality of 80 is lossy at 80, and 100 is lossless at effort 75. With none given (0),
    // a lossless source is lossless too.
    config.lossless = lossless ? 1 : 0;
    config.quality = lossless ? 75 : float(quality); // effort, when lossless
    config.exact = 1;                                // colours under transparent pixels kept
    // This is a switch and not a thread count, so any number above one gives the same setting.
    config.thread_level = run_options.threads > 1 ? 1 : 0;
    picture_owner pic;
    if (!WebPPictureInit(&pic.picture)) return fail("library version mismatch");
    // Must be set before the import, which uses it to choose between keeping ARGB and converting
    // to YUV. The conversion would lose colour precision that a lossless file has to keep.
    pic.picture.use_argb = lossless ? 1 : 0;
    pic.picture.width = w;
    pic.picture.height = h;
    pic.ready = true;
    const std::size_t n = std::size_t(w) * std::size_t(h);
    const std::uint8_t* in = image_state.buffer.get();
    // Grey images are written as RGB (WebP has no grey kind).
    const bool alpha = has_alpha(image_state.color_type);
    msg_verbose("copying colors from bitmap buffer to webp object\n");
    if (alpha) {
        // The buffer has a colour block and an alpha plane, while the import wants four bytes a
        // pixel together. The import makes its own copy, so this one is released before encoding
        // begins.
        byte_buffer rgba = alloc_bytes(n * 4);
        if (!rgba) return status_failed;
        interleave_pixels(in, in + 3 * n, false, rgba.get(), n);
        if (!WebPPictureImportRGBA(&pic.picture, rgba.get(), w * 4))
            return fail("out of memory while importing the picture");
    } else if (!WebPPictureImportRGB(&pic.picture, in, w * 3)) {
        return fail("out of memory while importing the picture");
    }
    memory_owner memory;
    // WebPEncode delivers its output in pieces through this function, which finds the growing
    // buffer by way of custom_ptr. Both must be set before encoding.
    pic.picture.writer = WebPMemoryWrite;
    pic.picture.custom_ptr = &memory.writer;
    msg_verbose("encoding webp image\n");
    if (!WebPEncode(&config, &pic.picture)) return fail(encode_error(pic.picture.error_code));

    // The container with the metadata chunks the image carries.
    c_ptr<WebPMux, WebPMuxDelete> mux(WebPMuxNew());
    const char* container = "cannot build the container";
    if (!mux) return fail(container);
    const WebPData image{memory.writer.mem, memory.writer.size};
    // The 0 means the encoded bytes are not copied. They stay valid because memory is declared
    // before mux and so is destroyed after it.
    if (WebPMuxSetImage(mux.get(), &image, 0) != WEBP_MUX_OK) return fail(container);
    const Metadata& m = image_state.metadata;
    // WebP pictures are RGB: a grey profile would not describe them.
    if (!m.icc.empty() && icc_color_space(m.icc) != "RGB ") {
        msg_verbose("icc profile not carried\n");
    } else if (!m.icc.empty()) {
        msg_verbose("writing icc profile\n");
        const WebPData chunk{m.icc.data(), m.icc.size()};
        if (WebPMuxSetChunk(mux.get(), "ICCP", &chunk, 1) != WEBP_MUX_OK) return fail(container);
    }
    // The held segment has ten bytes before its TIFF data, as in a JPEG APP1 segment: two of
    // marker, two of length and six of "Exif" with two zeros. The chunk takes what follows them,
    // and a segment with nothing more writes no chunk.
    if (m.exif.size() > 10) {
        msg_verbose("writing exif info\n");
        const WebPData chunk{m.exif.data() + 10, m.exif.size() - 10};
        if (WebPMuxSetChunk(mux.get(), "EXIF", &chunk, 1) != WEBP_MUX_OK) return fail(container);
    }
    if (!m.xmp.empty()) {
        msg_verbose("writing xmp data\n");
        const WebPData chunk{m.xmp.data(), m.xmp.size()};
        if (WebPMuxSetChunk(mux.get(), "XMP ", &chunk, 1) != WEBP_MUX_OK) return fail(container);
    }
    data_owner assembled;
    // The assembly allocates a new buffer for the complete file, which data_owner releases on
    // return.
    if (WebPMuxAssemble(mux.get(), &assembled.data) != WEBP_MUX_OK) return fail(container);
    msg_verbose("opening file for writing\n");
    msg_verbose("writing image file\n");
    if (write_file_bytes(name, assembled.data.bytes, assembled.data.size) != 0)
        return status_failed;
    msg_verbose("freeing webp object\n");
    return status_ok;
}

// Needs only the header, so the first bytes of a file are enough. Bytes that are not WebP, or too
// few, give 0. The sides are widened before they are multiplied, so the product is formed in 64
// bits.
std::uint64_t webp_pixels(const std::uint8_t* head, std::size_t size) {
    int w = 0, h = 0;
    return WebPGetInfo(head, size, &w, &h) ? std::uint64_t(w) * std::uint64_t(h) : 0;
}

} // namespace quenfix
