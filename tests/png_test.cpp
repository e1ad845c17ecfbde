// PNG reading and writing: the four accepted colour types round trip with
// their alpha, refused kinds fail after their report, pHYs is always written,
// and every file written passes a validator.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/png.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Builds PNG files from specs, loads them into the global image_state and checks pixels, alpha,
// depth and trace text there. Saved files are loaded again, split into chunks to inspect single
// header fields, or handed to pngcheck where it is installed. Since image_state and run_options
// are shared, anything needed from one load must be checked or copied before the next. Other tests
// run the whole program on files in the fixture's folder, and the last one goes through a corpus
// folder if it exists.
struct Chunk {
    std::string type;
    bytes data;
};

// Starts after the 8-byte signature and steps by 12 + len, for the length, type and checksum
// around the data: an IHDR with 13 data bytes at offset 8 puts the next chunk at 33. Checksums are
// not verified.
std::vector<Chunk> chunks_of(const bytes& png) {
    std::vector<Chunk> out;
    for (std::size_t p = 8; p + 12 <= png.size();) {
        const std::uint32_t len = get_be32(&png[p]);
        // A length that runs past the end stops the walk; the chunks found so far are still
        // returned.
        if (p + 12 + len > png.size()) break;
        out.push_back(
            {std::string(png.begin() + std::ptrdiff_t(p) + 4, png.begin() + std::ptrdiff_t(p) + 8),
             bytes(png.begin() + std::ptrdiff_t(p) + 8,
                   png.begin() + std::ptrdiff_t(p + 8 + len))});
        p += 12 + len;
    }
    return out;
}

// Gives the first match, or null. The pointer refers into the vector, so callers keep the vector
// in a named variable for as long as they use the chunk.
const Chunk* find_chunk(const std::vector<Chunk>& chunks, const std::string& type) {
    for (const Chunk& c : chunks)
        if (c.type == type) return &c;
    return nullptr;
}

bool pngcheck_available() {
    // The shell's exit status is the answer; both output streams are discarded.
    return std::system("command -v pngcheck >/dev/null 2>&1") == 0;
}

void expect_valid_png(const std::string& path) {
    // A missing tool does not fail the test. The static flag keeps the note to one line per
    // process, however many files are written.
    if (!pngcheck_available()) {
        static bool said = false;
        if (!said) std::printf("note: pngcheck is not installed; written PNG files not checked\n");
        said = true;
        return;
    }
    EXPECT_EQ(std::system(("pngcheck -q " + path + " >/dev/null").c_str()), 0) << path;
}

class Png : public CodecTest {};

} // namespace

TEST_F(Png, AcceptedTypesRoundTripWithAlpha) {
    for (int type : {0, 2, 4, 6})
        for (auto [w, h] : {std::pair{1, 1}, {5, 3}, {17, 9}}) {
            // Samples per pixel in the file: grey 1, RGB 3, grey with alpha 2, RGBA 4.
            const int channels = type == 0 ? 1 : type == 2 ? 3 : type == 4 ? 2 : 4;
            bytes samples(std::size_t(w) * h * channels);
            // 37 is odd, so the values repeat only after 256 samples and neighbours differ;
            // swapped channels or shifted pixels would show.
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = std::uint8_t(i * 37 + type);
            PngSpec spec;
            spec.width = w;
            spec.height = h;
            spec.color_type = type;
            const std::string src = put("in.png", make_png(spec, samples));
            run_options.verbose = 1;
            const RunResult r = capture_messages([&] { ASSERT_EQ(png_load(src.c_str()), 0); });
            EXPECT_NE(r.out.find(type >= 4 ? "alpha channel exists\n" : "no alpha channel\n"),
                      std::string::npos);
            EXPECT_EQ(image_state.color_type, type);
            // The depth follows the kind of picture, not the storage: grey is reported as 8
            // although its bitmap holds triples too, as the loop below checks.
            EXPECT_EQ(image_state.color_depth, (type == 0 || type == 4) ? 8 : 24);

            // The bitmap layout: colour triples, then the alpha plane.
            const std::size_t n = std::size_t(w) * h;
            // Points into the shared buffer, so it is for use before the next load only.
            const std::uint8_t* b = image_state.buffer.get();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* s = &samples[i * channels];
                const bool grey = type == 0 || type == 4;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(b[3 * i + c], grey ? s[0] : s[c]);
                // Alpha is the last sample of a source pixel, but sits in its own plane after all
                // the colours. For 5 x 3 pixels the triples take bytes 0 to 44 and the alpha bytes
                // 45 to 59.
                if (type >= 4) {
                    ASSERT_EQ(b[3 * n + i], s[channels - 1]);
                }
            }

            // Written and read again, colours and alpha are those of the source.
            const std::size_t meaningful = n * (type >= 4 ? 4 : 3);
            // Copied now because png_load below fills image_state again, and b may no longer be
            // valid then.
            const bytes first(b, b + meaningful);
            const std::string out = dir / "out.png";
            ASSERT_EQ(png_save(out.c_str()), 0);
            ASSERT_EQ(png_load(out.c_str()), 0);
            EXPECT_EQ(image_state.color_type, type);
            EXPECT_EQ(bytes(image_state.buffer.get(), image_state.buffer.get() + meaningful), first)
                << type << " " << w << "x" << h;
            expect_valid_png(out);
        }
}

