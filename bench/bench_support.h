// Shared pieces of the benchmark programs: a photo-sized synthetic picture,
// a clock, and the reference passes the figures are compared with.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace qbench {

using bytes = std::vector<std::uint8_t>;

// A picture with photo-like statistics: smooth areas, edges, fine noise.
// chroma scales the colours (small values give a dull picture).
bytes synthetic_photo(int width, int height, double chroma);

// Best of `runs` timings of fn, in milliseconds.
template <class Fn> double best_ms(int runs, Fn&& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}

// One plain read-and-write pass over the buffer: the memory floor.
double memory_pass_ms(bytes& buffer, int threads);
// One plain read pass over the buffer.
double read_pass_ms(const bytes& buffer, int threads);
// libjpeg-turbo decoding of the picture encoded at quality 95.
double jpeg_decode_ms(const bytes& rgb, int width, int height);

} // namespace qbench
