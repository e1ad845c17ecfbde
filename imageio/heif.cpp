// HEIF (HEIC) and AVIF through libheif: the primary image, 8-bit, or 10 and
// 12-bit widened to 16 bits, with its alpha, turned and mirrored as the
// file declares, with its EXIF data (then marked upright), ICC profile and
// XMP. Written at the quality value (lossless at 100 where the encoder
// can), HEVC for HEIC, AV1 for AVIF, with the same blocks; a 16-bit picture
// at 10 bits where the encoder takes them.
#include "imageio/heif.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <libheif/heif.h>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/boxes.h"
#include "imageio/codec.h"
#include "imageio/exif.h"
#include "imageio/format_modules.h"
#include "imageio/jpeg.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

using context_ptr = c_ptr<heif_context, heif_context_free>;
using handle_ptr = c_ptr<heif_image_handle, heif_image_handle_release>;
using heif_image_ptr = c_ptr<heif_image, heif_image_release>;
using encoder_ptr = c_ptr<heif_encoder, heif_encoder_release>;

bool ok(const heif_error& e) {
    if (e.code == heif_error_Ok) return true;
    msg_library((std::string("libheif: ") + (e.message ? e.message : "error")).c_str());
    return false;
}

// The EXIF block of the primary image (a 4-byte offset, then the TIFF data
// from that offset on) and its colour profile.
void take_metadata(const heif_image_handle* h, int width, int height, Metadata* m) {
    heif_item_id id;
    if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) == 1) {
        const std::size_t size = heif_image_handle_get_metadata_size(h, id);
        if (size > max_metadata_block) msg_verbose("exif info not carried\n");
        std::vector<std::uint8_t> exif(size <= max_metadata_block ? size : 0);
        if (size > 4 && size <= max_metadata_block &&
            heif_image_handle_get_metadata(h, id, exif.data()).code == heif_error_Ok) {
            const std::size_t offset = 4 + std::size_t(get_be32(exif.data()));
            if (offset < size &&
                exif_segment_of_tiff(exif.data() + offset, size - offset, &m->exif) == 0)
                // libheif has turned the pixels as the file says: upright now.
                exif_mark_upright(m->exif.data(), m->exif.size(), std::uint32_t(width),
                                  std::uint32_t(height));
        }
    }
    // XMP: a "mime" item of type application/rdf+xml.
    heif_item_id ids[16];
    const int mime = heif_image_handle_get_list_of_metadata_block_IDs(h, "mime", ids, 16);
    for (int k = 0; k < mime; ++k) {
        const char* content = heif_image_handle_get_metadata_content_type(h, ids[k]);
        const std::size_t size = heif_image_handle_get_metadata_size(h, ids[k]);
        if (!content || std::strcmp(content, "application/rdf+xml") != 0 || size == 0) continue;
        if (size > max_metadata_block) {
            msg_verbose("xmp data not carried\n");
            break;
        }
        block xmp(size);
        if (heif_image_handle_get_metadata(h, ids[k], xmp.data()).code == heif_error_Ok)
            m->xmp = std::move(xmp);
        break;
    }
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        const std::size_t size = heif_image_handle_get_raw_color_profile_size(h);
        std::vector<std::uint8_t> icc(size);
        if (size > 0 &&
            heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok &&
            icc_profile_usable(icc.data(), icc.size()))
            m->icc = std::move(icc);
    }
}

// Whether a grid names one tile more than once: no encoder writes that, and
// it lets a file of a few kilobytes declare a picture of hundreds of
// megapixels that libheif decodes whole (3.6 GB for 1.7 KB).
bool grid_repeats_tiles(const std::uint8_t* data, std::size_t size) {
    const Boxes file{data, size};
    Box meta, iref, b;
    if (!file.find(0, size, "meta", &meta) || !file.find(meta.body + 4, meta.end, "iref", &iref) ||
        iref.body + 4 > iref.end)
        return false;
    const std::size_t id = data[iref.body] == 0 ? 2 : 4; // version 0: 16-bit item numbers
    for (std::size_t at = iref.body + 4; file.at(at, iref.end, &b); at = b.end) {
        if (std::memcmp(b.type, "dimg", 4) != 0 || b.body + id + 2 > b.end) continue;
        const std::size_t count = get_be16(data + b.body + id);
        const std::size_t first = b.body + id + 2;
        if (first + count * id > b.end) return true;
        std::vector<std::uint32_t> tiles(count);
        for (std::size_t k = 0; k < count; ++k)
            tiles[k] = id == 2 ? get_be16(data + first + k * id) : get_be32(data + first + k * id);
        std::sort(tiles.begin(), tiles.end());
        if (std::adjacent_find(tiles.begin(), tiles.end()) != tiles.end()) return true;
    }
    return false;
}

