// Camera raw through LibRaw: small DNG files written here with libtiff (a
// 16-bit Bayer mosaic of a known scene) developed as dcraw_emu develops
// them, told apart from ordinary TIFFs, turned upright, their EXIF carried;
// broken ones fail alone.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <tiffio.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// The scene, in linear sRGB: four grey patches in the top row, red, green,
// blue and a warm orange below, each a block of patch x patch pixels.
constexpr int patch = 16;
constexpr double scene[8][3] = {
    {0.05, 0.05, 0.05}, {0.18, 0.18, 0.18}, {0.40, 0.40, 0.40}, {0.70, 0.70, 0.70},
    {0.50, 0.04, 0.04}, {0.04, 0.45, 0.04}, {0.04, 0.04, 0.50}, {0.60, 0.30, 0.08},
};

// linear sRGB to XYZ (D65)
constexpr double srgb_to_xyz[3][3] = {
    {0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};

struct DngSpec {
    int width = 4 * patch, height = 2 * patch;
    std::uint8_t cfa[4] = {0, 1, 1, 2}; // RGGB
    int orientation = 1;
    double neutral[3] = {0.55, 1.0, 0.75}; // the camera's response to white
    std::uint32_t black = 256, white = 16383;
};

// A DNG whose camera sees linear sRGB scaled by `neutral`; its ColorMatrix1
// (XYZ to camera) says so.
void write_dng(const std::string& path, const DngSpec& d) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, d.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, d.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, d.height);
    TIFFSetField(t, TIFFTAG_ORIENTATION, d.orientation);
    TIFFSetField(t, TIFFTAG_MAKE, "Quenfix");
    TIFFSetField(t, TIFFTAG_MODEL, "Test Camera");
    const std::uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward);
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Quenfix Test Camera");
    const std::uint16_t dim[2] = {2, 2};
    TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
    TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, d.cfa);
    const float black = float(d.black);
    TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &black);
    const std::uint32_t white = d.white;
    TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
    const float neutral[3] = {float(d.neutral[0]), float(d.neutral[1]), float(d.neutral[2])};
    TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    // XYZ to camera: the inverse of sRGB's matrix, each row scaled by the
    // neutral, rows normalised so that D65 white gives the neutral.
    double inv[3][3];
    {
        const auto& m = srgb_to_xyz;
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
        inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
        inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
        inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
        inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
        inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
        inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
        inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
        inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    }
    float matrix[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix[3 * r + c] = float(inv[r][c] * d.neutral[r]);
    TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21); // D65
    std::vector<std::uint16_t> mosaic(std::size_t(d.width) * std::size_t(d.height));
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            const int p = (y / patch) * 4 + (x / patch) % 4;
            const int c = d.cfa[(y % 2) * 2 + x % 2];
            const double v = scene[p % 8][c] * d.neutral[c];
            mosaic[std::size_t(y) * std::size_t(d.width) + std::size_t(x)] =
                std::uint16_t(d.black + std::lround(v * (d.white - d.black)));
        }
    TIFFWriteEncodedStrip(t, 0, mosaic.data(), tmsize_t(mosaic.size() * 2));
    TIFFClose(t);
}

struct Picture {
    int width = 0, height = 0, depth = 0;
    std::vector<double> rgb; // 0..1
};

Picture load(const std::string& path) {
    run_options = RunOptions{};
    Picture p;
    EXPECT_EQ(load_image(path.c_str()), 0) << path;
    p.width = image_state.width;
    p.height = image_state.height;
    p.depth = image_state.sample_depth;
    const std::size_t n = std::size_t(p.width) * std::size_t(p.height) * 3;
    p.rgb.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        p.rgb[i] =
            image_state.sample_depth == 16
                ? reinterpret_cast<const std::uint16_t*>(image_state.buffer.get())[i] / 65535.0
                : image_state.buffer[i] / 255.0;
    release_image();
    return p;
}

// The mean colour of a patch's middle (patch column px, row py).
std::array<double, 3> patch_mean(const Picture& p, int px, int py) {
    std::array<double, 3> m{0, 0, 0};
    int count = 0;
    for (int y = py * patch + 4; y < (py + 1) * patch - 4; ++y)
        for (int x = px * patch + 4; x < (px + 1) * patch - 4; ++x, ++count)
            for (int c = 0; c < 3; ++c)
                m[std::size_t(c)] +=
                    p.rgb[3 * (std::size_t(y) * std::size_t(p.width) + std::size_t(x)) +
                          std::size_t(c)];
    for (double& v : m)
        v /= count;
    return m;
}

std::string sh_in(const TempDir& dir, const std::string& cmd) {
    const std::string full = "cd '" + dir.path.string() + "' && " + cmd + " 2>&1";
    std::string out;
    if (FILE* f = ::popen(full.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        ::pclose(f);
    }
    return out;
}

} // namespace

