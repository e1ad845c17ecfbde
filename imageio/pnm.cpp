#include "imageio/pnm.h"

#include <cstdio>
#include <cstring>

#include "core/decimal.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/content.h"

namespace quenfix {

namespace {

bool is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reading position in a file held in memory.
struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    bool more() const { return pos < size; }
};

// Skips whitespace and comments ("#" up to and including LF or CR).
void skip_space(Cursor& c) {
    while (c.more()) {
        if (c.data[c.pos] == '#') {
            while (c.more() && c.data[c.pos] != '\n' && c.data[c.pos] != '\r')
                ++c.pos;
            if (c.more()) ++c.pos;
        } else if (is_space(c.data[c.pos])) {
            ++c.pos;
        } else {
            break;
        }
    }
}

// A decimal number after optional whitespace; it must end at whitespace (or,
// when at_end_ok, at the end of the file). Signs are read so that a negative
// size is refused as such. false when there is no such number.
bool read_number(Cursor& c, long long* value, bool at_end_ok) {
    skip_space(c);
    long long v = 0;
    if (!read_decimal(c.data, c.size, &c.pos, &v, true)) return false;
    if (c.more() ? !is_space(c.data[c.pos]) && c.data[c.pos] != '#' : !at_end_ok) return false;
    *value = v;
    return true;
}

int bit_length(int v) {
    int n = 0;
    for (; v > 0; v >>= 1)
        ++n;
    return n;
}

// A sample of maxval above 255 over 16 bits, rounded half up (v x 65535 /
// maxval); values above maxval count as maxval.
std::uint16_t widened(long long v, int maxval) {
    if (v > maxval) v = maxval;
    return std::uint16_t((2 * v * 65535 + maxval) / (2 * std::int64_t(maxval)));
}

int read(const std::uint8_t* file, std::size_t size, ContentReader& reader) {
    PnmHeader h;
    if (pnm_check_header(file, size, &h) != 0) return status_failed;
    ContentImage image;
    image.width = h.width;
    image.height = h.height;
    image.family = h.components == 3 ? family_rgb : family_grey;
    // Bitmaps are read as grey 0/255, samples of more than 8 bits kept at 16.
    const bool bilevel = h.type == 1 || h.type == 4;
    const bool wide = h.maxval > 255;
    image.precision = bilevel || wide ? 8 : h.precision;
    image.deep = wide;
    std::uint8_t* bitmap = reader.begin(image);
    if (!bitmap) return status_failed;
    if (wide) msg_verbose("keeping 16 bit samples\n");
    std::uint16_t* words = reinterpret_cast<std::uint16_t*>(bitmap);
    const std::size_t w = std::size_t(h.width), n = w * std::size_t(h.height);
    const int channels = h.components;
    const std::uint8_t* data = file + h.data_offset;
    const int maxval = h.maxval;
    if (h.type == 4) {
        // Packed bits, each row to a whole byte; 1 is black.
        const std::size_t stride = (w + 7) / 8;
        planes_to_bitmap(bitmap, h.width, h.height, 1, reader.threads,
                         [data, w, stride](int, std::size_t i) {
                             const std::size_t y = i / w, x = i % w;
                             const bool black = (data[y * stride + x / 8] >> (7 - x % 8)) & 1;
                             return std::uint8_t(black ? 0 : 255);
                         });
        return status_ok;
    }
    if (h.type == 5 || h.type == 6) {
        // Raw samples in pixel order, one byte each, or two (big-endian).
        const std::size_t k_step = std::size_t(channels);
        if (wide)
            planes_to_bitmap(words, h.width, h.height, channels, reader.threads,
                             [data, k_step, maxval](int k, std::size_t i) {
                                 const std::uint8_t* p = data + 2 * (k_step * i + std::size_t(k));
                                 return widened((p[0] << 8) | p[1], maxval);
                             });
        else
            planes_to_bitmap(
                bitmap, h.width, h.height, channels, reader.threads,
                [data, k_step](int k, std::size_t i) { return data[k_step * i + std::size_t(k)]; });
        return status_ok;
    }
    // Plain samples are text and read in order; a missing one is an error.
    Cursor c{file, size, h.data_offset};
    for (std::size_t i = 0; i < n * std::size_t(channels); ++i) {
        std::uint16_t b;
        if (h.type == 1) {
            // One digit a pixel, whitespace between them optional.
            skip_space(c);
            if (!c.more() || (file[c.pos] != '0' && file[c.pos] != '1')) return status_failed;
            b = file[c.pos++] == '1' ? 0 : 255;
        } else {
            long long v;
            if (!read_number(c, &v, true) || v < 0) return status_failed;
            b = wide ? widened(v, maxval) : std::uint8_t(v); // else kept as its low 8 bits
        }
        if (wide) {
            if (channels == 3)
                words[i] = b;
            else
                words[3 * i] = words[3 * i + 1] = words[3 * i + 2] = b;
        } else if (channels == 3) {
            bitmap[i] = std::uint8_t(b);
        } else {
            bitmap[3 * i] = bitmap[3 * i + 1] = bitmap[3 * i + 2] = std::uint8_t(b);
        }
    }
    return status_ok;
}

} // namespace

