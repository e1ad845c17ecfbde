// What travels with a picture: the ICC profile, XMP, IPTC, comments and EXIF
// through every output that holds them, --noexif, --autorotate, and blocks
// that are malformed or too large.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/metadata.h"
#include "imageio/png.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

bytes text_bytes(const std::string& s) {
    return bytes(s.begin(), s.end());
}

bytes segment(std::uint8_t marker, const bytes& payload) {
    bytes s(4 + payload.size());
    s[0] = 0xFF;
    s[1] = marker;
    s[2] = std::uint8_t((payload.size() + 2) >> 8);
    s[3] = std::uint8_t((payload.size() + 2) & 0xFF);
    std::copy(payload.begin(), payload.end(), s.begin() + 4);
    return s;
}

// A profile that libpng accepts: a monitor RGB profile of `size` bytes
// whose one tag spans the rest.
bytes icc_profile(std::size_t size, const char* space = "RGB ") {
    bytes p(size, 0);
    put_be32(&p[0], std::uint32_t(size));
    put_be32(&p[8], 0x02100000);
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], space, 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    put_be32(&p[68], 0x0000F6D6); // D50
    put_be32(&p[72], 0x00010000);
    put_be32(&p[76], 0x0000D32D);
    put_be32(&p[128], 1);
    std::memcpy(&p[132], "desc", 4);
    put_be32(&p[136], 144);
    put_be32(&p[140], std::uint32_t(size - 144));
    for (std::size_t i = 144; i < size; ++i)
        p[i] = std::uint8_t(i * 2654435761u >> 13);
    return p;
}

// The APP2 chunks of a profile, at most 65519 bytes each.
std::vector<bytes> icc_segments(const bytes& icc) {
    const std::size_t per = 65519;
    const int count = int((icc.size() + per - 1) / per);
    std::vector<bytes> out;
    for (int k = 0; k < count; ++k) {
        bytes payload = text_bytes("ICC_PROFILE");
        payload.push_back(0);
        payload.push_back(std::uint8_t(k + 1));
        payload.push_back(std::uint8_t(count));
        const std::size_t from = std::size_t(k) * per;
        payload.insert(payload.end(), icc.begin() + std::ptrdiff_t(from),
                       icc.begin() + std::ptrdiff_t(std::min(icc.size(), from + per)));
        out.push_back(segment(0xE2, payload));
    }
    return out;
}

// A little-endian TIFF with IFD0 (orientation, Exif IFD pointer) and an Exif
// IFD holding the pixel dimensions, then some bytes of other data.
bytes exif_tiff(int orientation, std::uint32_t width, std::uint32_t height) {
    bytes t(80, 0);
    t[0] = t[1] = 'I';
    put_le16(&t[2], 42);
    put_le32(&t[4], 8);
    put_le16(&t[8], 2);
    put_le16(&t[10], 0x0112), put_le16(&t[12], 3), put_le32(&t[14], 1),
        put_le16(&t[18], std::uint16_t(orientation));
    put_le16(&t[22], 0x8769), put_le16(&t[24], 4), put_le32(&t[26], 1), put_le32(&t[30], 38);
    put_le16(&t[38], 2);
    put_le16(&t[40], 0xA002), put_le16(&t[42], 4), put_le32(&t[44], 1), put_le32(&t[48], width);
    put_le16(&t[52], 0xA003), put_le16(&t[54], 3), put_le32(&t[56], 1),
        put_le16(&t[60], std::uint16_t(height));
    for (std::size_t i = 68; i < t.size(); ++i)
        t[i] = std::uint8_t(0xA0 + i); // other data, which must stay as it is
    return t;
}

bytes exif_payload(const bytes& tiff) {
    bytes p(6 + tiff.size(), 0);
    std::memcpy(p.data(), "Exif", 4);
    std::copy(tiff.begin(), tiff.end(), p.begin() + 6);
    return p;
}

const std::string xmp_packet = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
                               "xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/"
                               "1999/02/22-rdf-syntax-ns#'><rdf:Description xmlns:dc='http://purl."
                               "org/dc/elements/1.1/'><dc:creator>A. Photographer</dc:creator>"
                               "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

bytes xmp_segment_payload() {
    bytes p = text_bytes("http://ns.adobe.com/xap/1.0/");
    p.push_back(0);
    const bytes packet = text_bytes(xmp_packet);
    p.insert(p.end(), packet.begin(), packet.end());
    return p;
}

