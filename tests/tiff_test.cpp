// TIFF: our writer's files read back pixel for pixel, files of every kind
// made by other tools (16-bit, tiled, planar, palette, bilevel, alpha,
// several pages) read with the right pixels, resolutions, damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>
#include <tiffio.h>
#include <tuple>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Copies the loaded 8-bit picture out of image_state, so it survives the next load. The buffer
// holds three bytes per pixel, grey pictures included, and then one alpha byte per pixel as a
// separate plane: 13 x 7 pixels give 273 bytes without alpha and 364 with it.
bytes bitmap_and_alpha() {
    const std::size_t n = std::size_t(image_state.width) * image_state.height;
    const std::size_t size = has_alpha(image_state.color_type) ? 4 * n : 3 * n;
    return bytes(image_state.buffer.get(), image_state.buffer.get() + size);
}

// A picture of eight colours, so that a palette holds it exactly.
bytes eight_colours(int w, int h) {
    bytes px(std::size_t(w) * h * 3);
    // The channel number picks one of the low three bits of 7 * pixel + row, and a set bit gives
    // 230, a clear one 20. In row 0, pixel 0 gives 0 and so 20, 20, 20; pixel 1 gives 7 and so
    // 230, 230, 230; pixel 2 gives 14 and so 20, 230, 230.
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = std::uint8_t(((i / 3 * 7 + i / 3 / std::size_t(w)) >> (i % 3)) & 1 ? 230 : 20);
    return px;
}

class Tiff : public CodecTest {};

} // namespace

TEST_F(Tiff, OurFilesReadBackPixelForPixel) {
    struct Case {
        const char* what;
        int type; // PNG colour type of the source
    } cases[] = {{"RGB", 2}, {"grey", 0}, {"RGB with alpha", 6}, {"grey with alpha", 4}};
    for (const Case& c : cases) {
        // Samples per pixel by PNG colour type: 0 has one, 2 three, 4 two (grey and alpha) and 6
        // four.
        const int channels = c.type == 0 ? 1 : c.type == 2 ? 3 : c.type == 4 ? 2 : 4;
        PngSpec spec;
        spec.width = 13;
        spec.height = 7;
        spec.color_type = c.type;
        bytes samples(13 * 7 * std::size_t(channels));
        // The step 37 is odd, so the byte runs through all 256 values before it repeats.
        // Neighbouring samples differ, and a swapped channel or a shifted row shows in the
        // comparison.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::uint8_t(i * 37 + 11);
        const std::string src = put("a.png", make_png(spec, samples));
        ASSERT_EQ(load(src), 0) << c.what;
        // Both values must be taken now, because loading the TIFF below replaces what image_state
        // holds.
        const bytes expected = bitmap_and_alpha();
        const int type = image_state.color_type;
        const RunResult r = run_quenfix({"--tif", "a.png"}, dir.path.string());
        ASSERT_EQ(r.status, 0) << c.what << r.err;
        ASSERT_EQ(load(dir / "a_new.tif"), 0) << c.what;
        // Grey and RGB both occupy three bytes per pixel in the buffer, so a grey picture written
        // as RGB would pass the pixel comparison; the colour type tells them apart.
        EXPECT_EQ(image_state.color_type, type) << c.what;
        EXPECT_EQ(bitmap_and_alpha(), expected) << c.what;
        // The compression and the predictor cannot be seen in the pixels, so tiffinfo is asked for
        // them. Without that tool the pixel checks above still count.
        if (have_tool("tiffinfo")) {
            const std::string info = dir / "info.txt";
            std::system(("tiffinfo '" + dir / "a_new.tif" + "' > '" + info + "' 2>&1").c_str());
            const bytes text = read_bytes(info);
            const std::string s(text.begin(), text.end());
            EXPECT_NE(s.find("AdobeDeflate"), std::string::npos) << s;
            EXPECT_NE(s.find("horizontal differencing"), std::string::npos) << s;
        }
        fs::remove(dir / "a_new.tif");
    }
}

