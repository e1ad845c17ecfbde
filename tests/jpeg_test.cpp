// JPEG reading and writing: densities, quality, grey and colour, the EXIF
// segment carried whole, and damaged files that must fail alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/jpeg.h"
#include "imageio/jpeg_restart.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// The header fields the tests check. `dc_quant` is the first entry of quantisation table 0 and
// stands in for the quality, which a JPEG does not record: it is 2 at quality 95 and 1 at quality
// 100.
struct Header {
    int width = 0, height = 0, components = 0, unit = -1, x_density = 0, y_density = 0;
    int dc_quant = 0;
};

// Reads a JPEG's header with libjpeg directly.
Header read_header(const bytes& file) {
    // `jpeg_std_error` installs libjpeg's default handlers, whose fatal-error handler exits the
    // process. A file with a broken header would therefore end the whole test run here, not fail
    // one test, so pass files whose header can be read.
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    // The values are copied out before `jpeg_destroy_decompress` frees the tables. The table
    // pointer is null when the headers define no table 0, and `dc_quant` is then 0, a value no
    // real table entry has.
    Header h{int(d.image_width),
             int(d.image_height),
             d.num_components,
             d.density_unit,
             d.X_density,
             d.Y_density,
             d.quant_tbl_ptrs[0] ? d.quant_tbl_ptrs[0]->quantval[0] : 0};
    jpeg_destroy_decompress(&d);
    return h;
}

// Copies the pixels out of the shared `image_state`, so a later load or save cannot change what a
// test compares. A picture must be loaded or held first, since the size comes from its width and
// height.
bytes buffer_bytes() {
    const std::uint8_t* p = image_state.buffer.get();
    return bytes(p, p + color_bytes(image_state.width, image_state.height));
}

class Jpeg : public CodecTest {};

} // namespace

TEST_F(Jpeg, DensitiesRead) {
    struct Case {
        int unit, xd, yd;
        double rx, ry;
        int known;
        const char* line;
    } cases[] = {
        {1, 72, 72, 72 * 1000.0 / 25.4, 72 * 1000.0 / 25.4, 1,
         "resolution is 2834 x 2834 pixels per meter\n"},
        {1, 300, 150, 300 * 1000.0 / 25.4, 150 * 1000.0 / 25.4, 1,
         "resolution is 11811 x 5905 pixels per meter\n"},
        {2, 28, 28, 2800, 2800, 1, "resolution is 2800 x 2800 pixels per meter\n"},
        {0, 1, 1, 1, 1, 0, "resolution is 1 x 1 with unknown type\n"},
    };
    // Units 1 and 2 are dots per inch and per centimetre, and both become pixels per metre: 72 /
    // 0.0254 is 2834.65, 28 per centimetre is 2800. Unit 0 keeps the raw number and leaves the
    // resolution unknown. The message drops the fraction, so it shows 2834, not 2835.
    for (const Case& c : cases) {
        JpegSpec spec;
        spec.unit = c.unit;
        spec.x_density = c.xd;
        spec.y_density = c.yd;
        const std::string path = put("d.jpg", make_jpeg(spec, make_picture(8, 8)));
        run_options.verbose = 1;
        // An `ASSERT` inside the lambda returns from the lambda alone. The checks after it still
        // run when a load fails, so read the first failure reported.
        const RunResult r = capture_messages([&] { ASSERT_EQ(jpeg_load(path.c_str()), 0); });
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // Compared exactly, without a tolerance. The table spells its values as `72 * 1000.0 /
        // 25.4` because another order of the same arithmetic may differ in the last bit.
        EXPECT_EQ(image_state.resolution_x, c.rx);
        EXPECT_EQ(image_state.resolution_y, c.ry);
        EXPECT_EQ(image_state.resolution_known, c.known);
    }
}

TEST(JpegRules, DensitiesWrittenAndQuality) {
    struct Dpi {
        double ppm;
        unsigned dpi;
    } dpis[] = {{2835, 72},       {9448.8189, 240}, {2855, 72},    {2862, 73},
                {11811, 300},     {0, 1},           {-4, 1},       {1e9, 65535},
                {2580000, 65532}, {2590000, 65535}, {2834.645, 72}};
    // Dots per inch are ppm times 0.0254, held within 1 to 65535, the range of the 16-bit field.
    // 2855 is 72.52 and gives 72, while 2862 is 72.69 and gives 73, so rounding at the half would
    // fail here. 2580000 is 65532 and still fits; 2590000 would be 65786 and stops at 65535. Zero
    // and negative values give 1.
    for (const Dpi& d : dpis)
        EXPECT_EQ(jfif_dpi_density(d.ppm), d.dpi) << d.ppm;
    struct Bare {
        double value;
        unsigned density;
    } bares[] = {{1, 1}, {3.9, 3}, {0.4, 1}, {0, 1}, {70000, 65535}};
    // A density without a unit is cut to a whole number, not rounded (3.9 gives 3), and then held
    // within 1 to 65535, so 0.4 and 0 both give 1.
    for (const Bare& b : bares)
        EXPECT_EQ(jfif_bare_density(b.value), b.density) << b.value;
    struct Quality {
        int requested, used;
    } qualities[] = {{0, 95}, {-5, 95}, {150, 100}, {1, 1}, {100, 100}, {85, 85}};
    // Zero and negative requests take the default of 95, and anything over 100 becomes 100. 1 and
    // 100 are in range and pass unchanged.
    for (const Quality& q : qualities)
        EXPECT_EQ(jpeg_quality(q.requested), q.used);
}