TEST_F(Png, EveryKindLoadsSixteenBitsKept) {
    // 3 x 1 pictures of each kind, with the 8-bit pixels (and alpha) expected:
    // as loaded, or as the 8-bit reduction of the 16 bits kept.
    auto be16 = [](std::initializer_list<unsigned> v) {
        // PNG stores 16-bit samples high byte first, so 0x1234 is pushed as 0x12, 0x34.
        bytes b;
        for (unsigned x : v)
            b.push_back(std::uint8_t(x >> 8)), b.push_back(std::uint8_t(x));
        return b;
    };
    struct Case {
        const char* what;
        // With -1 no transparency is expected. For the palette, 0 turns it on: entries 1 and 3
        // have alpha 64 and 200, while entry 9 lies past the four listed and is opaque. For grey,
        // 7 is the one value that becomes transparent.
        int type, depth, trns;
        bytes samples;
        int color_type; // what it becomes
        bytes pixels;   // RGB triples, then the alpha plane
        bool sixteen;   // kept at 16 bits, the trace says so
    } cases[] = {
        // Rounding at the edges: 0x0080 is nearer 0, 0x0081 nearer 1.
        {"16-bit RGB",
         2,
         16,
         -1,
         be16({0, 0x80, 0x81, 0x8000, 0xFFFF, 0x7F7F, 1, 2, 3}),
         2,
         {0, 0, 1, 128, 255, 127, 0, 0, 0},
         true},
        {"16-bit grey with alpha",
         4,
         16,
         -1,
         be16({0x1234, 0xFFFF, 0x8080, 0, 65535, 32768}),
         4,
         {18, 18, 18, 128, 128, 128, 255, 255, 255, 255, 0, 128},
         true},
        {"16-bit grey",
         0,
         16,
         -1,
         be16({257, 514, 65278}),
         0,
         {1, 1, 1, 2, 2, 2, 254, 254, 254},
         true},
        // Palette entry i is (i, 255 - i, i / 2); tRNS gives the first four alpha.
        {"palette", 3, 8, -1, {0, 5, 255}, 2, {0, 255, 0, 5, 250, 2, 255, 0, 127}, false},
        {"palette with tRNS",
         3,
         8,
         0,
         {1, 3, 9},
         6,
         {1, 254, 0, 3, 252, 1, 9, 246, 4, 64, 200, 255},
         false},
        {"1-bit grey", 0, 1, -1, {0xA0}, 0, {255, 255, 255, 0, 0, 0, 255, 255, 255}, false},
        {"2-bit grey", 0, 2, -1, {0x6C}, 0, {85, 85, 85, 170, 170, 170, 255, 255, 255}, false},
        {"4-bit grey",
         0,
         4,
         -1,
         {0x1F, 0x70},
         0,
         {17, 17, 17, 255, 255, 255, 119, 119, 119},
         false},
        {"grey with tRNS", 0, 8, 7, {7, 8, 9}, 4, {7, 7, 7, 8, 8, 8, 9, 9, 9, 0, 255, 255}, false},
    };
    for (const Case& c : cases) {
        PngSpec spec;
        spec.width = 3;
        spec.height = 1;
        spec.color_type = c.type;
        spec.bit_depth = c.depth;
        spec.trns = c.trns;
        // Samples narrower than a byte are packed from the high bits and stretched to the full
        // range on loading: 0x6C holds 1, 2, 3 and two spare bits, which gives 85, 170, 255.
        const std::string src = put("kind.png", make_png(spec, c.samples));
        run_options.verbose = 1;
        // Emptied so that pixels of the case before cannot pass for the result of this one.
        image_state.buffer.reset();
        // The result is carried out of the lambda because a fatal assertion inside it would leave
        // only the lambda, and the checks below would go on with no picture loaded.
        int rc = -1;
        const RunResult r = capture_messages([&] { rc = png_load(src.c_str()); });
        run_options.verbose = 0;
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_EQ(image_state.color_type, c.color_type) << c.what;
        EXPECT_EQ(image_state.sample_depth, c.sixteen ? 16 : 8) << c.what;
        // Kept 16-bit words are divided by 257 and rounded to the nearest byte: 0x8000 is 32768 /
        // 257 = 127.5 and gives 128, while 0x7F7F gives exactly 127. The cases of 8 bits or fewer
        // are expected back as loaded.
        const byte_buffer reduced = reduced_bitmap_copy();
        EXPECT_EQ(bytes(reduced.get(), reduced.get() + c.pixels.size()), c.pixels) << c.what;
        EXPECT_NE(r.out.find("colors have " + std::to_string(c.depth) + " bit depth\n"),
                  std::string::npos)
            << c.what;
        EXPECT_EQ(r.out.find("keeping 16 bit samples\n") != std::string::npos, c.sixteen) << c.what;
        if (c.sixteen) {
            // The words as the file has them, in host order.
            const auto* words = reinterpret_cast<const std::uint16_t*>(image_state.buffer.get());
            // Grey with alpha is the case that tells the byte orders apart: its first sample is
            // 0x1234, while 0 and 257 read the same with their bytes swapped.
            EXPECT_EQ(words[0], (unsigned(c.samples[0]) << 8) | c.samples[1]) << c.what;
        }
    }
}

