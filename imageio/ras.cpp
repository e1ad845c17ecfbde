/*
 * Turns Sun raster bytes into a bitmap of three bytes a pixel and writes such a bitmap back out.
 * When loading, ras_load hands read to content_read; read first has ras_check_header validate the
 * sizes and work out the offsets, and the later pointer arithmetic relies on those checks.
 * Run-length data is unpacked whole before the rows are converted in parallel. Saving goes the
 * other way from image_state, building the 32-byte header and the padded rows in memory before
 * content_write is called. ras_pixels stands apart and looks only at the magic and the two
 * dimensions.
 */
#include "imageio/ras.h"

#include "core/bytes.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/content.h"

namespace quenfix {

namespace {

constexpr std::uint32_t ras_magic = 0x59A66A95;
// Types 0 (old) and 1 (standard) hold the same raw rows.
constexpr std::uint32_t type_standard = 1, type_rle = 2, type_rgb = 3;

// The whole pixel data, unpacked from run-length coding: 0x80 0 is one 0x80,
// 0x80 n v is n + 1 bytes v, any other byte stands for itself.
int unpack_rle(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t wanted) {
    std::size_t i = 0, o = 0;
    // The output size ends the loop, so input left over after the last wanted byte is ignored,
    // while input that runs out earlier fails the file.
    while (o < wanted) {
        if (i >= size) return status_failed;
        const std::uint8_t b = in[i++];
        if (b != 0x80) {
            out[o++] = b;
            continue;
        }
        if (i >= size) return status_failed;
        const std::size_t n = in[i++];
        if (n == 0) {
            out[o++] = 0x80;
            continue;
        }
        if (i >= size) return status_failed;
        const std::uint8_t v = in[i++];
        // The count is one less than the run: 0x80 3 0x41 gives four bytes of 0x41. The test on o
        // cuts a run that would pass the end of the output buffer.
        for (std::size_t k = 0; k <= n && o < wanted; ++k)
            out[o++] = v;
    }
    return status_ok;
}

// The colour map as three planes of entries (all reds, all greens, all blues).
bool map_is_grey(const std::uint8_t* map, std::size_t entries) {
    for (std::size_t k = 0; k < entries; ++k)
        if (map[k] != map[entries + k] || map[k] != map[2 * entries + k]) return false;
    return true;
}

int read(const std::uint8_t* file, std::size_t size, ContentReader& reader) {
    RasHeader h;
    if (ras_check_header(file, size, &h) != 0) return status_failed;
    const std::size_t entries = h.maplength / 3;
    // map_offset keeps its default of 32, just behind the header. A null map makes the depth 8
    // path take the bytes as grey values.
    const std::uint8_t* map = h.maptype == 1 && entries ? file + h.map_offset : nullptr;
    ContentImage image;
    image.width = int(h.width);
    image.height = int(h.height);
    // An 8-bit file becomes colour only if some map entry has unequal red, green and blue;
    // otherwise it stays grey.
    const bool rgb_out =
        h.depth == 24 || h.depth == 32 || (h.depth == 8 && map && !map_is_grey(map, entries));
    image.family = rgb_out ? family_rgb : family_grey;
    image.precision = rgb_out ? 8 : int(h.depth);
    std::uint8_t* bitmap = reader.begin(image);
    if (!bitmap) return status_failed;

    // The pad bytes count here, as the run-length stream codes them too.
    const std::size_t data_size = h.row_bytes * h.height;
    const std::uint8_t* data = file + h.data_offset;
    byte_buffer unpacked;
    if (h.type == type_rle) {
        unpacked = alloc_bytes(data_size);
        // The subtraction cannot wrap, because the header check has made sure that the map ends
        // within the file.
        if (!unpacked || unpack_rle(data, size - h.data_offset, unpacked.get(), data_size) != 0)
            return status_failed;
        data = unpacked.get();
    }
    const std::size_t w = h.width;
    const bool rgb_order = h.type == type_rgb;
    const std::size_t step = h.depth / 8;
    // At depth 32 the pad byte comes first: pixel 2 starts at byte 8 and its samples are bytes 9
    // to 11.
    const std::size_t pad = h.depth == 32 ? 1 : 0;
    parallel_for(reader.threads, std::int64_t(h.height),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t y = begin; y < end; ++y) {
                         const std::uint8_t* src = data + std::size_t(y) * h.row_bytes;
                         std::uint8_t* dst = bitmap + 3 * std::size_t(y) * w;
                         if (h.depth != 8) {
                             if (rgb_order)
                                 for (std::size_t x = 0; x < w; ++x)
                                     for (int k = 0; k < 3; ++k)
                                         dst[3 * x + k] = src[x * step + pad + k];
                             else
                                 copy_swapping_red_blue(src + pad, dst, w, step);
                             continue;
                         }
                         for (std::size_t x = 0; x < w; ++x, dst += 3) {
                             const std::uint8_t v = src[x];
                             if (map && rgb_out) {
                                 // An index past the map's end reads as black.
                                 const bool in_map = v < entries;
                                 dst[0] = in_map ? map[v] : 0;
                                 dst[1] = in_map ? map[entries + v] : 0;
                                 dst[2] = in_map ? map[2 * entries + v] : 0;
                             } else {
                                 // For a grey map the first plane serves all three samples. An
                                 // index past its end keeps its own value here.
                                 dst[0] = dst[1] = dst[2] = (map && v < entries) ? map[v] : v;
                             }
                         }
                     }
                 });
    return status_ok;
}

} // namespace