TEST(Raw, DngDevelopsAsDcrawEmuWithNeutralGreysAndTrueHues) {
    TempDir dir;
    struct Case {
        const char* name;
        std::uint8_t cfa[4];
    } cases[] = {{"rggb.dng", {0, 1, 1, 2}}, {"gbrg.dng", {1, 2, 0, 1}}};
    for (const Case& c : cases) {
        DngSpec spec;
        std::memcpy(spec.cfa, c.cfa, 4);
        write_dng(dir / c.name, spec);
        const RunResult r = run_quenfix({"-V", "--tif", c.name}, dir.path);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_NE(r.out.find("camera is Quenfix Test Camera\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("white balance is as shot\n"), std::string::npos);
        const std::string out = std::string(c.name).substr(0, 4) + "_new.tif";
        const Picture p = load(dir / out);
        EXPECT_EQ(p.depth, 16);
        ASSERT_EQ(p.width, spec.width);
        for (int k = 0; k < 4; ++k) {
            const auto g = patch_mean(p, k, 0);
            EXPECT_NEAR(g[0], g[1], 0.02) << c.name << " grey " << k;
            EXPECT_NEAR(g[2], g[1], 0.02) << c.name << " grey " << k;
        }
        for (int k = 0; k < 3; ++k) {
            const auto m = patch_mean(p, k, 1);
            for (int other = 0; other < 3; ++other) {
                if (other == k) continue;
                EXPECT_GT(m[std::size_t(k)], 2 * m[std::size_t(other)])
                    << c.name << " primary " << k;
            }
        }
        const auto orange = patch_mean(p, 3, 1);
        EXPECT_GT(orange[0], orange[1]);
        EXPECT_GT(orange[1], orange[2]);
        if (!have_tool("dcraw_emu")) continue;
        sh_in(dir, std::string("dcraw_emu -T -6 -w -o 1 -g 2.4 12.92 -W -q 3 -H 0 ") + c.name);
        const Picture reference = load(dir / (std::string(c.name) + ".tiff"));
        EXPECT_EQ(reference.width, p.width);
        EXPECT_TRUE(reference.rgb == p.rgb) << c.name << ": not dcraw_emu's pixels";
    }
}

TEST(Raw, RecognisedByContentNotTakenForTiff) {
    TempDir dir;
    write_dng(dir / "camera.dng", DngSpec{});
    fs::copy_file(dir / "camera.dng", dir / "named.tif");
    // An ordinary 16-bit TIFF stays with the TIFF reader.
    TIFF* t = TIFFOpen((dir / "plain.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_MAKE, "Quenfix");
    std::vector<std::uint16_t> px(8 * 4 * 3, 30000);
    TIFFWriteEncodedStrip(t, 0, px.data(), tmsize_t(px.size() * 2));
    TIFFClose(t);
    run_options = RunOptions{};
    ASSERT_EQ(load_image((dir / "camera.dng").c_str()), 0);
    EXPECT_EQ(image_state.content_format, format_raw);
    release_image();
    ASSERT_EQ(load_image((dir / "named.tif").c_str()), 0);
    EXPECT_EQ(image_state.content_format, format_raw);
    release_image();
    ASSERT_EQ(load_image((dir / "plain.tif").c_str()), 0);
    EXPECT_EQ(image_state.content_format, format_tif);
    release_image();
    // Output names: a raw source cannot be written back.
    ASSERT_EQ(run_quenfix({"-a", "camera.dng", "named.tif", "plain.tif"}, dir.path).status, 0);
    EXPECT_TRUE(fs::exists(dir / "camera_new.jpg"));
    EXPECT_TRUE(fs::exists(dir / "named_new.tif"));
    EXPECT_TRUE(fs::exists(dir / "plain_new.tif"));
    ASSERT_EQ(run_quenfix({"--png", "camera.dng"}, dir.path).status, 0);
    EXPECT_EQ(load(dir / "camera_new.png").depth, 16);
}

TEST(Raw, UprightWithItsExifCarried) {
    TempDir dir;
    DngSpec spec;
    spec.orientation = 6; // shown a quarter turn clockwise
    write_dng(dir / "portrait.dng", spec);
    if (!have_tool("exiftool")) GTEST_SKIP() << "no exiftool";
    sh_in(dir, "exiftool -overwrite_original -ExposureTime=1/125 -FNumber=5.6 "
               "'-DateTimeOriginal=2026:06:01 10:20:30' -GPSLatitude=38.71 -GPSLatitudeRef=N "
               "-GPSLongitude=9.14 -GPSLongitudeRef=W portrait.dng");
    ASSERT_EQ(run_quenfix({"-a", "portrait.dng"}, dir.path).status, 0);
    const Picture p = load(dir / "portrait_new.jpg");
    EXPECT_EQ(p.width, spec.height);
    EXPECT_EQ(p.height, spec.width);
    const std::string tags =
        sh_in(dir, "exiftool -s -Make -Model -Orientation -n -ExposureTime -DateTimeOriginal "
                   "-GPSLatitude -GPSLongitude portrait_new.jpg");
    for (const char* want :
         {"Make                            : Quenfix",
          "Model                           : Test Camera", "Orientation                     : 1",
          "ExposureTime                    : 0.008",
          "DateTimeOriginal                : 2026:06:01 10:20:30",
          "GPSLatitude                     : 38.71", "GPSLongitude                    : -9.14"})
        EXPECT_NE(tags.find(want), std::string::npos) << want << "\n" << tags;
}

TEST(Raw, BrokenFilesFailAloneInAMixedFolder) {
    TempDir dir;
    fs::create_directory(dir.path / "card");
    write_dng(dir / "card/a.dng", DngSpec{});
    const bytes good = read_bytes(dir / "card/a.dng");
    write_bytes(dir / "card/cut.dng",
                bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 3)));
    bytes damaged = good; // its first directory far past the end
    damaged[4] = damaged[5] = damaged[6] = 0x7F;
    write_bytes(dir / "card/damaged.dng", damaged);
    write_bytes(dir / "card/b.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    const RunResult r = run_quenfix({"-a", "-o", ".", "card"}, dir.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "a_new.jpg"));
    EXPECT_TRUE(fs::exists(dir / "b_new.jpg"));
    EXPECT_NE(r.err.find("error: file card/damaged.dng cannot be loaded\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(has_temporary_file(dir.path));
    // A cut file may still develop (LibRaw fills what is missing), but never
    // takes the run with it.
    EXPECT_TRUE(r.err.find("cut.dng") == std::string::npos ||
                r.err.find("error: file card/cut.dng cannot be loaded\n") != std::string::npos);
}