TEST_F(Png, DamagedFilesFailCleanly) {
    PngSpec spec;
    spec.width = 40;
    spec.height = 30;
    const bytes good = make_png(spec, make_picture(40, 30));
    bytes crc = good;
    // Offset 29: 8 bytes of signature, 8 of length and type, and 13 of IHDR data come before the
    // checksum.
    crc[8 + 8 + 13] ^= 0xFF; // the IHDR checksum
    // The closing IEND chunk takes only 12 bytes, so losing 40 also removes part of what precedes
    // it.
    bytes cut(good.begin(), good.end() - 40);
    bytes zlib = good;
    // Changes the bytes from 60 to 41 before the end, which leaves IEND intact. XOR with a
    // non-zero value is sure to alter each of them.
    for (std::size_t i = 0; i < 20; ++i)
        zlib[zlib.size() - 60 + i] ^= 0x5A;
    bytes not_png = good;
    not_png[1] = 'Q';
    struct Case {
        const char* what;
        bytes file;
        // Whether the trace must show that libpng was set up. A wrong or short signature is
        // refused before that step.
        bool libpng_setup;
    } cases[] = {
        {"IHDR checksum", crc, true},
        {"truncated", cut, true},
        {"damaged image data", zlib, true},
        {"signature", not_png, false},
        {"seven bytes", bytes(good.begin(), good.begin() + 7), false},
    };
    for (const Case& c : cases) {
        run_options.verbose = 1;
        image_state.buffer.reset();
        const std::string src = put("bad.png", c.file);
        const RunResult r =
            capture_messages([&] { EXPECT_EQ(png_load(src.c_str()), 1) << c.what; });
        EXPECT_EQ(r.out.find("png initializations") != std::string::npos, c.libpng_setup) << c.what;
        // A failed load must leave no bitmap behind, not even a partly decoded one.
        EXPECT_EQ(image_state.buffer, nullptr) << c.what;
    }
    // Through the pipeline the library's message comes before the error line.
    put("z.png", zlib);
    const RunResult r = run_quenfix({"-a", "z.png"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("libpng error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: file z.png cannot be loaded\n"), std::string::npos);
    // The folder holds just the two inputs, so the failed run left no output file.
    EXPECT_EQ(list_names(dir.path), (std::vector<std::string>{"bad.png", "z.png"}));
}

TEST_F(Png, PhysChunkReadAndAlwaysWritten) {
    struct Case {
        bool phys;
        // Used for both directions. A unit of 1 means the metre; with unit 0 the numbers give only
        // a ratio, and the file written is expected to carry zeros instead of them.
        unsigned res;
        int unit;
        const char* line;
        unsigned written;
        int written_unit;
    } cases[] = {
        {false, 0, 0, "resolution is of unknown type\n", 0, 0},
        {true, 2835, 1, "resolution is 2835 x 2835 pixels per meter\n", 2835, 1},
        {true, 3, 0, "resolution is of unknown type\n", 0, 0}, // an aspect ratio only
    };
    for (const Case& c : cases) {
        PngSpec spec;
        spec.phys = c.phys;
        spec.res_x = spec.res_y = c.res;
        spec.unit = c.unit;
        const std::string src = put("p.png", make_png(spec, make_picture(4, 3)));
        run_options.verbose = 1;
        const RunResult r = capture_messages([&] { ASSERT_EQ(png_load(src.c_str()), 0); });
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        run_options.quality = 100; // no effect on PNG
        ASSERT_EQ(png_save((dir / "o.png").c_str()), 0);
        const auto chunks = chunks_of(read_bytes(dir / "o.png"));
        const Chunk* phys = find_chunk(chunks, "pHYs");
        ASSERT_NE(phys, nullptr);
        // The chunk data is the horizontal and the vertical resolution, four bytes each with the
        // high byte first, then one byte for the unit.
        EXPECT_EQ(get_be32(&phys->data[0]), c.written);
        EXPECT_EQ(get_be32(&phys->data[4]), c.written);
        EXPECT_EQ(phys->data[8], c.written_unit);
        // zlib level 5 shows as the "fast" level class in the stream header.
        const Chunk* idat = find_chunk(chunks, "IDAT");
        ASSERT_NE(idat, nullptr);
        EXPECT_EQ(idat->data[1] >> 6, 1);
        expect_valid_png(dir / "o.png");
    }
}

TEST_F(Png, GreyIsTheTruncatedMean) {
    // The picture is set up by hand in image_state, without a load, so the fields that saving
    // depends on have to be filled in here.
    image_state.buffer = alloc_bytes(6);
    // The sums are 34 and 764, whose thirds are 11.3 and 254.7. The second pixel tells truncation
    // from rounding, which would give 255.
    const std::uint8_t px[6] = {10, 11, 13, 255, 255, 254};
    std::copy(px, px + 6, image_state.buffer.get());
    image_state.width = 2;
    image_state.height = 1;
    // The bitmap still holds coloured triples; this type is what makes the file grey.
    image_state.color_type = color_grey;
    image_state.resolution_known = 1;
    image_state.resolution_x = image_state.resolution_y = 3780;
    ASSERT_EQ(png_save((dir / "g.png").c_str()), 0);
    ASSERT_EQ(png_load((dir / "g.png").c_str()), 0);
    EXPECT_EQ(bytes(image_state.buffer.get(), image_state.buffer.get() + 6),
              (bytes{11, 11, 11, 254, 254, 254}));
    EXPECT_EQ(image_state.resolution_x, 3780);
}

TEST_F(Png, ConversionsDropAlphaAndCarryResolution) {
    PngSpec spec;
    spec.width = 6;
    spec.height = 4;
    spec.color_type = 6;
    spec.phys = true;
    spec.res_x = spec.res_y = 11811;
    bytes rgba(6 * 4 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = std::uint8_t(40 + i * 3);
    put("a.png", make_png(spec, rgba));
    RunResult r = run_quenfix({"--jpg", "a.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes jpg = read_bytes(dir / "a_new.jpg");
    EXPECT_EQ(jpg[13], 1); // JFIF density unit: dots per inch
    // 11811 pixels per metre times 0.0254 is 299.9994, so the conversion has to round to reach
    // 300; truncation would give 299.
    EXPECT_EQ((jpg[14] << 8) | jpg[15], 300);
    r = run_quenfix({"--bmp", "a.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes bmp = read_bytes(dir / "a_new.bmp");
    EXPECT_EQ(bmp.size(), 54u + 20 * 4); // 24-bit rows of 18 + 2 bytes: no alpha in it
    // The BMP header has its horizontal resolution at offset 38, in pixels per metre like PNG, so
    // the number passes through unchanged.
    EXPECT_EQ(get_le32(&bmp[38]), 11811u);

    // And back: BMP and JPEG give PNGs of colour type 2 or 0 with their resolution.
    write_bytes(dir / "g.bmp", make_bmp8(3, 3, bytes(9, 50)));
    r = run_quenfix({"--png", "a_new.bmp", "g.bmp"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (auto [name, type] : {std::pair{"a_new_new.png", 2}, {"g_new.png", 0}}) {
        const auto chunks = chunks_of(read_bytes(dir / name));
        // Byte 9 of the IHDR data is the colour type, after two 4-byte sizes and the bit depth.
        EXPECT_EQ(find_chunk(chunks, "IHDR")->data[9], type) << name;
        expect_valid_png(dir / name);
    }
    const auto converted = chunks_of(read_bytes(dir / "a_new_new.png"));
    const Chunk* phys = find_chunk(converted, "pHYs");
    // This picture went from PNG to BMP and back, and both steps must keep the exact number.
    EXPECT_EQ(get_be32(&phys->data[0]), 11811u);
}

TEST_F(Png, AlphaSurvivesTheEngine) {
    PngSpec spec;
    spec.width = 7;
    spec.height = 5;
    spec.color_type = 6;
    bytes rgba(7 * 5 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = std::uint8_t(60 + (i * 13) % 120);
    put("a.png", make_png(spec, rgba));
    const RunResult r = run_quenfix({"-a", "a.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(png_load((dir / "a_new.png").c_str()), 0);
    // The 35 alpha bytes follow 105 colour bytes in the bitmap, while in the source each is the
    // fourth byte of its pixel. Colours may change under -a; alpha has to match exactly.
    for (std::size_t i = 0; i < 35; ++i)
        EXPECT_EQ(image_state.buffer[3 * 35 + i], rgba[4 * i + 3]) << i;
}

// Every kind of the suite loads at its size; the damaged files fail alone
// (the decompression bomb is a valid file, its text bounded).
TEST(PngCorpus, FilesLoadOrFailAsTheRulesSay) {
    const fs::path corpus = QUENFIX_CORPUS;
    if (!fs::exists(corpus / "png"))
        GTEST_SKIP() << "skipped: no corpus folder " << (corpus / "png");
    // Lists the files that must load, named relative to the corpus: all of png, plus the one valid
    // file in png-bad. Anything else in the two folders is expected to fail.
    std::vector<std::string> good;
    for (const auto& e : fs::directory_iterator(corpus / "png"))
        good.push_back("png/" + e.path().filename().string());
    good.push_back("png-bad/png_decompression_dos.png");
    // Each mismatch is added as a failure of its own, so one bad file does not hide the others.
    for (const std::string& wrong : corpus_mismatches(corpus, {"png", "png-bad"}, good))
        ADD_FAILURE() << wrong;
}
