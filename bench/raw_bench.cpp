// Developing and correcting a 24-megapixel DNG (a 16-bit Bayer mosaic
// written here) against LibRaw's own dcraw_emu developing it with the same
// settings. Prints the median wall time of five runs of each, the peak
// resident memory of each (the largest process of its run), and the ratios.
// Usage: build/bench/raw_bench build/quenfix
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace {

// Gives the middle of five wall times in seconds, or -1 as soon as one run of the command exits
// with a non-zero status.
double median_seconds(const std::string& command, const std::string& clean) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        // Runs before the clock starts, so that removing the last output is not timed and each run
        // has to create its file anew.
        std::system(clean.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return -1;
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    // Index 5 / 2 = 2 is the third of the five sorted times, so two unusually slow runs do not
    // move the result.
    return times[times.size() / 2];
}

// The largest resident size (KiB) of any process of the command's run:
// measured in a child of its own, over every process it waited for.
long peak_kb(const std::string& command) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long kb = std::system(command.c_str()) == 0 ? 0 : -1;
        rusage usage{};
        if (kb == 0 && ::getrusage(RUSAGE_CHILDREN, &usage) == 0) kb = usage.ru_maxrss;
        if (::write(fds[1], &kb, sizeof kb) != sizeof kb) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    long kb = -1;
    if (::read(fds[0], &kb, sizeof kb) != sizeof kb) kb = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return kb;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: raw_bench QUENFIX\n");
        return 2;
    }
    const std::string quenfix = argv[1];
    qtest::TempDir dir;
    qtest::DngSpec spec;
    spec.width = 6000;
    spec.height = 4000;
    const std::string dng = dir / "p.dng";
    if (!qtest::write_dng(dng, spec)) return 1;
    const std::string clean = "rm -f '" + (dir / "p_dng_new.tif") + "' '" + dng + ".tiff'";
    const double develop = median_seconds("'" + quenfix + "' -s --tif '" + dng + "'", clean);
    const double correct = median_seconds("'" + quenfix + "' -s -a --tif '" + dng + "'", clean);
    std::printf("24-megapixel DNG (6000 x 4000), median of 5 runs:\n");
    std::printf("  quenfix --tif (developed, 16-bit TIFF)     %7.3f s\n", develop);
    std::printf("  quenfix -a --tif (developed and corrected) %7.3f s\n", correct);
    if (std::system("command -v dcraw_emu >/dev/null 2>&1") != 0) {
        std::printf("  dcraw_emu: not installed (apt-get install -y libraw-bin)\n");
        return 0;
    }
    const double peer = median_seconds(
        "dcraw_emu -T -6 -w -o 1 -g 2.4 12.92 -W -q 3 -H 0 '" + dng + "' >/dev/null 2>&1", clean);
    std::printf("  dcraw_emu, the same settings               %7.3f s\n", peer);
    std::printf("  ratio developed / dcraw_emu: %.2f, corrected / dcraw_emu: %.2f\n",
                develop / peer, correct / peer);
    const std::string jpeg = dir / "p_dng_new.jpg";
    const long theirs =
        peak_kb("dcraw_emu -T -6 -w -o 1 -g 2.4 12.92 -W -q 3 -H 0 '" + dng + "' >/dev/null 2>&1");
    std::printf("peak resident memory, dcraw_emu %ld MB:\n", theirs / 1024);
    for (const char* options : {"-s --jpg", "-s -a", "-s -a --tif"}) {
        std::system((clean + " '" + jpeg + "'").c_str());
        const long ours = peak_kb("'" + quenfix + "' " + options + " '" + dng + "'");
        std::printf("  quenfix %-12s %5ld MB, %.2f times\n", options, ours / 1024,
                    double(ours) / double(theirs));
    }
    return 0;
}
