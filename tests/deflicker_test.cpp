// --deflicker: the gains against values computed here from their
// definition (the least-squares line, its ends and a cut, the one-stop
// limit, the dead zone), cut detection on built grids; a flickering series
// made from the sample photo comes out steadier, a steady one as -a does;
// the same bytes on every thread count; a record applied reproduces its
// outputs; 16-bit sources stay 16-bit; refused values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/image_state.h"
#include "core/run_options.h"
#include "frontend/deflicker.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// A file whose mean light is e^y[c] and whose 64 cells are alike, each
// cell's light times cell_gain[j].
SeriesStats stats(const double y[3], const double* cell_gain = nullptr) {
    SeriesStats s;
    s.kept = true;
    s.pixels = 1000000;
    for (int c = 0; c < 3; ++c)
        s.sum[c] = std::uint64_t(std::llround(std::exp(y[c]) * double(s.pixels) * 65535.0));
    for (int j = 0; j < deflicker_cells; ++j) {
        s.cells[j][3] = 1000;
        for (int c = 0; c < 3; ++c)
            s.cells[j][c] = std::uint64_t(
                std::llround(std::exp(y[c]) * (cell_gain ? cell_gain[j] : 1) * 1000 * 65535.0));
    }
    return s;
}

// The least-squares line through (j - k, y_j) for j in [first, last], at 0.
double line_at(const std::vector<double>& y, int first, int last, int k) {
    // Solved as the normal equations of y = a + b x.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int j = first; j <= last; ++j) {
        const double x = j - k;
        n += 1, sx += x, sy += y[std::size_t(j)], sxx += x * x, sxy += x * y[std::size_t(j)];
    }
    const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    return (sy - b * sx) / n;
}

} // namespace

TEST(Deflicker, GainsFollowTheirDefinition) {
    // Nine files flickering about a slow drift, then a cut, then four more.
    const double flicker[] = {0.05, -0.04, 0.06, -0.05, 0.03, -0.06, 0.04, -0.03, 0.05};
    std::vector<SeriesStats> files;
    std::vector<double> y0;
    for (int k = 0; k < 9; ++k) {
        const double y[3] = {-1.5 + 0.01 * k + flicker[k], -1.4 + flicker[k], -1.6};
        files.push_back(stats(y));
        y0.push_back(std::log(double(files.back().sum[0]) / (1e6 * 65535.0)));
    }
    double changed[deflicker_cells];
    for (int j = 0; j < deflicker_cells; ++j)
        changed[j] = j < 20 ? 5.0 : 1.0; // 20 cells change by more than a stop
    for (int k = 9; k < 13; ++k) {
        const double y[3] = {-1.5 + 0.01 * k, -1.4, -1.6};
        files.push_back(stats(y, changed));
        y0.push_back(std::log(double(files.back().sum[0]) / (1e6 * 65535.0)));
    }
    const std::vector<SeriesGain> g = series_gains(files, 5);
    ASSERT_EQ(g.size(), files.size());
    for (int k = 0; k < 13; ++k) {
        EXPECT_EQ(g[std::size_t(k)].cut, k == 9) << k;
        EXPECT_EQ(g[std::size_t(k)].scene, k < 9 ? 0 : 1) << k;
        // The window: two either side, within the scene.
        const int first = std::max(k < 9 ? 0 : 9, k - 2), last = std::min(k < 9 ? 8 : 12, k + 2);
        const double t = line_at(y0, first, last, k);
        EXPECT_NEAR(g[std::size_t(k)].log_mean[0], y0[std::size_t(k)], 1e-12) << k;
        EXPECT_NEAR(g[std::size_t(k)].target[0], t, 1e-12) << k;
        double a = t - y0[std::size_t(k)];
        if (std::fabs(a) < std::log(1.004)) a = 0;
        EXPECT_NEAR(g[std::size_t(k)].ln_gain[0], a, 1e-12) << k;
        EXPECT_EQ(g[std::size_t(k)].ln_gain[2], 0) << k; // a steady channel: the dead zone
    }
    // A file three stops off its neighbours is held to one stop.
    std::vector<SeriesStats> jump;
    for (int k = 0; k < 5; ++k) {
        const double y[3] = {k == 2 ? -3.5 : -1.4, -1.4, -1.4};
        jump.push_back(stats(y));
    }
    const std::vector<SeriesGain> held = series_gains(jump, 5);
    EXPECT_NEAR(held[2].ln_gain[0], std::log(2.0), 1e-12);
    EXPECT_EQ(held[2].ln_gain[1], 0);
    // One file alone keeps its light.
    EXPECT_EQ(series_gains({jump[2]}, 9)[0].ln_gain[0], 0);
}

