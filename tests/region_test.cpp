// --region: a bordered "scan" measured inside its border gives the bytes of
// the engine called directly with that rectangle (and region_only 0), at 8
// and 16 bits, RGB and grey, in every mode; pixels and percentages, clamped
// and swapped ends; the record's region, the trace line, refused forms, and
// the same bytes on every thread count and through the batch's workers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/image_state.h"
#include "core/run_options.h"
#include "engine/qxrgb.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

constexpr int scan_w = 64, scan_h = 48;

// A picture inside a border: the scanner lid's white on the left and top,
// the holder's black on the right and bottom.
bytes bordered_scan(bool grey) {
    bytes px = make_picture(scan_w, scan_h, 7);
    for (int y = 0; y < scan_h; ++y)
        for (int x = 0; x < scan_w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * scan_w + std::size_t(x)) * 3];
            if (x < 6 || y < 5) p[0] = p[1] = p[2] = 250;
            if (x >= scan_w - 7 || y >= scan_h - 4) p[0] = p[1] = p[2] = 3;
            if (grey) p[0] = p[1] = p[2] = std::uint8_t((p[0] + p[1] + p[2]) / 3);
        }
    return px;
}

void write_scan(const std::string& path, bool grey, bool deep) {
    const bytes px = bordered_scan(grey);
    PngSpec spec;
    spec.width = scan_w;
    spec.height = scan_h;
    spec.color_type = grey ? 0 : 2;
    spec.bit_depth = deep ? 16 : 8;
    bytes samples;
    for (std::size_t i = 0; i < px.size(); i += grey ? 3 : 1) {
        if (!deep) {
            samples.push_back(px[i]);
            continue;
        }
        // 16 bits with detail below the 8-bit levels.
        const unsigned v = px[i] * 257u + unsigned(i * 37 % 200);
        const unsigned w = v > 65535 ? 65535 : v;
        samples.push_back(std::uint8_t(w >> 8));
        samples.push_back(std::uint8_t(w));
    }
    write_bytes(path, make_png(spec, samples));
}

// The bitmap of a file as the program loads it.
bytes loaded(const std::string& path, int* depth = nullptr) {
    run_options = RunOptions{};
    EXPECT_EQ(load_image(path.c_str()), 0) << path;
    if (depth) *depth = image_state.sample_depth;
    const std::size_t n = color_bytes(image_state.width, image_state.height) *
                          (image_state.sample_depth == 16 ? 2 : 1);
    bytes out(image_state.buffer.get(), image_state.buffer.get() + n);
    release_image();
    return out;
}

// The engine called directly on the loaded source with that rectangle.
bytes engine_result(const std::string& path, unsigned flags, Region r) {
    run_options = RunOptions{};
    EXPECT_EQ(load_image(path.c_str()), 0) << path;
    if (image_state.sample_depth == 8) {
        correct_colors_flags(image_state.buffer.get(), image_state.width, image_state.height,
                             r.left, r.top, r.right, r.bottom, 0, 0, 0, flags);
    } else {
        CorrectionOptions o;
        o.flags = flags;
        o.region_set = true;
        o.region = r;
        Picture p = lend_picture();
        EXPECT_EQ(correct_picture(p, o, nullptr, nullptr, nullptr), 0);
        return_picture(std::move(p));
    }
    const std::size_t n = color_bytes(image_state.width, image_state.height) *
                          (image_state.sample_depth == 16 ? 2 : 1);
    bytes out(image_state.buffer.get(), image_state.buffer.get() + n);
    release_image();
    return out;
}

const struct {
    const char* option;
    unsigned flags;
} modes[] = {{"-a", 0}, {"--balance", engine_balance}, {"--keeptones", engine_keep_tones}};

} // namespace

TEST(Region, SameBytesAsTheEngineGivenTheRectangle) {
    TempDir dir;
    const struct {
        const char* value;
        Region given; // as the engine is called with it (pixels, before clamping)
    } regions[] = {
        {"6,5,56,43", {6, 5, 56, 43}},
        // floor(64 x 9.5 / 100) = 6, floor(48 x 10.25 / 100) = 4, ...
        {"9.5%,10.25%,87.5%,90%", {6, 4, 56, 43}},
        {"56,43,6,5", {56, 43, 6, 5}},       // the wrong way round: swapped
        {"6,5,9999,100%", {6, 5, 9999, 48}}, // past the edge: held there
        {"20,20,20,20", {20, 20, 20, 20}},   // one pixel
        {"0%,0%,100%,100%", {0, 0, 64, 48}}, // the whole picture
    };
    for (bool grey : {false, true})
        for (bool deep : {false, true}) {
            const std::string src = std::string("scan") + (grey ? "g" : "c") + (deep ? "16" : "8");
            write_scan(dir / (src + ".png"), grey, deep);
            for (const auto& m : modes)
                for (const auto& r : regions) {
                    fs::remove(dir / (src + "_new.png"));
                    const RunResult run =
                        run_quenfix({m.option, std::string("--region=") + r.value, src + ".png"},
                                    dir.path.string());
                    ASSERT_EQ(run.status, 0) << run.err;
                    int depth = 0;
                    const bytes got = loaded(dir / (src + "_new.png"), &depth);
                    EXPECT_EQ(depth, deep ? 16 : 8);
                    EXPECT_TRUE(got == engine_result(dir / (src + ".png"), m.flags, r.given))
                        << src << " " << m.option << " " << r.value;
                }
            // The border counts without --region: the region changes the result.
            fs::remove(dir / (src + "_new.png"));
            ASSERT_EQ(run_quenfix({"-a", src + ".png"}, dir.path.string()).status, 0);
            EXPECT_FALSE(loaded(dir / (src + "_new.png")) ==
                         engine_result(dir / (src + ".png"), 0, {6, 5, 56, 43}))
                << src;
        }
}