// An IPTC block in APP13: "Photoshop 3.0", one 8BIM resource 0x0404 holding
// the IPTC record 2:80 (by-line) "A. Photographer".
bytes iptc_payload() {
    bytes iim = {0x1C, 0x02, 0x50, 0x00, 15};
    const bytes name = text_bytes("A. Photographer");
    iim.insert(iim.end(), name.begin(), name.end());
    bytes p = text_bytes("Photoshop 3.0");
    p.push_back(0);
    const bytes head = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, std::uint8_t(iim.size())};
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), iim.begin(), iim.end());
    if (p.size() % 2) p.push_back(0);
    return p;
}

// A JPEG with EXIF first, then every other kind of block.
bytes tagged_jpeg(const bytes& icc, int orientation = 1, int w = 24, int h = 16) {
    JpegSpec spec;
    spec.width = w;
    spec.height = h;
    bytes jpeg = make_jpeg(spec, make_picture(w, h));
    std::vector<bytes> blocks = {segment(0xE1, exif_payload(exif_tiff(orientation, w, h)))};
    for (const bytes& s : icc_segments(icc))
        blocks.push_back(s);
    blocks.push_back(segment(0xE1, xmp_segment_payload()));
    bytes extension = text_bytes("http://ns.adobe.com/xmp/extension/");
    extension.push_back(0);
    extension.resize(extension.size() + 40, '7');
    blocks.push_back(segment(0xE1, extension));
    blocks.push_back(segment(0xED, iptc_payload()));
    blocks.push_back(segment(0xFE, text_bytes("taken on a grey day")));
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        jpeg = insert_after_soi(jpeg, *it);
    return jpeg;
}

// The segments of a JPEG up to its scan, marker and payload.
std::vector<std::pair<int, bytes>> segments_of(const bytes& jpeg) {
    std::vector<std::pair<int, bytes>> out;
    std::size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) {
        const std::size_t n = (jpeg[p + 2] << 8) | jpeg[p + 3];
        out.emplace_back(jpeg[p + 1], bytes(jpeg.begin() + std::ptrdiff_t(p + 4),
                                            jpeg.begin() + std::ptrdiff_t(p + 2 + n)));
        p += 2 + n;
    }
    return out;
}

// What exiftool prints for the arguments (binary output included).
std::string exiftool(const std::string& args, const std::string& file) {
    const std::string cmd = "exiftool " + args + " '" + file + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    for (int c; p && (c = std::fgetc(p)) != EOF;)
        out.push_back(char(c));
    if (p) ::pclose(p);
    return out;
}

} // namespace

