// The producer and consumer ring of core/parallel.h: every chunk consumed
// once per consumer, after it and its context were produced and before its
// buffer is produced into again, on every team size; a failed produce ends
// the ring without leaving a thread waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/parallel.h"

using namespace quenfix;

TEST(Ring, OrderBuffersAndFailure) {
    start_thread_team(8);
    constexpr int buffers = 4, context = 1;
    for (int threads : {1, 2, 3, 5, 8})
        for (int chunks : {0, 1, 2, 5, 40})
            for (int fail_at : {-1, 0, 3, 17}) {
                // What each buffer holds (the chunk last produced into it),
                // and the chunks produced so far.
                std::vector<std::atomic<int>> holds(buffers);
                for (auto& h : holds)
                    h = -1;
                std::atomic<int> produced{0}, wrong{0};
                std::vector<std::atomic<int>> parts_done(static_cast<std::size_t>(chunks));
                for (auto& p : parts_done)
                    p = 0;
                std::atomic<int> parts_of{0};
                const bool ok = ring_pipeline(
                    threads, chunks, buffers, context, 4,
                    [&](int k) {
                        if (k != produced.load()) ++wrong; // in order
                        if (k == fail_at) return false;
                        holds[std::size_t(k % buffers)] = k;
                        produced = k + 1;
                        return true;
                    },
                    [&](int k, int part, int parts, int) {
                        // The chunk and its context on both sides are still
                        // in their buffers.
                        for (int j = k - context; j <= k + context; ++j)
                            if (j >= 0 && j < chunks && holds[std::size_t(j % buffers)] != j)
                                ++wrong;
                        if (part >= parts) ++wrong;
                        parts_of = parts;
                        ++parts_done[std::size_t(k)];
                    });
                const bool fails = fail_at >= 0 && fail_at < chunks;
                EXPECT_EQ(ok, !fails) << threads << " " << chunks << " " << fail_at;
                EXPECT_EQ(wrong.load(), 0) << threads << " " << chunks << " " << fail_at;
                for (int k = 0; k < chunks; ++k) {
                    const int done = parts_done[std::size_t(k)];
                    if (!fails) {
                        EXPECT_EQ(done, parts_of.load()) << threads << " chunk " << k;
                    } else if (k + context >= fail_at) {
                        EXPECT_EQ(done, 0) << "chunk " << k << " consumed past the failure";
                    }
                }
            }
}