int ras_check_header(const std::uint8_t* file, std::size_t size, RasHeader* header) {
    if (size < 32 || get_be32(file) != ras_magic) return status_failed;
    // Filled locally, so the caller's header stays untouched when a check fails.
    RasHeader h;
    h.width = get_be32(file + 4);
    h.height = get_be32(file + 8);
    h.depth = get_be32(file + 12);
    // The word at offset 16, where ras_save puts the data length, is skipped; the size is computed
    // from the dimensions instead.
    h.type = get_be32(file + 20);
    h.maptype = get_be32(file + 24);
    h.maplength = get_be32(file + 28);
    // read casts both to int, hence the upper bound.
    if (h.width < 1 || h.height < 1 || h.width > INT32_MAX || h.height > INT32_MAX)
        return status_failed;
    if (std::uint64_t(h.width) * h.height > max_content_pixels) return status_failed;
    if (h.depth != 1 && h.depth != 8 && h.depth != 24 && h.depth != 32) return status_failed;
    if (h.type > type_rgb) return status_failed;
    if (h.maptype > 1 || (h.maptype == 0 && h.maplength != 0)) return status_failed;
    if (h.maplength % 3 != 0 || h.maplength > 3 * 256 || (h.maplength && h.depth != 8))
        return status_failed;
    // Must precede the computation of left below, which would wrap for a file shorter than its
    // map.
    if (std::uint64_t(32) + h.maplength > size) return status_failed;
    h.data_offset = 32 + h.maplength;
    // Bits are rounded up to bytes, then to an even count: width 5 at depth 24 gives 15, then 16;
    // width 4 at depth 8 stays 4.
    h.row_bytes = ((std::size_t(h.width) * h.depth + 7) / 8 + 1) & ~std::size_t(1);
    const std::uint64_t data_size = std::uint64_t(h.row_bytes) * h.height;
    // For run-length data the extra 256 makes up for the division's remainder: 7 bytes left allow
    // 2 * 256 + 256 = 768.
    const std::uint64_t left = size - h.data_offset;
    // Unencoded data must all be there; run-length data can expand each
    // three bytes to at most 256.
    if (h.type == type_rle ? data_size > left / 3 * 256 + 256 : data_size > left)
        return status_failed;
    *header = h;
    return status_ok;
}

std::uint64_t ras_pixels(const std::uint8_t* head, std::size_t size) {
    if (size < 12 || get_be32(head) != ras_magic) return 0;
    // Two 32-bit factors always fit in 64 bits; no limit is applied to the product here.
    return std::uint64_t(get_be32(head + 4)) * get_be32(head + 8);
}

int ras_load(const char* name) {
    return content_read(name, read);
}

int ras_save(const char* name) {
    const std::uint32_t w = std::uint32_t(image_state.width), h = std::uint32_t(image_state.height);
    const bool grey = image_state.color_depth == 8;
    content_write_begin();
    // The same even rounding as when reading: 5 grey pixels take 6 bytes, 5 colour pixels 16.
    const std::size_t row = ((grey ? 1u : 3u) * std::size_t(w) + 1) & ~std::size_t(1);
    const std::size_t data_size = row * h;
    if (data_size > 0xFFFFFFFFu) return status_failed; // the length field is 32-bit
    std::uint8_t head[32];
    // The two closing zeros declare no colour map, so the pixel data starts right at byte 32.
    const std::uint32_t fields[8] = {ras_magic,     w, h, grey ? 8u : 24u, std::uint32_t(data_size),
                                     type_standard, 0, 0};
    for (int i = 0; i < 8; ++i)
        put_be32(head + 4 * i, fields[i]);
    // Zeroed because the loop below writes only the samples, leaving the pad byte of an odd row as
    // 0.
    byte_buffer body = alloc_zeroed_bytes(data_size);
    if (!body) return status_failed;
    const std::uint8_t* in = image_state.buffer.get();
    std::uint8_t* out = body.get();
    parallel_for(run_options.threads, h, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y) {
            // The bitmap has three bytes a pixel for grey as well, and its rows have no padding.
            const std::uint8_t* src = in + 3 * std::size_t(y) * w;
            std::uint8_t* dst = out + std::size_t(y) * row;
            if (grey)
                gather_grey(src, dst, w);
            else
                copy_swapping_red_blue(src, dst, w);
        }
    });
    return content_write(name, [&](std::FILE* file) {
        return write_head_and_body(file, head, sizeof head, out, data_size);
    });
}

} // namespace quenfix
