// Formats recognised by their contents: the registry, each small codec and
// JPEG 2000, round trips, refusals, and the corpus where present.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <openjpeg.h>
#include <set>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/content.h"
#include "imageio/jp2.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// A string literal turned into std::string ends at its first zero byte, so the tables join binary
// samples on with cat instead of writing them into the text.
bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bitmap has three bytes per pixel even for a grey picture, so rgb must hold w x h x 3 bytes;
// grey changes the depth and colour type fields, not the layout. The output format and the quality
// are left as they were, so callers set those themselves before content_save.
void set_image(int w, int h, const bytes& rgb, bool grey) {
    image_state.buffer = alloc_bytes(rgb.size());
    std::copy(rgb.begin(), rgb.end(), image_state.buffer.get());
    image_state.width = w;
    image_state.height = h;
    image_state.color_depth = image_state.bmp_bit_count = grey ? 8 : 24;
    image_state.color_type = grey ? color_grey : color_rgb;
}

// The colours as 8 bits (a 16-bit picture's reduction).
bytes bitmap() {
    // The copy has to stay in a named variable until the vector is built, because p points into
    // it.
    const byte_buffer reduced = reduced_bitmap_copy();
    const std::uint8_t* p = reduced.get();
    return bytes(p, p + color_bytes(image_state.width, image_state.height));
}

// Pixel i gets (7 i + 3) mod 256 in its three samples: pixel 36 is 255 and pixel 37 wraps to 6.
// Since 7 is odd, 256 pixels in a row all differ, so a shifted or repeated row shows up in a
// comparison.
bytes grey_picture(int w, int h) {
    bytes px(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < px.size() / 3; ++i)
        px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = std::uint8_t(i * 7 + 3);
    return px;
}

class Content : public CodecTest {
  protected:
    // set_image does not touch the resolution, so the values given here, after the base fixture
    // has done its own set-up, are the ones a save straight after it works with.
    void SetUp() override {
        CodecTest::SetUp();
        image_state.resolution_x = image_state.resolution_y = 2835;
        image_state.resolution_known = 1;
    }
    // A table of files for one reader: each loads to its pixels, or fails
    // leaving no bitmap behind.
    struct ReadCase {
        // The pixels are three bytes each, a grey value being written three times. They are
        // ignored when rc is not 0, which is why refused files leave them empty.
        const char* what;
        bytes file;
        int rc;
        bytes pixels;
    };
    // The cases share one file name, each written just before its load. The checks are EXPECT, not
    // ASSERT, so one wrong row does not hide the rows after it; what names the row in the message.
    void check_reads(const std::string& name, const std::vector<ReadCase>& cases) {
        for (const ReadCase& c : cases) {
            EXPECT_EQ(load(put(name, c.file)), c.rc) << c.what;
            if (c.rc == 0) {
                EXPECT_EQ(bitmap(), c.pixels) << c.what;
            } else {
                EXPECT_EQ(image_state.buffer, nullptr) << c.what;
            }
        }
    }
    // Loads with the verbose trace captured.
    int load(const std::string& path, std::string* trace = nullptr) {
        // The old bitmap is dropped first. Without this, the null check after a refusal would see
        // the picture of the case before.
        image_state.buffer.reset();
        run_options.verbose = 1;
        run_options.start_time = std::time(nullptr);
        // Starts at a value that the tables do not expect, so an rc that content_load did not set
        // cannot pass for a success or a refusal.
        int rc = -1;
        const RunResult r = capture_messages([&] { rc = content_load(path.c_str()); });
        run_options.verbose = 0;
        if (trace) *trace = r.out;
        return rc;
    }
};