TEST_F(Tiff, FilesOfOtherToolsReadWithTheRightPixels) {
    if (!have_tool("convert") || !have_tool("tiffcp"))
        GTEST_SKIP() << "skipped: no ImageMagick or tiffcp";
    // 21 x 9 is no multiple of the packing units: a bilevel row ends inside its third byte, a
    // 4-bit row inside its eleventh, and 16 x 16 tiles reach past the right and bottom edges.
    // Mistakes in the handling of padding therefore move or add pixels.
    const int w = 21, h = 9;
    const bytes px = eight_colours(w, h);
    write_bytes(dir / "src.bmp", make_bmp24(w, h, px));
    // Runs a command inside the test's folder, so the tables below can use bare file names. The
    // steps are chained with &&, so a step that fails gives a nonzero result.
    auto sh = [&](const std::string& cmd) {
        return std::system(
            ("cd '" + dir.path.string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
    };
    struct Case {
        const char* what;
        const char* command; // makes t.tif from src.bmp
    } cases[] = {
        {"8-bit RGB", "convert src.bmp -depth 8 t.tif"},
        {"16-bit RGB", "convert src.bmp -depth 16 t.tif"},
        {"tiled", "convert src.bmp -depth 8 -define tiff:tile-geometry=16x16 t.tif"},
        {"planar", "convert src.bmp -depth 8 s.tif && tiffcp -p separate s.tif t.tif"},
        {"planar 16-bit", "convert src.bmp -depth 16 -interlace plane t.tif"},
        {"palette", "convert src.bmp -type Palette t.tif"},
        {"LZW", "convert src.bmp -depth 8 -compress LZW t.tif"},
        {"big-endian", "convert src.bmp -depth 8 -endian MSB t.tif"},
        {"first of two pages", "convert src.bmp -depth 8 a.tif && convert src.bmp -negate "
                               "-depth 8 b.tif && tiffcp a.tif b.tif t.tif"},
        {"BigTIFF", "convert src.bmp -depth 8 s.tif && tiffcp -8 s.tif t.tif"},
        {"BigTIFF big-endian tiled",
         "convert src.bmp -depth 8 s.tif && tiffcp -8 -B -t -w 16 -l 16 s.tif t.tif"},
    };
    // Every variant must give the same pixels px. The second page of the two-page file is the
    // negative, so reading that page would give 25 where 230 is expected.
    for (const Case& c : cases) {
        // Otherwise a command that wrote nothing could be judged by the file of the case before.
        fs::remove(dir / "t.tif");
        ASSERT_EQ(sh(c.command), 0) << c.what;
        ASSERT_EQ(load(dir / "t.tif"), 0) << c.what;
        EXPECT_EQ(image_state.width, w) << c.what;
        const byte_buffer reduced = reduced_bitmap_copy(); // a 16-bit one as 8 bits
        EXPECT_EQ(bytes(reduced.get(), reduced.get() + px.size()), px) << c.what;
    }
    // Bilevel: black and white exactly.
    bytes bw(px.size());
    // The first channel decides for the whole pixel: 230 becomes white and 20 black, with three
    // equal bytes as the loader stores grey.
    for (std::size_t i = 0; i < bw.size(); i += 3)
        bw[i] = bw[i + 1] = bw[i + 2] = px[i] > 128 ? 255 : 0;
    write_bytes(dir / "bw.bmp", make_bmp24(w, h, bw));
    for (const char* photometric : {"min-is-black"}) {
        ASSERT_EQ(sh(std::string("convert bw.bmp -monochrome -define tiff:photometric=") +
                     photometric + " t.tif"),
                  0);
        ASSERT_EQ(load(dir / "t.tif"), 0) << photometric;
        EXPECT_EQ(bytes(image_state.buffer.get(), image_state.buffer.get() + bw.size()), bw)
            << photometric;
    }
    // Bilevel, fax and grey scans stay grey: a grey PNG comes out (before,
    // libtiff's RGBA path made them three-channel).
    bytes grey(px.size());
    // Multiples of 17 are the 8-bit values that four bits can hold exactly: 230 becomes 13 * 17 =
    // 221 and 20 becomes 17. The same expected bytes thus serve the 4-bit, 8-bit and 16-bit scans.
    for (std::size_t i = 0; i < grey.size(); i += 3)
        grey[i] = grey[i + 1] = grey[i + 2] = std::uint8_t(px[i] / 17 * 17); // 4-bit exact
    write_bytes(dir / "grey.bmp", make_bmp24(w, h, grey));
    const struct {
        const char* what;
        const char* command;
        const bytes& expected;
    } scans[] = {
        {"bilevel", "convert bw.bmp -monochrome t.tif", bw},
        {"fax G4", "convert bw.bmp -monochrome -compress Group4 t.tif", bw},
        {"fax G3 min-is-white", "convert bw.bmp -monochrome -compress Fax t.tif", bw},
        {"grey 8-bit", "convert grey.bmp -colorspace Gray -depth 8 t.tif", grey},
        {"grey 4-bit", "convert grey.bmp -colorspace Gray -depth 4 t.tif", grey},
        {"grey 16-bit", "convert grey.bmp -colorspace Gray -depth 16 t.tif", grey},
    };
    for (const auto& c : scans) {
        fs::remove(dir / "t.tif");
        fs::remove(dir / "t_new.png");
        ASSERT_EQ(sh(c.command), 0) << c.what;
        ASSERT_EQ(load(dir / "t.tif"), 0) << c.what;
        EXPECT_EQ(image_state.color_type, color_grey) << c.what;
        const byte_buffer reduced = reduced_bitmap_copy(); // a 16-bit one as 8 bits
        EXPECT_EQ(bytes(reduced.get(), reduced.get() + px.size()), c.expected) << c.what;
        ASSERT_EQ(run_quenfix({"--png", "t.tif"}, dir.path).status, 0) << c.what;
        const bytes png = read_bytes(dir / "t_new.png");
        // Eight signature bytes, the chunk's length and type (4 each), width and height (4 each)
        // and the bit depth come first, which puts the colour type at offset 25. The size is
        // checked before that byte is read.
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[25], 0) << c.what; // IHDR colour type: grey
    }
    // Alpha, associated or not: the colour as it was, the alpha plane kept.
    PngSpec spec;
    spec.width = 4;
    spec.height = 1;
    spec.color_type = 6;
    write_bytes(dir / "a.png", make_png(spec, {200, 100, 50, 255, 200, 100, 50, 128, 200, 100, 50,
                                               64, 10, 20, 30, 0}));
    // Associated alpha stores the colour multiplied by alpha, so loading has to divide it out
    // again and loses precision: 50 at alpha 64 is stored as about 13, which comes back as about
    // 52. Unassociated alpha stores the colour itself.
    for (const char* alpha : {"unassociated", "associated"}) {
        ASSERT_EQ(sh(std::string("convert a.png -define tiff:alpha=") + alpha + " t.tif"), 0);
        ASSERT_EQ(load(dir / "t.tif"), 0) << alpha;
        ASSERT_EQ(image_state.color_type, color_rgb_alpha) << alpha;
        // Four pixels take 12 colour bytes, so the alpha plane is at bytes 12 to 15.
        const std::uint8_t* b = image_state.buffer.get();
        EXPECT_EQ(bytes(b + 12, b + 16), (bytes{255, 128, 64, 0})) << alpha;
        // Fully transparent pixels have no colour left to recover; premultiplied
        // by a quarter, a colour keeps two bits less.
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(b[3 * i + k], (bytes{200, 100, 50})[k], i == 2 ? 3 : 1)
                    << alpha << " " << i;
    }
}

TEST_F(Tiff, ResolutionAndDamage) {
    if (!have_tool("convert")) GTEST_SKIP() << "skipped: no ImageMagick";
    write_bytes(dir / "src.bmp", make_bmp24(8, 8, make_picture(8, 8)));
    ASSERT_EQ(std::system(("convert '" + dir / "src.bmp" + "' -units PixelsPerInch -density 300 '" +
                           dir / "r.tif" + "'")
                              .c_str()),
              0);
    ASSERT_EQ(load(dir / "r.tif"), 0);
    EXPECT_EQ(image_state.resolution_known, 1);
    // The state holds pixels per metre: 300 per inch / 0.0254 = 11811.02.
    EXPECT_NEAR(image_state.resolution_x, 11811.02, 0.01);
    // Written in the source's unit: inch from inch, centimetre from centimetre.
    ASSERT_EQ(std::system(("convert '" + dir / "src.bmp" +
                           "' -units PixelsPerCentimeter -density 50 '" + dir / "c.tif" + "'")
                              .c_str()),
              0);
    // In the TIFF resolution unit tag 2 stands for inch and 3 for centimetre. The output is opened
    // with libtiff directly, so the tags are seen as written and not after our loader's conversion
    // to metres.
    for (auto [name, unit, value] : {std::tuple{"r", 2, 300.0}, std::tuple{"c", 3, 50.0}}) {
        ASSERT_EQ(run_quenfix({"--tif", std::string(name) + ".tif"}, dir.path.string()).status, 0);
        TIFF* t = TIFFOpen((dir / (std::string(name) + "_new.tif")).c_str(), "r");
        ASSERT_TRUE(t);
        // TIFFGetField leaves its target alone when the tag is absent, so a missing tag shows as 0
        // and fails the comparison.
        std::uint16_t u = 0;
        float x = 0;
        TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &u);
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &x);
        TIFFClose(t);
        EXPECT_EQ(u, unit) << name;
        EXPECT_NEAR(x, value, 0.01) << name;
    }
    // Damaged files fail alone, whatever part is missing.
    const bytes good = read_bytes(dir / "r.tif");
    // Eight bytes are just the header, whose directory offset then points past the end; the other
    // cuts leave more of the file.
    for (std::size_t cut : {std::size_t(8), std::size_t(40), good.size() / 2}) {
        bytes bad(good.begin(), good.begin() + std::ptrdiff_t(cut));
        write_bytes(dir / "bad.tif", bad);
        // Clears the picture of the earlier load, so that a buffer found after the failure can
        // only come from the damaged file.
        image_state.buffer.reset();
        int rc = 0;
        capture_messages([&] { rc = load_image((dir / "bad.tif").c_str()); });
        EXPECT_EQ(rc, 1) << cut;
        EXPECT_EQ(image_state.buffer, nullptr) << cut;
    }
    // A valid little-endian header whose directory offset, 0x7FFFFFFF, lies far beyond the 11
    // bytes of the file. The good src.bmp is named after it to show that the run goes on.
    write_bytes(dir / "junk.tif", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
    const RunResult r = run_quenfix({"junk.tif", "src.bmp"}, dir.path.string());
    EXPECT_EQ(r.status, 1);
    // Our line first, then libtiff's words under the file's name.
    EXPECT_EQ(r.err.rfind("error: file junk.tif cannot be loaded\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("error: file junk.tif: libtiff: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("src.bmp . . . done\n"), std::string::npos);
}

namespace {

// A 2 x 2 RGB TIFF of one strip, with further tags (tag, type, value).
bytes small_tiff(const std::vector<std::array<std::uint32_t, 3>>& extra, std::uint32_t strip = 0) {
    // In order: width, height, bits per sample, compression (1 is none), photometric (2 is RGB),
    // strip offset, samples per pixel, rows per strip and strip size, 2 * 2 * 3 = 12 bytes. Type 3
    // is a 16-bit value, type 4 a 32-bit one.
    std::vector<std::array<std::uint32_t, 3>> tags = {{256, 3, 2}, {257, 3, 2}, {258, 3, 8},
                                                      {259, 3, 1}, {262, 3, 2}, {273, 4, 0},
                                                      {277, 3, 3}, {278, 3, 2}, {279, 4, 12}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    // TIFF wants directory entries in ascending tag order. Arrays compare by their first element
    // first, which is the tag, so extra tags may be given in any order.
    std::sort(tags.begin(), tags.end());
    // The pixels follow the 8-byte header, the 2-byte entry count, 12 bytes per entry and the
    // 4-byte offset of the next directory: 122 with the nine basic tags, 134 with one more.
    const std::uint32_t data = 8 + 2 + 12 * std::uint32_t(tags.size()) + 4;
    bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&](std::uint32_t v, int n) {
        for (int k = 0; k < n; ++k)
            out.push_back(std::uint8_t(v >> (8 * k)));
    };
    put(std::uint32_t(tags.size()), 2);
    for (const auto& [tag, type, value] : tags) {
        // The count is 1, so the value fits in the entry itself. In little-endian order a 16-bit
        // value written as four bytes still has its two bytes first, where a reader looks for
        // them.
        put(tag, 2), put(type, 2), put(1, 4);
        // The strip offset depends on the number of tags and is filled in here; a nonzero strip
        // replaces it, to point the file at data it does not have.
        put(tag == 273 ? (strip ? strip : data) : value, 4);
    }
    put(0, 4);
    for (int i = 0; i < 4; ++i)
        out.insert(out.end(), {200, 100, 50});
    return out;
}

} // namespace

// Whatever libtiff, libpng, libjpeg or OpenJPEG say about a file reaches the
// error stream only as lines of that file's error, and the verbose trace
// when the file succeeds: nothing bare, from the program or its workers.
TEST_F(Tiff, LibraryMessagesGoUnderTheFilesName) {
    fs::create_directories(dir.path / "bad");
    fs::create_directories(dir.path / "out");
    // The directory is whole, but its strip is said to start at 100000 in a file of 134 bytes, so
    // the failure comes when the pixels are read.
    write_bytes(dir / "bad/strip.tif", small_tiff({}, 100000));
    write_bytes(dir / "bad/junk.tif", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3});
    const bytes tif = small_tiff({});
    // The first 40 bytes end inside the third directory entry, which spans bytes 34 to 45.
    write_bytes(dir / "bad/cut.tif", bytes(tif.begin(), tif.begin() + 40));
    bytes png = make_png(PngSpec{}, make_picture(4, 3));
    // After the IDAT data come its 4-byte check and the 12-byte IEND chunk, so the 20th byte from
    // the end is still data.
    png[png.size() - 20] ^= 0xFF; // inside IDAT: its check fails
    write_bytes(dir / "bad/crc.png", png);
    JpegSpec spec;
    const bytes jpeg = make_jpeg(spec, make_picture(spec.width, spec.height));
    write_bytes(dir / "bad/cut.jpg",
                bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2)));
    // A tag libtiff does not know: a warning, and the file is fine.
    write_bytes(dir / "warn.tif", small_tiff({{65000, 3, 7}}));

    std::vector<std::string> sources = {"bad", "warn.tif"};
    const fs::path corpus = QUENFIX_CORPUS;
    for (const char* sub : {"png-bad", "jpeg-bad", "jp2-bad", "tiff-bad"})
        if (fs::exists(corpus / sub)) sources.push_back((corpus / sub).string());
    for (const char* threads : {"1", "4"}) {
        std::vector<std::string> args = {"-a", "-R", "-t", threads, "-o", "out"};
        args.insert(args.end(), sources.begin(), sources.end());
        const RunResult r = run_quenfix(args, dir.path.string());
        EXPECT_EQ(r.status, 1);
        std::istringstream lines(r.err);
        int ours = 0;
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 matches at the start of the line only, so this is a prefix
            // test.
            EXPECT_EQ(line.rfind("error: file ", 0), 0u) << "a bare line: " << line;
            ours += line.find(": libtiff: ") != std::string::npos ||
                    line.find(": libpng error: ") != std::string::npos ||
                    line.find(": libjpeg: ") != std::string::npos;
        }
        // The four files named below bring at least one library line each; the corpus folders,
        // used when they exist, can only add to that.
        EXPECT_GE(ours, 4) << r.err;
        for (const char* name : {"strip.tif", "cut.tif", "crc.png", "cut.jpg"})
            EXPECT_NE(r.err.find(std::string("error: file bad/") + name + ": lib"),
                      std::string::npos)
                << name << "\n"
                << r.err;
        // The unknown tag is just a warning and the file loads, so without -V the error stream
        // must not mention it.
        EXPECT_EQ(r.err.find("warn.tif"), std::string::npos) << r.err;
    }
    const RunResult v = run_quenfix({"-a", "-V", "--overwrite", "warn.tif"}, dir.path.string());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_NE(
        v.out.find("file warn.tif: libtiff warning: TIFFReadDirectory: Unknown field with tag "
                   "65000"),
        std::string::npos)
        << v.out;
}