TEST(Metadata, EveryBlockThroughEveryOutputThatHoldsIt) {
    TempDir dir;
    const bytes icc = icc_profile(150000); // three APP2 chunks
    const bytes source = tagged_jpeg(icc);
    write_bytes(dir / "a.jpg", source);
    for (const char* format : {"--jpg", "--png", "--jp2", "--bmp", "--tif", "--heic", "--avif"}) {
        const RunResult r = run_quenfix({"-V", "-a", format, "a.jpg"}, dir.path);
        ASSERT_EQ(r.status, 0) << format << r.err;
        EXPECT_EQ(r.err, "") << format;
        if (std::string(format) == "--bmp") {
            // BMP holds no profile: the colours are converted to sRGB instead.
            EXPECT_NE(r.out.find("converting colours to srgb, the output holds no profile\n"),
                      std::string::npos);
            EXPECT_NE(r.out.find("xmp data not carried\n"), std::string::npos);
            EXPECT_NE(r.out.find("iptc data not carried\n"), std::string::npos);
            EXPECT_NE(r.out.find("comments not carried\n"), std::string::npos);
        }
    }
    // JPEG: EXIF first and whole, JFIF, then each block as read.
    const auto src = segments_of(source), out = segments_of(read_bytes(dir / "a_new.jpg"));
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out[0], src[0]); // EXIF
    EXPECT_EQ(out[1].first, 0xE0);
    // The metadata segments after those two, in order and byte for byte.
    auto metadata_after = [](const std::vector<std::pair<int, bytes>>& list, std::size_t from) {
        std::vector<std::pair<int, bytes>> kept;
        for (std::size_t i = from; i < list.size(); ++i)
            if (list[i].first == 0xE1 || list[i].first == 0xE2 || list[i].first == 0xED ||
                list[i].first == 0xFE)
                kept.push_back(list[i]);
        return kept;
    };
    EXPECT_TRUE(metadata_after(out, 2) == metadata_after(src, 1));
    EXPECT_EQ(metadata_after(src, 1).size(), 7u);

    // PNG: iCCP, eXIf and the XMP text; and back from PNG to JPEG.
    write_bytes(dir / "b.png", read_bytes(dir / "a_new.png"));
    const RunResult back = run_quenfix({"-a", "--jpg", "b.png"}, dir.path);
    ASSERT_EQ(back.status, 0) << back.err;
    const auto round = segments_of(read_bytes(dir / "b_new.jpg"));
    EXPECT_EQ(round[0], src[0]) << "EXIF through PNG";
    int icc_chunks = 0, xmp = 0;
    for (const auto& s : round) {
        icc_chunks += s.first == 0xE2;
        xmp += s.first == 0xE1 && s.second == xmp_segment_payload();
    }
    EXPECT_EQ(icc_chunks, 3);
    EXPECT_EQ(xmp, 1);

    if (have_tool("exiftool")) {
        const std::string icc_text(icc.begin(), icc.end());
        for (const char* f : {"a.jpg", "a_new.jpg", "a_new.png", "a_new.jp2", "b_new.jpg"})
            EXPECT_EQ(exiftool("-b -icc_profile", dir / f), icc_text) << f;
        // TIFF holds EXIF in its own IFDs and XMP in tag 700, HEIF in items.
        for (const char* f :
             {"a_new.jpg", "a_new.png", "b_new.jpg", "a_new.tif", "a_new.heic", "a_new.avif"}) {
            EXPECT_EQ(exiftool("-b -xmp", dir / f), xmp_packet) << f;
            EXPECT_NE(exiftool("-s -Orientation -ExifImageWidth", dir / f)
                          .find("ExifImageWidth                  : 24"),
                      std::string::npos)
                << f;
        }
        EXPECT_EQ(exiftool("-s -iptc:all", dir / "a_new.jpg"),
                  exiftool("-s -iptc:all", dir / "a.jpg"));
        EXPECT_NE(exiftool("-s -iptc:all", dir / "a.jpg").find("A. Photographer"),
                  std::string::npos);
        EXPECT_EQ(exiftool("-b -comment", dir / "a_new.jpg"), "taken on a grey day");
    }
    if (have_tool("pngcheck")) {
        EXPECT_EQ(std::system(("pngcheck -q '" + dir / "a_new.png" + "' >/dev/null").c_str()), 0);
    }
}

TEST(Metadata, NoExifKeepsOnlyTheProfile) {
    TempDir dir;
    const bytes icc = icc_profile(3000);
    write_bytes(dir / "a.jpg", tagged_jpeg(icc));
    for (const char* format : {"--jpg", "--png"}) {
        ASSERT_EQ(run_quenfix({"--noexif", "-a", format, "a.jpg"}, dir.path).status, 0);
    }
    for (const auto& s : segments_of(read_bytes(dir / "a_new.jpg"))) {
        EXPECT_NE(s.first, 0xE1); // no EXIF, no XMP
        EXPECT_NE(s.first, 0xED);
        EXPECT_NE(s.first, 0xFE);
    }
    // Every chunk of the PNG by name: iCCP yes, eXIf and iTXt no.
    const bytes png = read_bytes(dir / "a_new.png");
    auto has_chunk = [&png](const char* name) {
        return std::search(png.begin(), png.end(), name, name + 4) != png.end();
    };
    EXPECT_TRUE(has_chunk("iCCP"));
    EXPECT_FALSE(has_chunk("eXIf"));
    EXPECT_FALSE(has_chunk("iTXt"));
    int icc_chunks = 0;
    for (const auto& s : segments_of(read_bytes(dir / "a_new.jpg")))
        icc_chunks += s.first == 0xE2;
    EXPECT_EQ(icc_chunks, 1);
}

