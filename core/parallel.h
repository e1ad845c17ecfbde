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

#include <algorithm>
#include <array>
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

// A ring of `buffers` chunk buffers between one producer and a few
// consumers on the team. The calling thread produces chunks 0, 1, ... in
// order (produce(k): false on failure); up to `consumers` other threads of
// the first `threads` each consume their part of every chunk
// (consume(k, part, parts, thread)), once chunk k and the `context` chunks
// after it are produced. A consumer of chunk k reads the `context` chunks
// on either side of it too, so chunk k (into the buffer of chunk
// k - buffers) is produced only when every chunk up to k - buffers +
// context is consumed; buffers must be at least 2 x context + 2. Nobody
// waits at a barrier or spins: a thread that must wait sleeps on an atomic
// until the other side moves. On one thread the caller alternates. A failed
// produce ends every thread's loop, no thread left waiting; the call
// returns true when every chunk was produced and consumed.
constexpr int most_ring_consumers = 16;

template <class Produce, class Consume>
bool ring_pipeline(int threads, int chunks, int buffers, int context, int consumers,
                   const Produce& produce, const Consume& consume) {
    std::atomic<int> produced{0};
    std::atomic<int> consumed_total{0}; // what the producer waits on
    std::atomic<bool> failed{false};
    std::array<std::atomic<int>, most_ring_consumers + 1> consumed{};
    consumers = std::min(consumers, most_ring_consumers);
#pragma omp parallel num_threads(thread_team_size())
    {
        const int used = std::min(threads, omp_get_num_threads());
        const int t = omp_get_thread_num();
        const int active = std::min(used - 1, consumers);
        // The chunks that every consumer has consumed.
        auto slowest = [&] {
            int least = chunks;
            for (int u = 1; u <= active; ++u)
                least = std::min(least, consumed[std::size_t(u)].load(std::memory_order_acquire));
            return least;
        };
        if (active < 1) {
            for (int step = 0; t == 0 && step < chunks + context + 1; ++step) {
                if (step < chunks && !produce(step)) {
                    failed = true;
                    break;
                }
                if (step >= context + 1) consume(step - context - 1, 0, 1, 0);
            }
        } else if (t == 0) {
            for (int k = 0; k < chunks; ++k) {
                while (k >= buffers) {
                    const int seen = consumed_total.load(std::memory_order_acquire);
                    if (slowest() >= k - buffers + context + 1) break;
                    consumed_total.wait(seen, std::memory_order_acquire);
                }
                const bool ok = produce(k);
                if (!ok) failed.store(true, std::memory_order_release);
                // On failure, a count that releases every waiting thread.
                produced.store(ok ? k + 1 : chunks + 1, std::memory_order_release);
                produced.notify_all();
                if (!ok) break;
            }
        } else if (t <= active) {
            for (int k = 0; k < chunks; ++k) {
                const int needed = std::min(k + context + 1, chunks);
                for (int seen; (seen = produced.load(std::memory_order_acquire)) < needed;)
                    produced.wait(seen, std::memory_order_acquire);
                if (failed.load(std::memory_order_acquire)) break;
                consume(k, t - 1, active, t);
                consumed[std::size_t(t)].store(k + 1, std::memory_order_release);
                consumed_total.fetch_add(1, std::memory_order_release);
                consumed_total.notify_one();
            }
        }
    }
    return !failed.load();
}

} // namespace quenfix
