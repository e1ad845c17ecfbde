// The parallel loops: one static partition, and one team of threads that the
// run starts once and keeps.
//
// Thread t of n takes a contiguous range, the first N mod n threads one item
// more than the rest. Ranges follow the threads that actually run, so each
// item has exactly one owner whatever the run time granted.
//
// Two rules hold for every loop body:
// - it neither allocates nor throws: an exception cannot leave an OpenMP
//   region (the program would end), so per-thread scratch space is allocated
//   before the loop, one piece a thread, and handed in;
// - the team never grows: libgomp ends the process when it cannot start a
//   thread, and it ends surplus threads of a larger team whenever a smaller
//   one runs, only to start them again later. So every loop runs on the same
//   team, started by start_thread_team before the first file, and threads
//   beyond a loop's share simply have no range.
#pragma once

#include <atomic>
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

// Items (rows, table entries) below which a thread is not worth using.
constexpr std::int64_t items_per_thread = 16;

// Starts the team of up to `wanted` threads (the calling thread included):
// as many as the system lets the process create, found by starting them
// first as plain threads, which fail cleanly. A team that exists already
// stays as it is. Returns the team's size, at least 1.
int start_thread_team(int wanted);

// How many threads, the calling one included, the system lets the process
// run at once beside those it has, up to `wanted`: plain threads are
// started and ended at once. A library that waits for threads it could
// not start (x265's pool, libde265's workers) is given work only when
// this says that its threads can be had.
int threads_available(int wanted);

// Under an address-space limit (ulimit -v, as schedulers set), malloc's
// arenas of 64 MiB a thread would take most of the room: one for the
// process then. Called first thing in every process of the run.
void fit_address_space_limit();

// Whether `bytes` more of address space can be had now (always true
// without a limit): reserved and given back at once.
bool address_space_room(std::uint64_t bytes);

// The team's size; starts it for the processor count when none exists yet.
int thread_team_size();

// The threads that a loop of `count` items may use out of `threads`, with
// at least per_thread items each.
inline int loop_threads(int threads, std::int64_t count,
                        std::int64_t per_thread = items_per_thread) {
    const std::int64_t useful = count / per_thread;
    if (useful < threads) threads = int(useful < 1 ? 1 : useful);
    const int team = threads > 1 ? thread_team_size() : 1;
    return threads < team ? threads : team;
}

// Runs body(begin, end, thread) on up to `threads` threads, each over its own
// range of [0, count). The call returns when every thread has finished.
// Small loops use fewer threads; nothing a loop computes depends on how many
// threads run it.
template <class Body>
void parallel_for(int threads, std::int64_t count, Body&& body,
                  std::int64_t per_thread = items_per_thread) {
    const int n = loop_threads(threads, count, per_thread);
    if (n <= 1) {
        body(std::int64_t(0), count, 0);
        return;
    }
#pragma omp parallel num_threads(thread_team_size())
    {
        const int granted = omp_get_num_threads();
        const int used = n < granted ? n : granted;
        const int t = omp_get_thread_num();
        if (t < used) {
            const auto [begin, end] = thread_range(count, used, t);
            body(begin, end, t);
        }
    }
}

// parallel_for for items of unequal cost (the rows of a photo's sky and of
// its detail, for a pass that computes each new colour): the threads take
// pieces of `piece` items in turn, each the next one left when it has
// finished its last, so that none waits long for the slowest. body(begin,
// end, thread) runs once for each piece; what the loop computes must not
// depend on which thread takes which piece.
template <class Body>
void parallel_pieces(int threads, std::int64_t count, std::int64_t piece, Body&& body) {
    const int n = loop_threads(threads, count);
    if (n <= 1) {
        body(std::int64_t(0), count, 0);
        return;
    }
    if (piece < 1) piece = 1;
    std::atomic<std::int64_t> next{0};
#pragma omp parallel num_threads(thread_team_size())
    {
        const int granted = omp_get_num_threads();
        const int used = n < granted ? n : granted;
        const int t = omp_get_thread_num();
        if (t < used)
            for (std::int64_t begin;
                 (begin = next.fetch_add(piece, std::memory_order_relaxed)) < count;)
                body(begin, begin + piece < count ? begin + piece : count, t);
    }
}

} // namespace quenfix
