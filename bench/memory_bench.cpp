// The batch's memory budget of a file against the peak its worker reaches:
// 16-bit masters, alpha, and the writers that hold the most (x265, libaom,
// OpenJPEG). Each source (made by ImageMagick's convert) goes through the
// program on one thread, as a file of a full batch does; the peak is the
// largest resident size of the program and its worker. A budget below its
// peak admits files past the machine's memory; one far above it runs fewer
// files at once than fit.
// Usage: build/bench/memory_bench build/quenfix [WIDTH HEIGHT]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/run_options.h"
#include "frontend/batch.h"
#include "imageio/registry.h"

namespace {

// The largest resident size, in bytes, of the command and what it waited for.
std::uint64_t peak_of(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return std::uint64_t(usage.ru_maxrss) * 1024;
}

} // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : "build/quenfix";
    const int width = argc > 3 ? std::atoi(argv[2]) : 4000,
              height = argc > 3 ? std::atoi(argv[3]) : 3000;
    char folder[] = "/tmp/quenfix-memory-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string dir = folder;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string make = "cd " + dir + " && convert -size " + size +
                             " plasma:fractal -depth 16 rgb16.tif && convert rgb16.tif -alpha on "
                             "-channel A -evaluate set 80% +channel -depth 16 rgba16.tif && "
                             "convert rgb16.tif -depth 16 rgb16.png && convert rgb16.tif -depth 8 "
                             "-quality 92 rgb8.jpg && convert rgba16.tif -depth 8 rgba8.png";
    if (std::system(make.c_str()) != 0) {
        std::puts("memory_bench: ImageMagick's convert is needed");
        return 1;
    }
    const struct {
        const char* source;
        const char* option;
        const char* extension;
    } cases[] = {
        {"rgb16.tif", "-a", "tif"},       {"rgba16.tif", "-a", "tif"},
        {"rgb16.png", "-a", "png"},       {"rgb16.png", "--tif", "tif"},
        {"rgba8.png", "-a", "png"},       {"rgb16.tif", "--jpg", "jpg"},
        {"rgb8.jpg", "-a", "jpg"},        {"rgb8.jpg", "--heic", "heic"},
        {"rgb16.tif", "--heic", "heic"},  {"rgba16.tif", "--heic", "heic"},
        {"rgb8.jpg", "--avif", "avif"},   {"rgba8.png", "--avif", "avif"},
        {"rgb16.tif", "--avif", "avif"},  {"rgb8.jpg", "--jp2", "jp2"},
        {"rgba16.tif", "--jp2", "jp2"},   {"rgb8.jpg", "--webp", "webp"},
        {"rgba16.tif", "--webp", "webp"}, {"rgb8.jpg", "--bmp", "bmp"},
    };
    std::printf("%s pictures (%.1f megapixels), one thread, budget (with a worker's %llu MB) "
                "against the peak:\n",
                size.c_str(), width * double(height) / 1e6,
                (unsigned long long)(quenfix::worker_overhead >> 20));
    std::printf("  %-12s %-7s %10s %10s %7s\n", "source", "option", "peak MB", "budget MB",
                "ratio");
    for (const auto& c : cases) {
        const std::string source = dir + "/" + c.source;
        const std::string stem = std::string(c.source).substr(0, std::string(c.source).find('.'));
        const std::string output = dir + "/out/" + stem + "_new." + c.extension;
        std::system(("rm -rf " + dir + "/out && mkdir " + dir + "/out").c_str());
        // The forced formats, as the command line sets them.
        quenfix::run_options.out_jpg = std::string(c.option) == "--jpg";
        quenfix::run_options.out_jp2 = std::string(c.option) == "--jp2";
        const quenfix::Probe probe = quenfix::probe_file(source.c_str());
        const std::uint64_t budget =
            quenfix::probe_memory(probe, quenfix::memory_plan_for(output.c_str(), probe)) +
            quenfix::worker_overhead;
        const std::uint64_t peak =
            peak_of({program, "-t1", "-s", c.option, "-o", dir + "/out", source});
        std::printf("  %-12s %-7s %10.1f %10.1f %7.2f\n", c.source, c.option, peak / 1048576.0,
                    budget / 1048576.0, peak ? double(budget) / double(peak) : 0.0);
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
