// A long batch: 1,000 small files, one in ten broken in its own way. The run
// goes to the end, reports exactly the broken ones, and holds no more memory
// after the last file than after the first hundred.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "frontend/command_line.h"
#include "frontend/pipeline.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace qtest;

namespace {

// The second number in statm is the resident size in pages, hence the page-size factor. If the
// file cannot be read, both counts stay 0 and so does the result.
long resident_bytes() {
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}
bytes cat_bytes(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(Soak, ThousandFilesWithBrokenOnesBetween) {
    TempDir dir;
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "out");
    const int w = 9, h = 6;
    const bytes px = make_picture(w, h);
    PngSpec rgba;
    rgba.width = w;
    rgba.height = h;
    rgba.color_type = 6;
    // Colour type 6 is RGBA, so each pixel takes four samples; alpha gets the same 120 as the
    // colours.
    bytes samples(std::size_t(w) * h * 4, 120);
    const bytes good_png = make_png(rgba, samples);
    bytes bad_crc = good_png;
    // Byte 29 starts the checksum of the first chunk: 8 signature bytes, 4 of length, 4 of type
    // and 13 of header data come before it.
    bad_crc[29] ^= 1;
    const bytes jpeg = make_jpeg(JpegSpec{}, make_picture(8, 8));
    const bytes good_bmp = make_bmp24(w, h, px);

    struct Kind {
        const char* ext;
        bytes data;
    };
    const Kind good[] = {
        {".bmp", make_bmp24(w, h, px)},
        {".bmp", make_bmp8(w, h, bytes(std::size_t(w) * h, 70))},
        {".jpg", jpeg},
        {".png", good_png},
        {".ppm", cat_bytes(text("P6 9 6 255\n"), bytes(px.begin(), px.end()))},
    };
    // Each entry breaks at a different point. The first keeps its BMP headers but only 46 of its
    // 168 pixel bytes, because 54 of the 100 kept bytes are headers.
    const Kind bad[] = {
        {".bmp", bytes(good_bmp.begin(), good_bmp.begin() + 100)},
        {".jpg", text("not a picture")},
        {".jpg", bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2))},
        {".jpg", jpeg_without_width(jpeg)},
        {".png", bytes(good_png.begin(), good_png.end() - 30)}, // cut in its image data
        {".png", bad_crc},
        {".png", {}},
        {".ppm", text("P7 9 6 255\n")},
        {".ppm", text("P6 9 -6 255\n")},
        {".ras", bytes{0x59, 0xA6, 0x6A, 0x95, 0, 0, 0, 1}},
    };
    std::set<std::string> broken;
    for (int i = 0; i < 1000; ++i) {
        // Numbers ending in 7 are broken, 100 in all, and the tens digit picks the kind: 7 takes
        // entry 0, 17 entry 1, 107 entry 0 again. Each broken kind therefore occurs ten times.
        const bool is_bad = i % 10 == 7;
        const Kind& k = is_bad ? bad[(i / 10) % 10] : good[i % 5];
        char name[32];
        // The number is part of the stem, so two inputs that differ in format cannot claim the
        // same output name.
        std::snprintf(name, sizeof name, "f%04d%s", i, k.ext);
        write_bytes(dir / (std::string("in/") + name), k.data);
        if (is_bad) broken.insert(dir / (std::string("in/") + name));
    }

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const auto previous = quenfix::set_message_streams({out, err});
    ASSERT_EQ(quenfix::init_run_settings(), 0);
    const std::string in = dir / "in", out_dir = dir / "out";
    const char* argv[] = {"quenfix", "-a", "-o", out_dir.c_str(), in.c_str()};
    bool process = false;
    ASSERT_EQ(quenfix::parse_command_line(5, argv, &process), 0);
    ASSERT_TRUE(process);
    ASSERT_EQ(quenfix::source_list.names.size(), 1000u);
    // Unused when the address sanitizer is on, because the comparison at the end is then compiled
    // out.
    [[maybe_unused]] long after_hundred = 0;
    int failed = 0, n = 0;
    for (const std::string& name : quenfix::source_list.names) {
        failed += quenfix::process_file(name.c_str()) != 0;
        // Files 0 to 99 contain each good kind and each broken kind at least once, so in name
        // order one-time allocations are already part of this baseline.
        if (++n == 100) after_hundred = resident_bytes();
    }
    [[maybe_unused]] const long after_all = resident_bytes();
    quenfix::source_list.names.clear();
    quenfix::set_message_streams(previous);

    EXPECT_EQ(failed, 100);
    std::string errors;
    std::rewind(err);
    for (int c; (c = std::fgetc(err)) != EOF;)
        errors.push_back(char(c));
    std::fclose(err);
    std::fclose(out);
    std::set<std::string> reported;
    std::istringstream lines(errors);
    // The length test below demands more than head and tail together, so the two cannot overlap
    // and the name cut out between them is not empty.
    const std::string head = "error: file ", tail = " cannot be loaded";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            reported.insert(line.substr(head.size(), line.size() - head.size() - tail.size()));
    // Comparing sets catches both a broken file that went unreported and a good one that was
    // reported.
    EXPECT_EQ(reported, broken);
    EXPECT_EQ(list_names(dir.path / "out").size(), 900u);
#if !defined(__SANITIZE_ADDRESS__)
    // Exact equality, with no tolerance: even one more resident page fails. The address sanitizer
    // holds back freed memory, so resident size means little there.
    EXPECT_EQ(after_all, after_hundred)
        << "resident memory grew by " << (after_all - after_hundred);
#endif
    // The options are global, so -a and the output directory would otherwise carry over into later
    // tests in this process.
    quenfix::run_options = quenfix::RunOptions{};
}