TEST_F(Jpeg, WritesDensityUnitAndQualityAndStoresQualityBack) {
    struct Case {
        int requested, stored, dc;
        int known;
        double res;
        int unit, density;
    } cases[] = {
        {0, 95, 2, 1, 2835, 1, 72},
        {150, 100, 1, 1, 11811, 1, 300},
        {1, 1, 255, 0, 1, 0, 1},
        {-5, 95, 2, 0, 0, 0, 1},
    };
    // The expected `dc` follows from libjpeg's scaling of the standard luminance table, whose
    // first entry is 16. Quality 95 scales by 10 %: (16 * 10 + 50) / 100 is 2. Quality 100 scales
    // to 0, which is raised to 1. Quality 1 scales by 5000 % to 800, which is held at 255.
    for (const Case& c : cases) {
        hold_picture(4, 4, make_picture(4, 4), 24);
        image_state.resolution_known = c.known;
        image_state.resolution_x = image_state.resolution_y = c.res;
        // Set afresh for every case, because the save writes the quality it used back into
        // `run_options`. Without this line the second case would run with the first one's 95.
        run_options.quality = c.requested;
        const std::string path = dir / "q.jpg";
        ASSERT_EQ(jpeg_save(path.c_str()), 0);
        EXPECT_EQ(run_options.quality, c.stored);
        const Header h = read_header(read_bytes(path));
        EXPECT_EQ(h.dc_quant, c.dc) << c.requested;
        EXPECT_EQ(h.unit, c.unit);
        EXPECT_EQ(h.x_density, c.density);
        EXPECT_EQ(h.y_density, c.density);
    }
}

TEST_F(Jpeg, ColourAndGreyRoundTrip) {
    // Colour at quality 100 comes back close; grey stays one component.
    const int w = 33, h = 17;
    // 33 x 17 is one column and one row more than a multiple of both 8 and 16, so the last blocks
    // are mostly padding and a mistake at the right or bottom edge shows.
    const bytes rgb = make_picture(w, h);
    hold_picture(w, h, rgb, 24);
    run_options.quality = 100;
    ASSERT_EQ(jpeg_save((dir / "c.jpg").c_str()), 0);
    EXPECT_EQ(read_header(read_bytes(dir / "c.jpg")).components, 3);
    ASSERT_EQ(jpeg_load((dir / "c.jpg").c_str()), 0);
    // These stop the test on a wrong size, because the loop below reads `back` up to the length of
    // `rgb` and would run past the end of a smaller picture.
    ASSERT_EQ(image_state.width, w);
    ASSERT_EQ(image_state.height, h);
    EXPECT_EQ(image_state.color_type, color_rgb);
    EXPECT_EQ(image_state.color_depth, 24);
    const bytes back = buffer_bytes();
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i)
        worst = std::max(worst, std::abs(rgb[i] - back[i]));
    // JPEG is lossy even at quality 100, so this bounds the worst single sample instead of asking
    // for equality. The subtraction is done in `int`, so a difference below zero does not wrap.
    EXPECT_LE(worst, 12);

    // One byte a pixel, rising by 5 and wrapping at 256: pixel 51 is 255 and pixel 52 is 4. The
    // sharp drops make the test stricter than a smooth ramp would.
    bytes grey(std::size_t(w) * h);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = std::uint8_t(i * 5);
    JpegSpec spec;
    spec.width = w;
    spec.height = h;
    spec.components = 1;
    spec.quality = 100;
    ASSERT_EQ(jpeg_load(put("g.jpg", make_jpeg(spec, grey)).c_str()), 0);
    EXPECT_EQ(image_state.color_type, color_grey);
    EXPECT_EQ(image_state.color_depth, 8);
    EXPECT_EQ(image_state.bmp_bit_count, 8);
    const bytes px = buffer_bytes();
    // A grey picture is held as three equal bytes a pixel, like a colour one, hence `3 * i`
    // against `grey[i]`. That it is grey is told by `color_type` and the bit counts, not by the
    // layout of the buffer.
    for (std::size_t i = 0; i < grey.size(); ++i) {
        ASSERT_EQ(px[3 * i], px[3 * i + 1]);
        ASSERT_EQ(px[3 * i], px[3 * i + 2]);
        ASSERT_LE(std::abs(px[3 * i] - grey[i]), 3) << i;
    }
    // Saves what the load just above left in `image_state`. The file must have one component
    // although the buffer holds three bytes a pixel.
    ASSERT_EQ(jpeg_save((dir / "g2.jpg").c_str()), 0);
    EXPECT_EQ(read_header(read_bytes(dir / "g2.jpg")).components, 1);

    // Another decoder reads what we wrote.
    if (std::system("command -v djpeg >/dev/null 2>&1") == 0) {
        // Only the exit status of djpeg counts, and both runs write to the same output file. Where
        // djpeg is not installed this part is passed over without a skip message.
        for (const char* f : {"c.jpg", "g2.jpg"}) {
            const std::string cmd = "djpeg -pnm " + (dir / f) + " > " + (dir / "out.pnm");
            EXPECT_EQ(std::system(cmd.c_str()), 0) << f;
        }
    }
}

