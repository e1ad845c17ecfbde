/*
 * Reads and writes single-component pictures with a one-line text header and raw samples after it.
 * pgx_check_header moves a Cursor through the header and accepts it only if the file is long
 * enough for all the samples, and read then describes the picture and copies them into the bitmap.
 * Saving accepts only pictures of colour depth 8 and writes them as unsigned 8-bit samples.
 */
#include "imageio/pgx.h"

#include <cstdio>
#include <cstring>

#include "core/decimal.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/content.h"

namespace quenfix {

namespace {

bool is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    void skip_space() {
        while (pos < size && is_space(data[pos]))
            ++pos;
    }
};

// An unsigned decimal after optional whitespace, ended by whitespace.
bool read_number(Cursor& c, long long* value) {
    // On success the position rests on the whitespace after the number, not past it. The header
    // check relies on this to find the first sample, and a number that ends the file is refused.
    c.skip_space();
    return read_decimal(c.data, c.size, &c.pos, value, false) && c.pos < c.size &&
           is_space(c.data[c.pos]);
}

int read(const std::uint8_t* file, std::size_t size, ContentReader& reader) {
    PgxHeader h;
    if (pgx_check_header(file, size, &h) != 0) return status_failed;
    ContentImage image;
    image.width = h.width;
    image.height = h.height;
    image.family = family_grey;
    image.precision = h.precision;
    // Signed samples are marked as not regular, as the copy below takes each byte as it stands.
    image.regular = !h.is_signed;
    std::uint8_t* bitmap = reader.begin(image);
    if (!bitmap) return status_failed;
    const std::uint8_t* data = file + h.data_offset;
    planes_to_bitmap(bitmap, image.width, image.height, 1, reader.threads,
                     [data](int, std::size_t i) { return data[i]; });
    return status_ok;
}

} // namespace

int pgx_check_header(const std::uint8_t* file, std::size_t size, PgxHeader* header) {
    if (size < 2 || file[0] != 'P' || file[1] != 'G') return status_failed;
    PgxHeader h;
    Cursor c{file, size, 2};
    c.skip_space();
    // Both bytes of the order mark must be present before memcmp reads them.
    if (c.pos + 2 > size) return status_failed;
    if (std::memcmp(file + c.pos, "ML", 2) == 0)
        h.big_endian = true;
    else if (std::memcmp(file + c.pos, "LM", 2) == 0)
        h.big_endian = false;
    else
        return status_failed;
    while (c.pos < size && !is_space(file[c.pos]))
        ++c.pos; // the rest of the word
    c.skip_space();
    // The sign, alone or directly followed by the precision ("+ 8", "+8" or "8").
    if (c.pos < size && (file[c.pos] == '+' || file[c.pos] == '-'))
        h.is_signed = file[c.pos++] == '-';
    long long prec, w, hh;
    if (!read_number(c, &prec) || !read_number(c, &w) || !read_number(c, &hh)) return status_failed;
    if (prec < 1 || prec > 32 || w < 1 || hh < 1) return status_failed;
    if (std::uint64_t(w) * std::uint64_t(hh) > max_content_pixels) return status_failed;
    h.precision = int(prec);
    h.width = int(w);
    h.height = int(hh);
    h.data_offset = c.pos + 1; // exactly one whitespace byte ends the header
    // Whole bytes per sample, rounded up: 8 bits take 1 byte, 12 bits take 2.
    const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(hh) * ((prec + 7) / 8);
    // The offset is tested first so that the subtraction cannot wrap. For "PG ML + 8 2 2" and its
    // newline the offset is 14 and 4 sample bytes are needed, so 18 bytes pass and 17 fail.
    if (h.data_offset > size || bytes > size - h.data_offset) return status_failed;
    *header = h;
    return status_ok;
}

int pgx_load(const char* name) {
    return content_read(name, read);
}

int pgx_save(const char* name) {
    content_write_begin();
    if (image_state.color_depth != 8) return status_failed; // one component: grey only
    char head[64];
    const int n = std::snprintf(head, sizeof head, "PG ML + 8 %d %d\n", image_state.width,
                                image_state.height);
    byte_buffer plane = grey_plane(run_options.threads);
    // Without a plane the save ends before content_write is called.
    if (!plane) return status_failed;
    const std::size_t body_size = std::size_t(image_state.width) * std::size_t(image_state.height);
    return content_write(name, [&](std::FILE* file) {
        return write_head_and_body(file, reinterpret_cast<const std::uint8_t*>(head),
                                   std::size_t(n), plane.get(), body_size);
    });
}

} // namespace quenfix