// A JPEG 2000 code stream made with OpenJPEG directly, for colour spaces and
// layouts that our writer never makes.
bytes make_j2k(const std::string& path, int w, int h, int comps, OPJ_COLOR_SPACE space, bool jp2,
               int subsampled_comp = -1) {
    // There is room for four components, so comps must not exceed 4.
    opj_image_cmptparm_t parms[4];
    // Zeroed because the loop fills in only some of the fields; the rest, among them the offsets
    // and the signed flag, must be 0 for unsigned samples starting at the origin.
    std::memset(parms, 0, sizeof parms);
    for (int k = 0; k < comps; ++k) {
        // The subsampled component covers the same area with half the samples each way, rounded
        // up: 9 x 7 becomes 5 x 4. With the default of -1 no k matches and all components have the
        // full size.
        parms[k].dx = parms[k].dy = k == subsampled_comp ? 2 : 1;
        parms[k].w = OPJ_UINT32(k == subsampled_comp ? (w + 1) / 2 : w);
        parms[k].h = OPJ_UINT32(k == subsampled_comp ? (h + 1) / 2 : h);
        parms[k].prec = 8;
    }
    opj_image_t* img = opj_image_create(OPJ_UINT32(comps), parms, space);
    // opj_image_create sizes the components but not the image area. The encoder works from x1 and
    // y1, so they must be set before opj_setup_encoder.
    img->x1 = OPJ_UINT32(w);
    img->y1 = OPJ_UINT32(h);
    // The pattern is (13 i + 50 k) mod 256: component 1 has 310 mod 256 = 54 at sample 20. The
    // loop uses each component's own size, as a subsampled one has fewer samples.
    for (int k = 0; k < comps; ++k)
        for (OPJ_UINT32 i = 0; i < parms[k].w * parms[k].h; ++i)
            img->comps[k].data[i] = OPJ_INT32((i * 13 + k * 50) & 0xFF);
    // This marks the fourth component as opacity whatever the colour space, so the CMYK case
    // carries the mark as well as the RGBA one.
    if (comps == 4) img->comps[3].alpha = 1;
    opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    opj_cparameters_t p;
    // The defaults must come first, as the structure is not initialised and this call would
    // overwrite the field set below. They select reversible coding with no size limit, so a reader
    // can get back the exact samples.
    opj_set_default_encoder_parameters(&p);
    // Two resolutions mean a single halving, 9 x 7 to 5 x 4, which suits pictures this small
    // better than OpenJPEG's default of six.
    p.numresolution = 2;
    opj_setup_encoder(codec, &p, img);
    opj_stream_t* s = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    opj_start_compress(codec, img, s);
    opj_encode(codec, s);
    opj_end_compress(codec, s);
    // Destroying the stream also closes the file, so it has to come before read_bytes, or the end
    // of the data could still be in a buffer.
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    opj_image_destroy(img);
    return read_bytes(path);
}

} // namespace