TEST(Metadata, MalformedAndOversizeBlocksAreLeftBehind) {
    TempDir dir;
    const bytes icc = icc_profile(150000);
    struct Case {
        const char* what;
        bytes file;
    } cases[] = {
        {"a chunk of the profile missing",
         [&] {
             bytes j = tagged_jpeg(icc);
             const std::vector<bytes> chunks = icc_segments(icc);
             const auto at = std::search(j.begin(), j.end(), chunks[1].begin(), chunks[1].end());
             j.erase(at, at + std::ptrdiff_t(chunks[1].size()));
             return j;
         }()},
        {"a profile whose size field lies",
         [&] {
             bytes bad = icc;
             put_be32(&bad[0], 149999);
             return tagged_jpeg(bad);
         }()},
        {"a profile over the limit", tagged_jpeg(icc_profile(max_metadata_block + 4))},
    };
    for (const Case& c : cases) {
        write_bytes(dir / "a.jpg", c.file);
        fs::remove(dir / "a_new.jpg");
        const RunResult r = run_quenfix({"-a", "a.jpg"}, dir.path);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        int icc_chunks = 0, others = 0;
        for (const auto& s : segments_of(read_bytes(dir / "a_new.jpg"))) {
            icc_chunks += s.first == 0xE2;
            others += s.first == 0xED || s.first == 0xFE;
        }
        EXPECT_EQ(icc_chunks, 0) << c.what;
        EXPECT_EQ(others, 2) << c.what; // the rest still travels
    }
}

TEST(Metadata, ExifOrientationReadsOnlyWhatIsThere) {
    const bytes good = exif_payload(exif_tiff(6, 640, 480));
    bytes seg = segment(0xE1, good);
    EXPECT_EQ(exif_orientation(seg.data(), seg.size()), 6);
    // Every cut of the segment reads safely (the sanitizer build checks every
    // byte); a cut before the orientation entry gives none.
    for (std::size_t n = 0; n < seg.size(); ++n) {
        bytes cut(seg.begin(), seg.begin() + std::ptrdiff_t(n));
        const int o = exif_orientation(cut.data(), cut.size());
        EXPECT_TRUE(o == 0 || (o == 6 && n >= 10 + 22)) << n;
        exif_mark_upright(cut.data(), cut.size(), 1, 2);
    }
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } faults[] = {
        {"no TIFF byte order", 10, 'X'},
        {"IFD0 past the end", 14, 0xF0},
        {"orientation as a LONG", 10 + 12, 4},
        {"orientation 9", 10 + 18, 9},
    };
    for (const Case& f : faults) {
        bytes bad = seg;
        bad[f.at] = f.value;
        EXPECT_EQ(exif_orientation(bad.data(), bad.size()), 0) << f.what;
    }
    // Upright: orientation 1 and the new size, every other byte unchanged.
    bytes patched = seg;
    ASSERT_TRUE(exif_mark_upright(patched.data(), patched.size(), 480, 640));
    EXPECT_EQ(exif_orientation(patched.data(), patched.size()), 1);
    EXPECT_EQ(get_le32(&patched[10 + 48]), 480u);
    EXPECT_EQ(get_le16(&patched[10 + 60]), 640u);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < seg.size(); ++i)
        changed += patched[i] != seg[i];
    EXPECT_EQ(changed, 5u); // 6 -> 1, 640 -> 480 (two bytes), 480 -> 640 (two bytes)
    // A SHORT dimension cannot take a value above 65535: left as it was.
    bytes wide = seg;
    ASSERT_TRUE(exif_mark_upright(wide.data(), wide.size(), 70000, 70000));
    EXPECT_EQ(get_le32(&wide[10 + 48]), 70000u);
    EXPECT_EQ(get_le16(&wide[10 + 60]), 480u);
}