// Threads an encoder or decoder starts besides the ones it is given: x265's
// frame and lookahead threads, libde265's and dav1d's own.
constexpr int library_threads = 8;

// Address space an encoder or decoder takes for each pixel and besides, with
// room to spare: x265 and aom keep several frames of reference and
// analysis data.
constexpr std::uint64_t codec_bytes_per_pixel = 16;
constexpr std::uint64_t codec_base_bytes = std::uint64_t(96) << 20;
constexpr std::uint64_t thread_stack_bytes = std::uint64_t(8) << 20;

// Whether the codec's threads and memory can be had: under a process or
// address-space limit x265 and libde265 wait for ever for a thread they
// could not start, so the file fails here instead.
bool codec_room(int threads, int width, int height) {
    const int wanted = threads + library_threads + 1;
    const std::uint64_t room = std::uint64_t(wanted) * thread_stack_bytes + codec_base_bytes +
                               codec_bytes_per_pixel * std::uint64_t(width) * std::uint64_t(height);
    if (address_space_room(room) && threads_available(wanted) >= wanted) return true;
    msg_library("libheif: no room for the codec's threads");
    return false;
}

int save(const char* name, heif_compression_format format) {
    // libaom 3.6 asserts on the 10-bit 4:2:0 and 4:4:4 input libheif 1.15
    // gives it, but encodes 10-bit 4:2:2: a 16-bit picture goes out so,
    // and at 8 bits where every chroma sample must stay (lossless) or with
    // alpha (its 10-bit monochrome plane fails too), whoever calls.
    const int quality = jpeg_quality(run_options.quality);
    const bool lossless = quality >= 100;
    const bool av1 = format == heif_compression_AV1;
    if (av1 && image_state.sample_depth == 16 && (lossless || has_alpha(image_state.color_type))) {
        msg_verbose("reducing 16 bit samples to 8 bit\n");
        reduce_bitmap_to_8_bits();
    }
    msg_verbose("heif initializations\n");
    const int w = image_state.width, h = image_state.height;
    const bool alpha = has_alpha(image_state.color_type);
    context_ptr context(heif_context_alloc());
    if (!context) return status_failed;
    heif_encoder* raw_encoder = nullptr;
    if (!ok(heif_context_get_encoder_for_format(context.get(), format, &raw_encoder)))
        return status_failed;
    encoder_ptr encoder(raw_encoder);
    if (av1 && image_state.sample_depth == 16)
        heif_encoder_set_parameter_string(encoder.get(), "chroma", "422");
    if (lossless) {
        // Lossless where the encoder can: every chroma sample kept, and
        // below the colours coded as they are (the identity matrix).
        heif_encoder_set_lossless(encoder.get(), 1);
        heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
    } else if (!ok(heif_encoder_set_lossy_quality(encoder.get(), quality))) {
        return status_failed;
    }
    // The run's threads, where the encoder takes such a parameter; x265
    // gets a pool of that size instead of one thread per processor.
    heif_encoder_set_parameter_integer(encoder.get(), "threads", run_options.threads);
    if (format == heif_compression_HEVC)
        heif_encoder_set_parameter_string(encoder.get(), "x265:pools",
                                          std::to_string(run_options.threads).c_str());
    if (!codec_room(run_options.threads, w, h)) return status_failed;

    // A 16-bit picture goes out at 10 bits (rounded) where the encoder
    // takes them.
    const bool deep = image_state.sample_depth == 16;
    heif_image* raw_image = nullptr;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    if (!ok(heif_image_create(w, h, heif_colorspace_RGB, chroma, &raw_image))) return status_failed;
    heif_image_ptr image(raw_image);
    if (!ok(heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, deep ? 10 : 8)))
        return status_failed;
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane) return status_failed;
    msg_verbose("copying colors from bitmap buffer to heif object\n");
    const std::uint8_t* in = image_state.buffer.get();
    const std::size_t n = std::size_t(w) * std::size_t(h);
    for (int y = 0; y < h; ++y) {
        const std::size_t first = std::size_t(y) * std::size_t(w);
        std::uint8_t* row = plane + std::size_t(y) * std::size_t(stride);
        if (!deep) {
            interleave_pixels(in + 3 * first, alpha ? in + 3 * n + first : nullptr, false, row,
                              std::size_t(w));
            continue;
        }
        const auto* words = reinterpret_cast<const std::uint16_t*>(in);
        const std::size_t channels = alpha ? 4 : 3;
        for (std::size_t x = 0; x < std::size_t(w); ++x)
            for (std::size_t k = 0; k < channels; ++k) {
                const std::uint32_t v =
                    k < 3 ? words[3 * (first + x) + k] : words[3 * n + first + x];
                const std::uint32_t ten = (v * 1023 + 32767) / 65535;
                row[2 * (channels * x + k)] = std::uint8_t(ten);
                row[2 * (channels * x + k) + 1] = std::uint8_t(ten >> 8);
            }
    }
    if (lossless) {
        heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
        if (!nclx) return status_failed;
        nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
        nclx->full_range_flag = 1;
        const bool set = ok(heif_image_set_nclx_color_profile(image.get(), nclx));
        heif_nclx_color_profile_free(nclx);
        if (!set) return status_failed;
    }
    const block& icc = image_state.metadata.icc;
    // The pictures are RGB: a grey profile would not describe them.
    if (!icc.empty() && icc_color_space(icc) != "RGB ") {
        msg_verbose("icc profile not carried\n");
    } else if (!icc.empty()) {
        msg_verbose("writing icc profile\n");
        if (!ok(heif_image_set_raw_color_profile(image.get(), "prof", icc.data(), icc.size())))
            return status_failed;
    }
    msg_verbose("encoding heif image\n");
    heif_image_handle* raw_handle = nullptr;
    if (!ok(heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr,
                                      &raw_handle)))
        return status_failed;
    handle_ptr handle(raw_handle);
    const block& exif = image_state.metadata.exif;
    if (exif.size() > 10) {
        msg_verbose("writing exif info\n");
        if (!ok(heif_context_add_exif_metadata(context.get(), handle.get(), exif.data() + 10,
                                               int(exif.size() - 10))))
            return status_failed;
    }
    const block& xmp = image_state.metadata.xmp;
    if (!xmp.empty()) {
        msg_verbose("writing xmp data\n");
        if (!ok(heif_context_add_XMP_metadata(context.get(), handle.get(), xmp.data(),
                                              int(xmp.size()))))
            return status_failed;
    }
    msg_verbose("opening file for writing\n");
    msg_verbose("writing image file\n");
    if (!ok(heif_context_write_to_file(context.get(), name))) return status_failed;
    msg_verbose("freeing heif object\n");
    return status_ok;
}

