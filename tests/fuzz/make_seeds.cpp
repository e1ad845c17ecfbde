// Writes the fuzz seeds (small files of every kind the readers take) into
// the folder given, one subfolder per target. Run once; the seeds are kept
// in the repository.
#include <cstdio>
#include <string>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/content.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace qtest;

namespace {

// Set from the command line before the first put() or content_file(), which both build their paths
// on it.
fs::path root;

void put(const std::string& target, const std::string& name, const bytes& data) {
    fs::create_directories(root / target);
    write_bytes((root / target / name).string(), data);
}

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Encodes a small picture with our own content writer (deep: 16-bit
// samples, which HEIC and PNG keep).
bytes content_file(int format, bool grey, int quality = 0, bool deep = false) {
    using namespace quenfix;
    const int w = 6, h = 5;
    bytes px = make_picture(w, h, 3);
    // Grey still holds three equal samples a pixel; color_depth 8 below is what marks it as grey.
    if (grey)
        for (std::size_t i = 0; i < px.size(); i += 3)
            px[i + 1] = px[i + 2] = px[i];
    if (deep) {
        bytes words;
        for (std::size_t i = 0; i < px.size(); ++i) {
            // Times 257 spreads 0..255 over 0..65535, and i % 200 makes the low byte differ from
            // the high one. Sample 10 at index 3 gives 2573 (0x0A0D), stored low byte first as 0D
            // 0A.
            const std::uint16_t v = std::uint16_t(px[i] * 257u + i % 200);
            words.push_back(std::uint8_t(v)), words.push_back(std::uint8_t(v >> 8));
        }
        px = words;
    }
    // content_save() gets only a path, so the picture and its description go through the global
    // state. The size is taken after the deep step, which doubles px.
    image_state.buffer = alloc_bytes(px.size());
    std::copy(px.begin(), px.end(), image_state.buffer.get());
    image_state.sample_depth = deep ? 16 : 8;
    image_state.width = w;
    image_state.height = h;
    image_state.color_depth = grey ? 8 : 24;
    // The format is chosen here, as the name tmp.bin says nothing of it. Quality is set on every
    // call, so a 100 from one seed does not carry over to the next.
    image_state.content_format = format;
    run_options.quality = quality;
    const std::string path = (root / "tmp.bin").string();
    content_save(path.c_str());
    const bytes out = read_bytes(path);
    fs::remove(path);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    root = argv[1];
    quenfix::run_options.threads = 1;

    // These come before any content_file() call: put() creates the root folder along with its
    // subfolder, and content_file() writes its temporary file straight into root.
    put("bmp", "rgb.bmp", make_bmp24(3, 2, make_picture(3, 2)));
    put("bmp", "grey.bmp", make_bmp8(5, 5, bytes(25, 7)));
    put("bmp", "one.bmp", make_bmp24(1, 1, {1, 2, 3}));

    put("jpeg", "rgb.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
    JpegSpec grey;
    grey.components = 1;
    grey.unit = 2;
    put("jpeg", "grey.jpg", make_jpeg(grey, bytes(64, 90)));
    JpegSpec plain;
    plain.jfif = false;
    put("tiff", "rgb.tif", content_file(quenfix::format_tif, false));
    put("tiff", "grey.tif", content_file(quenfix::format_tif, true));
    put("webp", "lossy.webp", content_file(quenfix::format_webp, false));
    put("webp", "lossless.webp", content_file(quenfix::format_webp, false, 100));
    put("heif", "lossy.avif", content_file(quenfix::format_avif, false));
    put("heif", "lossless.heic", content_file(quenfix::format_heic, false, 100));
    put("heif", "deep.heic", content_file(quenfix::format_heic, false, 0, true));
    {
        DngSpec grbg;
        grbg.width = grbg.height = 16;
        // Colour codes 0 red, 1 green, 2 blue, row by row: green red, then blue green.
        const std::uint8_t pattern[4] = {1, 0, 2, 1};
        std::copy(pattern, pattern + 4, grbg.cfa);
        grbg.orientation = 6;
        // write_dng() writes the file itself, so the folder that put() would make is made here.
        fs::create_directories(root / "raw");
        write_dng((root / "raw" / "grbg.dng").string(), grbg);
    }
    // EXIF payloads: identifier, TIFF header, IFD0 with the orientation and
    // the Exif IFD pointer, the Exif IFD with the pixel dimensions.
    for (bool big : {false, true}) {
        bytes t = text("Exif");
        // The two zero bytes after "Exif" complete the 6-byte identifier; 80 bytes of TIFF data
        // follow. Fields not set below, such as the next-IFD offsets, stay zero.
        t.resize(6 + 80, 0);
        // Offsets count from the TIFF header, hence the 6. put16(2, 42) stores 2A 00 in
        // little-endian order and 00 2A in big-endian.
        auto put16 = [&](std::size_t at, unsigned v) {
            t[6 + at + (big ? 0 : 1)] = std::uint8_t(v >> 8);
            t[6 + at + (big ? 1 : 0)] = std::uint8_t(v);
        };
        auto put32 = [&](std::size_t at, unsigned v) {
            put16(at + (big ? 0 : 2), v >> 16);
            put16(at + (big ? 2 : 0), v & 0xFFFF);
        };
        t[6] = t[7] = big ? 'M' : 'I';
        // TIFF's number 42, IFD0 at offset 8, two entries in it. Each entry takes 12 bytes: tag,
        // type, count, value.
        put16(2, 42), put32(4, 8), put16(8, 2);
        // Orientation 6 as a SHORT, which sits in the first two bytes of the 4-byte value field in
        // either byte order.
        put16(10, 0x0112), put16(12, 3), put32(14, 1), put16(18, 6);
        // The pointer is 38 because IFD0 ends there: 8 + 2 for the count + 2 * 12 for the entries
        // + 4 for the next-IFD offset.
        put16(22, 0x8769), put16(24, 4), put32(26, 1), put32(30, 38);
        put16(38, 2);
        put16(40, 0xA002), put16(42, 4), put32(44, 1), put32(48, 640);
        // The height is a SHORT where the width is a LONG, so the upright patch meets both types.
        put16(52, 0xA003), put16(54, 3), put32(56, 1), put16(60, 480);
        // No marker or length is stored, since the exif target puts them in front itself.
        put("exif", big ? "big-endian.bin" : "little-endian.bin", t);
    }
    put("jpeg", "exif.jpg",
        insert_after_soi(make_jpeg(plain, make_picture(8, 8)), exif_segment(40)));

    for (int type : {0, 2, 4, 6}) {
        PngSpec spec;
        spec.color_type = type;
        spec.phys = type == 2;
        spec.res_x = spec.res_y = 2835;
        // Samples a pixel by PNG colour type: grey 1, RGB 3, grey with alpha 2, RGBA 4.
        const int channels = type == 0 ? 1 : type == 2 ? 3 : type == 4 ? 2 : 4;
        put("png", "type" + std::to_string(type) + ".png",
            make_png(spec, bytes(4 * 3 * channels, 77)));
    }

    put("pnm", "rgb.ppm", content_file(quenfix::format_pnm, false));
    put("pnm", "grey.pgm", content_file(quenfix::format_pnm, true));
    put("pnm", "plain.ppm", text("P3\n# c\n2 1\n255\n1 2 3 4 5 6\n"));
    put("pnm", "plain.pgm", text("P2 2 2 200 1 2 3 4\n"));
    put("ras", "rgb.ras", content_file(quenfix::format_ras, false));
    put("ras", "grey.ras", content_file(quenfix::format_ras, true));
    bytes rle(32, 0);
    // The Sun raster header as big-endian words: magic, width 2, height 1, depth 8, 3 data bytes,
    // type 2 (run-length), map type 1 (RGB), 6 map bytes.
    const std::uint32_t rle_fields[8] = {0x59A66A95, 2, 1, 8, 3, 2, 1, 6};
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            rle[std::size_t(4 * i + b)] = std::uint8_t(rle_fields[i] >> (24 - 8 * b));
    // The map is stored by plane: reds 0 200, greens 50 0, blues 100 250. The run 80 01 01 repeats
    // index 1 twice (count plus one), so both pixels are (200, 0, 250).
    const bytes map_and_data = {0, 200, 50, 0, 100, 250, 0x80, 1, 1};
    rle.insert(rle.end(), map_and_data.begin(), map_and_data.end());
    put("ras", "mapped-rle.ras", rle);
    put("mif", "rgb.mif", content_file(quenfix::format_mif, false));
    put("mif", "grey.mif", content_file(quenfix::format_mif, true));
    put("pgx", "grey.pgx", content_file(quenfix::format_pgx, true));
    put("jp2", "rgb.jp2", content_file(quenfix::format_jp2, false, 100));
    put("jp2", "grey.jp2", content_file(quenfix::format_jp2, true, 50));
    put("jp2", "rgb.j2k", content_file(quenfix::format_jpc, false, 85));

    // One argument a line; the last needs no newline, as the target also takes what is left at the
    // end of the input.
    put("cmdline", "default", text("image.jpg"));
    put("cmdline", "values", text("-a\n-r50%\n-q\n85\n-t4\n--jp2\nimage.png"));
    put("cmdline", "output", text("-o\n/tmp\n--overwrite\n--rotate90\n--flipx\n-s\nx.bmp"));
    put("cmdline", "help", text("-h\n-v\n-V\n--\n-a.jpg"));
    return 0;
}
