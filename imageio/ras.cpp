#include "imageio/ras.h"

#include "engine/parallel.h"
#include "imageio/bytes.h"
#include "imageio/image_state.h"

namespace quenfix {

namespace {

constexpr std::uint32_t ras_magic = 0x59A66A95;
constexpr std::uint32_t type_old = 0, type_standard = 1, type_rle = 2, type_rgb = 3;

// The whole pixel data, unpacked from run-length coding: 0x80 0 is one 0x80,
// 0x80 n v is n + 1 bytes v, any other byte stands for itself.
int unpack_rle(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t wanted) {
    std::size_t i = 0, o = 0;
    while (o < wanted) {
        if (i >= size) return 1;
        const std::uint8_t b = in[i++];
        if (b != 0x80) {
            out[o++] = b;
            continue;
        }
        if (i >= size) return 1;
        const std::size_t n = in[i++];
        if (n == 0) {
            out[o++] = 0x80;
            continue;
        }
        if (i >= size) return 1;
        const std::uint8_t v = in[i++];
        for (std::size_t k = 0; k <= n && o < wanted; ++k)
            out[o++] = v;
    }
    return 0;
}

// The colour map as three planes of entries (all reds, all greens, all blues).
bool map_is_grey(const std::uint8_t* map, std::size_t entries) {
    for (std::size_t k = 0; k < entries; ++k)
        if (map[k] != map[entries + k] || map[k] != map[2 * entries + k]) return false;
    return true;
}

int decode(const std::uint8_t* file, std::size_t size, ContentImage* image) {
    RasHeader h;
    if (ras_check_header(file, size, &h) != 0) return 1;
    image->width = int(h.width);
    image->height = int(h.height);
    const std::size_t entries = h.maplength / 3;
    const bool colour_map = h.maptype == 1 && h.maplength > 0;
    if (h.depth == 24 || h.depth == 32 ||
        (h.depth == 8 && colour_map && !map_is_grey(file + h.map_offset, entries))) {
        image->family = family_rgb;
        image->precision = 8;
    } else {
        image->family = family_grey;
        image->precision = int(h.depth);
    }
    return 0;
}

int copy(const std::uint8_t* file, std::size_t size, const ContentImage& image,
         std::uint8_t* bitmap, int threads) {
    RasHeader h;
    if (ras_check_header(file, size, &h) != 0) return 1;
    const std::size_t data_size = h.row_bytes * h.height;
    const std::uint8_t* data = file + h.data_offset;
    byte_buffer unpacked;
    if (h.type == type_rle) {
        unpacked = alloc_bytes(data_size);
        if (!unpacked || unpack_rle(data, size - h.data_offset, unpacked.get(), data_size) != 0)
            return 1;
        data = unpacked.get();
    }
    const std::size_t w = h.width;
    const std::size_t entries = h.maplength / 3;
    const std::uint8_t* map = h.maptype == 1 && entries ? file + h.map_offset : nullptr;
    const bool rgb_order = h.type == type_rgb;
    const bool rgb_out = image.family == family_rgb;
    parallel_for(threads, std::int64_t(h.height), [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* src = data + std::size_t(y) * h.row_bytes;
            std::uint8_t* dst = bitmap + 3 * std::size_t(y) * w;
            for (std::size_t x = 0; x < w; ++x, dst += 3) {
                if (h.depth == 8) {
                    const std::uint8_t v = src[x];
                    if (map && rgb_out) {
                        // An index past the map's end reads as black.
                        const bool in_map = v < entries;
                        dst[0] = in_map ? map[v] : 0;
                        dst[1] = in_map ? map[entries + v] : 0;
                        dst[2] = in_map ? map[2 * entries + v] : 0;
                    } else {
                        dst[0] = dst[1] = dst[2] = (map && v < entries) ? map[v] : v;
                    }
                } else {
                    const std::uint8_t* p = src + x * (h.depth / 8) + (h.depth == 32 ? 1 : 0);
                    dst[0] = rgb_order ? p[0] : p[2];
                    dst[1] = p[1];
                    dst[2] = rgb_order ? p[2] : p[0];
                }
            }
        }
    });
    return 0;
}

int prepare(ContentOutput* out, int threads) {
    const std::uint32_t w = std::uint32_t(image_state.width), h = std::uint32_t(image_state.height);
    const bool grey = image_state.color_depth == 8;
    const std::size_t row = ((grey ? 1u : 3u) * std::size_t(w) + 1) & ~std::size_t(1);
    const std::size_t data_size = row * h;
    if (data_size > 0xFFFFFFFFu) return 1; // the length field is 32-bit
    out->head.assign(32, 0);
    std::uint8_t* hd = out->head.data();
    const std::uint32_t fields[8] = {ras_magic,     w, h, grey ? 8u : 24u, std::uint32_t(data_size),
                                     type_standard, 0, 0};
    for (int i = 0; i < 8; ++i)
        put_be32(hd + 4 * i, fields[i]);
    out->owned = alloc_zeroed_bytes(data_size);
    if (!out->owned) return 1;
    const std::uint8_t* in = image_state.buffer.get();
    std::uint8_t* body = out->owned.get();
    parallel_for(threads, h, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* src = in + 3 * std::size_t(y) * w;
            std::uint8_t* dst = body + std::size_t(y) * row;
            for (std::size_t x = 0; x < w; ++x, src += 3) {
                if (grey) {
                    dst[x] = grey_value(src);
                } else {
                    dst[3 * x] = src[2];
                    dst[3 * x + 1] = src[1];
                    dst[3 * x + 2] = src[0];
                }
            }
        }
    });
    out->body = body;
    out->body_size = data_size;
    return 0;
}

} // namespace

int ras_check_header(const std::uint8_t* file, std::size_t size, RasHeader* header) {
    if (size < 32 || get_be32(file) != ras_magic) return 1;
    RasHeader h;
    h.width = get_be32(file + 4);
    h.height = get_be32(file + 8);
    h.depth = get_be32(file + 12);
    h.type = get_be32(file + 20);
    h.maptype = get_be32(file + 24);
    h.maplength = get_be32(file + 28);
    if (h.width < 1 || h.height < 1 || h.width > INT32_MAX || h.height > INT32_MAX) return 1;
    if (std::uint64_t(h.width) * h.height > max_content_pixels) return 1;
    if (h.depth != 1 && h.depth != 8 && h.depth != 24 && h.depth != 32) return 1;
    if (h.type > type_rgb) return 1;
    if (h.maptype > 1 || (h.maptype == 0 && h.maplength != 0)) return 1;
    if (h.maplength % 3 != 0 || h.maplength > 3 * 256 || (h.maplength && h.depth != 8)) return 1;
    if (std::uint64_t(32) + h.maplength > size) return 1;
    h.data_offset = 32 + h.maplength;
    h.row_bytes = ((std::size_t(h.width) * h.depth + 7) / 8 + 1) & ~std::size_t(1);
    const std::uint64_t data_size = std::uint64_t(h.row_bytes) * h.height;
    const std::uint64_t left = size - h.data_offset;
    // Unencoded data must all be there; run-length data can expand each
    // three bytes to at most 256.
    if (h.type == type_rle ? data_size > left / 3 * 256 + 256 : data_size > left) return 1;
    *header = h;
    return 0;
}

const ContentCodec ras_codec = {decode, copy, prepare, write_head_and_body};

} // namespace quenfix