int load(const char* name) {
    msg_verbose("heif initializations\n");
    msg_verbose("opening file for reading\n");
    byte_buffer file;
    std::size_t size = 0;
    if (read_file_bytes(name, &file, &size) != 0) return status_failed;
    if (grid_repeats_tiles(file.get(), size)) {
        msg_library("libheif: a grid that repeats its tiles, not a picture an encoder writes");
        return status_failed;
    }
    // 2.4 GB for a 627-byte file whose grid layout lay past its idat box.
    if (items_past_the_end(file.get(), size)) {
        msg_library("libheif: an item's data lies past its end");
        return status_failed;
    }
    context_ptr context(heif_context_alloc());
    if (!context ||
        !ok(heif_context_read_from_memory_without_copy(context.get(), file.get(), size, nullptr)))
        return status_failed;
    // A grid's tiles are decoded on the run's threads, and not at all when
    // the threads cannot be had.
    heif_context_set_max_decoding_threads(context.get(),
                                          run_options.threads > 1 ? run_options.threads : 0);
    heif_image_handle* raw_handle = nullptr;
    if (!ok(heif_context_get_primary_image_handle(context.get(), &raw_handle)))
        return status_failed;
    handle_ptr handle(raw_handle);
    // The size as shown (turns applied), checked before anything is decoded.
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    verbose_pair("dimension is ", w, h, " pixels\n");
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    verbose_bit_depth(bits > 0 ? bits : 8);
    if (!dimensions_valid(w, h)) return status_failed;
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    // 10 and 12 bits are kept, widened to 16 by bit replication.
    const bool deep = bits > 8;
    if (deep) msg_verbose("keeping 16 bit samples\n");
    msg_verbose("decoding heif image\n");
    if (!codec_room(run_options.threads, w, h)) return status_failed;
    heif_image* raw_image = nullptr;
    const heif_chroma chroma =
        deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    if (!ok(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, nullptr)))
        return status_failed;
    heif_image_ptr image(raw_image);
    if (heif_image_get_width(image.get(), heif_channel_interleaved) != w ||
        heif_image_get_height(image.get(), heif_channel_interleaved) != h)
        return status_failed;
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane) return status_failed;
    const int plane_bits =
        deep ? heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) : 8;
    if (deep && plane_bits != 10 && plane_bits != 12) return status_failed;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    const std::size_t n = std::size_t(w) * std::size_t(h);
    byte_buffer pixels = alloc_bytes(n * (alpha ? 5 : 3) * (deep ? 2 : 1));
    if (!pixels) return status_failed;
    msg_verbose("copying colors from heif object to bitmap buffer\n");
    std::uint8_t* b = pixels.get();
    if (deep) {
        auto* words = reinterpret_cast<std::uint16_t*>(b);
        const int up = 16 - plane_bits, down = plane_bits - up;
        const std::size_t channels = alpha ? 4 : 3;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = plane + std::size_t(y) * std::size_t(stride);
            const std::size_t first = std::size_t(y) * std::size_t(w);
            for (std::size_t x = 0; x < std::size_t(w); ++x)
                for (std::size_t k = 0; k < channels; ++k) {
                    const std::size_t at = 2 * (channels * x + k);
                    const unsigned v =
                        unsigned(row[at] | (row[at + 1] << 8)) & ((1u << plane_bits) - 1);
                    const std::uint16_t wide = std::uint16_t((v << up) | (v >> down));
                    if (k < 3)
                        words[3 * (first + x) + k] = wide;
                    else
                        words[3 * n + first + x] = wide;
                }
        }
    } else {
        for (int y = 0; y < h; ++y) {
            const std::size_t first = std::size_t(y) * std::size_t(w);
            split_pixels(plane + std::size_t(y) * std::size_t(stride), b + 3 * first,
                         alpha ? b + 3 * n + first : nullptr, std::size_t(w));
        }
    }
    Metadata metadata;
    take_metadata(handle.get(), w, h, &metadata);
    LoadedImage loaded;
    loaded.width = w;
    loaded.height = h;
    loaded.color_type = alpha ? color_rgb_alpha : color_rgb;
    loaded.sample_depth = deep ? 16 : 8;
    msg_verbose("freeing heif object\n");
    return finish_load(std::move(pixels), loaded, std::move(metadata));
}