TEST(Region, RecordTraceAndApply) {
    TempDir dir;
    write_scan(dir / "s.png", false, false);
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    const RunResult r = run_quenfix(
        {"-V", "--balance", "--region", "9999,5,6,0", "--record=r.jsonl", "-o", "a", "s.png"},
        dir.path.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("measuring region 6 0 63 5\n"), std::string::npos) << r.out;
    const bytes line = read_bytes(dir / "r.jsonl");
    const std::string text(line.begin(), line.end());
    EXPECT_NE(text.find("\"white_level\":"), std::string::npos);
    EXPECT_NE(text.find(",\"region\":[6,0,63,5],\"decisions\":"), std::string::npos) << text;
    // Applied back: the same bytes, and the record of that run has no
    // region (nothing was measured).
    const RunResult a = run_quenfix({"--apply=r.jsonl", "--record=r2.jsonl", "-o", "b", "s.png"},
                                    dir.path.string());
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(read_bytes(dir / "a/s_new.png"), read_bytes(dir / "b/s_new.png"));
    const bytes second = read_bytes(dir / "r2.jsonl");
    EXPECT_EQ(std::string(second.begin(), second.end()).find("region"), std::string::npos);
    // Without --region the record says the whole picture was measured.
    ASSERT_EQ(run_quenfix({"-a", "--record=r3.jsonl", "-o", "b", "--overwrite", "s.png"},
                          dir.path.string())
                  .status,
              0);
    const bytes third = read_bytes(dir / "r3.jsonl");
    EXPECT_NE(std::string(third.begin(), third.end()).find("\"region\":[0,0,63,47]"),
              std::string::npos);
}

TEST(Region, RefusedFormsProcessNothing) {
    TempDir dir;
    write_scan(dir / "s.png", false, false);
    const std::string takes =
        "error: --region takes L,T,R,B, each in pixels or 0 to 100% of the picture, not ";
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--region=1,2,3"}, takes + "1,2,3"},
        {{"--region=1,2,3,4,5"}, takes + "1,2,3,4,5"},
        {{"--region=-1,2,3,4"}, takes + "-1,2,3,4"},
        {{"--region=0,0,101%,5"}, takes + "0,0,101%,5"},
        {{"--region=0,0,100.01%,5"}, takes + "0,0,100.01%,5"},
        {{"--region=1.5,0,5,5"}, takes + "1.5,0,5,5"},
        {{"--region=1.255%,0,5,5"}, takes + "1.255%,0,5,5"},
        {{"--region=abc"}, takes + "abc"},
        {{"--region=1,,3,4"}, takes + "1,,3,4"},
        {{"--region=1,2,3,4%%"}, takes + "1,2,3,4%%"},
        {{"--region", "1, 2,3,4"}, takes + "1, 2,3,4"},
        {{"--region"}, "error: --region needs a value"},
        {{"--region=1,2,3,4", "--apply=r.jsonl"},
         "error: --region cannot go with --apply: an applied record measures nothing"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (c.args.back() != "--region") args.push_back("s.png");
        const RunResult r = run_quenfix(args, dir.path.string());
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, "error: bad parameters\n" + c.why + "\n") << c.args[0];
        EXPECT_FALSE(fs::exists(dir / "s_new.png")) << c.args[0];
    }
}

TEST(Region, SameBytesOnEveryThreadCountAndThroughWorkers) {
    TempDir dir;
    for (const char* name : {"a", "b", "c"})
        write_scan(dir / (std::string(name) + ".png"), false, std::string(name) == "b");
    std::vector<bytes> first;
    for (const char* threads : {"1", "2", "16"}) {
        const std::string out = std::string("out") + threads;
        fs::create_directories(dir.path / out);
        ASSERT_EQ(run_quenfix({"-t", threads, "--keeptones", "--region=5%,6,90%,95%", "-o", out,
                               "a.png", "b.png", "c.png"},
                              dir.path.string())
                      .status,
                  0);
        std::vector<bytes> now;
        for (const char* name : {"a", "b", "c"})
            now.push_back(read_bytes(dir / (out + "/" + name + "_new.png")));
        if (first.empty())
            first = now;
        else
            EXPECT_TRUE(now == first) << threads;
        // One file alone (in this process) gives the same bytes too.
        fs::remove(dir / (out + "/b_new.png"));
        ASSERT_EQ(
            run_quenfix({"-t", threads, "--keeptones", "--region=5%,6,90%,95%", "-o", out, "b.png"},
                        dir.path.string())
                .status,
            0);
        EXPECT_EQ(read_bytes(dir / (out + "/b_new.png")), first[1]) << threads;
    }
}
