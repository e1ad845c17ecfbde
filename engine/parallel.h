// The one static partition that every parallel loop uses: thread t of n takes
// a contiguous range, the first N mod n threads one item more than the rest.
// Ranges follow the threads the run time actually granted, so each item has
// exactly one owner whatever it gave.
#pragma once

#include <cstdint>
#include <utility>

#include <omp.h>

namespace quenfix {

inline std::pair<std::int64_t, std::int64_t> thread_range(std::int64_t count, int n, int t) {
    const std::int64_t q = count / n;
    const std::int64_t r = count % n;
    const std::int64_t begin = t < r ? t * (q + 1) : r + t * q;
    return {begin, begin + (t < r ? q + 1 : q)};
}

// Items (rows, table entries) below which a thread is not worth starting.
constexpr std::int64_t items_per_thread = 16;

// Runs body(begin, end, thread) on up to `threads` threads, each over its own
// range of [0, count). The call returns when every thread has finished.
// Small loops use fewer threads (a thread team costs more than a few rows);
// nothing a loop computes depends on how many threads run it.
template <class Body> void parallel_for(int threads, std::int64_t count, Body&& body) {
    const std::int64_t useful = count / items_per_thread;
    if (useful < threads) threads = int(useful < 1 ? 1 : useful);
    if (threads <= 1) {
        body(std::int64_t(0), count, 0);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        const auto [begin, end] = thread_range(count, omp_get_num_threads(), t);
        body(begin, end, t);
    }
}

} // namespace quenfix
