/*
 * Builds a noisy RGB picture that comes out the same on each run, and times three kinds of work on
 * such a buffer: XOR in place, summing, and decoding from JPEG. The timings go through best_ms
 * with three runs. The two memory passes deal out 4096-byte blocks to the threads, while the JPEG
 * decode stays on the calling thread. Nothing is kept between calls, but memory_pass_ms changes
 * the buffer it is given.
 */
#include "bench/bench_support.h"

#include <cmath>
#include <cstdio>
#include <jpeglib.h>
#include <omp.h>

#include "core/parallel.h"

namespace qbench {

bytes synthetic_photo(int width, int height, double chroma) {
    bytes rgb(std::size_t(width) * height * 3);
    quenfix::parallel_for(omp_get_num_procs(), height, [&](std::int64_t y0, std::int64_t y1, int) {
        for (std::int64_t y = y0; y < y1; ++y) {
            // Seeding from the row number alone makes the noise independent of how rows are split
            // among threads. The + 1 gives row 0 a nonzero seed, since a zero state would stay
            // zero through the xorshift steps.
            std::uint32_t s = std::uint32_t(y) * 2654435761u + 1;
            for (int x = 0; x < width; ++x) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                const double fx = double(x) / width, fy = double(y) / height;
                // Sky above a wavy horizon, textured ground below, a few objects.
                const double horizon = 0.45 + 0.06 * std::sin(fx * 17) + 0.03 * std::sin(fx * 53);
                double l, r, g, b;
                // The horizon stays between 0.36 and 0.54, so neither division below can be by
                // zero.
                if (fy < horizon) {
                    l = 150 + 70 * fy / horizon;
                    r = -25, g = -5, b = 35;
                } else {
                    const double t = (fy - horizon) / (1 - horizon);
                    l = 110 - 60 * t + 25 * std::sin(fx * 300 + fy * 40) * std::sin(fy * 210);
                    r = 10, g = 25, b = -30;
                }
                const double blob = std::hypot(fx - 0.7, fy - 0.65);
                if (blob < 0.08) l = 40 + 300 * blob, r = 45, g = -10, b = -25;
                // Sensor-like noise, partly shared by the channels, partly not.
                const double noise = double(s % 13) - 6;
                const double n0 = double((s >> 8) % 7) - 3, n1 = double((s >> 12) % 7) - 3,
                             n2 = double((s >> 16) % 7) - 3;
                const std::size_t i = 3 * (std::size_t(y) * width + x);
                // Clamps first, because converting an out-of-range double to a byte is undefined.
                // With chroma 2.5 the top of the sky has blue 150 + 2.5 * 35 = 237.5 before noise,
                // which noise of up to 9 can push near the limit.
                auto put = [](double v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
                rgb[i] = put(l + chroma * r + noise + n0);
                rgb[i + 1] = put(l + chroma * g + noise + n1);
                rgb[i + 2] = put(l + chroma * b + noise + n2);
            }
        }
    });
    return rgb;
}

// Bytes past the last whole 4096-byte block are not touched. Three runs XOR each byte an odd
// number of times, so the buffer ends up altered: pass a scratch copy.
double memory_pass_ms(bytes& buffer, int threads) {
    return best_ms(3, [&] {
        quenfix::parallel_for(
            threads, std::int64_t(buffer.size()) / 4096, [&](std::int64_t b, std::int64_t e, int) {
                for (std::size_t i = std::size_t(b) * 4096; i < std::size_t(e) * 4096; ++i)
                    buffer[i] = std::uint8_t(buffer[i] ^ 0x55);
            });
    });
}

double read_pass_ms(const bytes& buffer, int threads) {
    // The volatile store makes the sum observable, so the compiler cannot drop the loop that is
    // being timed.
    volatile std::uint64_t sink = 0;
    const double ms = best_ms(3, [&] {
        std::uint64_t total = 0;
        const std::int64_t blocks = std::int64_t(buffer.size()) / 4096;
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static)
        for (std::int64_t k = 0; k < blocks; ++k)
            for (std::size_t i = std::size_t(k) * 4096; i < std::size_t(k + 1) * 4096; ++i)
                total += buffer[i];
        sink = total;
    });
    (void)sink;
    return ms;
}

double jpeg_decode_ms(const bytes& rgb, int width, int height) {
    unsigned char* encoded = nullptr;
    unsigned long encoded_size = 0;
    {
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        // Starting from a null pointer and size 0, libjpeg allocates the output itself and leaves
        // it to the caller, hence the free at the end.
        jpeg_mem_dest(&c, &encoded, &encoded_size);
        c.image_width = JDIMENSION(width);
        c.image_height = JDIMENSION(height);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 95, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            // The cast is needed because JSAMPROW is not const; compression only reads the row.
            JSAMPROW row = const_cast<JSAMPROW>(&rgb[std::size_t(c.next_scanline) * width * 3]);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
    }
    bytes out(rgb.size());
    const double ms = best_ms(3, [&] {
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, encoded, encoded_size);
        jpeg_read_header(&d, TRUE);
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &out[std::size_t(d.output_scanline) * width * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
    });
    std::free(encoded);
    return ms;
}

} // namespace qbench