// libheif is C++ behind its C interface and lets exceptions through it
// (std::system_error when a thread cannot be started, std::bad_alloc):
// they fail the file here.
template <class Step> int guarded(Step step) {
    try {
        return step();
    } catch (const std::exception& e) {
        msg_library((std::string("libheif: ") + e.what()).c_str());
    } catch (...) {
        msg_library("libheif: unknown error");
    }
    return status_failed;
}

} // namespace

int heif_load(const char* name) {
    return guarded([name] { return load(name); });
}
int heic_save(const char* name) {
    return guarded([name] { return save(name, heif_compression_HEVC); });
}
int avif_save(const char* name) {
    return guarded([name] { return save(name, heif_compression_AV1); });
}

const char* heif_libraries() {
    static const std::string text = [] {
        std::string names[2];
        const heif_decoder_descriptor* decoders[16];
        const int d = heif_get_decoder_descriptors(heif_compression_undefined, decoders, 16);
        for (int k = 0; k < d; ++k)
            names[0] +=
                std::string(k ? ", " : "") + heif_decoder_descriptor_get_id_name(decoders[k]);
        const heif_encoder_descriptor* encoders[16];
        const int e = heif_context_get_encoder_descriptors(nullptr, heif_compression_undefined,
                                                           nullptr, encoders, 16);
        for (int k = 0; k < e; ++k)
            names[1] +=
                std::string(k ? ", " : "") + heif_encoder_descriptor_get_id_name(encoders[k]);
        return "libheif - HEIF and AVIF software (decoders " + names[0] + "; encoders " + names[1] +
               ") " + heif_get_version() + "\n";
    }();
    return text.c_str();
}

} // namespace quenfix

// What the program takes from this file when it is a module of its own.
extern "C" const quenfix::HeifModule quenfix_heif_module = {
    quenfix::format_module_version, quenfix::heif_load, quenfix::heic_save, quenfix::avif_save,
    quenfix::heif_libraries};
// Its version, read from the file before it is loaded.
extern "C" [[gnu::used]] const char quenfix_heif_mark[] = "quenfix-module:" QUENFIX_MODULE_TABLES;
