// WebP: lossless round trips pixel for pixel (with alpha), lossy at the
// quality value, files of cwebp and img2webp, metadata chunks, damage.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Runs the converter on small generated pictures in a temporary directory, then reads the results
// back through the loader, external tools or the raw bytes. A load replaces the shared image
// state, so each test takes its expected pixels before it loads the next file. Outputs get "_new"
// added to the input's name, and loops delete or rename them between runs so that no check reads
// an earlier result. Parts that need external programs are skipped where those are missing.
class WebP : public CodecTest {};

} // namespace

TEST_F(WebP, LosslessRoundTripsAndLossyFollowsTheQuality) {
    PngSpec spec;
    spec.width = 19;
    spec.height = 11;
    for (int type : {2, 6}) {
        spec.color_type = type;
        const std::size_t channels = type == 2 ? 3 : 4;
        bytes samples(19 * 11 * channels);
        // In the RGBA pass the first pixel is 7, 48, 89, 130. Alpha samples are 164p + 130 modulo
        // 256 for pixel p, so none is 0 or 255 and each pixel is partly transparent.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::uint8_t(i * 41 + 7);
        put("a.png", make_png(spec, samples));
        ASSERT_EQ(load(dir / "a.png"), 0);
        const bytes expected = pixels(type == 6);
        // Both passes write the same name; with the old file gone, the load below can only see
        // this run's output.
        fs::remove(dir / "a_new.webp");
        RunResult r = run_quenfix({"-q100", "--webp", "a.png"}, dir.path.string());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(load(dir / "a_new.webp"), 0);
        EXPECT_EQ(image_state.color_type, type) << type;
        EXPECT_EQ(pixels(type == 6), expected) << type;
        // A second decoder must accept the file too, so an error shared by the program's own
        // reader and writer cannot hide.
        if (have_tool("dwebp")) {
            EXPECT_EQ(std::system(("dwebp -quiet '" + dir / "a_new.webp" + "' -o '" +
                                   dir / "check.png" + "'")
                                      .c_str()),
                      0);
        }
    }
    // Lossy: a lower quality makes a smaller file of a photo-like picture.
    write_bytes(dir / "p.bmp", make_bmp24(200, 150, make_picture(200, 150)));
    // Filled in the order of the list below: sizes[0] is for -q95, sizes[1] for -q40.
    std::size_t sizes[2];
    int k = 0;
    for (const char* q : {"-q95", "-q40"}) {
        fs::remove(dir / "p_new.webp");
        ASSERT_EQ(run_quenfix({q, "--webp", "p.bmp"}, dir.path.string()).status, 0);
        sizes[k++] = read_bytes(dir / "p_new.webp").size();
    }
    EXPECT_LT(sizes[1], sizes[0]);
}

