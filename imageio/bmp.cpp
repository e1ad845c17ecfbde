// BMP reader and writer. Accepts uncompressed bottom-up files of 24 bits
// (blue, green, red) or 8 bits with a grey palette, each index read as the
// grey level its palette entry holds; refuses every other bit
// count, any compression, top-down files (negative height) and files too
// short for their headers, palette or pixel rows. Writes the same two kinds.
#include "imageio/bmp.h"

#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"

namespace quenfix {

namespace {

constexpr std::size_t file_header_size = 14;
constexpr std::size_t info_header_size = 40;
constexpr std::size_t headers_size = file_header_size + info_header_size; // 54
// 256 entries of four bytes, 1024 in all: blue, green, red and one byte that the reader ignores.
constexpr std::size_t palette_size = 256 * 4;

// Rounds a row up to a multiple of four bytes, as BMP rows are stored. Five pixels of 24 bits take
// 15 bytes and become 16; 16 stays 16.
std::size_t padded_row(std::size_t row_bytes) {
    return (row_bytes + 3) & ~std::size_t(3);
}

// Looks at all 256 entries, including those no pixel uses, and not at their fourth byte. The flag
// only ever changes from true to false, so threads can store to it in any order without undoing
// each other's result.
bool palette_is_grey(const std::uint8_t* palette, int threads) {
    std::atomic<bool> all_grey{true};
    parallel_for(threads, 256, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t k = begin; k < end; ++k) {
            const std::uint8_t* e = palette + 4 * k;
            if (e[0] != e[1] || e[1] != e[2]) all_grey.store(false, std::memory_order_relaxed);
        }
    });
    return all_grey.load();
}

} // namespace

// Checks everything that bmp_load later relies on when it indexes into the file, and fills in the
// header only on success. The size test comes first because the reads below it reach up to byte
// 45.
int bmp_check_header(const std::uint8_t* file, std::size_t size, BmpHeader* header) {
    if (size < headers_size) return status_failed;
    if (file[0] != 'B' || file[1] != 'M') return status_failed;
    const int bits = get_le16(file + 28);
    if (bits != 8 && bits != 24) return status_failed;
    if (get_le32(file + 30) != 0) return status_failed;
    if (bits == 8) {
        // The palette follows the info header, whose length the file states itself: a length of 40
        // puts it at 54, and the file must then hold at least 1078 bytes. The sum is made in 64
        // bits so that a huge stated length cannot wrap round.
        const std::uint64_t palette_at = file_header_size + std::uint64_t(get_le32(file + 14));
        if (palette_at + palette_size > size) return status_failed;
    }
    const std::int32_t width = std::int32_t(get_le32(file + 18));
    // Read as signed, so that a top-down file shows up as a negative height. It has to be refused
    // before the casts to unsigned types below, where it would become a huge number.
    const std::int32_t height = std::int32_t(get_le32(file + 22));
    if (!dimensions_valid(width, height)) return status_failed;
    const std::size_t stride = padded_row(std::size_t(width) * (bits / 8));
    const std::uint64_t offset = get_le32(file + 10);
    // Dividing the space left avoids a product that could overflow. With stride 16, offset 54 and
    // 10 rows, a file of 214 bytes leaves 160, enough for 10 rows; one of 213 has room for only 9
    // and is refused. The offset is tested first so that the subtraction cannot wrap.
    if (offset > size || std::uint64_t(height) > (size - offset) / stride) return status_failed;

    header->data_offset = std::uint32_t(offset);
    header->width = width;
    header->height = height;
    header->resolution_x = get_le32(file + 38);
    header->resolution_y = get_le32(file + 42);
    header->bit_count = bits;
    header->stride = stride;
    return status_ok;
}

