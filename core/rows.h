// Pixel copies between the bitmap's RGB triples and the layouts of the file
// formats, shared by every codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

// The grey level that a grey output stores for a bitmap pixel: the truncated
// mean of its three colour bytes.
inline std::uint8_t grey_value(const std::uint8_t* rgb) {
    return std::uint8_t((unsigned(rgb[0]) + rgb[1] + rgb[2]) / 3);
}

// n pixels with their first and third bytes exchanged (BGR to RGB and back)
// into 3-byte pixels; source pixels lie `step` bytes apart.
inline void copy_swapping_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,
                                   std::size_t step = 3) {
    for (std::size_t x = 0; x < n; ++x, src += step, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

// n grey bytes spread over 3-byte pixels. Works from the end, so dst may be
// src itself (each byte is read before its place is written).
inline void spread_grey(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    for (std::size_t x = n; x-- > 0;) {
        const std::uint8_t v = src[x];
        dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
    }
}

// n pixels as their grey values, one byte each. Works from the start, so dst
// may be src itself.
inline void gather_grey(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x)
        dst[x] = grey_value(src + 3 * x);
}

// n pixels of the bitmap (RGB triples, and the alpha plane's bytes when
// alpha is not null) as interleaved samples: grey or RGB, then alpha.
inline void interleave_pixels(const std::uint8_t* rgb, const std::uint8_t* alpha, bool grey,
                              std::uint8_t* dst, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x, rgb += 3) {
        if (grey) {
            *dst++ = grey_value(rgb);
        } else {
            dst[0] = rgb[0], dst[1] = rgb[1], dst[2] = rgb[2];
            dst += 3;
        }
        if (alpha) *dst++ = alpha[x];
    }
}

// The reverse for RGB or RGBA samples: n pixels into RGB triples and, when
// alpha is not null, the alpha plane.
inline void split_pixels(const std::uint8_t* src, std::uint8_t* rgb, std::uint8_t* alpha,
                         std::size_t n) {
    for (std::size_t x = 0; x < n; ++x, rgb += 3) {
        rgb[0] = src[0], rgb[1] = src[1], rgb[2] = src[2];
        src += 3;
        if (alpha) alpha[x] = *src++;
    }
}

} // namespace quenfix
