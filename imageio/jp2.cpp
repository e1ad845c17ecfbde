#include "imageio/jp2.h"

#include <cstring>
#include <openjpeg.h>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/boxes.h"
#include "imageio/content.h"
#include "imageio/metadata.h"
#include "imageio/registry.h"

namespace quenfix {

namespace {

using codec_ptr = c_ptr<opj_codec_t, opj_destroy_codec>;
using stream_ptr = c_ptr<opj_stream_t, opj_stream_destroy>;
using image_ptr = c_ptr<opj_image_t, opj_image_destroy>;

// OpenJPEG's errors and warnings are held for the file's messages; its
// notes are not.
extern "C" void opj_error_message(const char* text, void*) {
    msg_library((std::string("OpenJPEG: ") + text).c_str());
}
extern "C" void opj_warning_message(const char* text, void*) {
    msg_library((std::string("OpenJPEG warning: ") + text).c_str());
}
extern "C" void opj_quiet(const char*, void*) {}

void set_handlers(opj_codec_t* codec) {
    opj_set_error_handler(codec, opj_error_message, nullptr);
    opj_set_warning_handler(codec, opj_warning_message, nullptr);
    opj_set_info_handler(codec, opj_quiet, nullptr);
}

// Input from a file held in memory.
struct MemoryInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

extern "C" OPJ_SIZE_T memory_read(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* in = static_cast<MemoryInput*>(user);
    const std::size_t left = in->size - in->pos;
    if (left == 0) return OPJ_SIZE_T(-1);
    const std::size_t k = n < left ? n : left;
    std::memcpy(buffer, in->data + in->pos, k);
    in->pos += k;
    return k;
}
extern "C" OPJ_OFF_T memory_skip(OPJ_OFF_T n, void* user) {
    auto* in = static_cast<MemoryInput*>(user);
    if (n < 0 && std::size_t(-n) > in->pos) return -1;
    const std::size_t target = n < 0 ? in->pos - std::size_t(-n) : in->pos + std::size_t(n);
    in->pos = target > in->size ? in->size : target;
    return n;
}
extern "C" OPJ_BOOL memory_seek(OPJ_OFF_T n, void* user) {
    auto* in = static_cast<MemoryInput*>(user);
    if (n < 0 || std::uint64_t(n) > in->size) return OPJ_FALSE;
    in->pos = std::size_t(n);
    return OPJ_TRUE;
}

// Output to an open file, from `base` on (positions are the stream's own).
struct FileOutput {
    std::FILE* file;
    off_t base;
};
extern "C" OPJ_SIZE_T file_write(void* buffer, OPJ_SIZE_T n, void* user) {
    std::FILE* f = static_cast<FileOutput*>(user)->file;
    return std::fwrite(buffer, 1, n, f) == n ? n : OPJ_SIZE_T(-1);
}
extern "C" OPJ_OFF_T file_skip(OPJ_OFF_T n, void* user) {
    return fseeko(static_cast<FileOutput*>(user)->file, n, SEEK_CUR) == 0 ? n : -1;
}
extern "C" OPJ_BOOL file_seek(OPJ_OFF_T n, void* user) {
    const FileOutput* out = static_cast<FileOutput*>(user);
    return fseeko(out->file, out->base + n, SEEK_SET) == 0 ? OPJ_TRUE : OPJ_FALSE;
}

void put_box_head(std::vector<std::uint8_t>* out, std::uint32_t length, const char* type) {
    std::uint8_t head[8];
    put_be32(head, length);
    std::memcpy(head + 4, type, 4);
    out->insert(out->end(), head, head + 8);
}

// The boxes of a JP2 file before its code stream, with the ICC profile in
// its colour box (method 2): what OpenJPEG 2.5.0 cannot write itself (it
// asserts on a profile). The code stream box runs to the end of the file.
std::vector<std::uint8_t> jp2_boxes(const opj_image_t* img, const block& icc) {
    std::vector<std::uint8_t> b;
    put_box_head(&b, 12, "jP  ");
    for (std::uint8_t x : {0x0D, 0x0A, 0x87, 0x0A})
        b.push_back(x);
    put_box_head(&b, 20, "ftyp");
    for (const char* word : {"jp2 ", "\0\0\0\0", "jp2 "})
        b.insert(b.end(), word, word + 4);
    const std::uint32_t ihdr = 8 + 14, colr = 8 + 3 + std::uint32_t(icc.size());
    put_box_head(&b, 8 + ihdr + colr, "jp2h");
    put_box_head(&b, ihdr, "ihdr");
    std::uint8_t fields[14] = {};
    put_be32(fields, img->y1);
    put_be32(fields + 4, img->x1);
    fields[8] = std::uint8_t(img->numcomps >> 8);
    fields[9] = std::uint8_t(img->numcomps);
    fields[10] = 7; // 8-bit unsigned samples
    fields[11] = 7; // wavelet compression
    b.insert(b.end(), fields, fields + 14);
    put_box_head(&b, colr, "colr");
    for (std::uint8_t x : {2, 0, 0}) // method 2: a restricted ICC profile
        b.push_back(x);
    b.insert(b.end(), icc.begin(), icc.end());
    put_box_head(&b, 0, "jp2c");
    return b;
}

// The class of an ICC profile (its colour-space field), or other.
int icc_family(const opj_image_t* img) {
    if (!img->icc_profile_buf || img->icc_profile_len < 20) return family_other;
    const char* cs = reinterpret_cast<const char*>(img->icc_profile_buf) + 16;
    if (std::memcmp(cs, "RGB ", 4) == 0) return family_rgb;
    if (std::memcmp(cs, "GRAY", 4) == 0) return family_grey;
    return family_other;
}

int family_of(const opj_image_t* img, bool bare_stream) {
    switch (img->color_space) {
    case OPJ_CLRSPC_SRGB:
        return family_rgb;
    case OPJ_CLRSPC_GRAY:
        return family_grey;
    case OPJ_CLRSPC_UNSPECIFIED:
        if (bare_stream) return img->numcomps >= 3 ? family_rgb : family_grey;
        return icc_family(img);
    default:
        return icc_family(img);
    }
}

// Most tile-components a code stream may declare: OpenJPEG keeps about a
// kilobyte and a half for each from the header on, before any data is
// read, and real files have a few thousand.
constexpr std::uint64_t max_tile_components = 65536;

// The code stream of a file: the whole of a bare one, or the contents of
// a JP2 file's code stream box. Null when there is none.
const std::uint8_t* code_stream(const std::uint8_t* file, std::size_t size, bool bare,
                                std::size_t* length) {
    if (bare) {
        *length = size;
        return file;
    }
    const Boxes boxes{file, size};
    Box stream;
    if (!boxes.find(0, size, "jp2c", &stream)) return nullptr;
    *length = stream.end - stream.body;
    return file + stream.body;
}

// Whether the SIZ segment's tile and component counts are ones a decoder
// can hold: checked before OpenJPEG reads the header, which allocates
// its structures for every tile and component it declares. A segment
// that cannot be read here is left for OpenJPEG to refuse.
bool siz_within_limits(const std::uint8_t* cs, std::size_t size) {
    if (size < 2 + 2 + 38 || cs[0] != 0xFF || cs[1] != 0x4F || cs[2] != 0xFF || cs[3] != 0x51)
        return true;
    const std::uint8_t* siz = cs + 6; // past Lsiz
    const std::uint64_t x = get_be32(siz + 2), y = get_be32(siz + 6);
    const std::uint64_t tw = get_be32(siz + 18), th = get_be32(siz + 22);
    const std::uint64_t tx0 = get_be32(siz + 26), ty0 = get_be32(siz + 30);
    const std::uint64_t components = get_be16(siz + 34);
    if (tw == 0 || th == 0 || x <= tx0 || y <= ty0) return true;
    const std::uint64_t tiles = ((x - tx0 + tw - 1) / tw) * ((y - ty0 + th - 1) / th);
    return tiles * components <= max_tile_components;
}

int read(const std::uint8_t* file, std::size_t size, ContentReader& reader) {
    const bool bare = content_format_of(file, size) == format_jpc;
    std::size_t stream_length = 0;
    const std::uint8_t* cs = code_stream(file, size, bare, &stream_length);
    if (cs && !siz_within_limits(cs, stream_length)) {
        msg_library("jpeg 2000: tile or component counts out of bounds");
        return status_failed;
    }
    codec_ptr codec(opj_create_decompress(bare ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!codec) return status_failed;
    set_handlers(codec.get());
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(codec.get(), &params)) return status_failed;
    opj_codec_set_threads(codec.get(), reader.threads);

    MemoryInput input{file, size, 0};
    stream_ptr stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!stream) return status_failed;
    opj_stream_set_user_data(stream.get(), &input, nullptr);
    opj_stream_set_user_data_length(stream.get(), size);
    opj_stream_set_read_function(stream.get(), memory_read);
    opj_stream_set_skip_function(stream.get(), memory_skip);
    opj_stream_set_seek_function(stream.get(), memory_seek);