// The expected formats are written as plain numbers, so renumbering the registry's constants would
// show here; -1 means not recognised. The empty case may pass a null pointer with size 0, since
// data() of an empty vector can be null.
TEST(ContentRegistry, RecognitionTable) {
    // The type stands at bytes 4 to 7 and the others stay zero, so recognition must not depend on
    // the box length. The table also shows that 16 bytes are needed: the same head cut to 15 is
    // refused.
    bytes jp2(16, 0);
    std::memcpy(&jp2[4], "jP  ", 4);
    struct Case {
        const char* what;
        bytes head;
        int format;
    } cases[] = {
        {"mif", text("MIF\nx"), 0},
        {"mif without LF", text("MIF x"), -1},
        {"ppm", text("P6\n"), 1},
        {"P0 is taken as PNM", text("P0"), 1},
        {"P7 is taken as PNM", text("P7 "), 1},
        {"P then a letter", text("PX"), -1},
        {"bmp", text("BM"), 2},
        {"ras", bytes{0x59, 0xA6, 0x6A, 0x95}, 3},
        {"jp2", jp2, 4},
        {"jp2 cut to 15 bytes", bytes(jp2.begin(), jp2.end() - 1), -1},
        {"jpc", bytes{0xFF, 0x4F, 0xFF, 0x51}, 5},
        {"jpg", bytes{0xFF, 0xD8}, 6},
        {"pgx", text("PG ML"), 7},
        {"empty", {}, -1},
        {"one byte", text("P"), -1},
        {"junk", text("hello world"), -1},
        {"png", bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, 8},
        {"png cut to its first 4 bytes", bytes{0x89, 'P', 'N', 'G'}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content_format_of(c.head.data(), c.head.size()), c.format) << c.what;
}

TEST_F(Content, EveryFormatRoundTrips) {
    // The fixed sizes belong to the 5 x 3 picture. PPM: an 11-byte header and 5 x 3 x 3 = 45. Sun
    // raster: 32 bytes and three rows, each padded from 15 to 16 in colour (80) or from 5 to 6 in
    // grey (50). PGX: a 14-byte header and 15 samples.
    struct Case {
        const char* what;
        int format;
        bool grey;
        std::size_t expected_size; // 0: not fixed
    } cases[] = {
        {"PPM", format_pnm, false, 11 + 45},   {"PGM", format_pnm, true, 11 + 15},
        {"RAS 24-bit", format_ras, false, 80}, {"RAS grey", format_ras, true, 50},
        {"MIF RGB", format_mif, false, 0},     {"MIF grey", format_mif, true, 0},
        {"PGX", format_pgx, true, 14 + 15},    {"JP2 RGB", format_jp2, false, 0},
        {"JP2 grey", format_jp2, true, 0},     {"JPC RGB", format_jpc, false, 0},
        {"JPC grey", format_jpc, true, 0},
    };
    run_options.quality = 100; // lossless JPEG 2000
    for (const Case& c : cases)
        for (auto [w, h] : {std::pair{5, 3}, {33, 17}}) {
            // Both widths are odd, so the rows of a Sun raster need a padding byte: 33 x 3 = 99
            // becomes 100. A reader that did not skip it would shift the rows after the first.
            const bytes px = c.grey ? grey_picture(w, h) : make_picture(w, h, unsigned(w));
            set_image(w, h, px, c.grey);
            image_state.content_format = c.format;
            // The name has no extension and is the same for each format, so the load can only go
            // by the bytes in the file.
            const std::string path = dir / "out";
            ASSERT_EQ(content_save(path.c_str()), 0) << c.what;
            if (c.expected_size && w == 5) {
                EXPECT_EQ(read_bytes(path).size(), c.expected_size) << c.what;
            }
            // No format has this number. Without it the check below would pass on the value set
            // before the save, even if the load left the field alone.
            image_state.content_format = -9;
            ASSERT_EQ(load(path), 0) << c.what;
            EXPECT_EQ(image_state.content_format, c.format) << c.what;
            EXPECT_EQ(image_state.color_type, c.grey ? color_grey : color_rgb) << c.what;
            EXPECT_EQ(bitmap(), px) << c.what << " " << w << "x" << h;
        }
}

TEST_F(Content, KnownOutputBytes) {
    set_image(2, 1, {1, 2, 3, 40, 50, 60}, false);
    image_state.content_format = format_pnm;
    ASSERT_EQ(content_save((dir / "a").c_str()), 0);
    EXPECT_EQ(read_bytes(dir / "a"), cat(text("P6\n2 1\n255\n"), {1, 2, 3, 40, 50, 60}));
    // The format is still PNM from above, so the grey colour type alone turns P6 into P5. The
    // three samples of a pixel become one byte: 10, 11, 13 gives 11 (34 / 3 = 11.33).
    set_image(2, 1, {10, 11, 13, 9, 9, 9}, true);
    ASSERT_EQ(content_save((dir / "g").c_str()), 0);
    EXPECT_EQ(read_bytes(dir / "g"), cat(text("P5\n2 1\n255\n"), {11, 9}));
    // No new set_image here: the MIF and PGX checks save the same grey picture again, so a save
    // must leave the bitmap in place.
    image_state.content_format = format_mif;
    ASSERT_EQ(content_save((dir / "m").c_str()), 0);
    EXPECT_EQ(read_bytes(dir / "m"),
              cat(text("MIF\ncomponent tlx=0 tly=0 sampperx=1 samppery=1 width=2 height=1 prec=8 "
                       "sgnd=0\nend\nP5\n2 1\n255\n"),
                  {11, 9}));
    image_state.content_format = format_pgx;
    ASSERT_EQ(content_save((dir / "x").c_str()), 0);
    EXPECT_EQ(read_bytes(dir / "x"), cat(text("PG ML + 8 2 1\n"), {11, 9}));
    // Sun raster: BGR, rows padded to an even length.
    set_image(1, 2, {1, 2, 3, 4, 5, 6}, false);
    image_state.content_format = format_ras;
    ASSERT_EQ(content_save((dir / "r").c_str()), 0);
    const bytes r = read_bytes(dir / "r");
    ASSERT_EQ(r.size(), 32u + 8);
    // The header is eight big-endian words. Those at 12, 16 and 20 are the depth, the data length
    // including padding (2 rows x 4 bytes) and the type.
    EXPECT_EQ(get_be32(&r[12]), 24u);
    EXPECT_EQ(get_be32(&r[16]), 8u);
    EXPECT_EQ(get_be32(&r[20]), 1u);
    EXPECT_EQ(bytes(r.begin() + 32, r.end()), (bytes{3, 2, 1, 0, 6, 5, 4, 0}));
    // PGX holds one component: colour cannot be written.
    set_image(1, 1, {1, 2, 3}, false);
    image_state.content_format = format_pgx;
    EXPECT_EQ(content_save((dir / "c").c_str()), 1);
}

TEST_F(Content, PnmReading) {
    const bytes plain = text("P3\n# a comment\n2 1 # size\n255\n10 20 30\n# mid\n40 50 60");
    // With 8-bit samples the values are not rescaled by the maxval, so 150 stays 150. Deeper
    // samples are scaled, and there a value above the maxval is clipped to it.
    const bytes grey200 = cat(text("P5 2 1 200\n"), {150, 210}); // 210 > maxval: kept
    // Rounding at 16 bits, with 32767 as half of the maxval: 0x0080 gives (128 x 255 + 32767) /
    // 65535 = 0, and 0x0081 just reaches 1. At maxval 1000, 500 gives 128000 / 1000 = 128, and
    // 4000 counts as 1000, so 255. The raw bitmap bytes 0x55 0xC0 are the ten bits 0101010111, a 1
    // giving 0 and a 0 giving 255; the last six bits are padding. A maxval of 100 fits in 7 bits
    // and is refused.
    check_reads(
        "in.pnm",
        {
            {"plain colour with comments, no final newline", plain, 0, {10, 20, 30, 40, 50, 60}},
            {"plain grey", text("P2 2 1 255 7 255\n"), 0, {7, 7, 7, 255, 255, 255}},
            {"maxval 200 keeps values", grey200, 0, {150, 150, 150, 210, 210, 210}},
            {"comment ended by CR", cat(text("P5 #x\r1 1 255\n"), {9}), 0, {9, 9, 9}},
            {"maxval 100: 7 bits", cat(text("P5 1 1 100\n"), {5}), 1, {}},
            // More than 8 bits: rounded to 8 ((v x 255 + maxval / 2) / maxval).
            {"16-bit grey",
             cat(text("P5 3 1 65535\n"), {0, 0x80, 0, 0x81, 0xFF, 0xFF}),
             0,
             {0, 0, 0, 1, 1, 1, 255, 255, 255}},
            {"16-bit colour",
             cat(text("P6 1 1 65535\n"), {0x80, 0, 0x12, 0x34, 0x7F, 0x7F}),
             0,
             {128, 18, 127}},
            {"maxval 1000, plain, one value above it",
             text("P2 3 1 1000 0 500 4000\n"),
             0,
             {0, 0, 0, 128, 128, 128, 255, 255, 255}},
            // Bitmaps: 1 is black.
            {"PBM plain, digits without spaces",
             text("P1 3 1\n0 11\n"),
             0,
             {255, 255, 255, 0, 0, 0, 0, 0, 0}},
            {"PBM raw, a row padded to a byte",
             cat(text("P4 10 1\n"), {0x55, 0xC0}),
             0,
             {255, 255, 255, 0,   0,   0,   255, 255, 255, 0, 0, 0, 255, 255, 255,
              0,   0,   0,   255, 255, 255, 0,   0,   0,   0, 0, 0, 0,   0,   0}},
            {"PBM plain, a digit 2", text("P1 2 1 0 2\n"), 1, {}},
            {"PBM raw, cut short", cat(text("P4 8 2\n"), {0x55}), 1, {}},
            {"truncated raw", cat(text("P6 2 1 255\n"), {1, 2, 3}), 1, {}},
            {"truncated plain", text("P2 2 2 255 1 2 3"), 1, {}},
            {"zero width", text("P5 0 1 255\n"), 1, {}},
            {"negative height", cat(text("P6 1 -1 255\n"), {1, 2, 3}), 1, {}},
            {"P7", text("P7 5 3 255\n"), 1, {}},
            {"PAM",
             text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03"),
             1,
             {}},
            {"P0", text("P0 1 1 255\n\x01"), 1, {}},
            {"huge", text("P6 100000 100000 255\n"), 1, {}},
        });
    // A refused precision is reported after the size and depth lines.
    std::string trace;
    // The return code is not needed here, as the table above has already checked this refusal.
    // What counts is how far the trace gets: the size lines are there, but the colours are not
    // copied.
    load(put("p.pgm", cat(text("P5 1 1 100\n"), {5})), &trace);
    EXPECT_NE(trace.find("decoding jasper image\nallocating memory for uncompressed bitmap "
                         "image\ndimension is 1 x 1 pixels\ncolors have 8 bit depth\n"),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("copying colors"), std::string::npos);
}

TEST_F(Content, SunRasterReading) {
    // Builds a file from the header fields, the colour map and the data. The length fields follow
    // from the sizes of the two arrays, so a case with too little data still has a header that
    // agrees with its file; the row padding is up to the caller.
    auto ras = [](std::uint32_t w, std::uint32_t h, std::uint32_t depth, std::uint32_t type,
                  const bytes& map, const bytes& data) {
        bytes f(32);
        const std::uint32_t fields[8] = {0x59A66A95,
                                         w,
                                         h,
                                         depth,
                                         std::uint32_t(data.size()),
                                         type,
                                         map.empty() ? 0u : 1u,
                                         std::uint32_t(map.size())};
        for (int i = 0; i < 8; ++i)
            put_be32(&f[4 * std::size_t(i)], fields[i]);
        return cat(cat(f, map), data);
    };
    bytes colour_map(3 * 4, 0);
    // The map is stored in planes, four reds, then four greens, then four blues. Index 1 is
    // therefore 10, 101, 200 and index 3 is 30, 103, 200, as the table expects.
    for (int k = 0; k < 4; ++k) {
        colour_map[std::size_t(k)] = std::uint8_t(10 * k);      // red
        colour_map[4 + std::size_t(k)] = std::uint8_t(100 + k); // green
        colour_map[8 + std::size_t(k)] = 200;                   // blue
    }
    bytes grey_map(3 * 2);
    // The two entries have equal red, green and blue, so the picture must load as grey although it
    // comes with a map.
    grey_map = {0, 77, 0, 77, 0, 77};
    // Starts as a valid grey file, then the last two header words announce a map of 768 bytes
    // where only two bytes follow the header.
    bytes map_past_end = ras(1, 1, 8, 1, {}, {1, 0});
    put_be32(&map_past_end[24], 1);
    put_be32(&map_past_end[28], 768);
    // The type is the colour type number, 2 for colour and 0 for grey. In run-length data, 0x80 n
    // v stands for n + 1 copies of v, so 0x80 5 7 gives the six bytes of two 24-bit pixels, while
    // 0x80 0 stands for a single byte 0x80. The data 1 2 0x80 5 stops before the value of its run
    // and is refused.
    struct Case {
        const char* what;
        bytes file;
        int rc;
        bytes pixels;
        int type;
    } cases[] = {
        {"24-bit BGR, odd width padded",
         ras(1, 2, 24, 1, {}, {3, 2, 1, 0, 6, 5, 4, 0}),
         0,
         {1, 2, 3, 4, 5, 6},
         2},
        {"old type", ras(1, 1, 24, 0, {}, {3, 2, 1, 0}), 0, {1, 2, 3}, 2},
        {"RGB order", ras(1, 1, 24, 3, {}, {1, 2, 3, 0}), 0, {1, 2, 3}, 2},
        {"32-bit XBGR", ras(1, 1, 32, 1, {}, {9, 3, 2, 1}), 0, {1, 2, 3}, 2},
        {"32-bit XRGB", ras(1, 1, 32, 3, {}, {9, 1, 2, 3}), 0, {1, 2, 3}, 2},
        {"8-bit grey", ras(3, 1, 8, 1, {}, {5, 6, 7, 0}), 0, {5, 5, 5, 6, 6, 6, 7, 7, 7}, 0},
        {"8-bit with a colour map",
         ras(2, 1, 8, 1, colour_map, {1, 3}),
         0,
         {10, 101, 200, 30, 103, 200},
         2},
        {"8-bit with a grey map", ras(2, 1, 8, 1, grey_map, {1, 0}), 0, {77, 77, 77, 0, 0, 0}, 0},
        {"run-length, a run longer than the data",
         ras(3, 1, 8, 2, {}, {0x80, 5, 9}),
         0,
         {9, 9, 9, 9, 9, 9, 9, 9, 9},
         0},
        {"run-length cut inside a run", ras(4, 1, 8, 2, {}, {1, 2, 0x80, 5}), 1, {}, 0},
        {"run-length 24-bit", ras(2, 1, 24, 2, {}, {0x80, 5, 7}), 0, {7, 7, 7, 7, 7, 7}, 2},
        {"escaped 0x80", ras(2, 1, 8, 2, {}, {0x80, 0, 5}), 0, {128, 128, 128, 5, 5, 5}, 0},
        {"1-bit", ras(8, 1, 1, 1, {}, {0xAA, 0}), 1, {}, 0},
        {"unknown type", ras(1, 1, 24, 4, {}, {1, 2, 3, 0}), 1, {}, 0},
        {"truncated", ras(2, 2, 24, 1, {}, {1, 2, 3}), 1, {}, 0},
        {"zero height", ras(2, 0, 24, 1, {}, {}), 1, {}, 0},
        {"map past the end", map_past_end, 1, {}, 0},
    };
    // Does the work of check_reads with the colour type added, which shows whether a map was taken
    // as grey or as colour.
    for (const Case& c : cases) {
        EXPECT_EQ(load(put("in.ras", c.file)), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(bitmap(), c.pixels) << c.what;
            EXPECT_EQ(image_state.color_type, c.type) << c.what;
        }
    }
}

TEST_F(Content, MifReading) {
    const bytes p5 = cat(text("P5\n2 1\n255\n"), {10, 20});
    const std::string line =
        "component tlx=0 tly=0 sampperx=1 samppery=1 width=2 height=1 prec=8 sgnd=0\n";
    // After the header comes one P5 image per component, in order, so the planes 10 20, 30 40 and
    // 50 60 interleave to 10, 30, 50 and 20, 40, 60. The extra line break before "end" leaves an
    // empty line, which the reader must skip.
    const bytes rgb = cat(cat(cat(text("MIF\n# three\n" + line + line + line + "\nend\n"), p5),
                              cat(text("P5\n2 1\n255\n"), {30, 40})),
                          cat(text("P5\n2 1\n255\n"), {50, 60}));
    // The size fields may be left out, as the component image gives them, but a stated width of 3
    // over an image 2 wide is refused. A component with no sampperx, or with one other than 1, is
    // refused too.
    check_reads(
        "in.mif",
        {
            {"grey", cat(text("MIF\n" + line + "end\n"), p5), 0, {10, 10, 10, 20, 20, 20}},
            {"rgb with a comment", rgb, 0, {10, 30, 50, 20, 40, 60}},
            {"sizes taken from the component image",
             cat(text("MIF\ncomponent sampperx=1 samppery=1\nend\n"), p5),
             0,
             {10, 10, 10, 20, 20, 20}},
            {"samples in another file",
             cat(text("MIF\ncomponent sampperx=1 samppery=1 data=/etc/passwd\nend\n"), p5),
             1,
             {}},
            {"two components", cat(cat(text("MIF\n" + line + line + "end\n"), p5), p5), 1, {}},
            {"no sampperx",
             cat(text("MIF\ncomponent samppery=1 width=2 height=1\nend\n"), p5),
             1,
             {}},
            {"subsampled", cat(text("MIF\ncomponent sampperx=2 samppery=1\nend\n"), p5), 1, {}},
            {"size differs from its image",
             cat(text("MIF\ncomponent sampperx=1 samppery=1 width=3\nend\n"), p5),
             1,
             {}},
            {"component image missing", text("MIF\n" + line + "end\n"), 1, {}},
            {"no end", text("MIF\n" + line), 1, {}},
        });
}

TEST_F(Content, PgxReading) {
    // The accepted rows hold the same samples, 1 and 2, so one expected bitmap serves them all.
    // They differ in the spacing of the sign, its absence and the byte order, which changes
    // nothing for one-byte samples.
    struct Case {
        const char* what;
        bytes file;
        int rc;
    } cases[] = {
        {"ML + 8", cat(text("PG ML + 8 2 1\n"), {1, 2}), 0},
        {"ML +8", cat(text("PG ML +8 2 1\n"), {1, 2}), 0},
        {"LM 8 without sign", cat(text("PG LM 8 2 1\n"), {1, 2}), 0},
        {"signed", cat(text("PG ML - 8 2 1\n"), {1, 2}), 1},
        {"12-bit", cat(text("PG ML + 12 2 1\n"), {0, 1, 0, 2}), 1},
        {"truncated", cat(text("PG ML + 8 2 2\n"), {1, 2}), 1},
        {"bad byte order", cat(text("PG XX + 8 2 1\n"), {1, 2}), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(put("in.pgx", c.file)), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(bitmap(), (bytes{1, 1, 1, 2, 2, 2})) << c.what;
        }
    }
}

TEST_F(Content, JpegTwoThousandColourSpacesAndLayouts) {
    // The type counts only where rc is 0; the refused rows just fill it with 0. A subsampled value
    // of -1 keeps the components at full size.
    struct Case {
        const char* what;
        int comps;
        OPJ_COLOR_SPACE space;
        bool jp2;
        int subsampled;
        int rc, type;
    } cases[] = {
        {"sRGB JP2", 3, OPJ_CLRSPC_SRGB, true, -1, 0, 2},
        {"grey JP2", 1, OPJ_CLRSPC_GRAY, true, -1, 0, 0},
        {"RGBA: alpha ignored", 4, OPJ_CLRSPC_SRGB, true, -1, 0, 2},
        {"sYCC", 3, OPJ_CLRSPC_SYCC, true, -1, 1, 0},
        {"CMYK", 4, OPJ_CLRSPC_CMYK, true, -1, 1, 0},
        {"bare stream, 3 components", 3, OPJ_CLRSPC_UNSPECIFIED, false, -1, 0, 2},
        {"bare stream, 1 component", 1, OPJ_CLRSPC_UNSPECIFIED, false, -1, 0, 0},
        {"subsampled component", 3, OPJ_CLRSPC_SRGB, true, 1, 1, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "in.dat";
        // The returned bytes are not used: the load reads the file that make_j2k leaves at path.
        make_j2k(path, 9, 7, c.comps, c.space, c.jp2, c.subsampled);
        EXPECT_EQ(load(path), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(image_state.color_type, c.type) << c.what;
            EXPECT_EQ(image_state.content_format, c.jp2 ? format_jp2 : format_jpc) << c.what;
            // Component k's sample i is (13 i + 50 k) mod 256.
            const bytes px = bitmap();
            // One component per pixel is compared: the third for colour, the only one for grey. At
            // sample 20 the third is (260 + 100) mod 256 = 104. In the RGBA case alpha would be 50
            // higher, so a mix-up would show.
            for (std::size_t i = 0; i < 63; ++i)
                ASSERT_EQ(px[3 * i + (c.type == 2 ? 2 : 0)],
                          std::uint8_t(i * 13 + (c.type == 2 ? 100 : 0)))
                    << c.what;
        }
    }
}

TEST_F(Content, JpegTwoThousandRatesAndQuality) {
    // The ratio leaves room for markers and the JP2 boxes.
    EXPECT_EQ(jp2_rate(0, 100000, false), float(100000.0 / (95000.0 - 64)));
    // Quality 85 allows 85 % of the raw size, less 64 bytes for a bare stream or 192 for a JP2,
    // and the rate is the raw size divided by that. Quality 0 counts as 95. For 1000 bytes at 5 %,
    // 50 - 192 would be negative, so nothing is taken off and the rate is 20.
    EXPECT_EQ(jp2_rate(85, 100000, false), float(100000.0 / (85000.0 - 64)));
    EXPECT_EQ(jp2_rate(85, 100000, true), float(100000.0 / (85000.0 - 192)));
    EXPECT_EQ(jp2_rate(5, 1000, true), float(1000.0 / 50.0)); // too small for the room
    EXPECT_EQ(jp2_rate(100, 100000, true), 0.0f);
    // The results fit one more than the halvings of the shorter side down to 1, with a limit of 6:
    // 31, 15, 7, 3, 1 makes four halvings and 5 resolutions. The longer side of 40 would have
    // given 6.
    EXPECT_EQ(jp2_resolutions(5, 3), 2);
    EXPECT_EQ(jp2_resolutions(1, 1), 1);
    EXPECT_EQ(jp2_resolutions(4000, 3000), 6);
    EXPECT_EQ(jp2_resolutions(40, 31), 5);

    // Noise does not compress: the budget shows in the file size.
    const int w = 200, h = 150;
    // The bytes come from the upper bits of a linear congruential generator, because its low bits
    // repeat after short periods and would compress.
    bytes noise(std::size_t(w) * h * 3);
    unsigned s = 7;
    for (auto& b : noise)
        b = std::uint8_t((s = s * 1103515245u + 12345u) >> 23);
    const double raw = double(noise.size());
    for (int format : {format_jp2, format_jpc})
        for (auto [quality, budget] : {std::pair{85, 0.85}, {0, 0.95}, {50, 0.50}}) {
            set_image(w, h, noise, false);
            image_state.content_format = format;
            run_options.quality = quality;
            ASSERT_EQ(content_save((dir / "n").c_str()), 0);
            const double size = double(read_bytes(dir / "n").size());
            // The raw size is 90000 bytes, so quality 85 must end between 67500 and 76500. The
            // lower bound catches a writer that throws away more than the budget asks for.
            EXPECT_LE(size, budget * raw) << quality << " format " << format << " size " << size;
            EXPECT_GT(size, (budget - 0.1) * raw) << quality;
        }
    // Quality 100 has no size budget, so it is checked by loading the file again and comparing the
    // pixels exactly.
    set_image(w, h, noise, false);
    image_state.content_format = format_jp2;
    run_options.quality = 100;
    ASSERT_EQ(content_save((dir / "n").c_str()), 0);
    ASSERT_EQ(load(dir / "n"), 0);
    EXPECT_EQ(bitmap(), noise);
}

// Runs the whole program, not the content functions. The names do not tell the format, so the
// bytes must pick the codec, and the output keeps the name's ending or lack of one.
TEST_F(Content, JpegAndBmpDataGoToTheirOwnCodecs) {
    put("photo.dat", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    write_bytes(dir / "pic", make_bmp24(3, 2, make_picture(3, 2)));
    const RunResult r = run_quenfix({"-a", "photo.dat", "pic"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bytes jpg = read_bytes(dir / "photo_new.dat");
    ASSERT_GT(jpg.size(), 2u);
    EXPECT_EQ(jpg[0], 0xFF);
    EXPECT_EQ(jpg[1], 0xD8);
    const bytes bmp = read_bytes(dir / "pic_new");
    EXPECT_EQ(bmp[0], 'B');
    // 54 bytes of headers and two rows of 9 bytes padded to 12: 54 + 24 = 78.
    EXPECT_EQ(bmp.size(), 78u);
}

TEST_F(Content, BareStreamUnderJp2NameStaysBare) {
    make_j2k(dir / "a.jp2", 9, 7, 3, OPJ_CLRSPC_UNSPECIFIED, false);
    const RunResult r = run_quenfix({"-a", "a.jp2"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes out = read_bytes(dir / "a_new.jp2");
    EXPECT_EQ(content_format_of(out.data(), out.size()), format_jpc);
    // --jp2 asks for the JP2 container whatever the source.
    write_bytes(dir / "b.ppm", cat(text("P6 2 2 255\n"), bytes(12, 90)));
    ASSERT_EQ(run_quenfix({"--jp2", "-q85", "b.ppm"}, dir.path).status, 0);
    const bytes jp2 = read_bytes(dir / "b_new.jp2");
    EXPECT_EQ(content_format_of(jp2.data(), jp2.size()), format_jp2);
}

TEST_F(Content, ResolutionDoesNotLeakFromTheFileBefore) {
    JpegSpec spec;
    // The order of the two files matters: the JPEG with its own density has to come first for its
    // 300 to be able to reach the PPM, which has none and must get 72.
    spec.x_density = spec.y_density = 300;
    put("a.jpg", make_jpeg(spec, make_picture(8, 8)));
    put("b.ppm", cat(text("P6 2 2 255\n"), bytes(12, 90)));
    const RunResult r = run_quenfix({"--jpg", "a.jpg", "b.ppm"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes a = read_bytes(dir / "a_new.jpg"), b = read_bytes(dir / "b_new.jpg");
    // The horizontal density in a JFIF header that directly follows the start marker is big-endian
    // at offset 14: 2 bytes of marker, 4 of segment marker and length, 5 of identifier, 2 of
    // version and 1 of unit.
    EXPECT_EQ((a[14] << 8) | a[15], 300);
    EXPECT_EQ((b[14] << 8) | b[15], 72);
}

TEST_F(Content, OtherToolsReadOurFiles) {
    const bytes px = make_picture(21, 13);
    struct Tool {
        int format;
        bool grey;
        const char* name;
        const char* command; // %s is the file
    } tools[] = {
        {format_pnm, false, "out.ppm", "pnmfile %s"},
        {format_pnm, true, "out.pgm", "pnmfile %s"},
        {format_ras, false, "out.ras", "convert-im6.q16 %s png:/dev/null"},
        {format_ras, true, "outg.ras", "convert-im6.q16 %s png:/dev/null"},
        {format_jp2, false, "out.jp2", "opj_decompress -i %s -o %s.pgm"},
        {format_jpc, true, "out.j2k", "opj_decompress -i %s -o %s.pgm"},
    };
    int ran = 0;
    for (const Tool& t : tools) {
        const std::string cmd = t.command;
        // The first word of the command is the tool's name. A missing tool skips just its own
        // rows.
        if (!have_tool(cmd.substr(0, cmd.find(' ')).c_str())) {
            std::printf("note: %s is not installed; %s not checked\n",
                        cmd.substr(0, cmd.find(' ')).c_str(), t.name);
            continue;
        }
        set_image(21, 13, t.grey ? grey_picture(21, 13) : px, t.grey);
        image_state.content_format = t.format;
        const std::string path = dir / t.name;
        ASSERT_EQ(content_save(path.c_str()), 0);
        char line[512];
        // The path is passed twice because the opj_decompress commands contain %s twice; snprintf
        // ignores the argument left over in the others.
        std::snprintf(line, sizeof line, t.command, path.c_str(), path.c_str());
        EXPECT_EQ(std::system((std::string(line) + " >/dev/null 2>&1").c_str()), 0) << line;
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "no netpbm, ImageMagick or OpenJPEG tools";
}

TEST(ContentCorpus, FilesLoadOrFailAsTheRulesSay) {
    const fs::path corpus = QUENFIX_CORPUS;
    // Only the jp2 folder is looked for. If it exists, the corpus counts as present and the good
    // files in the other folders are expected too.
    if (!fs::exists(corpus / "jp2"))
        GTEST_SKIP() << "skipped: no corpus folder " << (corpus / "jp2");
    // The files that must load; every other one must fail alone.
    const std::vector<std::string> good = {
        "jp2/basn6a08.jp2",
        "jp2/a1_mono.j2c",
        "jp2/file1.jp2",
        "jp2/Marrin.jp2",
        "jp2/file9.jp2",
        "pnm/hopper_8bit_plain.ppm",
        "pnm/Bretagne1.ppm",
        "pnm/testorig.ppm",
        "pnm/hopper_16bit.pgm",
        "pnm/hopper_16bit_plain.pgm",
        "pnm/monkey16.pgm",
        "pnm/hopper_1bit.pbm",
        "ras/zigimg_sample-8bit.ras",
        "ras/zigimg_sample-rgb24.ras",
        "ras/zigimg_sample-bgr24.ras",
        "ras/zigimg_sample-8bit-grayscale.ras",
        "ras/zigimg_sample-24bit-bgr-rle.ras",
        "ras/zigimg_sample-xrgb32.ras",
        "pgx/c0p0_01.pgx",
        "pgx/c0p0_04.pgx",
    };
    for (const std::string& wrong :
         corpus_mismatches(corpus, {"jp2", "jp2-bad", "pnm", "pnm-bad", "ras", "pgx"}, good))
        ADD_FAILURE() << wrong;
}
