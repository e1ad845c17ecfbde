// Camera raw through LibRaw: small DNG files written here with libtiff (a
// 16-bit Bayer mosaic of a known scene) developed as dcraw_emu develops
// them, told apart from ordinary TIFFs, turned upright, their EXIF carried;
// broken ones fail alone.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>
#include <tiffio.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/registry.h"
#include "imageio/tiff_structure.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

struct Developed {
    int width = 0, height = 0, depth = 0;
    std::vector<double> rgb; // 0..1
};

Developed load(const std::string& path) {
    run_options = RunOptions{};
    Developed p;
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

// The mean colour of a dng_patch's middle (dng_patch column px, row py).
std::array<double, 3> patch_mean(const Developed& p, int px, int py) {
    std::array<double, 3> m{0, 0, 0};
    int count = 0;
    for (int y = py * dng_patch + 4; y < (py + 1) * dng_patch - 4; ++y)
        for (int x = px * dng_patch + 4; x < (px + 1) * dng_patch - 4; ++x, ++count)
            for (int c = 0; c < 3; ++c)
                m[std::size_t(c)] +=
                    p.rgb[3 * (std::size_t(y) * std::size_t(p.width) + std::size_t(x)) +
                          std::size_t(c)];
    for (double& v : m)
        v /= count;
    return m;
}

// Runs a shell command inside the directory and returns what it printed, errors included. The exit
// status is dropped, so callers judge success by the text or by the files left behind. The quotes
// keep a path with spaces in one piece.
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
        ASSERT_TRUE(write_dng(dir / c.name, spec));
        const RunResult r = run_quenfix({"-V", "--tif", c.name}, dir.path);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_NE(r.out.find("camera is Quenfix Test Camera\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("white balance is as shot\n"), std::string::npos);
        const std::string out = std::string(c.name).substr(0, 4) + "_dng_new.tif";
        const Developed p = load(dir / out);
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
        const Developed reference = load(dir / (std::string(c.name) + ".tiff"));
        EXPECT_EQ(reference.width, p.width);
        EXPECT_TRUE(reference.rgb == p.rgb) << c.name << ": not dcraw_emu's pixels";
    }
}

TEST(Raw, RecognisedByContentNotTakenForTiff) {
    TempDir dir;
    ASSERT_TRUE(write_dng(dir / "camera.dng", DngSpec{}));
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
    // The batch counts a raw file's memory from LibRaw's identification.
    const std::uint64_t pixels = std::uint64_t(DngSpec{}.width) * std::uint64_t(DngSpec{}.height);
    EXPECT_GE(memory_needed((dir / "camera.dng").c_str()), 20 * pixels);
    // Output names: a raw source cannot be written back; named by its kind
    // too, it meets no other source's output.
    ASSERT_EQ(run_quenfix({"-a", "camera.dng", "named.tif", "plain.tif"}, dir.path).status, 0);
    EXPECT_TRUE(fs::exists(dir / "camera_dng_new.jpg"));
    EXPECT_TRUE(fs::exists(dir / "named_new.tif"));
    EXPECT_TRUE(fs::exists(dir / "plain_new.tif"));
    ASSERT_EQ(run_quenfix({"--png", "camera.dng"}, dir.path).status, 0);
    EXPECT_EQ(load(dir / "camera_dng_new.png").depth, 16);
    // --overwrite replaces a raw file's earlier output (its name can only be
    // an output); a camera's own JPEG beside it (RAW + JPEG) stays, and a
    // DNG named .tif stays a DNG.
    const bytes corrected = read_bytes(dir / "camera_dng_new.jpg");
    write_bytes(dir / "camera_dng_new.jpg", {1, 2, 3});
    write_bytes(dir / "camera.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    const bytes camera_jpeg = read_bytes(dir / "camera.jpg"), dng = read_bytes(dir / "named.tif");
    const RunResult r = run_quenfix({"-a", "--overwrite", "camera.dng", "named.tif"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bytes(dir / "camera.jpg"), camera_jpeg);
    EXPECT_EQ(read_bytes(dir / "camera_dng_new.jpg"), corrected);
    EXPECT_EQ(read_bytes(dir / "named.tif"), dng);
    EXPECT_NE(r.err.find("error: file named.tif cannot be saved\n"), std::string::npos) << r.err;
}

TEST(Raw, UprightWithItsExifCarried) {
    TempDir dir;
    DngSpec spec;
    spec.orientation = 6; // shown a quarter turn clockwise
    ASSERT_TRUE(write_dng(dir / "portrait.dng", spec));
    if (!have_tool("exiftool")) GTEST_SKIP() << "no exiftool";
    sh_in(dir, "exiftool -overwrite_original -ExposureTime=1/125 -FNumber=5.6 "
               "'-DateTimeOriginal=2026:06:01 10:20:30' -GPSLatitude=38.71 -GPSLatitudeRef=N "
               "-GPSLongitude=9.14 -GPSLongitudeRef=W portrait.dng");
    ASSERT_EQ(run_quenfix({"-a", "portrait.dng"}, dir.path).status, 0);
    const Developed p = load(dir / "portrait_dng_new.jpg");
    EXPECT_EQ(p.width, spec.height);
    EXPECT_EQ(p.height, spec.width);
    const std::string tags =
        sh_in(dir, "exiftool -s -Make -Model -Orientation -n -ExposureTime -DateTimeOriginal "
                   "-GPSLatitude -GPSLongitude portrait_dng_new.jpg");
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
    ASSERT_TRUE(write_dng(dir / "card/a.dng", DngSpec{}));
    const bytes good = read_bytes(dir / "card/a.dng");
    write_bytes(dir / "card/cut.dng",
                bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 3)));
    bytes damaged = good; // its first directory far past the end
    damaged[4] = damaged[5] = damaged[6] = 0x7F;
    write_bytes(dir / "card/damaged.dng", damaged);
    write_bytes(dir / "card/b.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    const RunResult r = run_quenfix({"-a", "-o", ".", "card"}, dir.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "a_dng_new.jpg"));
    EXPECT_TRUE(fs::exists(dir / "b_new.jpg"));
    EXPECT_NE(r.err.find("error: file card/damaged.dng cannot be loaded\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(has_temporary_file(dir.path));
    // A cut file fails too (LibRaw would fill what is missing with grey).
    EXPECT_NE(r.err.find("error: file card/cut.dng cannot be loaded\n"), std::string::npos);
}

// A camera card with RAW+JPEG pairs (upper-case names, as cameras write
// them): every source is written, whatever the output format, and no two
// outputs differ only in case; two folders' shots of one name into one
// output folder fail the second, naming both.
TEST(Raw, CardWithRawAndJpegPairs) {
    const struct {
        std::vector<std::string> options;
        std::set<std::string> outputs;
    } cases[] = {
        {{},
         {"IMG_0001_dng_new.jpg", "IMG_0001_new.JPG", "sub/IMG_0002_dng_new.jpg",
          "sub/IMG_0002_new.JPG"}},
        {{"--jpg"},
         {"IMG_0001_dng_new.jpg", "IMG_0001_new.jpg", "sub/IMG_0002_dng_new.jpg",
          "sub/IMG_0002_new.jpg"}},
        {{"--tif"},
         {"IMG_0001_dng_new.tif", "IMG_0001_new.tif", "sub/IMG_0002_dng_new.tif",
          "sub/IMG_0002_new.tif"}},
        {{"--skipexisting"},
         {"IMG_0001_dng_new.jpg", "IMG_0001_new.JPG", "sub/IMG_0002_dng_new.jpg",
          "sub/IMG_0002_new.JPG"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path / "card/sub");
        fs::create_directories(dir.path / "out");
        for (const char* shot : {"card/IMG_0001", "card/sub/IMG_0002"}) {
            ASSERT_TRUE(write_dng(dir / (std::string(shot) + ".DNG"), DngSpec{}));
            write_bytes(dir / (std::string(shot) + ".JPG"),
                        make_jpeg(JpegSpec{}, make_picture(8, 8)));
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-R", "-o", "out", "card"});
        const RunResult r = run_quenfix(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> outputs, lower;
        for (auto it = fs::recursive_directory_iterator(dir.path / "out");
             it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) {
                const std::string name = fs::relative(it->path(), dir.path / "out").string();
                outputs.insert(name);
                std::string l = name;
                for (char& ch : l)
                    ch = char(std::tolower(static_cast<unsigned char>(ch)));
                lower.insert(l);
            }
        EXPECT_EQ(outputs, c.outputs) << (c.options.empty() ? "" : c.options[0]);
        EXPECT_EQ(lower.size(), outputs.size());
    }
    // Shots of one name from two folders into one output folder.
    TempDir dir;
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    fs::create_directories(dir.path / "out");
    write_bytes(dir / "a/IMG_0001.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    write_bytes(dir / "b/IMG_0001.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8, 3)));
    const RunResult r = run_quenfix({"-a", "--skipexisting", "-o", "out", "a", "b"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: file b/IMG_0001.jpg would overwrite the output of a/IMG_0001.jpg\n");
}

namespace {

// The DNG with its SubIFD's compression set to `compression` (one this
// LibRaw does not know, as DNG 1.7's JPEG XL).
bytes with_raw_compression(bytes dng, std::uint16_t compression) {
    const TiffStructure t{dng.data(), dng.size()};
    const std::uint64_t ifd0 = t.first_directory();
    for (std::uint64_t k = 0; k < t.entries(ifd0); ++k) {
        const TiffEntry e = t.entry(ifd0, k);
        if (e.tag != TIFFTAG_SUBIFD) continue;
        const std::uint64_t sub = t.value(e);
        for (std::uint64_t j = 0; j < t.entries(sub); ++j) {
            const TiffEntry c = t.entry(sub, j);
            if (c.tag == TIFFTAG_COMPRESSION) {
                dng[c.value] = std::uint8_t(compression);
                dng[c.value + 1] = std::uint8_t(compression >> 8);
            }
        }
    }
    return dng;
}

} // namespace

// A raw file is developed by LibRaw or fails with LibRaw's reason: never
// its preview (IFD0 of a DNG whose raw data this LibRaw cannot decode), never
// a cut file's strip of picture over grey.
TEST(Raw, NeverItsPreviewNorACutFile) {
    TempDir dir;
    DngSpec spec;
    spec.preview = true;
    ASSERT_TRUE(write_dng(dir / "whole.dng", spec));
    ASSERT_EQ(run_quenfix({"--png", "whole.dng"}, dir.path).status, 0);
    const Developed whole = load(dir / "whole_dng_new.png");
    EXPECT_EQ(whole.width, spec.width);
    EXPECT_EQ(whole.height, spec.height);
    const bytes dng = read_bytes(dir / "whole.dng");
    write_bytes(dir / "jxl.dng", with_raw_compression(dng, 52546));
    write_bytes(dir / "jxl-named.tif", with_raw_compression(dng, 52546));
    ASSERT_TRUE(write_dng(dir / "plain.dng", DngSpec{}));
    const bytes plain = read_bytes(dir / "plain.dng");
    write_bytes(dir / "cut.dng",
                bytes(plain.begin(), plain.begin() + std::ptrdiff_t(plain.size() * 2 / 3)));
    // A GoPro's GPR: a DNG whose raw data this LibRaw cannot decode.
    bytes gpr = with_raw_compression(dng, 9);
    const std::size_t make = std::string(gpr.begin(), gpr.end()).find("Quenfix");
    ASSERT_NE(make, std::string::npos);
    std::memcpy(&gpr[make], "GoPro\0\0", 7);
    write_bytes(dir / "GOPR0001.GPR", gpr);
    fs::create_directories(dir.path / "out");
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"jxl.dng", "unsupported camera or format (LibRaw: Unsupported file format)"},
        {"jxl-named.tif", "unsupported camera or format (LibRaw: Unsupported file format)"},
        {"cut.dng", "damaged or cut file"},
        {"GOPR0001.GPR", "GoPro GPR is not supported by this LibRaw"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_quenfix({"-a", "-o", "out", c.name}, dir.path);
        EXPECT_EQ(r.status, 1) << c.name << r.out;
        EXPECT_EQ(r.err, std::string("error: file ") + c.name + " cannot be loaded\n" +
                             "error: file " + c.name + ": " + c.reason + "\n")
            << c.name;
        // Read as raw: no trace of the TIFF reader.
        const RunResult v = run_quenfix({"-V", "-a", "-o", "out", c.name}, dir.path);
        EXPECT_EQ(v.out.find("tiff initializations"), std::string::npos) << c.name;
        EXPECT_NE(v.out.find("libraw initializations"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(dir.path / "out"));
}

// What LibRaw reads of the shot where libexiv2 gives nothing: a camera
// that writes exposure, aperture and focal length into IFD0 (as
// Kodak's do, TIFF/EP style), which the carried EXIF would otherwise lack.
TEST(Raw, ShotFactsFromLibRawWhereTheExifLacksThem) {
    if (!have_tool("exiftool")) GTEST_SKIP() << "no exiftool";
    TempDir dir;
    ASSERT_TRUE(write_dng(dir / "kodak.dng", DngSpec{}));
    sh_in(dir, "exiftool -overwrite_original -IFD0:ExposureTime=5 -IFD0:FNumber=6.2 "
               "-IFD0:ISO=400 -IFD0:FocalLength=31 kodak.dng");
    ASSERT_EQ(run_quenfix({"-a", "kodak.dng"}, dir.path).status, 0);
    // The record names each raw file's kind, in lower case.
    fs::copy_file(dir.path / "kodak.dng", dir.path / "same.NEF");
    fs::create_directories(dir.path / "out");
    ASSERT_EQ(
        run_quenfix({"-a", "--record=r.jsonl", "-o", "out", "kodak.dng", "same.NEF"}, dir.path)
            .status,
        0);
    const bytes record = read_bytes(dir / "r.jsonl");
    const std::string text(record.begin(), record.end());
    EXPECT_NE(text.find("\"format_in\":\"dng\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"format_in\":\"nef\""), std::string::npos) << text;
    const std::string tags = sh_in(dir, "exiftool -s -n -ExifIFD:ExposureTime -ExifIFD:FNumber "
                                        "-ExifIFD:ISO -ExifIFD:FocalLength kodak_dng_new.jpg");
    // (LibRaw takes no ISO from a DNG's IFD0.)
    for (const auto& [tag, value] :
         {std::pair{"ExposureTime", "5"}, {"FNumber", "6.2"}, {"FocalLength", "31"}}) {
        std::string want = tag;
        want.resize(32, ' ');
        EXPECT_NE(tags.find(want + ": " + value + "\n"), std::string::npos) << tag << "\n" << tags;
    }
}