TEST_F(Jpeg, ConversionsThroughThePipeline) {
    JpegSpec spec;
    spec.components = 1;
    // 64 samples of value 100 make one grey 8 x 8 picture, one byte a pixel.
    put("grey.jpg", make_jpeg(spec, bytes(64, 100)));
    put("colour.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    // 11811 pixels per metre is 299.9994 dots per inch, which the JPEG written below must carry as
    // 300.
    write_bytes(dir / "pic.bmp", make_bmp24(5, 3, make_picture(5, 3), 11811, 11811));
    RunResult r = run_quenfix({"--bmp", "grey.jpg", "colour.jpg"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Byte 28 of a BMP is the low byte of its bits per pixel: 14 bytes of file header, then 14
    // into the info header.
    EXPECT_EQ(read_bytes(dir / "grey_new.bmp")[28], 8); // an 8-bit grey BMP
    EXPECT_EQ(read_bytes(dir / "colour_new.bmp")[28], 24);
    r = run_quenfix({"--jpg", "pic.bmp"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const Header h = read_header(read_bytes(dir / "pic_new.jpg"));
    EXPECT_EQ(h.components, 3);
    EXPECT_EQ(h.unit, 1);
    EXPECT_EQ(h.x_density, 300);
}

TEST_F(Jpeg, ExifSegmentArrivesWholeAndFirst) {
    // The source is made without a JFIF segment, so the one found in the output can come from the
    // save alone, and the EXIF segment follows directly on the start-of-image marker.
    const bytes plain = make_jpeg(
        [] {
            JpegSpec s;
            s.jfif = false;
            return s;
        }(),
        make_picture(8, 8));
    // The segment is tried with two different last bytes. 0xD9 is also the second byte of the
    // end-of-image marker, so a reader that took payload bytes for markers could stumble on it.
    for (std::uint8_t last : {std::uint8_t(0x5A), std::uint8_t(0xD9)}) {
        // 8998 bytes of content and the length field's own two bytes make 9000. The marker's two
        // bytes are not counted in the length, so the whole segment is 9002 bytes.
        const bytes segment = exif_segment(8998, last); // length field 9000
        ASSERT_EQ(segment.size(), 9002u);
        const std::string src = put("cam.jpg", insert_after_soi(plain, segment));
        run_options.verbose = 1;
        const RunResult r = capture_messages([&] {
            ASSERT_EQ(jpeg_load(src.c_str()), 0);
            EXPECT_EQ(image_state.metadata.exif.size(), 9002u);
            // The resolution is replaced between load and save, with different values for x and y.
            // The 300 and 150 checked below can then come neither from the source file nor from
            // one axis used twice.
            image_state.resolution_known = 1;
            image_state.resolution_x = 11811;
            image_state.resolution_y = 5905.5;
            ASSERT_EQ(jpeg_save((dir / "out.jpg").c_str()), 0);
        });
        EXPECT_NE(r.out.find("checking exif info\n"), std::string::npos);
        EXPECT_NE(r.out.find("writing exif info 9002 bytes\n"), std::string::npos);
        const bytes out = read_bytes(dir / "out.jpg");
        // Stops the test on a short file, so that the fixed offsets below stay inside it.
        ASSERT_GT(out.size(), 9020u);
        const bytes source = read_bytes(src);
        // 9004 is the start-of-image marker's 2 bytes plus the 9002 of the segment. Up to there
        // the output must equal the source byte for byte. At 9004 the APP0 marker follows, then
        // its two length bytes, then the name at 9008.
        EXPECT_EQ(bytes(out.begin(), out.begin() + 9004),
                  bytes(source.begin(), source.begin() + 9004));
        EXPECT_EQ(bytes(out.begin() + 2, out.begin() + 9004), segment);
        EXPECT_EQ(out[9004], 0xFF);
        EXPECT_EQ(out[9005], 0xE0);
        EXPECT_EQ(std::string(out.begin() + 9008, out.begin() + 9012), "JFIF");
        // Our own JFIF segment carries the densities as libjpeg's would.
        const Header h = read_header(out);
        EXPECT_EQ(h.unit, 1);
        EXPECT_EQ(h.x_density, 300);
        EXPECT_EQ(h.y_density, 150);
    }
}

TEST_F(Jpeg, ExifAfterJfifIsFoundAndMovedFirst) {
    const bytes jfif = make_jpeg(JpegSpec{}, make_picture(8, 8));
    // Where the JFIF segment ends: 2 bytes of start-of-image, 2 of marker, then the big-endian
    // length at bytes 4 and 5, which counts itself. For the usual length of 16 that is offset 20.
    // The EXIF segment is spliced in there, between JFIF and the rest.
    const std::size_t app0_end = 2 + 2 + ((jfif[4] << 8) | jfif[5]);
    const bytes segment = exif_segment(100);
    bytes src(jfif.begin(), jfif.begin() + std::ptrdiff_t(app0_end));
    src.insert(src.end(), segment.begin(), segment.end());
    src.insert(src.end(), jfif.begin() + std::ptrdiff_t(app0_end), jfif.end());
    ASSERT_EQ(jpeg_load(put("a.jpg", src).c_str()), 0);
    ASSERT_EQ(jpeg_save((dir / "out.jpg").c_str()), 0);
    const bytes out = read_bytes(dir / "out.jpg");
    // The order is turned round in the output: EXIF comes straight after the start-of-image
    // marker, and JFIF starts where the EXIF segment ends.
    EXPECT_EQ(bytes(out.begin() + 2, out.begin() + 2 + std::ptrdiff_t(segment.size())), segment);
    EXPECT_EQ(find_marker(out, 0xE0), 2 + segment.size());
}

TEST_F(Jpeg, ExifNotCarried) {
    const bytes plain = make_jpeg(JpegSpec{}, make_picture(8, 8));
    bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e'};
    // The outer insertion goes in last and so ends up first: the file holds XMP, then EXIF. Both
    // are APP1 segments, and a first APP1 that is not EXIF ends the search, although a real one
    // follows.
    const bytes xmp_then_exif =
        insert_after_soi(insert_after_soi(plain, exif_segment(64)), app1_segment(xmp));
    const bytes with_exif = insert_after_soi(plain, exif_segment(64));
    bytes runs_past_end = insert_after_soi(plain, exif_segment(64));
    // Byte 4 is the high byte of the segment's length, after the two bytes each of start-of-image
    // and of the APP1 marker. With 0xFF there the length is at least 65280.
    runs_past_end[4] = 0xFF; // length 65xxx: past the end of this small file
    struct Case {
        const char* what;
        bytes file;
        bool noexif;
    } cases[] = {
        {"first APP1 is XMP", xmp_then_exif, false},
        {"segment runs past the end", runs_past_end, false},
        {"not a JPEG", bytes{'P', '5', '\n'}, false},
    };
    // `exif_read` is called directly here. In each case it must return 1 and leave the vector
    // empty, so no part of a segment is kept, and the message that it is checking appears even
    // when nothing is found.
    for (const Case& c : cases) {
        run_options.noexif = c.noexif;
        run_options.verbose = 1;
        const std::string src = put("x.jpg", c.file);
        const RunResult r = capture_messages(
            [&] { EXPECT_EQ(exif_read(src.c_str(), &image_state.metadata.exif), 1) << c.what; });
        EXPECT_TRUE(image_state.metadata.exif.empty()) << c.what;
        EXPECT_NE(r.out.find("checking exif info"), std::string::npos) << c.what;
    }
    // --noexif: the segment is held for its orientation, and not written.
    run_options.noexif = 1;
    ASSERT_EQ(jpeg_load(put("x.jpg", with_exif).c_str()), 0);
    EXPECT_FALSE(image_state.metadata.exif.empty());
    ASSERT_EQ(save_image((dir / "out.jpg").c_str()), 0);
    EXPECT_EQ(find_marker(read_bytes(dir / "out.jpg"), 0xE1), std::string::npos);
}

TEST_F(Jpeg, ExifNotCarriedIntoAFormatWithoutIt) {
    put("cam.jpg", insert_after_soi(make_jpeg(JpegSpec{}, make_picture(8, 8)), exif_segment(64)));
    const RunResult r = run_quenfix({"-V", "--bmp", "cam.jpg"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The two messages must stand next to each other: the EXIF block is dropped right after the
    // save is announced, as BMP output does not carry it.
    EXPECT_NE(r.out.find("saving\nfreeing exif buffer\n"), std::string::npos) << r.out;
    const bytes out = read_bytes(dir / "cam_new.bmp");
    EXPECT_EQ(std::search(out.begin(), out.end(), std::begin("Exif"), std::end("Exif") - 1),
              out.end());
}

TEST_F(Jpeg, BrokenFilesFailAloneAndLeaveNothing) {
    const bytes good = make_jpeg(JpegSpec{}, make_picture(8, 8));
    JpegSpec big;
    big.width = big.height = 64;
    const bytes large = make_jpeg(big, make_picture(64, 64));
    // Half the file leaves the headers whole and ends inside the scan.
    bytes cut(large.begin(), large.begin() + std::ptrdiff_t(large.size() / 2));
    bytes bad_huffman = good;
    const std::size_t dht = find_marker(bad_huffman, 0xC4);
    ASSERT_NE(dht, std::string::npos);
    // The 16 counts of codes per length start 5 bytes after the marker: 2 for the marker, 2 for
    // the length, 1 for the table's class and number. With 255 in each they announce 4080 codes,
    // where a table can hold 256.
    for (int i = 0; i < 16; ++i)
        bad_huffman[dht + 5 + i] = 0xFF; // more codes than can exist
    const bytes no_width = jpeg_without_width(good);

    // The prefixes fix the order: a good file, four broken ones, then another good one. The last
    // shows that the batch goes on after the failures.
    const std::vector<std::pair<std::string, bytes>> files = {
        {"a_good.jpg", good},      {"b_text.jpg", {'h', 'e', 'l', 'l', 'o'}},
        {"c_cut.jpg", cut},        {"d_huff.jpg", bad_huffman},
        {"e_width.jpg", no_width}, {"f_good.jpg", large}};
    // Run both ways, because the danger differs. Without `--overwrite` a failed file must not
    // leave an output behind; with it, a failed file must not damage the source.
    for (bool overwrite : {false, true}) {
        TempDir batch;
        std::vector<std::string> args = {"-a"};
        if (overwrite) args.push_back("--overwrite");
        for (const auto& [name, data] : files) {
            write_bytes(batch / name, data);
            args.push_back(name);
        }
        const RunResult r = run_quenfix(args, batch.path);
        // One failed file is enough for status 1, even though the others were written.
        EXPECT_EQ(r.status, 1);
        for (const char* bad : {"b_text", "c_cut", "d_huff", "e_width"})
            EXPECT_NE(r.err.find(std::string("error: file ") + bad + ".jpg cannot be loaded\n"),
                      std::string::npos)
                << bad << "\n"
                << r.err;
        EXPECT_NE(r.out.find("f_good.jpg . . . done\n"), std::string::npos);
        std::vector<std::string> expected;
        for (const auto& [name, data] : files) {
            // Every source must still be there in both modes. Good files gain an output beside
            // them only without `--overwrite`, such as `a_good_new.jpg`. The list must match
            // exactly, so a leftover temporary file fails the test too.
            expected.push_back(name);
            if (!overwrite && name.find("good") != std::string::npos)
                expected.push_back(name.substr(0, name.size() - 4) + "_new.jpg");
            // Only the broken files are compared with their old bytes, since the good ones have
            // been rewritten in place.
            if (overwrite && name.find("good") == std::string::npos) {
                EXPECT_EQ(read_bytes(batch / name), data) << name;
            }
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_names(batch.path), expected);
    }
}

// Real camera files, where the corpus is present: every EXIF tag survives.
TEST(JpegCorpus, CameraExifTagsSurvive) {
    const fs::path corpus = QUENFIX_CORPUS;
    if (!fs::exists(corpus / "jpeg-exif-min"))
        GTEST_SKIP() << "skipped: no corpus folder " << (corpus / "jpeg-exif-min");
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no exiftool";
    TempDir dir;
    int checked = 0;
    for (const char* sub : {"jpeg-exif-min", "jpeg-photo"})
        for (const auto& e : fs::directory_iterator(corpus / sub)) {
            // Files over 3,000,000 bytes are passed over, so a large photo added to the corpus may
            // not be tested at all.
            if (fs::file_size(e.path()) > 3'000'000) continue;
            const std::string name = e.path().filename();
            fs::copy_file(e.path(), dir.path / name);
            const RunResult r = run_quenfix({"-a", "-s", name}, dir.path);
            ASSERT_EQ(r.status, 0) << name << r.err;
            const std::string out =
                name.substr(0, name.rfind('.')) + "_new" + name.substr(name.rfind('.'));
            // The raw EXIF block, and every tag as a reader shows it; offsets
            // are shown from the file's start and move with the segment.
            auto run = [&](const std::string& options, const std::string& f) {
                const std::string cmd =
                    "exiftool " + options + " " + (dir / f) + " > " + (dir / "tags.txt");
                EXPECT_EQ(std::system(cmd.c_str()), 0);
                const bytes b = read_bytes(dir / "tags.txt");
                return std::string(b.begin(), b.end());
            };
            const std::string tag_options =
                "-s -G1 -a -EXIF:all -x ThumbnailOffset -x PreviewImageStart -x JpgFromRawStart";
            EXPECT_EQ(run("-b -EXIF", out), run("-b -EXIF", name)) << name;
            EXPECT_EQ(run(tag_options, out), run(tag_options, name)) << name;
            ++checked;
        }
    // Without this the test would pass with nothing tested if the folders were empty or every file
    // was too large.
    EXPECT_GT(checked, 0);
}

// As djpeg: damage after the frame header (a cut scan, stray bytes) loads
// with the missing part filled, a cut progressive file and a broken
// header fail alone; 12-bit samples (not in Debian's 8-bit libjpeg) fail
// alone; CMYK and YCCK load as RGB.
TEST(JpegCorpus, FilesLoadOrFailAsTheRulesSay) {
    const fs::path corpus = QUENFIX_CORPUS;
    if (!fs::exists(corpus / "jpeg-bad"))
        GTEST_SKIP() << "skipped: no corpus folder " << (corpus / "jpeg-bad");
    const std::vector<std::string> good = {
        "jpeg-bad/exifsamples_corrupted_Olympus10MP.jpg",
        "jpeg-bad/multiple_exif.jpg",
        "jpeg-bad/truncated_app14.jpg",
        "jpeg-coding/hopper_16bit_qtables.jpg",
        "jpeg-coding/icc_profile_big.jpg",
        "jpeg-coding/testimgari.jpg",
        "jpeg-coding/pil_sample_cmyk.jpg", // Adobe YCCK, read as CMYK
    };
    // Every mismatch becomes a failure of its own, so one run names all the files that break the
    // rules.
    for (const std::string& wrong : corpus_mismatches(corpus, {"jpeg-bad", "jpeg-coding"}, good))
        ADD_FAILURE() << wrong;
}

// On several threads the decoder's upsampling and colour conversion run on
// the team: the bitmap is the library's own, byte for byte, for every
// sampling the split takes (4:2:0, 4:2:2, 4:4:4) and the one it leaves,
// at sizes whose chroma ends mid-block, mid-pair or two columns wide, and
// for the corpus's photos where they are present.
TEST(JpegColourStage, SplitDecodeGivesTheLibrarysBytes) {
    TempDir dir;
    // Restored at the end of the test. The checks in between are `EXPECT`s for that reason too: an
    // `ASSERT` would return early and leave the last thread count in place for the tests that
    // follow.
    const int saved = run_options.threads;
    auto decoded = [&](const std::string& path, int threads) {
        run_options.threads = threads;
        EXPECT_EQ(load_image(path.c_str()), 0) << path;
        const std::size_t n = 3 * std::size_t(image_state.width) * image_state.height;
        bytes px(image_state.buffer.get(), image_state.buffer.get() + n);
        // Frees the pixels after copying them, so the next decode cannot be compared with what
        // this one left behind.
        image_state.buffer.reset();
        return px;
    };
    // The sizes are chosen by their chroma width when it is halved: 4 gives 2 columns, 17 gives 9,
    // one into the second block, and 301 gives 151, whose last column serves a single pixel. With
    // four samplings, baseline and progressive, they make 72 files.
    const int sizes[][2] = {{5, 3},    {6, 7},    {17, 9}, {301, 203}, {640, 17},
                            {1001, 3}, {3, 1001}, {4, 40}, {129, 257}};
    const int samplings[][2] = {{2, 2}, {2, 1}, {1, 1}, {1, 2}};
    int files = 0;
    for (const auto& size : sizes)
        for (const auto& sampling : samplings)
            for (bool progressive : {false, true}) {
                JpegSpec spec;
                spec.width = size[0];
                spec.height = size[1];
                spec.h_samp = sampling[0];
                spec.v_samp = sampling[1];
                spec.progressive = progressive;
                char name[32];
                std::snprintf(name, sizeof name, "f%d.jpg", files++);
                const std::string path = dir / name;
                write_bytes(path, make_jpeg(spec, make_picture(spec.width, spec.height, 3)));
                EXPECT_EQ(decoded(path, 1), decoded(path, 3))
                    << size[0] << "x" << size[1] << " " << sampling[0] << "x" << sampling[1]
                    << (progressive ? " progressive" : "");
            }
    // A file cut short fails on either path (the split one stops its
    // pipeline on the library's error), and the next file decodes.
    JpegSpec big;
    big.width = 1500;
    big.height = 1100;
    const bytes whole = make_jpeg(big, make_picture(big.width, big.height, 8));
    write_bytes(dir / "cut.jpg", bytes(whole.begin(), whole.begin() + whole.size() / 2));
    write_bytes(dir / "whole.jpg", whole);
    // On 2 threads one converts; on 9 some of the team have nothing to do.
    std::string said[4];
    const int counts[] = {1, 2, 3, 9};
    for (int k = 0; k < 4; ++k) {
        run_options.threads = counts[k];
        const RunResult r = capture_messages([&] {
            EXPECT_NE(load_image((dir / "cut.jpg").c_str()), 0) << counts[k];
            // Flushed inside the capture, so that the decoder library's own messages are part of
            // the text compared between thread counts.
            msg_library_flush("cut.jpg", true);
        });
        said[k] = r.out + r.err;
        EXPECT_EQ(said[k], said[0]) << counts[k];
    }
    // The comparison above would also hold if every run said nothing, so this requires that the
    // damage was reported.
    EXPECT_NE(said[0].find("Premature end"), std::string::npos) << said[0];
    const bytes one = decoded(dir / "whole.jpg", 1);
    for (int threads : {2, 3, 9})
        EXPECT_EQ(decoded(dir / "whole.jpg", threads), one) << threads;
    const fs::path corpus = fs::path(QUENFIX_CORPUS) / "jpeg-photo";
    if (fs::exists(corpus)) {
        for (const auto& e : fs::directory_iterator(corpus)) {
            const std::string path = e.path().string();
            EXPECT_EQ(decoded(path, 1), decoded(path, 4)) << path;
        }
    }
    run_options.threads = saved;
}

namespace {

// A picture with a photo's fine detail (noise over gradients), so that its
// JPEG weighs what a photo's does.
bytes detailed_picture(int w, int h, bool grey) {
    // The seed is fixed and the generator is plain unsigned arithmetic, which wraps by definition,
    // so each call with the same size gives the same picture. The tests rely on this when they
    // build the source and the expected JPEG apart.
    bytes px(std::size_t(w) * std::size_t(h) * 3);
    unsigned s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            // Takes the high bits, as the low ones of such a generator repeat quickly. The result
            // is -20 to 20, and one value serves all three channels of a pixel.
            const int noise = int((s >> 16) % 41) - 20;
            std::uint8_t* p = &px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
            for (int c = 0; c < 3; ++c)
                p[c] = std::uint8_t(std::clamp((x * (3 + c) + y * (5 - c)) % 256 + noise, 0, 255));
            // The first channel goes into the other two, which makes the pixel grey while keeping
            // three bytes for it. Callers can take every third byte as the grey sample.
            if (grey) p[1] = p[2] = p[0];
        }
    return px;
}

// The JPEG libjpeg writes of those pixels in one piece, with the writer's
// settings (its defaults, 72 dpi, quality 95).
bytes serial_jpeg(const bytes& rgb, int w, int h, bool grey) {
    JpegSpec spec;
    spec.width = w;
    spec.height = h;
    spec.components = grey ? 1 : 3;
    spec.quality = 95;
    bytes samples;
    // For grey this picks the first of each three equal bytes, as a one-component JPEG takes one
    // sample a pixel; for colour it copies every byte.
    for (std::size_t i = 0; i < rgb.size(); i += grey ? 3 : 1)
        samples.push_back(rgb[i]);
    return make_jpeg(spec, samples);
}

// The samples libjpeg decodes from a JPEG file, and whether it warned.
bytes decoded(const bytes& file, int* warnings = nullptr) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    // Silences the printed text only: libjpeg still counts each warning in `num_warnings`, which
    // is read below once the file has been finished.
    err.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    bytes out(std::size_t(d.output_width) * d.output_height * std::size_t(d.output_components));
    // `jpeg_read_scanlines` advances `output_scanline` itself, so the loop ends when the last row
    // is out. Rows are packed at the file's own component count, which means one byte a pixel for
    // grey.
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = &out[std::size_t(d.output_scanline) * d.output_width *
                          std::size_t(d.output_components)];
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    if (warnings) *warnings = int(err.num_warnings);
    jpeg_destroy_decompress(&d);
    return out;
}

} // namespace

// Pictures of a million pixels and more are encoded in strips on every
// core: the file is the same on every thread count, restarts every MCU
// row, decodes to the pixels of the picture encoded in one piece and
// weighs within 0.1 % of it; smaller ones are that one piece, byte for
// byte.
TEST(JpegWriter, LargePicturesInStripsSmallOnesWhole) {
    TempDir dir;
    const struct {
        int w, h;
        bool grey;
        bool strips;
    } cases[] = {{2000, 1000, false, true},
                 {1111, 1009, true, true},
                 {1250, 799, false, false},
                 {1003, 997, true, false}};
    // The sizes lie around a million pixels: 1111 x 1009 is 1,120,999 and goes in strips, 1003 x
    // 997 is 999,991 and stays whole.
    for (const auto& c : cases) {
        const bytes px = detailed_picture(c.w, c.h, c.grey);
        write_bytes(dir / "p.bmp", c.grey
                                       ? make_bmp8(c.w, c.h,
                                                   [&] {
                                                       bytes g(std::size_t(c.w) * std::size_t(c.h));
                                                       for (std::size_t i = 0; i < g.size(); ++i)
                                                           g[i] = px[3 * i];
                                                       return g;
                                                   }())
                                       : make_bmp24(c.w, c.h, px));
        std::vector<bytes> files;
        for (const char* threads : {"1", "2", "16"}) {
            // Removed before each run, so that a run that wrote nothing could not pass on the file
            // of the run before.
            fs::remove(dir / "p_new.jpg");
            ASSERT_EQ(run_quenfix({"-t", threads, "--jpg", "p.bmp"}, dir.path.string()).status, 0);
            files.push_back(read_bytes(dir / "p_new.jpg"));
        }
        EXPECT_EQ(files[1], files[0]) << c.w;
        EXPECT_EQ(files[2], files[0]) << c.w;
        const bytes whole = serial_jpeg(px, c.w, c.h, c.grey);
        if (!c.strips) {
            EXPECT_EQ(files[0], whole) << c.w << " x " << c.h;
            continue;
        }
        // One restart interval a row of MCUs.
        const std::size_t dri = find_marker(files[0], 0xDD);
        ASSERT_NE(dri, std::string::npos) << c.w;
        const int mcu = c.grey ? 8 : 16;
        // The interval stands 4 bytes after the marker, big-endian. A row of 2000 colour pixels is
        // 125 MCUs of 16, and a row of 1111 grey ones is 139 of 8, the last of them only partly
        // filled.
        EXPECT_EQ((files[0][dri + 4] << 8) | files[0][dri + 5], (c.w + mcu - 1) / mcu) << c.w;
        int warnings = -1;
        // `EXPECT_TRUE` on a comparison instead of `EXPECT_EQ`, which would print both vectors on
        // a mismatch, and these hold millions of bytes.
        EXPECT_TRUE(decoded(files[0], &warnings) == decoded(whole)) << c.w;
        EXPECT_EQ(warnings, 0) << c.w;
        // Both sizes become `double` before the subtraction, since an unsigned difference would
        // wrap whenever the strips come out smaller.
        EXPECT_LE(std::abs(double(files[0].size()) - double(whole.size())),
                  0.001 * double(whole.size()))
            << files[0].size() << " against " << whole.size();
    }
    // The first strip carries the source's EXIF whole, bytes that look like
    // restart markers included.
    JpegSpec spec;
    // 1200 x 900 is 1,080,000 pixels, enough for the strips to be used.
    spec.width = 1200;
    spec.height = 900;
    bytes exif = exif_segment(600);
    // Plants eight pairs from 0xFF 0xD0 to 0xFF 0xD7 in the payload, at 100, 150 and so on to 450;
    // the one at 100 is 0xD4. Code that renumbered restart markers across the whole strip, headers
    // included, would alter them.
    for (std::size_t i = 100; i + 1 < 500; i += 50)
        exif[i] = 0xFF, exif[i + 1] = std::uint8_t(0xD0 + i % 8);
    write_bytes(dir / "e.jpg",
                insert_after_soi(make_jpeg(spec, detailed_picture(1200, 900, false)), exif));
    ASSERT_EQ(run_quenfix({"-t", "16", "--jpg", "e.jpg"}, dir.path.string()).status, 0);
    const bytes out = read_bytes(dir / "e_new.jpg");
    const std::size_t app1 = find_marker(out, 0xE1);
    ASSERT_NE(app1, std::string::npos);
    EXPECT_TRUE(bytes(out.begin() + std::ptrdiff_t(app1),
                      out.begin() + std::ptrdiff_t(app1 + exif.size())) == exif);
}

// JPEGs with restart markers decode in chunks on several threads: every
// sampling and restart spacing gives the serial decode's bytes at 1, 2 and
// 16 threads, files that cannot be chunked decode as before, and damaged
// ones give exactly the serial decode's result, messages included.
TEST(JpegReader, RestartChunksGiveTheSerialBytes) {
    if (!have_tool("cjpeg")) GTEST_SKIP() << "skipped: no cjpeg";
    TempDir dir;
    auto ppm = [&](int w, int h, const char* name) {
        const bytes px = detailed_picture(w, h, false);
        std::string text = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        bytes file(text.begin(), text.end());
        file.insert(file.end(), px.begin(), px.end());
        write_bytes(dir / name, file);
    };
    ppm(701, 523, "big.ppm");
    // 190 pixels are 11.9 MCUs of 16, so 12 a row. The file made from it restarts every 5 MCUs,
    // which does not divide 12, so its chunks begin in the middle of rows.
    ppm(190, 300, "twelve.ppm"); // 12 MCUs a row at 4:2:0
    const struct {
        const char* name;
        const char* options;
        const char* source;
    } files[] = {
        {"444_row", "-sample 1x1 -restart 1", "big.ppm"},
        {"422_mcu", "-sample 2x1 -restart 1B", "big.ppm"},
        {"420_row", "-sample 2x2 -restart 1", "big.ppm"},
        {"420_3rows", "-sample 2x2 -restart 3", "big.ppm"},
        {"440_row", "-sample 1x2 -restart 1", "big.ppm"},
        {"grey_row", "-grayscale -restart 1", "big.ppm"},
        {"420_5mcus", "-sample 2x2 -restart 5B", "twelve.ppm"},
        {"progressive", "-progressive -restart 1", "big.ppm"},
        {"arithmetic", "-arithmetic -restart 1", "big.ppm"},
        {"plain", "-sample 2x2", "big.ppm"},
    };
    std::vector<std::string> damaged;
    for (const auto& f : files) {
        const std::string jpg = std::string(f.name) + ".jpg";
        ASSERT_EQ(std::system(("cjpeg -quality 90 " + std::string(f.options) + " -outfile '" +
                               (dir / jpg) + "' '" + (dir / f.source) + "'")
                                  .c_str()),
                  0)
            << f.name;
        if (std::string(f.name) == "420_row") {
            // A restart marker renumbered, one taken out, the file cut.
            const bytes good = read_bytes(dir / jpg);
            std::size_t rst = 0;
            // The search starts halfway in, well past the headers. Inside the scan a real 0xFF
            // data byte is followed by a zero, so 0xFF with 0xD0 to 0xD7 is a true restart marker.
            for (std::size_t i = good.size() / 2; i + 1 < good.size(); ++i)
                if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) {
                    rst = i;
                    break;
                }
            ASSERT_GT(rst, 0u);
            bytes renumbered = good;
            // Moves the number on by 3 within its cycle of 8: 0xD0 becomes 0xD3, and 0xD6 wraps to
            // 0xD1. It is still a valid marker, but out of sequence.
            renumbered[rst + 1] = std::uint8_t(0xD0 + (renumbered[rst + 1] - 0xD0 + 3) % 8);
            write_bytes(dir / "renumbered.jpg", renumbered);
            bytes missing = good;
            missing.erase(missing.begin() + std::ptrdiff_t(rst),
                          missing.begin() + std::ptrdiff_t(rst + 2));
            write_bytes(dir / "missing.jpg", missing);
            write_bytes(dir / "cut.jpg",
                        bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() * 2 / 3)));
            damaged = {"renumbered.jpg", "missing.jpg", "cut.jpg"};
        }
    }
    // The chunked decode itself: taken where the markers allow it, the
    // library's bytes; refused for every other file.
    start_thread_team(16);
    for (const auto& f : files) {
        const bytes file = read_bytes(dir / (std::string(f.name) + ".jpg"));
        const Header h = read_header(file);
        const bool grey = h.components == 1;
        bytes rows(std::size_t(h.width) * std::size_t(h.height) * 3);
        const std::string kind = f.name;
        const bool chunks = kind != "progressive" && kind != "arithmetic" && kind != "plain";
        // 0 means the chunked decode did the work, 1 that it declined and the caller must decode
        // serially. Progressive files, arithmetic ones and the one without restarts must be
        // declined.
        ASSERT_EQ(read_in_chunks(file.data(), file.size(), rows.data(), h.width, h.height, 16),
                  chunks ? 0 : 1)
            << f.name;
        if (!chunks) continue;
        bytes packed;
        // `rows` has room for 3 bytes a pixel in every row, grey included, but a grey row fills
        // only its first `width` bytes. Packing the used part gives the layout `decoded` returns.
        for (int y = 0; y < h.height; ++y)
            packed.insert(packed.end(), rows.begin() + std::ptrdiff_t(std::size_t(y) * 3 * h.width),
                          rows.begin() + std::ptrdiff_t(std::size_t(y) * 3 * h.width +
                                                        std::size_t(h.width) * (grey ? 1 : 3)));
        EXPECT_TRUE(packed == decoded(file)) << f.name;
    }
    for (const std::string& name : damaged) {
        const bytes file = read_bytes(dir / name);
        // 701 x 523 is the size of `big.ppm`, from which all the damaged files were made. Each of
        // them must be declined, so that the serial decode settles the result and the messages.
        bytes rows(std::size_t(701) * 523 * 3);
        EXPECT_EQ(read_in_chunks(file.data(), file.size(), rows.data(), 701, 523, 16), 1) << name;
    }
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(std::string(f.name) + ".jpg");
    names.insert(names.end(), damaged.begin(), damaged.end());
    // Read as a whole file, and corrected too (a chunked colour decode
    // counts the engine's levels as it goes): the same on every thread count.
    for (const std::string& name : names)
        for (const char* mode : {"--bmp", "-a"}) {
            // The run at one thread comes first and is what the others are measured against. Each
            // count writes into its own folder, `t1`, `t2` or `t16`, under the same file name.
            std::vector<RunResult> runs;
            std::vector<bytes> outputs;
            for (const char* threads : {"1", "2", "16"}) {
                const std::string out = std::string("t") + threads;
                fs::create_directories(dir.path / out);
                // Both modes give the same output name, so the file left by the mode before is
                // removed first; otherwise a failed run would be judged by it.
                fs::remove(dir / (out + "/" + name.substr(0, name.size() - 4) + "_new.bmp"));
                runs.push_back(run_quenfix({"-t", threads, "--bmp", mode, "-o", out, name},
                                           dir.path.string()));
                const std::string bmp =
                    dir / (out + "/" + name.substr(0, name.size() - 4) + "_new.bmp");
                // A missing output counts as empty bytes. A damaged file that fails must therefore
                // fail at every thread count, and one that loads must give the same picture at
                // each.
                outputs.push_back(fs::exists(bmp) ? read_bytes(bmp) : bytes{});
            }
            for (std::size_t k = 1; k < runs.size(); ++k) {
                EXPECT_EQ(runs[k].status, runs[0].status) << name << " " << mode << " " << k;
                EXPECT_EQ(runs[k].err, runs[0].err) << name << " " << mode << " " << k;
                EXPECT_TRUE(outputs[k] == outputs[0]) << name << " " << mode << " " << k;
            }
        }
}
