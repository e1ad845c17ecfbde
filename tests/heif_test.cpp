// HEIC and AVIF: lossless round trips at -q100, lossy at the quality value,
// files of heif-enc, metadata blocks, damage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

class Heif : public CodecTest {};

// Averages the absolute difference per byte: {10, 20} against {13, 19} gives (3 + 1) / 2 = 2.
// Buffers of unequal size return 1e9, so the callers' limit of 6 fails instead of the loop reading
// past the shorter one. Two empty buffers give 0/0, a NaN, which is not below 6 either.
double mean_difference(const bytes& a, const bytes& b) {
    if (a.size() != b.size()) return 1e9;
    double total = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        total += std::abs(int(a[i]) - int(b[i]));
    return total / double(a.size());
}

} // namespace

TEST_F(Heif, RoundTripsLosslessAtHundredAndCloseBelow) {
    PngSpec spec;
    spec.width = 24;
    spec.height = 16;
    for (int type : {2, 6}) {
        spec.color_type = type;
        // PNG colour type 2 is RGB and 6 is RGB with alpha.
        const std::size_t channels = type == 2 ? 3 : 4;
        const bytes rgb = make_picture(24, 16, 3);
        bytes samples;
        for (std::size_t i = 0; i < 24 * 16; ++i) {
            samples.insert(samples.end(), rgb.begin() + std::ptrdiff_t(3 * i),
                           rgb.begin() + std::ptrdiff_t(3 * i + 3));
            // The product wraps at 256: pixel 51 gets 255 and pixel 52 gets 4, so alpha runs from
            // fully transparent to opaque.
            if (channels == 4) samples.push_back(std::uint8_t(i * 5));
        }
        put("a.png", make_png(spec, samples));
        ASSERT_EQ(load(dir / "a.png"), 0);
        // The reference is the loaded PNG, taken now because loading an output below replaces the
        // picture in image_state.
        const bytes expected = pixels(type == 6);
        for (const char* format : {"--avif", "--heic"}) {
            // Adding 2 skips the dashes, so "--avif" gives a_new.avif.
            const std::string out = dir / (std::string("a_new.") + (format + 2));
            for (const char* quality : {"-q100", "-q90"}) {
                // Both qualities write the same name; without this a run that wrote nothing could
                // pass on the file of the run before.
                fs::remove(out);
                const RunResult r = run_quenfix({quality, format, "a.png"}, dir.path.string());
                ASSERT_EQ(r.status, 0) << format << r.err;
                ASSERT_EQ(load(out), 0) << format;
                EXPECT_EQ(image_state.color_type, type) << format;
                // The std::string makes this compare text; == on two char pointers would compare
                // addresses.
                if (std::string(quality) == "-q100")
                    EXPECT_EQ(pixels(type == 6), expected) << format << " " << type;
                else
                    EXPECT_LT(mean_difference(pixels(type == 6), expected), 6) << format;
            }
            // This stands after the quality loop, so heif-info sees the file of the last run, at
            // -q90.
            if (have_tool("heif-info")) {
                EXPECT_EQ(std::system(("heif-info '" + out + "' >/dev/null 2>&1").c_str()), 0);
            }
        }
    }
}

TEST_F(Heif, FilesOfHeifEncAndDamage) {
    if (!have_tool("heif-enc")) GTEST_SKIP() << "skipped: no heif-enc";
    const bytes rgb = make_picture(32, 20, 9);
    write_bytes(dir / "src.bmp", make_bmp24(32, 20, rgb));
    // heif-enc is given a PNG, and since PNG is lossless, rgb can still serve as the reference for
    // its output.
    ASSERT_EQ(run_quenfix({"--png", "src.bmp"}, dir.path.string()).status, 0);
    // heif-enc writes HEIC by default and AVIF with -A.
    for (const char* args : {"-q 90", "-A -q 90"}) {
        const std::string cmd = "cd '" + dir.path.string() + "' && heif-enc " + args +
                                " src_new.png -o t.heif >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
        ASSERT_EQ(load(dir / "t.heif"), 0) << args;
        EXPECT_LT(mean_difference(pixels(false), rgb), 6) << args;
        const bytes good = read_bytes(dir / "t.heif");
        // The cuts leave the start of the first box, half the file, and all but the last 8 bytes.
        // The 16 is cast because the braced list needs one type throughout.
        for (std::size_t cut : {std::size_t(16), good.size() / 2, good.size() - 8}) {
            write_bytes(dir / "bad.heif", bytes(good.begin(), good.begin() + std::ptrdiff_t(cut)));
            // Emptied first, so that a buffer found after the failed load can only come from that
            // load.
            image_state.buffer.reset();
            int rc = 0;
            capture_messages([&] { rc = load_image((dir / "bad.heif").c_str()); });
            EXPECT_EQ(rc, 1) << args << " " << cut;
            EXPECT_EQ(image_state.buffer, nullptr) << args << " " << cut;
        }
    }
}