namespace {

// "f12.png" (built by hand: GCC 12 warns falsely on a literal + string).
std::string frame_name(char letter, int k) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%d.png", letter, k);
    return text;
}

// The sample photo in linear light times per-channel gains, as PNG.
void write_frame(const std::string& path, const bytes& rgb, int w, int h, const double gain[3]) {
    bytes out(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const double x = rgb[i] / 255.0;
        const double lin = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        const double y = std::min(1.0, lin * gain[i % 3]);
        const double v = y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
        out[i] = std::uint8_t(std::lround(255 * v));
    }
    PngSpec spec;
    spec.width = w;
    spec.height = h;
    write_bytes(path, make_png(spec, out));
}

// Each channel's log mean light of a picture file.
std::array<double, 3> log_means(const std::string& path) {
    run_options = RunOptions{};
    EXPECT_EQ(load_image(path.c_str()), 0) << path;
    double sum[3] = {0, 0, 0};
    const std::size_t n = std::size_t(image_state.width) * std::size_t(image_state.height);
    for (std::size_t i = 0; i < 3 * n; ++i)
        sum[i % 3] += lin16(image_state.buffer[i]);
    release_image();
    return {std::log(sum[0] / double(n)), std::log(sum[1] / double(n)),
            std::log(sum[2] / double(n))};
}

double roughness(const std::vector<std::array<double, 3>>& m) {
    double r = 0;
    for (std::size_t k = 1; k + 1 < m.size(); ++k)
        for (int c = 0; c < 3; ++c)
            r += std::fabs(m[k + 1][std::size_t(c)] - 2 * m[k][std::size_t(c)] +
                           m[k - 1][std::size_t(c)]);
    return r;
}

} // namespace

TEST(Deflicker, FlickeringSeriesComesOutSteadier) {
    TempDir dir;
    run_options = RunOptions{};
    ASSERT_EQ(load_image(QUENFIX_SOURCE_DIR "/samples/landscape.bmp"), 0);
    const int w = image_state.width, h = image_state.height;
    const bytes photo(image_state.buffer.get(), image_state.buffer.get() + color_bytes(w, h));
    release_image();
    // Twelve frames: exposure and white balance flicker by a few percent.
    const double exposure[] = {1.00, 1.12, 0.93, 1.08, 0.90, 1.10,
                               0.95, 1.14, 0.92, 1.06, 0.97, 1.11};
    const double warmth[] = {1.00, 0.96, 1.05, 0.98, 1.04, 0.95,
                             1.03, 0.97, 1.06, 0.99, 1.02, 0.96};
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) {
        const double gain[3] = {exposure[k] * warmth[k], exposure[k], exposure[k] / warmth[k]};
        const std::string name = frame_name('f', 10 + k);
        write_frame(dir / name, photo, w, h, gain);
        names.push_back(name);
    }
    std::vector<std::array<double, 3>> plain, steady;
    for (const char* mode : {"-a", "--deflicker"}) {
        const std::string out = mode[2] == 'd' ? "steady" : "plain";
        fs::create_directories(dir.path / out);
        std::vector<std::string> args = {mode, "-o", out};
        args.insert(args.end(), names.begin(), names.end());
        const RunResult r = run_quenfix(args, dir.path.string());
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& n : names)
            (out == "plain" ? plain : steady)
                .push_back(log_means(dir / (out + "/" + n.substr(0, 3) + "_new.png")));
    }
    EXPECT_LE(roughness(steady) * 4, roughness(plain))
        << roughness(steady) << " against " << roughness(plain);
}

