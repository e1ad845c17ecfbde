// Time of the colour engine on a 24-megapixel picture, against the memory
// floor and the cost of decoding the same picture from a JPEG file.
#include <cstdio>
#include <omp.h>

#include "bench/bench_support.h"
#include "engine/engine.h"

using namespace qbench;

int main() {
    const int width = 6000, height = 4000;
    const int all = omp_get_num_procs();
    std::printf("engine on %d x %d pixels (%.1f megapixels), %d processors\n", width, height,
                width * double(height) / 1e6, all);
    for (double chroma : {2.5, 0.15}) {
        const bytes photo = synthetic_photo(width, height, chroma);
        quenfix::EngineRecord rec;
        bytes work = photo;
        quenfix::correct_colors_threads(all, work.data(), width, height, 0, 0, width - 1,
                                        height - 1, 0, 0, 0, &rec);
        auto run = [&](int threads) {
            return best_ms(3, [&] {
                work = photo;
                quenfix::correct_colors_threads(threads, work.data(), width, height, 0, 0,
                                                width - 1, height - 1, 0, 0, 0);
            });
        };
        // The copy that restores the picture is timed too; take it off.
        const double copy = best_ms(3, [&] { work = photo; });
        const double one = run(1) - copy;
        const double many = run(all) - copy;
        bytes scratch = photo;
        const double floor = memory_pass_ms(scratch, all);
        const double decode = jpeg_decode_ms(photo, width, height);
        std::printf("\n%s picture (saturation boost: %s)\n", chroma < 1 ? "dull" : "lively",
                    rec.boosted ? "yes" : "no");
        std::printf("  engine, 1 thread          %8.1f ms\n", one);
        std::printf("  engine, %2d threads        %8.1f ms  (%.1f x faster)\n", all, many,
                    one / many);
        std::printf("  read-and-write pass       %8.1f ms\n", floor);
        std::printf("  JPEG q95 decode           %8.1f ms  (engine / decode = %.2f)\n", decode,
                    many / decode);
    }
    return 0;
}