TEST_F(WebP, FilesOfOtherToolsAndDamage) {
    if (!have_tool("cwebp") || !have_tool("img2webp"))
        GTEST_SKIP() << "skipped: no cwebp or img2webp";
    PngSpec spec;
    spec.width = 9;
    spec.height = 5;
    spec.color_type = 6;
    bytes samples(9 * 5 * 4);
    // Sample 59 is 59 * 13 + 1 = 768, which wraps to 0. It is the alpha of pixel 14, whose colours
    // are 217, 230, 243, so the picture holds a fully transparent pixel with colour under it.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::uint8_t(i * 13 + 1);
    put("src.png", make_png(spec, samples));
    ASSERT_EQ(load(dir / "src.png"), 0);
    const bytes expected = pixels(true);
    // Gives 0 only when both the cd and the command succeed; the tools' own output is dropped.
    auto sh = [&](const std::string& cmd) {
        return std::system(
            ("cd '" + dir.path.string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
    };
    // Without -exact, cwebp may change the colour under fully transparent pixels, and the
    // comparison with the source would fail at pixel 14.
    ASSERT_EQ(sh("cwebp -quiet -lossless -exact src.png -o l.webp"), 0);
    ASSERT_EQ(load(dir / "l.webp"), 0);
    EXPECT_EQ(pixels(true), expected);
    ASSERT_EQ(sh("cwebp -quiet -q 80 src.png -o y.webp"), 0);
    ASSERT_EQ(load(dir / "y.webp"), 0);
    // Lossy coding may change samples, so only the presence of alpha is checked.
    EXPECT_EQ(image_state.color_type, color_rgb_alpha);
    // An animation fails to load, saying why.
    for (auto& v : samples)
        v = std::uint8_t(255 - v);
    put("other.png", make_png(spec, samples));
    ASSERT_EQ(sh("img2webp -loop 0 src.png other.png -o anim.webp"), 0);
    const RunResult r = run_quenfix({"-V", "-a", "anim.webp"}, dir.path.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("animated webp images are not supported\n"), std::string::npos);
    EXPECT_NE(r.err.find("error: file anim.webp cannot be loaded\n"), std::string::npos);
    EXPECT_NE(r.err.find("libwebp: an animation, not a still picture\n"), std::string::npos);
    // Cut files fail alone, and every refusal says why.
    const bytes good = read_bytes(dir / "y.webp");
    // 12 bytes end after the RIFF header, before any chunk. 30 bytes (12 + 8 + 10) end after the
    // VP8X chunk that a lossy file with alpha starts with. The last cut loses the tail of the
    // image data.
    for (std::size_t cut : {std::size_t(12), std::size_t(30), good.size() - 10}) {
        write_bytes(dir / "bad.webp", bytes(good.begin(), good.begin() + std::ptrdiff_t(cut)));
        EXPECT_EQ(load(dir / "bad.webp"), 1) << cut;
        EXPECT_EQ(image_state.buffer, nullptr) << cut;
        const RunResult cut_run = run_quenfix({"-a", "bad.webp"}, dir.path.string());
        EXPECT_EQ(cut_run.status, 1) << cut;
        // rfind from position 0 matches only at the start, so these must be the first lines of the
        // error output.
        EXPECT_EQ(cut_run.err.rfind("error: file bad.webp cannot be loaded\nerror: file bad.webp: "
                                    "libwebp: ",
                                    0),
                  0u)
            << cut << cut_run.err;
    }
    // Wider than WebP can hold: the file is not saved, and the line says why.
    PngSpec wide;
    // One pixel more than the limit of 16383; a height of 1 keeps the picture small.
    wide.width = 16384;
    wide.height = 1;
    wide.color_type = 2;
    put("wide.png", make_png(wide, bytes(16384 * 3, 90)));
    const RunResult w = run_quenfix({"--webp", "wide.png"}, dir.path.string());
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("error: file wide.png cannot be saved\n"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("libwebp: WebP holds at most 16383 pixels a side\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "wide_new.webp"));
}

TEST_F(WebP, CarriesExifAndXmp) {
    if (!have_tool("exiftool")) GTEST_SKIP() << "skipped: no exiftool";
    // A JPEG with EXIF and XMP, tagged by exiftool itself.
    JpegSpec spec;
    spec.width = 16;
    spec.height = 8;
    put("a.jpg", make_jpeg(spec, make_picture(16, 8)));
    // Artist goes to EXIF and Creator to XMP, so each name found later vouches for its own
    // metadata block.
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Artist=Somebody "
                           "-XMP-dc:Creator=Somebody '" +
                           dir / "a.jpg" + "'")
                              .c_str()),
              0);
    ASSERT_EQ(run_quenfix({"--webp", "a.jpg"}, dir.path.string()).status, 0);
    // The second conversion reads the metadata back out of the WebP, giving a_new_new.jpg.
    ASSERT_EQ(run_quenfix({"--jpg", "a_new.webp"}, dir.path.string()).status, 0);
    for (const char* f : {"a_new.webp", "a_new_new.jpg"}) {
        std::FILE* p = ::popen(("exiftool -s -Artist -Creator '" + dir / f + "'").c_str(), "r");
        std::string out;
        // c is an int so that EOF stays distinct from a byte of 255. If popen fails, out stays
        // empty and the checks below fail.
        for (int c; p && (c = std::fgetc(p)) != EOF;)
            out.push_back(char(c));
        if (p) ::pclose(p);
        EXPECT_NE(out.find("Artist                          : Somebody"), std::string::npos)
            << f << out;
        EXPECT_NE(out.find("Creator                         : Somebody"), std::string::npos)
            << f << out;
    }
}

// A lossless source stays lossless when no quality is given (365 KB came
// back as 112 KB lossy); a quality value still makes it lossy, and a lossy
// source stays lossy.
TEST(WebPQuality, LosslessSourceStaysLosslessWithoutAQuality) {
    TempDir dir;
    write_bytes(dir / "a.bmp", make_bmp24(64, 48, make_picture(64, 48)));
    ASSERT_EQ(run_quenfix({"-q100", "--webp", "-o", ".", "a.bmp"}, dir.path).status, 0);
    fs::rename(dir / "a_new.webp", dir / "lossless.webp");
    ASSERT_EQ(run_quenfix({"-q80", "--webp", "-o", ".", "a.bmp"}, dir.path).status, 0);
    fs::rename(dir / "a_new.webp", dir / "lossy.webp");
    // The first chunk's four-letter code follows "RIFF", the size and "WEBP", 4 bytes each, hence
    // offset 12. A file too short to hold it gives an empty string, which matches no expected
    // code.
    auto kind = [&](const std::string& name) {
        const bytes b = read_bytes(dir / name);
        return b.size() > 16 ? std::string(b.begin() + 12, b.begin() + 16) : std::string();
    };
    // The cases below mean something only if this source really is lossless.
    ASSERT_EQ(kind("lossless.webp"), "VP8L");
    struct Case {
        std::vector<std::string> args;
        const char* output;
        const char* expected;
    };
    // The space in "VP8 " is part of the code. In the last case the lossy file comes first, so a
    // quality left over from it would show in the lossless file's output.
    const Case cases[] = {
        {{"-a", "lossless.webp"}, "lossless_new.webp", "VP8L"},
        {{"-a", "-q90", "lossless.webp"}, "lossless_new.webp", "VP8 "},
        {{"-a", "lossy.webp"}, "lossy_new.webp", "VP8 "},
        // Two files in one process: the first one's quality does not stick.
        {{"-t1", "-a", "lossy.webp", "lossless.webp"}, "lossless_new.webp", "VP8L"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run_quenfix(c.args, dir.path).status, 0) << c.output;
        EXPECT_EQ(kind(c.output), c.expected) << c.args.size() << " " << c.output;
        // Removes both names, since the last case writes two files; removing one that does not
        // exist is no error.
        for (const char* out : {"lossless_new.webp", "lossy_new.webp"})
            fs::remove(dir / out);
    }
}