TEST(Metadata, AutorotateTurnsEveryOrientationUpright) {
    // A 5 x 3 PNG with eXIf: every orientation, written as BMP (lossless),
    // must give the picture as a viewer shows the source.
    TempDir dir;
    const int w = 5, h = 3;
    const bytes stored = make_picture(w, h, 7);
    auto at = [&](int x, int y) { return &stored[3 * std::size_t(y * w + x)]; };
    for (int o = 1; o <= 8; ++o) {
        run_options = RunOptions{};
        hold_picture(w, h, stored, 24);
        const bytes tiff = exif_tiff(o, w, h);
        ASSERT_EQ(exif_hold_tiff(tiff.data(), tiff.size()), 0);
        const std::string stem = std::string("o").append(std::to_string(o));
        const std::string name = stem + ".png";
        ASSERT_EQ(png_save((dir / name).c_str()), 0);
        image_state.buffer.reset();
        exif_free();

        const RunResult r = run_quenfix({"--autorotate", "--bmp", name}, dir.path);
        ASSERT_EQ(r.status, 0) << o << r.err;
        const bool turned = o >= 5;
        const int uw = turned ? h : w, uh = turned ? w : h;
        const bytes bmp = read_bytes(dir / (stem + "_new.bmp"));
        ASSERT_EQ(get_le32(&bmp[18]), std::uint32_t(uw)) << o;
        ASSERT_EQ(get_le32(&bmp[22]), std::uint32_t(uh)) << o;
        const std::size_t stride = (3 * std::size_t(uw) + 3) & ~std::size_t(3);
        for (int y = 0; y < uh; ++y)
            for (int x = 0; x < uw; ++x) {
                // Where the viewer's pixel (x, y) lies in the stored picture.
                int sx = x, sy = y;
                switch (o) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x, sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y, sy = x;
                    break;
                case 6:
                    sx = y, sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y, sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y, sy = x;
                    break;
                }
                const std::uint8_t* p = &bmp[54 + std::size_t(uh - 1 - y) * stride + 3 * x];
                const std::uint8_t* s = at(sx, sy);
                EXPECT_TRUE(p[2] == s[0] && p[1] == s[1] && p[0] == s[2])
                    << "orientation " << o << " at " << x << "," << y;
            }
    }
    // Without the option too: a BMP holds no orientation, so its pixels are
    // turned (before, the picture came out sideways).
    ASSERT_EQ(run_quenfix({"--autorotate", "--bmp", "--overwrite", "o6.png"}, dir.path).status, 0);
    const bytes upright = read_bytes(dir / "o6.bmp");
    ASSERT_EQ(run_quenfix({"--bmp", "--overwrite", "o6.png"}, dir.path).status, 0);
    EXPECT_EQ(read_bytes(dir / "o6.bmp"), upright);
    EXPECT_EQ(get_le32(&upright[18]), std::uint32_t(h));
}

