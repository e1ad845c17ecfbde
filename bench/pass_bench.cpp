// Time of each pass of one photo on one thread, in nanoseconds a pixel:
// the decode, the engine's phases and the encode, for the files named (or
// the corpus photos). Best of several runs each, so the figures hold on a
// noisy machine. Usage: pass_bench [FILE...]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "core/image_state.h"
#include "core/run_options.h"
#include "engine/engine.h"
#include "imageio/registry.h"

using namespace qbench;

int main(int argc, char** argv) {
    std::vector<std::string> files(argv + 1, argv + argc);
    if (files.empty()) {
        const char* corpus = "../shared/corpus/jpeg-photo";
        if (DIR* d = opendir(corpus)) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') files.push_back(std::string(corpus) + "/" + e->d_name);
            closedir(d);
        }
    }
    const std::string out = "/tmp/pass_bench_" + std::to_string(getpid()) + ".jpg";
    std::printf("%-44s %6s %7s %7s %7s %7s  (ns a pixel, one thread)\n", "photo", "MP", "decode",
                "engine", "encode", "total");
    quenfix::run_options.threads = 1;
    for (const std::string& name : files) {
        double decode = best_ms(5, [&] { quenfix::load_image(name.c_str()); });
        if (quenfix::load_image(name.c_str()) != 0) continue;
        quenfix::ImageState& s = quenfix::image_state;
        const int w = s.width, h = s.height;
        const double px = double(w) * h;
        const bytes source(s.buffer.get(), s.buffer.get() + 3 * std::size_t(w) * h);
        bytes work = source;
        const double copy = best_ms(5, [&] { work = source; });
        const double engine = best_ms(5,
                                      [&] {
                                          work = source;
                                          quenfix::correct_colors_threads(1, work.data(), w, h, 0,
                                                                          0, w - 1, h - 1, 0, 0, 0);
                                      }) -
                              copy;
        // The writer frees the bitmap: each run gets a fresh copy, not timed.
        double encode = 1e300;
        for (int run = 0; run < 5; ++run) {
            s.buffer = quenfix::alloc_bytes(source.size());
            std::memcpy(s.buffer.get(), source.data(), source.size());
            encode = std::min(encode, best_ms(1, [&] { quenfix::save_image(out.c_str()); }));
        }
        const char* base = std::strrchr(name.c_str(), '/');
        std::printf("%-44.44s %6.1f %7.2f %7.2f %7.2f %7.2f\n", base ? base + 1 : name.c_str(),
                    px / 1e6, decode * 1e6 / px, engine * 1e6 / px, encode * 1e6 / px,
                    (decode + engine + encode) * 1e6 / px);
    }
    std::remove(out.c_str());
    return 0;
}