// 16-bit alpha reaches a TIFF output whole, as it reaches a PNG one: from a
// PNG and from a TIFF source, plain, corrected and turned.
TEST_F(Tiff, SixteenBitAlphaKeepsEverySample) {
    PngSpec spec;
    spec.width = 9;
    spec.height = 5;
    spec.color_type = 6;
    spec.bit_depth = 16;
    bytes samples(9 * 5 * 4 * 2);
    // The two bytes of a sample differ by 53 modulo 256, while an 8-bit value widened to 16 bits
    // has two equal bytes. The first alpha sample is 69, 122; cut to 8 bits on the way it would
    // come back as 69, 69.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::uint8_t(i * 53 + 7);
    put("rgba16.png", make_png(spec, samples));
    // Loads a file and returns its alpha plane, two bytes per sample, which follows the 16-bit
    // colour samples. The checks are EXPECT ones because ASSERT needs a function that returns
    // void.
    auto alpha_of = [&](const std::string& path) {
        EXPECT_EQ(load(path), 0) << path;
        EXPECT_EQ(image_state.sample_depth, 16) << path;
        EXPECT_TRUE(has_alpha(image_state.color_type)) << path;
        const std::size_t n = std::size_t(image_state.width) * image_state.height;
        const std::uint8_t* a =
            image_state.buffer.get() + color_bytes(image_state.width, image_state.height) * 2;
        return bytes(a, a + 2 * n);
    };
    const bytes source_alpha = alpha_of(dir / "rgba16.png");
    ASSERT_EQ(run_quenfix({"--tif", "rgba16.png"}, dir.path.string()).status, 0);
    // The program's own TIFF becomes the second source. Its alpha is compared with the PNG's in
    // the plain case below, so a loss in this first conversion would show there.
    fs::rename(dir.path / "rgba16_new.tif", dir.path / "rgba16.tif");
    for (const char* source : {"rgba16.png", "rgba16.tif"})
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"-a"}, {"--rotate90"}}) {
            std::vector<std::string> tif = options, png = options;
            tif.insert(tif.end(), {"--tif", "-o", "t", source});
            png.insert(png.end(), {"--png", "-o", "p", source});
            fs::create_directories(dir.path / "t");
            fs::create_directories(dir.path / "p");
            ASSERT_EQ(run_quenfix(tif, dir.path.string()).status, 0);
            ASSERT_EQ(run_quenfix(png, dir.path.string()).status, 0);
            const std::string what =
                std::string(source) + (options.empty() ? "" : " " + options[0]);
            // Copied out before the PNG output is loaded, since both go through image_state.
            const bytes got = alpha_of(dir / "t/rgba16_new.tif");
            EXPECT_EQ(got, alpha_of(dir / "p/rgba16_new.png")) << what;
            // Correction must leave alpha alone, but a turn moves the samples, so the turned
            // picture is compared with the PNG output only.
            if (options.empty() || options[0] == "-a") {
                EXPECT_EQ(got, source_alpha) << what;
            }
            fs::remove_all(dir.path / "t");
            fs::remove_all(dir.path / "p");
        }
}
