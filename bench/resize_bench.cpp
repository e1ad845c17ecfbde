// Time of the box-average resize on a 24-megapixel picture, against one plain
// read pass over the same source.
#include <cstdio>
#include <omp.h>

#include "bench/bench_support.h"
#include "core/buffers.h"
#include "core/run_options.h"
#include "transform/transforms.h"

using namespace qbench;

int main() {
    const int width = 6000, height = 4000;
    const int all = omp_get_num_procs();
    const bytes photo = synthetic_photo(width, height, 1.0);
    std::printf("resize of %d x %d pixels, %d processors\n", width, height, all);
    const double read_one = read_pass_ms(photo, 1);
    const double read_all = read_pass_ms(photo, all);
    std::printf("  plain read pass           1 thread %7.1f ms   %2d threads %7.1f ms\n", read_one,
                all, read_all);
    // The resize frees the source when it is done. Releasing a large block
    // that many threads have touched costs the kernel a TLB flush on every
    // processor, whichever step frees it; measured apart here.
    double release = 1e300;
    for (int run = 0; run < 5; ++run) {
        quenfix::byte_buffer buffer = quenfix::alloc_bytes(photo.size());
        std::uint8_t* p = buffer.get();
        const std::size_t size = photo.size();
#pragma omp parallel for num_threads(all) schedule(static)
        for (std::int64_t k = 0; k < std::int64_t(size / 4096); ++k)
            p[std::size_t(k) * 4096] = 1;
        const double ms = best_ms(1, [&] { buffer.reset(); });
        if (ms < release) release = ms;
    }
    std::printf("  release of the source after a parallel pass          %7.1f ms\n", release);
    struct Target {
        const char* name;
        int w, h;
    } targets[] = {{"50 %", 3000, 2000}, {"1000 px", 1000, 666}};
    for (const Target& t : targets) {
        double ms[2];
        int k = 0;
        for (int threads : {1, all}) {
            quenfix::run_options.threads = threads;
            double best = 1e300;
            for (int run = 0; run < 5; ++run) {
                // A fresh source each time (not timed); the resize allocates
                // and fills its own output, as it does in a run.
                quenfix::byte_buffer buffer = quenfix::alloc_bytes(photo.size());
                std::copy(photo.begin(), photo.end(), buffer.get());
                int w = width, h = height;
                const double one =
                    best_ms(1, [&] { quenfix::resize_image(buffer, w, h, t.w, t.h, false); });
                if (one < best) best = one;
            }
            ms[k++] = best;
        }
        std::printf("  resize to %-8s        1 thread %7.1f ms   %2d threads %7.1f ms\n", t.name,
                    ms[0], all, ms[1]);
        std::printf("    without the release    %26s %7.1f ms  (%.2f read passes)\n", "",
                    ms[1] - release, (ms[1] - release) / read_all);
    }
    return 0;
}
