// Developing and correcting a 24-megapixel DNG (a 16-bit Bayer mosaic
// written here) against LibRaw's own dcraw_emu developing it with the same
// settings. Prints the median wall time of five runs of each and the ratios.
// Usage: build/bench/raw_bench build/quenfix
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
    // Covers the output names of both programs, so one command serves all three measurements. The
    // single quotes keep a path with spaces one word for the shell.
    const std::string clean = "rm -f '" + (dir / "p_new.tif") + "' '" + dng + ".tiff'";
    const double develop = median_seconds("'" + quenfix + "' -s --tif '" + dng + "'", clean);
    const double correct = median_seconds("'" + quenfix + "' -s -a --tif '" + dng + "'", clean);
    std::printf("24-megapixel DNG (6000 x 4000), median of 5 runs:\n");
    std::printf("  quenfix --tif (developed, 16-bit TIFF)     %7.3f s\n", develop);
    std::printf("  quenfix -a --tif (developed and corrected) %7.3f s\n", correct);
    // A missing dcraw_emu is no failure: quenfix's own times are already printed by now, and the
    // run ends with 0.
    if (std::system("command -v dcraw_emu >/dev/null 2>&1") != 0) {
        std::printf("  dcraw_emu: not installed (apt-get install -y libraw-bin)\n");
        return 0;
    }
    const double peer = median_seconds(
        "dcraw_emu -T -6 -w -o 1 -g 2.4 12.92 -W -q 3 -H 0 '" + dng + "' >/dev/null 2>&1", clean);
    std::printf("  dcraw_emu, the same settings               %7.3f s\n", peer);
    // Below 1 quenfix was the quicker: 1.5 s against 2.0 s prints 0.75.
    std::printf("  ratio developed / dcraw_emu: %.2f, corrected / dcraw_emu: %.2f\n",
                develop / peer, correct / peer);
    return 0;
}