// Needs only the first 26 bytes, where width and height end, and gives 0 for anything shorter or
// without the BM mark. Signs are dropped, so a top-down file that bmp_load refuses still gets a
// count. The 64-bit values let even the smallest 32-bit number be negated.
std::uint64_t bmp_pixels(const std::uint8_t* head, std::size_t size) {
    if (size < 26 || head[0] != 'B' || head[1] != 'M') return 0;
    const std::int64_t w = std::int32_t(get_le32(head + 18)), h = std::int32_t(get_le32(head + 22));
    return std::uint64_t(w < 0 ? -w : w) * std::uint64_t(h < 0 ? -h : h);
}

// Reads the whole file into memory, checks it, then turns its rows into a top-down buffer of three
// bytes per pixel, which finish_load takes over. Grey files are widened to three equal bytes as
// well.
int bmp_load(const char* name) {
    msg_verbose("bmp initializations\n");
    msg_verbose("opening file for reading\n");
    msg_verbose("allocating memory for bmp object\n");
    msg_verbose("reading image file\n");
    byte_buffer file_bytes;
    std::size_t size = 0;
    if (read_file_bytes(name, &file_bytes, &size) != 0) return status_failed;

    BmpHeader h;
    if (bmp_check_header(file_bytes.get(), size, &h) != 0) {
        msg_verbose("freeing bmp object\n");
        return status_failed;
    }
    const int threads = run_options.threads;
    // The grey level of each index: its palette entry, whatever the order.
    std::uint8_t level[256];
    if (h.bit_count == 8) {
        // Must be the same position that bmp_check_header tested; that test keeps the 1024 palette
        // bytes inside the file.
        const std::uint8_t* palette =
            file_bytes.get() + file_header_size + get_le32(file_bytes.get() + 14);
        if (!palette_is_grey(palette, threads)) {
            msg_verbose("freeing bmp object\n");
            return status_failed;
        }
        // One channel is enough, since the three are known to be equal here. In an inverted
        // palette entry 0 holds 255, so index 0 becomes white. For 24-bit files the table stays
        // unset and is not read.
        for (int k = 0; k < 256; ++k)
            level[k] = palette[4 * k];
    }

    verbose_pair("dimension is ", h.width, h.height, " pixels\n");
    verbose_pair("resolution is ", int(h.resolution_x), int(h.resolution_y), " pixels per meter\n");
    verbose_bit_depth(h.bit_count);

    msg_verbose("allocating memory for uncompressed bitmap image\n");
    byte_buffer pixels = alloc_bytes(color_bytes(h.width, h.height));
    if (!pixels) return status_failed;

    msg_verbose("copying colors from bmp object to bitmap buffer\n");
    const std::uint8_t* data = file_bytes.get() + h.data_offset;
    std::uint8_t* out = pixels.get();
    const std::size_t out_stride = std::size_t(3) * std::size_t(h.width);
    const std::int64_t rows = h.height;
    const std::size_t w = std::size_t(h.width);
    const int bits = h.bit_count;
    const std::size_t stride = h.stride;
    parallel_for(threads, rows, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            const std::uint8_t* src = data + std::size_t(i) * stride;
            // The file stores the bottom row first: of 4 rows, file row 0 goes to buffer row 3.
            // Every file row has its own target row, so the threads need no locks.
            std::uint8_t* dst = out + std::size_t(rows - 1 - i) * out_stride;
            if (bits == 24) {
                copy_swapping_red_blue(src, dst, w);
            } else {
                for (std::size_t x = 0; x < w; ++x, dst += 3)
                    dst[0] = dst[1] = dst[2] = level[src[x]];
            }
        }
    });
    msg_verbose("freeing bmp object\n");

    LoadedImage image;
    image.width = h.width;
    image.height = h.height;
    image.color_type = bits == 8 ? color_grey : color_rgb;
    image.resolution_x = double(h.resolution_x);
    image.resolution_y = double(h.resolution_y);
    return finish_load(std::move(pixels), image);
}