    opj_image_t* raw = nullptr;
    const bool header_read = opj_read_header(stream.get(), codec.get(), &raw);
    image_ptr img(raw);
    if (!header_read || !img) return status_failed;
    // Refuse sizes that no decode could hold before decoding anything.
    const std::uint64_t w = img->x1 > img->x0 ? img->x1 - img->x0 : 0;
    const std::uint64_t h = img->y1 > img->y0 ? img->y1 - img->y0 : 0;
    if (w == 0 || h == 0 || w * h > max_content_pixels || img->numcomps == 0) return status_failed;
    if (!opj_decode(codec.get(), stream.get(), img.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
        return status_failed;

    const opj_image_comp_t& c0 = img->comps[0];
    ContentImage image;
    image.width = int(c0.w);
    image.height = int(c0.h);
    image.family = family_of(img.get(), bare);
    image.precision = int(c0.prec);
    const unsigned used = image.family == family_rgb ? 3 : 1;
    if (img->numcomps < used) image.family = family_other;
    for (unsigned k = 0; k < used && k < img->numcomps; ++k) {
        const opj_image_comp_t& c = img->comps[k];
        if (!c.data || c.dx != 1 || c.dy != 1 || c.w != w || c.h != h || c.sgnd ||
            c.prec != c0.prec)
            image.regular = false;
    }
    std::uint8_t* bitmap = reader.begin(image);
    if (!bitmap) return status_failed;
    if (img->icc_profile_buf && icc_profile_usable(img->icc_profile_buf, img->icc_profile_len))
        reader.metadata.icc.assign(img->icc_profile_buf,
                                   img->icc_profile_buf + img->icc_profile_len);
    const opj_image_t* decoded = img.get();
    planes_to_bitmap(bitmap, image.width, image.height, int(used), reader.threads,
                     [decoded](int k, std::size_t i) {
                         return std::uint8_t(decoded->comps[k].data[i]); // its low 8 bits
                     });
    return status_ok;
}

// The bitmap as an OpenJPEG image: one component for grey, three for RGB.
image_ptr image_from_bitmap(int threads) {
    const int w = image_state.width, h = image_state.height;
    const bool grey = image_state.color_depth == 8;
    const int count = grey ? 1 : 3;
    opj_image_cmptparm_t parms[3];
    std::memset(parms, 0, sizeof parms);
    for (opj_image_cmptparm_t& p : parms) {
        p.dx = p.dy = 1;
        p.w = OPJ_UINT32(w);
        p.h = OPJ_UINT32(h);
        p.prec = 8;
        p.sgnd = 0;
    }
    image_ptr img(
        opj_image_create(OPJ_UINT32(count), parms, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!img) return img;
    img->x0 = img->y0 = 0;
    img->x1 = OPJ_UINT32(w);
    img->y1 = OPJ_UINT32(h);
    opj_image_t* dst = img.get();
    bitmap_to_planes(count, threads,
                     [dst](int k, std::size_t i, std::uint8_t v) { dst->comps[k].data[i] = v; });
    return img;
}

// The image as a code stream (bare), or a JP2 file: OpenJPEG's own boxes,
// or ours around its code stream when a profile goes in the colour box.
int encode(opj_image_t* img, bool bare, const block* icc, std::FILE* file) {
    FileOutput output{file, 0};
    if (icc) {
        const std::vector<std::uint8_t> boxes = jp2_boxes(img, *icc);
        if (std::fwrite(boxes.data(), 1, boxes.size(), file) != boxes.size()) return status_failed;
        output.base = off_t(boxes.size());
    }
    const bool stream_only = bare || icc;
    codec_ptr codec(opj_create_compress(stream_only ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!codec) return status_failed;
    set_handlers(codec.get());
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    p.cp_disto_alloc = 1;
    const std::uint64_t raw = std::uint64_t(img->x1) * img->y1 * img->numcomps;
    p.tcp_rates[0] = jp2_rate(run_options.quality, raw, !bare, icc ? icc->size() : 0);
    p.irreversible = 0;
    p.numresolution = jp2_resolutions(int(img->x1), int(img->y1));
    p.tcp_mct = img->numcomps == 3 ? 1 : 0;
    if (!opj_setup_encoder(codec.get(), &p, img)) return status_failed;
    opj_codec_set_threads(codec.get(), run_options.threads);

    stream_ptr stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!stream) return status_failed;
    opj_stream_set_user_data(stream.get(), &output, nullptr);
    opj_stream_set_write_function(stream.get(), file_write);
    opj_stream_set_skip_function(stream.get(), file_skip);
    opj_stream_set_seek_function(stream.get(), file_seek);
    if (!opj_start_compress(codec.get(), img, stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
        return status_failed;
    return status_ok;
}

int save(const char* name, bool bare) {
    content_write_begin();
    image_ptr img = image_from_bitmap(run_options.threads);
    if (!img) return status_failed;
    // A JP2 file's colour box holds the profile (the code stream has no box).
    const block& icc = image_state.metadata.icc;
    const bool grey = image_state.color_depth == 8;
    const bool carry = !icc.empty() && !bare && icc_color_space(icc) == (grey ? "GRAY" : "RGB ");
    if (carry) msg_verbose("writing icc profile\n");
    if (!icc.empty() && !carry) msg_verbose("icc profile not carried\n");
    return content_write(name, [&](std::FILE* file) {
        return encode(img.get(), bare, carry ? &icc : nullptr, file);
    });
}

} // namespace

float jp2_rate(int quality, std::uint64_t raw_bytes, bool container, std::uint64_t extra_room) {
    if (quality >= 100) return 0; // lossless
    const double r = quality <= 0 ? 0.95 : quality / 100.0;
    const double budget = r * double(raw_bytes);
    // OpenJPEG's rate control overshoots its budget by a few marker bytes and
    // leaves the JP2 boxes partly out of it: keep room for both, unless the
    // budget is too small for any room at all.
    const double room = (container ? 192 : 64) + double(extra_room);
    const double stream = budget > 2 * room ? budget - room : budget;
    return float(double(raw_bytes) / stream);
}

int jp2_resolutions(int width, int height) {
    int smaller = width < height ? width : height;
    int levels = 1;
    while (smaller >= 2 && levels < 6) {
        smaller /= 2;
        ++levels;
    }
    return levels;
}

std::uint64_t jp2_pixels(const std::uint8_t* head, std::size_t size) {
    // The image header box of a JP2 file, or the SIZ segment of a code stream.
    for (std::size_t i = 0; i + 12 <= size; ++i) {
        if (std::memcmp(head + i, "ihdr", 4) == 0)
            return std::uint64_t(get_be32(head + i + 4)) * get_be32(head + i + 8);
        if (head[i] == 0xFF && head[i + 1] == 0x51 && i + 22 <= size) {
            const std::uint32_t x = get_be32(head + i + 6), y = get_be32(head + i + 10);
            const std::uint32_t x0 = get_be32(head + i + 14), y0 = get_be32(head + i + 18);
            return std::uint64_t(x > x0 ? x - x0 : 0) * (y > y0 ? y - y0 : 0);
        }
    }
    return 0;
}

int jp2_load(const char* name) {
    return content_read(name, read);
}
int jp2_save(const char* name) {
    return save(name, false);
}
int jpc_save(const char* name) {
    return save(name, true);
}

} // namespace quenfix
