#include "imageio/pgx.h"

#include <cstdio>
#include <cstring>

#include "engine/parallel.h"
#include "imageio/image_state.h"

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

bool read_number(Cursor& c, long long* value) {
    c.skip_space();
    const std::size_t start = c.pos;
    long long v = 0;
    while (c.pos < c.size && c.data[c.pos] >= '0' && c.data[c.pos] <= '9') {
        if (v > 1'000'000'000LL) return false;
        v = v * 10 + (c.data[c.pos++] - '0');
    }
    if (c.pos == start || c.pos >= c.size || !is_space(c.data[c.pos])) return false;
    *value = v;
    return true;
}

int decode(const std::uint8_t* file, std::size_t size, ContentImage* image) {
    PgxHeader h;
    if (pgx_check_header(file, size, &h) != 0) return 1;
    image->width = h.width;
    image->height = h.height;
    image->family = family_grey;
    image->precision = h.precision;
    image->regular = !h.is_signed;
    return 0;
}

int copy(const std::uint8_t* file, std::size_t size, const ContentImage& image,
         std::uint8_t* bitmap, int threads) {
    PgxHeader h;
    if (pgx_check_header(file, size, &h) != 0 || h.precision != 8) return 1;
    const std::uint8_t* data = file + h.data_offset;
    planes_to_bitmap(bitmap, image.width, image.height, 1, threads,
                     [data](int, std::size_t i) { return data[i]; });
    return 0;
}

int prepare(ContentOutput* out, int threads) {
    if (image_state.color_depth != 8) return 1; // one component: grey only
    char head[64];
    const int n = std::snprintf(head, sizeof head, "PG ML + 8 %d %d\n", image_state.width,
                                image_state.height);
    out->head.assign(head, head + n);
    return grey_body(out, threads);
}

} // namespace

int pgx_check_header(const std::uint8_t* file, std::size_t size, PgxHeader* header) {
    if (size < 2 || file[0] != 'P' || file[1] != 'G') return 1;
    PgxHeader h;
    Cursor c{file, size, 2};
    c.skip_space();
    if (c.pos + 2 > size) return 1;
    if (std::memcmp(file + c.pos, "ML", 2) == 0)
        h.big_endian = true;
    else if (std::memcmp(file + c.pos, "LM", 2) == 0)
        h.big_endian = false;
    else
        return 1;
    while (c.pos < size && !is_space(file[c.pos]))
        ++c.pos; // the rest of the word
    c.skip_space();
    // The sign, alone or directly followed by the precision ("+ 8", "+8" or "8").
    if (c.pos < size && (file[c.pos] == '+' || file[c.pos] == '-'))
        h.is_signed = file[c.pos++] == '-';
    long long prec, w, hh;
    if (!read_number(c, &prec) || !read_number(c, &w) || !read_number(c, &hh)) return 1;
    if (prec < 1 || prec > 32 || w < 1 || hh < 1) return 1;
    if (std::uint64_t(w) * std::uint64_t(hh) > max_content_pixels) return 1;
    h.precision = int(prec);
    h.width = int(w);
    h.height = int(hh);
    h.data_offset = c.pos + 1; // exactly one whitespace byte ends the header
    const std::uint64_t bytes = std::uint64_t(w) * std::uint64_t(hh) * ((prec + 7) / 8);
    if (h.data_offset > size || bytes > size - h.data_offset) return 1;
    *header = h;
    return 0;
}

const ContentCodec pgx_codec = {decode, copy, prepare, write_head_and_body};

} // namespace quenfix