// Builds the complete file in memory, headers, palette and rows, and hands it over in a single
// write_file_bytes call, so a size or memory failure is found before anything is written.
int bmp_save(const char* name) {
    msg_verbose("bmp initializations\n");
    const int width = image_state.width;
    const int height = image_state.height;
    // Resolutions are written truncated; values outside the 32-bit field
    // saturate rather than wrap.
    auto field = [](double v) -> std::uint32_t {
        // Written as a negated test so that NaN gives 0 too, along with zero and negative values.
        // Otherwise 2834.6 becomes 2834.
        if (!(v > 0)) return 0;
        return v >= 4294967295.0 ? 0xFFFFFFFFu : std::uint32_t(v);
    };
    msg_verbose("allocating memory for bmp object\n");

    const bool grey = image_state.bmp_bit_count == 8;
    const std::size_t row_bytes = std::size_t(width) * (grey ? 1 : 3);
    const std::size_t stride = padded_row(row_bytes);
    // Pixels start at byte 54, or at 1078 when the grey palette stands before them.
    const std::size_t data_offset = headers_size + (grey ? palette_size : 0);
    const std::uint64_t data_size = std::uint64_t(stride) * std::uint64_t(height);
    const std::uint64_t file_size = data_offset + data_size;
    if (file_size > 0xFFFFFFFFu) return status_failed; // the size fields are 32-bit
    // Zeroed memory matters: the row padding, the fourth byte of the palette entries and the
    // header fields not set below, such as the compression at offset 30, are left at 0.
    byte_buffer file_bytes = alloc_zeroed_bytes(std::size_t(file_size));
    if (!file_bytes) return status_failed;

    std::uint8_t* b = file_bytes.get();
    b[0] = 'B';
    b[1] = 'M';
    put_le32(b + 2, std::uint32_t(file_size));
    put_le32(b + 10, std::uint32_t(data_offset));
    put_le32(b + 14, info_header_size);
    put_le32(b + 18, std::uint32_t(width));
    // A positive height declares the rows bottom-up, which the copy loop below has to match.
    put_le32(b + 22, std::uint32_t(height));
    put_le16(b + 26, 1);
    put_le16(b + 28, grey ? 8 : 24);
    put_le32(b + 34, std::uint32_t(data_size));
    put_le32(b + 38, field(image_state.resolution_x));
    put_le32(b + 42, field(image_state.resolution_y));

    msg_verbose("copying colors from bitmap buffer to bmp object\n");
    const int threads = run_options.threads;
    if (grey) {
        std::uint8_t* palette = b + headers_size;
        // Makes each index its own grey level, entry 200 being 200, 200, 200, 0, so the pixel
        // bytes can be the grey values themselves.
        parallel_for(threads, 256, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t k = begin; k < end; ++k)
                palette[4 * k] = palette[4 * k + 1] = palette[4 * k + 2] = std::uint8_t(k);
        });
    }
    const std::uint8_t* in = image_state.buffer.get();
    std::uint8_t* data = b + data_offset;
    const std::size_t in_stride = std::size_t(3) * std::size_t(width);
    const std::size_t w = std::size_t(width);
    parallel_for(threads, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            // Reverses the row order as loading does: with 3 rows, file row 0 comes from buffer
            // row 2. The two strides differ, since the buffer's rows have no padding and keep
            // three bytes per pixel even for a grey file.
            const std::uint8_t* src = in + std::size_t(height - 1 - i) * in_stride;
            std::uint8_t* dst = data + std::size_t(i) * stride;
            if (grey)
                gather_grey(src, dst, w);
            else
                copy_swapping_red_blue(src, dst, w);
        }
    });

    msg_verbose("opening file for writing\n");
    msg_verbose("writing image file\n");
    if (write_file_bytes(name, b, std::size_t(file_size)) != 0) return status_failed;
    msg_verbose("freeing bmp object\n");
    return status_ok;
}

} // namespace quenfix