TEST_F(Heif, CarriesExif) {
    if (!have_tool("exiftool")) GTEST_SKIP() << "skipped: no exiftool";
    JpegSpec spec;
    spec.width = 16;
    spec.height = 16;
    put("a.jpg", make_jpeg(spec, make_picture(16, 16)));
    // In these expressions / binds tighter than +, so the path is joined before the command text
    // is put around it.
    ASSERT_EQ(
        std::system(
            ("exiftool -q -overwrite_original -Artist=Somebody '" + dir / "a.jpg" + "'").c_str()),
        0);
    // The tag has to survive both ways: a.jpg becomes a_new.avif, which becomes a_new_new.jpg, so
    // writing and reading Exif in AVIF are both covered.
    ASSERT_EQ(run_quenfix({"--avif", "a.jpg"}, dir.path.string()).status, 0);
    ASSERT_EQ(run_quenfix({"--jpg", "a_new.avif"}, dir.path.string()).status, 0);
    std::FILE* p = ::popen(("exiftool -s -Artist '" + dir / "a_new_new.jpg" + "'").c_str(), "r");
    std::string out;
    // c is an int so that EOF stays distinct from a 0xFF byte. If popen fails, out stays empty and
    // the search below fails.
    for (int c; p && (c = std::fgetc(p)) != EOF;)
        out.push_back(char(c));
    if (p) ::pclose(p);
    // exiftool -s pads the tag name to a fixed column, so the spaces are part of the match.
    EXPECT_NE(out.find("Artist                          : Somebody"), std::string::npos) << out;
}

// The program maps libheif, LibRaw and libexiv2 only when a file needs them
// (from its modules beside it); without the modules every other format
// still works and a HEIF file fails alone, with the reason.
TEST_F(Heif, LibrariesComeFromModulesLoadedOnUse) {
    std::string mapped;
    if (std::FILE* p = ::popen("ldd '" QUENFIX_BINARY "'", "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;)
            mapped.push_back(char(c));
        ::pclose(p);
    }
    // A control: had ldd failed, the text would be empty and the absence checks below would pass
    // without proving anything.
    ASSERT_NE(mapped.find("libjpeg"), std::string::npos) << mapped;
    for (const char* library : {"libheif", "libraw", "libexiv2"})
        EXPECT_EQ(mapped.find(library), std::string::npos) << library << " in\n" << mapped;

    put("a.png", make_png(PngSpec{}, make_picture(PngSpec{}.width, PngSpec{}.height, 3)));
    // The HEIC source is made by the program in its usual place, before the copy without modules
    // is tried.
    ASSERT_EQ(run_quenfix({"-s", "--heic", "a.png"}, dir.path.string()).status, 0);
    fs::create_directory(dir.path / "alone");
    const std::string alone = dir / "alone/quenfix";
    // The copy looks for modules relative to its own folder, in alone/../lib/quenfix/, and nothing
    // has been put there.
    fs::copy_file(QUENFIX_BINARY, alone);
    const RunResult r = run_quenfix({"--jpg", "a_new.heic", "a.png"}, dir.path.string(), {}, alone);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot load quenfix-heif.so: " + dir / "alone/../lib/quenfix/"),
              std::string::npos)
        << r.err;
    // a_new.jpg comes from a.png, which follows the failing HEIC on the command line;
    // a_new_new.jpg would be the HEIC's own output.
    EXPECT_TRUE(fs::exists(dir / "a_new.jpg"));
    EXPECT_FALSE(fs::exists(dir / "a_new_new.jpg"));
}

// A 16-bit picture goes to AVIF at 10 bits, 4:2:2 (what libaom 3.6 takes
// through libheif 1.15); lossless or with alpha, at 8 bits.
TEST_F(Heif, SixteenBitPicturesGoToAvifAtTenBits) {
    if (!have_tool("heif-info")) GTEST_SKIP() << "no heif-info";
    PngSpec spec;
    spec.width = 48;
    spec.height = 32;
    spec.bit_depth = 16;
    bytes samples;
    const bytes px = make_picture(48, 32, 5);
    for (std::size_t i = 0; i < px.size(); ++i) {
        // Multiplying by 257 spreads 8 bits over 16 (255 becomes 65535), and the added term makes
        // the low byte differ from the high one. With px 2 at i = 3, v is 517, stored as 0x02,
        // 0x05: PNG keeps the high byte first. A sum above 65535 keeps its low 16 bits.
        const unsigned v = px[i] * 257u + unsigned(i % 251);
        samples.push_back(std::uint8_t(v >> 8)), samples.push_back(std::uint8_t(v));
    }
    put("deep.png", make_png(spec, samples));
    spec.color_type = 6;
    bytes with_alpha;
    // Six bytes are one pixel, three samples of two bytes; each gets the 16-bit alpha 0xC000 after
    // it, about three quarters opaque.
    for (std::size_t i = 0; i < samples.size(); i += 6) {
        with_alpha.insert(with_alpha.end(), samples.begin() + std::ptrdiff_t(i),
                          samples.begin() + std::ptrdiff_t(i + 6));
        with_alpha.push_back(0xC0), with_alpha.push_back(0x00);
    }
    put("alpha.png", make_png(spec, with_alpha));
    const struct {
        const char* source;
        std::vector<std::string> options;
        const char* bits;
        const char* output;
    } cases[] = {
        {"deep.png", {}, "bits_per_channel: 10,10,10", "deep_new.avif"},
        {"deep.png", {"-q100"}, "bits_per_channel: 8,8,8", "deep_new.avif"},
        {"alpha.png", {}, "bits_per_channel: 8,8,8", "alpha_new.avif"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--avif", c.source});
        const RunResult r = run_quenfix(args, dir.path.string());
        ASSERT_EQ(r.status, 0) << c.source << r.err;
        std::string info;
        if (std::FILE* p = ::popen(("heif-info -d '" + dir / c.output + "'").c_str(), "r")) {
            for (int ch; (ch = std::fgetc(p)) != EOF;)
                info.push_back(char(ch));
            ::pclose(p);
        }
        EXPECT_NE(info.find(c.bits), std::string::npos) << c.source << info;
        // Two cases write deep_new.avif, so each must start without the output of the one before.
        fs::remove(dir / c.output);
    }
}
