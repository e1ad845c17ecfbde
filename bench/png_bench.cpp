// PNG writing on every core: a 17.9-megapixel photo (a corpus camera photo
// upscaled by ImageMagick to 5640 x 3172) written by our writer on one
// thread and on all, by plain libpng at the same level, and by `vips copy`;
// then the whole `quenfix -a --png` of it next to `vips copy`. Medians of
// five runs; file sizes.
// Usage: png_bench [QUENFIX_BINARY] [PHOTO]
#ifdef QUENFIX_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <omp.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/deflate.h"
#include "imageio/png.h"
#include "imageio/registry.h"

namespace fs = std::filesystem;
using namespace quenfix;

namespace {

// Sorts the times and takes the middle one: the third of five, the second of three. times must be
// at least 1, and an odd count gives a true median.
template <class F> double median_seconds(F run, int times = 5) {
    std::vector<double> t;
    for (int i = 0; i < times; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        t.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The picture as packed RGB bytes, filled once by main. Both PNG writers and the deflate timings
// read it, so they all work on identical input.
std::vector<std::uint8_t> pixels;
int width = 0, height = 0;

// Rebuilds the global image state from pixels, because main releases the buffer after each save.
// It is called inside the timed function, so our writer's figure includes this allocation and
// copy.
void hold_picture() {
    image_state.buffer = alloc_bytes(pixels.size());
    std::copy(pixels.begin(), pixels.end(), image_state.buffer.get());
    image_state.width = width;
    image_state.height = height;
    image_state.color_type = color_rgb;
    image_state.color_depth = image_state.bmp_bit_count = 24;
    image_state.resolution_known = 1;
    image_state.resolution_x = image_state.resolution_y = 2835;
}

// libpng alone, level 5, its own filter choice: what the writer did before.
void plain_libpng(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_compression_level(png, 5);
    // Bit depth 8 and colour type 2 mean three bytes a pixel, matching the layout of pixels. Rows
    // have no padding: at width 5640, row 2 starts at byte 3 * 2 * 5640 = 33840.
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, 2, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, pixels.data() + 3 * std::size_t(y) * std::size_t(width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Runs a shell command with its output discarded; true only when it exits with status 0.
bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A missing file counts as 0 bytes, so a tool that wrote nothing shows up as 0 in the table where
// file_size would throw.
std::uintmax_t size_of(const fs::path& p) {
    return fs::exists(p) ? fs::file_size(p) : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : "build/quenfix";
    const std::string photo =
        argc > 2 ? argv[2] : "../shared/corpus/jpeg-photo/exifsamples_42_IndexError_OlympusEP3.jpg";
    // The process id in the name keeps simultaneous runs out of each other's files.
    const fs::path work =
        fs::temp_directory_path() / ("quenfix-png-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string big = (work / "big.ppm").string();
    // The ! after the size makes convert ignore the aspect ratio, so the picture is exactly 5640 x
    // 3172. A missing photo or tool skips the benchmark with exit code 0; a failure to load the
    // result below returns 1.
    if (!fs::exists(photo) || !run("convert '" + photo + "' -resize 5640x3172! '" + big + "'")) {
        std::printf("png_bench: needs %s and ImageMagick's convert\n", photo.c_str());
        fs::remove_all(work);
        return 0;
    }
    run_options = RunOptions{};
    if (load_image(big.c_str()) != 0) return 1;
    width = image_state.width;
    height = image_state.height;
    // Copied out before the reset, since the pointers into the image state are invalid afterwards.
    pixels.assign(image_state.buffer.get(), image_state.buffer.get() + color_bytes(width, height));
    image_state.buffer.reset();
    const int cores = omp_get_num_procs();
    const std::string ours = (work / "ours.png").string(), plain = (work / "plain.png").string();
    const std::string vips_out = (work / "vips.png").string();

    std::printf("%d x %d RGB (%.1f megapixels), %d processors, medians of 5:\n", width, height,
                width * double(height) / 1e6, cores);
    for (int threads : {1, cores}) {
        run_options.threads = threads;
        // Holding, saving and releasing form one timed unit, so each run starts from an empty
        // image state.
        const double t = median_seconds([&] {
            hold_picture();
            png_save(ours.c_str());
            image_state.buffer.reset();
        });
        std::printf("  our writer, %2d thread%s      %6.2f s  %10ju bytes\n", threads,
                    threads == 1 ? " " : "s", t, size_of(ours));
    }
    // Reads straight from pixels, so unlike the figure above this one has no picture copy in it.
    const double p = median_seconds([&] { plain_libpng(plain); });
    std::printf("  plain libpng, level 5        %6.2f s  %10ju bytes\n", p, size_of(plain));
    // The deflate engines alone, on the picture's bytes: our zlib pieces on
    // one thread and on all, against libdeflate (one thread, whole buffer).
    for (int threads : {1, cores}) {
        // Declared outside the timed function so that the size from the last run can be printed.
        std::vector<std::uint8_t> z;
        const double t =
            median_seconds([&] { zlib_parallel(pixels.data(), pixels.size(), 5, threads, &z); }, 3);
        std::printf("  zlib pieces, level 5, %2d thr %6.2f s  %10zu bytes\n", threads, t, z.size());
    }
#ifdef QUENFIX_BENCH_LIBDEFLATE
    for (int level : {5, 6}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        // The bound is the worst-case compressed size for this input, so the output always fits.
        // Compressor and output buffer are set up before the clock starts, leaving only
        // compression in the time.
        std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(c, pixels.size()));
        std::size_t n = 0;
        const double t = median_seconds(
            [&] {
                n = libdeflate_zlib_compress(c, pixels.data(), pixels.size(), z.data(), z.size());
            },
            3);
        libdeflate_free_compressor(c);
        std::printf("  libdeflate, level %d, 1 thread %6.2f s  %10zu bytes\n", level, t, n);
    }
#else
    std::printf("  (libdeflate is not installed: libdeflate-dev)\n");
#endif
    const bool vips = run("command -v vips");
    double v = 0;
    if (vips) {
        // Covers the shell, process start and reading the PPM as well as the writing, whereas our
        // writer is timed within this process.
        v = median_seconds([&] { run("vips copy '" + big + "' '" + vips_out + "'"); });
        std::printf("  vips copy to PNG             %6.2f s  %10ju bytes\n", v, size_of(vips_out));
    } else {
        std::printf("  (vips is not installed: libvips-tools)\n");
    }
    // The whole run: decode, correct, encode.
    const std::string jpg = (work / "big.jpg").string();
    run("convert '" + big + "' -quality 95 '" + jpg + "'");
    const double whole = median_seconds([&] {
        // Removes the previous run's output so that each run starts from the same folder contents.
        fs::remove(work / "big_new.png");
        run("'" + binary + "' -s -a --png '" + jpg + "'");
    });
    // Stays 0 without vips; the ratio below is printed under the same test, so it is not divided
    // by this 0.
    double vj = 0;
    if (vips) vj = median_seconds([&] { run("vips copy '" + jpg + "' '" + vips_out + "'"); });
    std::printf("  quenfix -a --png of its JPEG %6.2f s", whole);
    if (vips)
        std::printf("   vips copy of it %.2f s: ratio %.2f (goal: at most 0.5)", vj, whole / vj);
    std::printf("\n");
    fs::remove_all(work);
    return 0;
}