int pnm_check_header(const std::uint8_t* file, std::size_t size, PnmHeader* header) {
    if (size < 3 || file[0] != 'P' || file[1] < '1' || file[1] > '6') return status_failed;
    PnmHeader h;
    h.type = file[1] - '0';
    Cursor c{file, size, 2};
    if (!is_space(file[2]) && file[2] != '#') return status_failed;
    long long w, hh, maxval = 1;
    if (!read_number(c, &w, false) || !read_number(c, &hh, false)) return status_failed;
    const bool bitmap = h.type == 1 || h.type == 4;
    if (!bitmap && !read_number(c, &maxval, false)) return status_failed;
    if (w < 1 || hh < 1 || maxval < 1 || maxval > 65535) return status_failed;
    if (std::uint64_t(w) * std::uint64_t(hh) > max_content_pixels) return status_failed;
    h.width = int(w);
    h.height = int(hh);
    h.maxval = int(maxval);
    h.precision = bit_length(h.maxval);
    h.components = (h.type == 3 || h.type == 6) ? 3 : 1;
    // Exactly one whitespace byte ends the header.
    if (c.pos >= size || !is_space(file[c.pos])) return status_failed;
    h.data_offset = c.pos + 1;

    const std::uint64_t samples =
        std::uint64_t(w) * std::uint64_t(hh) * std::uint64_t(h.components);
    const std::uint64_t left = size - h.data_offset;
    std::uint64_t needed;
    if (h.type == 4)
        needed = (std::uint64_t(w) + 7) / 8 * std::uint64_t(hh);
    else if (h.type == 5 || h.type == 6)
        needed = samples * (h.precision > 8 ? 2 : 1);
    else
        needed = samples; // text: at least one character a sample
    if (needed > left + (h.type <= 3 ? 1 : 0)) return status_failed;
    *header = h;
    return status_ok;
}

void append_p5(std::vector<std::uint8_t>* out, int width, int height, const std::uint8_t* samples) {
    char head[64];
    const int n = std::snprintf(head, sizeof head, "P5\n%d %d\n255\n", width, height);
    out->insert(out->end(), head, head + n);
    out->insert(out->end(), samples, samples + std::size_t(width) * std::size_t(height));
}

int pnm_load(const char* name) {
    return content_read(name, read);
}

namespace {

// A 16-bit picture: maxval 65535, two bytes a sample, the most significant
// first.
int save_deep(const char* name, int w, int h, bool grey) {
    char head[64];
    const int n = std::snprintf(head, sizeof head, "P%d\n%d %d\n65535\n", grey ? 5 : 6, w, h);
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    const std::size_t samples = pixels * (grey ? 1 : 3);
    byte_buffer body = alloc_bytes(2 * samples);
    if (!body) return status_failed;
    const auto* in = reinterpret_cast<const std::uint16_t*>(image_state.buffer.get());
    std::uint8_t* out = body.get();
    parallel_for(run_options.threads, h, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::size_t i = std::size_t(begin) * std::size_t(w);
             i < std::size_t(end) * std::size_t(w); ++i) {
            const std::uint16_t* px = in + 3 * i;
            if (grey) {
                const std::uint16_t v = std::uint16_t((std::uint32_t(px[0]) + px[1] + px[2]) / 3);
                out[2 * i] = std::uint8_t(v >> 8), out[2 * i + 1] = std::uint8_t(v);
                continue;
            }
            for (std::size_t k = 0; k < 3; ++k) {
                out[6 * i + 2 * k] = std::uint8_t(px[k] >> 8);
                out[6 * i + 2 * k + 1] = std::uint8_t(px[k]);
            }
        }
    });
    return content_write(name, [&](std::FILE* file) {
        return write_head_and_body(file, reinterpret_cast<const std::uint8_t*>(head),
                                   std::size_t(n), body.get(), 2 * samples);
    });
}

} // namespace

int pnm_save(const char* name) {
    const int w = image_state.width, h = image_state.height;
    const bool grey = image_state.color_depth == 8;
    content_write_begin();
    if (image_state.sample_depth == 16) return save_deep(name, w, h, grey);
    char head[64];
    const int n = std::snprintf(head, sizeof head, "P%d\n%d %d\n255\n", grey ? 5 : 6, w, h);
    // The bitmap buffer already has the P6 sample layout.
    byte_buffer plane;
    if (grey && !(plane = grey_plane(run_options.threads))) return status_failed;
    const std::uint8_t* body = grey ? plane.get() : image_state.buffer.get();
    const std::size_t body_size = std::size_t(w) * std::size_t(h) * (grey ? 1 : 3);
    return content_write(name, [&](std::FILE* file) {
        return write_head_and_body(file, reinterpret_cast<const std::uint8_t*>(head),
                                   std::size_t(n), body, body_size);
    });
}

} // namespace quenfix