TEST(Deflicker, SteadySeriesThreadsRecordAndDepth) {
    TempDir dir;
    const bytes px = make_picture(40, 30, 3);
    PngSpec spec;
    spec.width = 40;
    spec.height = 30;
    for (int k = 0; k < 5; ++k)
        write_bytes(dir / frame_name('s', k), make_png(spec, px));
    const std::vector<std::string> steady = {"s0.png", "s1.png", "s2.png", "s3.png", "s4.png"};
    auto run = [&](std::vector<std::string> options, const std::string& out,
                   const std::vector<std::string>& files) {
        fs::create_directories(dir.path / out);
        options.push_back("-o");
        options.push_back(out);
        options.insert(options.end(), files.begin(), files.end());
        const RunResult r = run_quenfix(options, dir.path.string());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<bytes> outputs;
        for (const std::string& f : files)
            outputs.push_back(
                read_bytes(dir / (out + "/" + f.substr(0, f.size() - 4) + "_new.png")));
        return outputs;
    };
    // A series that does not flicker: the bytes of -a.
    EXPECT_TRUE(run({"--deflicker=3"}, "d", steady) == run({"-a"}, "a", steady));
    // A flickering one: the same bytes on 1, 2 and 16 threads (16 bits
    // among them, kept at 16), and its record applied gives them again.
    std::vector<std::string> flicker;
    for (int k = 0; k < 6; ++k) {
        bytes frame = px;
        for (std::uint8_t& v : frame)
            v = std::uint8_t(std::min(255, v * (k % 2 ? 110 : 90) / 100));
        if (k == 3) {
            PngSpec deep = spec;
            deep.bit_depth = 16;
            bytes words;
            for (std::uint8_t v : frame)
                words.push_back(v), words.push_back(std::uint8_t(v ^ 0x5A));
            write_bytes(dir / "f3.png", make_png(deep, words));
        } else {
            write_bytes(dir / frame_name('f', k), make_png(spec, frame));
        }
        flicker.push_back(frame_name('f', k));
    }
    const std::vector<bytes> one = run({"-t1", "--deflicker=5", "--record=r.jsonl"}, "t1", flicker);
    EXPECT_TRUE(run({"-t2", "--deflicker=5"}, "t2", flicker) == one);
    EXPECT_TRUE(run({"-t16", "--deflicker=5"}, "t16", flicker) == one);
    EXPECT_FALSE(run({"-a"}, "plain", flicker) == one); // the gains changed something
    EXPECT_TRUE(run({"--apply=r.jsonl"}, "applied", flicker) == one);
    const bytes record = read_bytes(dir / "r.jsonl");
    EXPECT_NE(std::string(record.begin(), record.end()).find("\"deflicker\":{\"window\":5,"),
              std::string::npos);
    run_options = RunOptions{};
    ASSERT_EQ(load_image((dir / "t1/f3_new.png").c_str()), 0);
    EXPECT_EQ(image_state.sample_depth, 16);
    release_image();
}

TEST(Deflicker, RefusedWindows) {
    TempDir dir;
    write_bytes(dir / "a.png", make_png(PngSpec{}, make_picture(4, 3)));
    for (const char* bad : {"4", "1", "63", "abc", "-3", "9x"}) {
        const RunResult r =
            run_quenfix({std::string("--deflicker=") + bad, "a.png"}, dir.path.string());
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, std::string("error: bad parameters\nerror: --deflicker takes an odd "
                                     "number from 3 to 61, not ") +
                             bad + "\n")
            << bad;
        EXPECT_FALSE(fs::exists(dir / "a_new.png")) << bad;
    }
}

// A file that fails leaves the series (the others come out as without it);
// one skipped by --skipexisting stays in it (a rerun writes the same bytes).
TEST(Deflicker, FailedFilesLeaveSkippedOnesStay) {
    TempDir dir;
    const bytes px = make_picture(40, 30, 5);
    PngSpec spec;
    spec.width = 40;
    spec.height = 30;
    std::vector<std::string> frames;
    for (int k = 0; k < 6; ++k) {
        bytes frame = px;
        for (std::uint8_t& v : frame)
            v = std::uint8_t(std::min(255, v * (k % 2 ? 112 : 88) / 100));
        write_bytes(dir / frame_name('f', k), make_png(spec, frame));
        frames.push_back(frame_name('f', k));
    }
    write_bytes(dir / "f3x.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    auto run = [&](const std::vector<std::string>& files, const std::string& out,
                   std::vector<std::string> extra = {}) {
        fs::create_directories(dir.path / out);
        std::vector<std::string> args = {"--deflicker=5", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), files.begin(), files.end());
        return run_quenfix(args, dir.path.string());
    };
    ASSERT_EQ(run(frames, "clean").status, 0);
    std::vector<std::string> with_bad = frames;
    with_bad.insert(with_bad.begin() + 3, "f3x.png");
    const RunResult bad = run(with_bad, "bad");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: file f3x.png cannot be loaded\n"
                       "error: file f3x.png: libpng error: Read Error\n")
        << bad.err;
    for (const std::string& f : frames) {
        const std::string out = f.substr(0, f.size() - 4) + "_new.png";
        EXPECT_EQ(read_bytes(dir / ("bad/" + out)), read_bytes(dir / ("clean/" + out))) << f;
    }
    // Every output but one removed, then a rerun that skips that one.
    for (const std::string& f : frames)
        if (f != "f2.png") fs::remove(dir / ("bad/" + f.substr(0, f.size() - 4) + "_new.png"));
    ASSERT_EQ(run(frames, "bad", {"--skipexisting"}).status, 0);
    for (const std::string& f : frames) {
        const std::string out = f.substr(0, f.size() - 4) + "_new.png";
        EXPECT_EQ(read_bytes(dir / ("bad/" + out)), read_bytes(dir / ("clean/" + out))) << f;
    }
}