TEST(Metadata, AutorotateToJpegWritesTheUprightExif) {
    TempDir dir;
    const bytes source = tagged_jpeg(icc_profile(200), 6, 32, 16);
    write_bytes(dir / "phone.jpg", source);
    const RunResult r = run_quenfix({"--autorotate", "phone.jpg"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes out = read_bytes(dir / "phone_new.jpg");
    const auto exif = segments_of(out)[0];
    ASSERT_EQ(exif.first, 0xE1);
    const bytes seg = segment(0xE1, exif.second);
    EXPECT_EQ(exif_orientation(seg.data(), seg.size()), 1);
    const bytes expected = segment(0xE1, exif_payload(exif_tiff(1, 16, 32)));
    EXPECT_EQ(seg, expected); // orientation and size patched, every other byte as it was
    const std::size_t sof = find_marker(out, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ(get_be16(&out[sof + 5]), 32u); // height
    EXPECT_EQ(get_be16(&out[sof + 7]), 16u); // width
}

// The profile reaches the file and comes back from it, in every format that
// holds one.
TEST(Metadata, ProfileRoundTripsThroughEveryFormatThatHoldsOne) {
    TempDir dir;
    const bytes profile = icc_profile(3000);
    const struct {
        int code;
        const char* name;
    } cases[] = {{format_jpg, "a.jpg"},   {format_png, "a.png"}, {format_tif, "a.tif"},
                 {format_webp, "a.webp"}, {format_jp2, "a.jp2"}, {format_avif, "a.avif"}};
    for (const auto& c : cases) {
        run_options = RunOptions{};
        ASSERT_TRUE(format_holds(c.code) & holds_icc) << c.name;
        hold_picture(16, 16, make_picture(16, 16), 24);
        image_state.content_format = c.code;
        image_state.metadata.icc = profile;
        const std::string path = dir / c.name;
        ASSERT_EQ(save_image(path.c_str()), 0) << c.name;
        ASSERT_EQ(load_image(path.c_str()), 0) << c.name;
        EXPECT_EQ(image_state.metadata.icc, profile) << c.name;
        release_image();
    }
    // HEIC through the program: x265 keeps an allocation of its own after
    // its encoder is freed, which the leak checker would charge to this test.
    ASSERT_EQ(run_quenfix({"--heic", "a.png"}, dir.path).status, 0);
    ASSERT_EQ(load_image((dir / "a_new.heic").c_str()), 0);
    EXPECT_EQ(image_state.metadata.icc, profile);
    release_image();
}

// A picture never loses its orientation: a phone's portrait (stored
// landscape, EXIF "rotate 90") through every output and --noexif comes out
// as --autorotate writes it, upright, with orientation 1 in whatever EXIF
// is carried; only JPEG with its EXIF keeps the stored picture and the tag.
// Before, every output but JPEG came out sideways.
// An XMP packet cut before its end is not carried (exiftool reported "XMP
// format error" in the JPEG and PNG outputs).
TEST(Metadata, TruncatedXmpIsNotCarried) {
    TempDir dir;
    const bytes whole = xmp_segment_payload();
    const bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 2 / 3));
    JpegSpec spec;
    write_bytes(dir / "a.jpg",
                insert_after_soi(make_jpeg(spec, make_picture(8, 8)), segment(0xE1, cut)));
    for (const char* format : {"--jpg", "--png", "--webp", "--tif"}) {
        const RunResult r = run_quenfix({"-V", "-a", format, "a.jpg"}, dir.path);
        ASSERT_EQ(r.status, 0) << format << r.err;
        EXPECT_NE(r.out.find("xmp data not carried\n"), std::string::npos) << format;
        if (have_tool("exiftool")) {
            const std::string out = std::string("a_new.") + (format + 2);
            EXPECT_EQ(exiftool("-b -xmp", dir / out), "") << format;
        }
    }
}

TEST(Metadata, EveryOutputKeepsThePictureUpright) {
    TempDir dir;
    const int w = 32, h = 16; // stored landscape, shown portrait
    write_bytes(dir / "phone.jpg", tagged_jpeg(icc_profile(200), 6, w, h));
    struct Case {
        std::vector<std::string> args;
        const char* output;
        bool exif_carried;
    };
    const Case cases[] = {
        {{"--png"}, "phone_new.png", true},         {{"--tif"}, "phone_new.tif", false},
        {{"--bmp"}, "phone_new.bmp", false},        {{"--webp"}, "phone_new.webp", true},
        {{"--heic"}, "phone_new.heic", true},       {{"--avif"}, "phone_new.avif", true},
        {{"--jp2"}, "phone_new.jp2", false},        {{"--noexif"}, "phone_new.jpg", false},
        {{"-r16", "--png"}, "phone_new.png", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> plain = c.args, turned = c.args;
        plain.push_back("phone.jpg");
        turned.insert(turned.begin(), "--autorotate");
        turned.push_back("phone.jpg");
        ASSERT_EQ(run_quenfix(turned, dir.path).status, 0) << c.output;
        const bytes reference = read_bytes(dir / c.output);
        fs::remove(dir / c.output);
        ASSERT_EQ(run_quenfix(plain, dir.path).status, 0) << c.output;
        EXPECT_EQ(read_bytes(dir / c.output), reference) << c.output;
        run_options = RunOptions{};
        ASSERT_EQ(load_image((dir / c.output).c_str()), 0) << c.output;
        EXPECT_GT(image_state.height, image_state.width) << c.output;
        const block& exif = image_state.metadata.exif;
        EXPECT_EQ(!exif.empty(), c.exif_carried) << c.output;
        if (!exif.empty()) {
            EXPECT_EQ(exif_orientation(exif.data(), exif.size()), 1) << c.output;
        }
        release_image();
        fs::remove(dir / c.output);
    }
    // JPEG with its EXIF: the stored picture and the tag, as before; resized,
    // the tag's pixel dimensions follow.
    ASSERT_EQ(run_quenfix({"-r16", "phone.jpg"}, dir.path).status, 0);
    run_options = RunOptions{};
    ASSERT_EQ(load_image((dir / "phone_new.jpg").c_str()), 0);
    EXPECT_EQ(image_state.width, w / 2);
    ASSERT_FALSE(image_state.metadata.exif.empty());
    const std::uint8_t* exif = image_state.metadata.exif.data();
    const std::size_t length = image_state.metadata.exif.size();
    EXPECT_EQ(exif_orientation(exif, length), 6);
    ASSERT_GE(length, 10u + 62u);
    EXPECT_EQ(get_le32(exif + 10 + 48), std::uint32_t(w / 2)); // PixelXDimension, as laid out
    EXPECT_EQ(get_le16(exif + 10 + 60), std::uint16_t(h / 2)); // by exif_tiff
    release_image();
    // The report's thumbnails are drawn upright, before and after.
    ASSERT_EQ(run_quenfix({"--report=r.html", "--overwrite", "phone.jpg"}, dir.path).status, 0);
    for (const char* t : {"r_files/00000-before.jpg", "r_files/00000-after.jpg"}) {
        run_options = RunOptions{};
        ASSERT_EQ(load_image((dir / t).c_str()), 0) << t;
        EXPECT_EQ(image_state.width, h) << t;
        EXPECT_EQ(image_state.height, w) << t;
        release_image();
    }
}
