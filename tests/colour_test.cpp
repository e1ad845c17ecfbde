// Colour management: profiles built here with lcms2 (Adobe RGB, Display P3,
// grey, a synthetic CMYK) embedded in sources; --srgb and outputs that
// cannot hold a profile match lcms2's own tificc within a level; CMYK and
// YCCK JPEGs decode to their colours; the default path keeps every byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Asks lcms2 twice: the first call, with no buffer, only reports the size, and the second fills a
// buffer of that size. It also closes the handle, so a caller hands the profile over and must not
// use or close it afterwards.
bytes saved(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    bytes out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

// Type 4 in lcms2 takes the parameters in the order g, a, b, c, d: y = (a x + b)^g from d upwards
// and y = c x below it. An x of 0.5 gives (0.555 / 1.055)^2.4, about 0.214, while 0.02 lies below
// 0.04045 and gives 0.02 / 12.92. The caller has to free the curve.
cmsToneCurve* srgb_curve() {
    const cmsFloat64Number k[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, k);
}

// Takes over the curve: the one pointer serves all three channels and is freed once here, after
// the profile has been written out and closed. A caller therefore passes a fresh curve and keeps
// no use of it.
bytes rgb_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    const bytes out = saved(cmsCreateRGBProfile(&d65, &primaries, curves));
    cmsFreeToneCurve(curve);
    return out;
}

// Primaries are x, y, Y with Y left at 1. The exponent 563 / 256 is 2.19921875, not a rounded 2.2.
bytes adobe_rgb() {
    return rgb_profile({{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                       cmsBuildGamma(nullptr, 563.0 / 256));
}

// Shares its tone curve with sRGB, so a conversion to sRGB changes colours through the primaries
// alone, and neutral patches should stay as they are.
bytes display_p3() {
    return rgb_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, srgb_curve());
}

bytes grey_22() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    const bytes out = saved(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return out;
}

// A CMYK output profile whose AToB0 table is the plain conversion
// R = (1 - C)(1 - K) and so on, into sRGB and then Lab.
bytes synthetic_cmyk() {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    // cmsFloat2LabEncoded below writes Lab in the version 4 encoding, so the profile has to
    // declare a version 4 for the table to be read back with the right scale.
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
    // Works in doubles, with RGB from 0 to 1, so the table nodes are rounded only once, when the
    // Lab result is encoded. Relative colorimetric intent maps the white of no ink to the white of
    // the Lab space.
    cmsHTRANSFORM to_lab =
        cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 4, 3);
    // Nine grid points for each of four inks make 9^4 = 6561 nodes with three outputs apiece. The
    // null table leaves them to be filled by the sampler that follows.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    // lcms2 calls the sampler once per node with the ink values scaled to 65535. The callback is a
    // plain function pointer, so the lambda may capture nothing and the transform travels through
    // the cargo argument.
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
            const double k = in[3] / 65535.0;
            double rgb[3];
            for (int c = 0; c < 3; ++c)
                rgb[c] = (1 - in[c] / 65535.0) * (1 - k);
            cmsCIELab l;
            cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, &l, 1);
            cmsFloat2LabEncoded(out, &l);
            // A zero return would stop the sampling and leave the remaining nodes unfilled.
            return TRUE;
        },
        to_lab, 0);
    // From here the pipeline owns the stage, and cmsPipelineFree releases both; the stage must not
    // be freed on its own.
    cmsPipelineInsertStage(pipe, cmsAT_END, clut);
    // lcms2 stores its own duplicate of the pipeline in the profile, which is why the pipeline can
    // be freed before the profile is saved.
    cmsWriteTag(p, cmsSigAToB0Tag, pipe);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(pipe);
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return saved(p);
}

// Saturated and neutral patches, 8 x 8 pixels each, in a row.
constexpr int side = 8;
const std::uint8_t patches[][3] = {{255, 0, 0},     {0, 255, 0},     {0, 0, 255},
                                   {255, 255, 0},   {0, 200, 255},   {30, 30, 30},
                                   {128, 128, 128}, {230, 230, 230}, {180, 90, 40}};
// Derived from the table, so a patch can be added without touching the sizes: nine patches of 8
// pixels make a picture 72 wide and 8 high.
constexpr int count = int(sizeof patches / sizeof patches[0]);

// Returns RGB triples in row order in both cases. For grey the green value of a patch is repeated
// three times, so the orange patch 180, 90, 40 becomes 90, 90, 90 and a grey picture compares byte
// for byte with an RGB one.
bytes patch_pixels(bool grey) {
    bytes px;
    for (int y = 0; y < side; ++y)
        for (int p = 0; p < count; ++p)
            for (int x = 0; x < side; ++x)
                for (int c = 0; c < 3; ++c)
                    px.push_back(grey ? patches[p][1] : patches[p][c]);
    return px;
}

// Returns void because ASSERT_NE needs it. A failure there leaves only this function, so the
// calling test runs on without the file.
void write_tiff(const std::string& path, const bytes& rgb, const bytes& icc, bool grey) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, count * side);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip covers the full height, which lets the whole picture go out below as strip 0.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, side);
    // The field takes a count and a pointer through variadic arguments, so the count must be cast
    // to exactly 32 bits; the compiler would not convert a size_t here.
    if (!icc.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
    bytes samples;
    // Input is in triples even for grey. Only the first byte of each is kept then, giving the one
    // sample per pixel declared above.
    for (std::size_t i = 0; i < rgb.size(); i += 3)
        if (grey)
            samples.push_back(rgb[i]);
        else
            samples.insert(samples.end(), rgb.begin() + std::ptrdiff_t(i),
                           rgb.begin() + std::ptrdiff_t(i) + 3);
    TIFFWriteEncodedStrip(t, 0, samples.data(), tmsize_t(samples.size()));
    TIFFClose(t);
}

// The picture's colours as 8 bits, and whether a profile came with it.
bytes colours(const std::string& path, bool* has_profile = nullptr) {
    // The picture is loaded inside the test process, so options left by an earlier load must not
    // influence it.
    run_options = RunOptions{};
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. A failed load is
    // reported and the code goes on.
    EXPECT_EQ(load_image(path.c_str()), 0) << path;
    const byte_buffer b = reduced_bitmap_copy();
    bytes out(b.get(), b.get() + color_bytes(image_state.width, image_state.height));
    // Must be read before release_image, as must the size used above. Tests preset their flag to
    // the opposite of what they expect, so a flag that was not set would show as a failure.
    if (has_profile) *has_profile = !image_state.metadata.icc.empty();
    release_image();
    return out;
}

int largest_difference(const bytes& a, const bytes& b) {
    // Pictures of different size count as 1000 apart, beyond the 255 that two bytes can differ by,
    // so an upper limit on the difference fails instead of the loop reading past the shorter one.
    if (a.size() != b.size()) return 1000;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// Returns text rather than a status so that a failed ASSERT_EQ against "ok" prints the command.
// The shell status decides, which for a chain or a pipe is that of the last command run.
std::string run_in(const TempDir& dir, const std::string& cmd) {
    return std::system(("cd '" + dir.path.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()) ==
                   0
               ? "ok"
               : "failed: " + cmd;
}

} // namespace

TEST(Colour, SrgbConversionMatchesTificcInEveryContainer) {
    if (!have_tool("tificc")) GTEST_SKIP() << "no tificc (liblcms2-utils)";
    TempDir dir;
    struct Profile {
        const char* name;
        bytes icc;
        bool grey;
    } profiles[] = {
        {"adobe", adobe_rgb(), false}, {"p3", display_p3(), false}, {"grey", grey_22(), true}};
    for (const Profile& p : profiles) {
        const std::string src = std::string(p.name) + ".tif";
        write_tiff(dir / src, patch_pixels(p.grey), p.icc, p.grey);
        // The flags ask tificc for relative colorimetric intent with black point compensation.
        // With no output profile named it converts to sRGB, and the embedded profile serves as the
        // input.
        ASSERT_EQ(run_in(dir, "tificc -t1 -b " + src + " " + p.name + "_ref.tif"), "ok");
        const bytes reference = colours(dir / (std::string(p.name) + "_ref.tif"));
        // Guards the comparisons further down: if the conversion hardly moved the colours, an
        // unconverted picture could pass them as well.
        EXPECT_GT(largest_difference(reference, colours(dir / src)), 3) << p.name << ": no change?";
        // The source in every container that holds the profile losslessly.
        struct Container {
            const char* make; // options writing it from the TIFF
            const char* ext;
        } containers[] = {{"--tif", "tif"}, {"--png", "png"}, {"--webp -q100", "webp"}};
        for (const Container& c : containers) {
            const std::string stem = std::string(p.name) + "_" + c.ext;
            // Each container starts from its own copy of the source, so the results get separate
            // names: the p3 profile in WebP goes from p3_webp.tif to p3_webp.webp and then to
            // p3_webp_new.png.
            ASSERT_EQ(run_in(dir, "cp " + src + " " + stem + ".tif && " + QUENFIX_BINARY + " " +
                                      c.make + " --overwrite " + stem + ".tif"),
                      "ok");
            const std::string source = stem + "." + c.ext;
            // For the TIFF container this file is itself the source of the next run and has to
            // stay.
            if (std::string(c.ext) != "tif") fs::remove(dir / (stem + ".tif"));
            const RunResult r = run_quenfix({"-V", "--srgb", "--png", source}, dir.path);
            ASSERT_EQ(r.status, 0) << source << r.err;
            // A grey picture's WebP is RGB: its grey profile could not go on,
            // so the colours were converted when it was written.
            if (!(p.grey && std::string(c.ext) == "webp")) {
                EXPECT_NE(r.out.find("converting colours to srgb\n"), std::string::npos) << source;
            }
            bool profile = true;
            const bytes got = colours(dir / (stem + "_new.png"), &profile);
            EXPECT_LE(largest_difference(got, reference), 1) << source;
            EXPECT_FALSE(profile) << source;
        }
        // An output that holds no profile is converted all the same.
        const RunResult bmp = run_quenfix({"-V", "--bmp", src}, dir.path);
        // No --srgb was given here, so the conversion has to come from the output format alone,
        // and the trace must give that as its reason.
        ASSERT_EQ(bmp.status, 0) << bmp.err;
        EXPECT_NE(bmp.out.find("converting colours to srgb, the output holds no profile\n"),
                  std::string::npos);
        EXPECT_LE(largest_difference(colours(dir / (std::string(p.name) + "_new.bmp")), reference),
                  1)
            << p.name;
    }
}

TEST(Colour, JpegAndHeicSourcesAndExifColourSpace) {
    if (!have_tool("tificc") || !have_tool("exiftool")) GTEST_SKIP() << "no tificc or exiftool";
    TempDir dir;
    JpegSpec spec;
    spec.width = count * side;
    spec.height = side;
    spec.quality = 95;
    spec.icc = adobe_rgb();
    write_bytes(dir / "a.jpg", make_jpeg(spec, patch_pixels(false)));
    // 65535 is the EXIF value for uncalibrated, and the # makes exiftool write the raw number.
    // Starting from it, a 1 found after the conversion must have been written by the conversion.
    ASSERT_EQ(run_in(dir, "exiftool -overwrite_original -ExifIFD:ColorSpace#=65535 a.jpg"), "ok");
    // The reference: the decoded pixels with their profile, through tificc.
    ASSERT_EQ(run_quenfix({"--tif", "a.jpg"}, dir.path).status, 0);
    // The reference starts from this program's own decoding of the JPEG, so differences between
    // JPEG decoders do not enter the comparison.
    ASSERT_EQ(run_in(dir, "tificc -t1 -b a_new.tif ref.tif"), "ok");
    const bytes reference = colours(dir / "ref.tif");
    // Written as JPEG again (whose own loss at the patches' edges rules out
    // a pixel comparison): no profile, and the EXIF says sRGB.
    ASSERT_EQ(run_quenfix({"--srgb", "a.jpg"}, dir.path).status, 0);
    bool profile = true;
    colours(dir / "a_new.jpg", &profile);
    EXPECT_FALSE(profile);
    // exiftool prints the bare number and grep accepts only a line that is exactly 1, so "ok" here
    // reports the result of grep.
    const std::string space = run_in(dir, "exiftool -s3 -n -ColorSpace a_new.jpg | grep -qx 1");
    EXPECT_EQ(space, "ok") << "EXIF ColorSpace";
    // The earlier run without --srgb wrote this same name. With it gone, the file compared below
    // can only come from the converting run.
    fs::remove(dir / "a_new.tif");
    ASSERT_EQ(run_quenfix({"--srgb", "--tif", "a.jpg"}, dir.path).status, 0);
    EXPECT_LE(largest_difference(colours(dir / "a_new.tif"), reference), 1);
    // HEIC, lossless, with a Display P3 profile.
    if (!have_tool("heif-info")) return;
    write_tiff(dir / "p3.tif", patch_pixels(false), display_p3(), false);
    ASSERT_EQ(run_in(dir, "tificc -t1 -b p3.tif p3_ref.tif"), "ok");
    ASSERT_EQ(run_quenfix({"--heic", "-q100", "p3.tif"}, dir.path).status, 0);
    ASSERT_EQ(run_quenfix({"--srgb", "--png", "p3_new.heic"}, dir.path).status, 0);
    // The suffix is added at each run, so p3.tif becomes p3_new.heic and then p3_new_new.png.
    EXPECT_LE(largest_difference(colours(dir / "p3_new_new.png"), colours(dir / "p3_ref.tif")), 1);
}

TEST(Colour, CmykJpegsDecodeToTheirColours) {
    TempDir dir;
    // Ink values (C, M, Y, K) and the RGB the plain conversion gives.
    const std::uint8_t inks[][4] = {
        {0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 255, 0}, {0, 0, 0, 128}, {40, 120, 200, 30}};
    const int n = int(sizeof inks / sizeof inks[0]);
    // Multiplies what the ink and the black let through and rounds to the nearest level by adding
    // 127. For the ink 40, 120, 200, 30 red is (215 * 225 + 127) / 255 = 190, green 119 and blue
    // 49.
    auto plain = [](const std::uint8_t* ink, int c) {
        return int(((255 - ink[c]) * (255 - ink[3]) + 127) / 255);
    };
    struct Case {
        const char* name;
        bool adobe, ycck, profile;
    } cases[] = {{"plain.jpg", false, false, false},
                 {"adobe.jpg", true, false, false},
                 {"ycck.jpg", true, true, false},
                 {"profiled.jpg", true, false, true}};
    for (const Case& c : cases) {
        JpegSpec spec;
        spec.components = 4;
        spec.width = n * 16;
        spec.height = 16;
        spec.quality = 100;
        spec.adobe = c.adobe;
        spec.ycck = c.ycck;
        if (c.profile) spec.icc = synthetic_cmyk();
        bytes px;
        for (int y = 0; y < 16; ++y)
            for (int p = 0; p < n; ++p)
                for (int x = 0; x < 16; ++x)
                    for (int k = 0; k < 4; ++k) // Adobe files hold 255 - ink
                        px.push_back(std::uint8_t(c.adobe ? 255 - inks[p][k] : inks[p][k]));
        write_bytes(dir / c.name, make_jpeg(spec, px));
        const RunResult r = run_quenfix({"--png", c.name}, dir.path);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        bool profile = true;
        // Drops the four characters of ".jpg", so a case name needs an extension of that length.
        const std::string out = std::string(c.name).substr(0, std::string(c.name).size() - 4);
        const bytes got = colours(dir / (out + "_new.png"), &profile);
        EXPECT_FALSE(profile) << c.name << ": no CMYK profile goes on";
        for (int p = 0; p < n; ++p) {
            // Samples the middle of the patch, row 8 and column 8, away from the edges where JPEG
            // loss spreads from a neighbour. With a width of 80, patch 2 is pixel 8 * 80 + 32 + 8
            // = 680, at byte 2040.
            const std::uint8_t* pixel = &got[3 * std::size_t(8 * spec.width + 16 * p + 8)];
            // The profile's table is interpolated in Lab between nine grid points, and the product
            // it stands for is not linear there. That error comes on top of the JPEG loss, hence
            // the wider tolerance of 6 for that case.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(int(pixel[k]), plain(inks[p], k), c.profile ? 6 : 2)
                    << c.name << " patch " << p << " channel " << k;
        }
    }
}

// A CMYK TIFF with a CMYK profile goes through the profile (without one,
// through libtiff's own conversion, as before).
TEST(Colour, CmykTiffThroughItsProfile) {
    TempDir dir;
    const std::uint8_t inks[][4] = {
        {0, 0, 0, 0}, {255, 0, 0, 0}, {0, 200, 255, 0}, {20, 60, 90, 40}};
    // Has to match the number of ink rows above, since it sets both the width of 32 pixels and the
    // loop limits.
    const int n = 4;
    // Both files hold the same inks and are held to the same colours, because the synthetic
    // profile describes the plain conversion. Only the tolerance differs, for the interpolation in
    // its table.
    for (bool profiled : {true, false}) {
        const std::string name = profiled ? "profiled.tif" : "plain.tif";
        TIFF* t = TIFFOpen((dir / name).c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, n * 8);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
        const bytes icc = synthetic_cmyk();
        if (profiled) TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
        bytes px;
        for (int y = 0; y < 8; ++y)
            for (int p = 0; p < n; ++p)
                for (int x = 0; x < 8; ++x)
                    px.insert(px.end(), inks[p], inks[p] + 4);
        TIFFWriteEncodedStrip(t, 0, px.data(), tmsize_t(px.size()));
        TIFFClose(t);
        ASSERT_EQ(run_quenfix({"--png", name}, dir.path).status, 0) << name;
        bool profile = true;
        const bytes got = colours(dir / (name.substr(0, name.size() - 4) + "_new.png"), &profile);
        EXPECT_FALSE(profile) << name;
        for (int p = 0; p < n; ++p)
            for (int k = 0; k < 3; ++k) {
                const int plain = ((255 - inks[p][k]) * (255 - inks[p][3]) + 127) / 255;
                // Reads row 4, column 4 of the patch: for patch 1 that is pixel 4 * 32 + 8 + 4 =
                // 140, at byte 420.
                EXPECT_NEAR(int(got[3 * std::size_t(4 * 8 * n + 8 * p + 4) + std::size_t(k)]),
                            plain, profiled ? 6 : 1)
                    << name << " patch " << p;
            }
    }
}

TEST(Colour, BrokenProfilesAndTheDefaultPath) {
    TempDir dir;
    // A profile whose header is whole but whose tags lcms2 refuses.
    bytes broken = adobe_rgb();
    // An ICC profile has a 128-byte header and a 4-byte tag count. Overwriting from 132 keeps both
    // and destroys the tag table and all the data behind it.
    for (std::size_t i = 132; i < broken.size(); ++i)
        broken[i] = 0xEE;
    write_tiff(dir / "broken.tif", patch_pixels(false), broken, false);
    const RunResult r = run_quenfix({"-V", "--srgb", "--png", "broken.tif"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("icc profile not usable, treated as none: "), std::string::npos);
    // With the profile treated as none, --srgb has nothing to convert from, and the pixels must
    // come through exactly.
    EXPECT_EQ(colours(dir / "broken_new.png"), patch_pixels(false));
    // Without --srgb a profile that travels goes on untouched, and so do the
    // pixels; an sRGB profile is not converted either.
    write_tiff(dir / "adobe.tif", patch_pixels(false), adobe_rgb(), false);
    ASSERT_EQ(run_quenfix({"--png", "adobe.tif"}, dir.path).status, 0);
    bool profile = false;
    EXPECT_EQ(colours(dir / "adobe_new.png", &profile), patch_pixels(false));
    EXPECT_TRUE(profile);
    write_tiff(dir / "srgb.tif", patch_pixels(false), saved(cmsCreate_sRGBProfile()), false);
    const RunResult s = run_quenfix({"-V", "--srgb", "--png", "srgb.tif"}, dir.path);
    // Both checks matter: the trace shows that no conversion was started, and the exact pixels
    // show that none happened unannounced.
    EXPECT_EQ(s.out.find("converting colours"), std::string::npos);
    EXPECT_EQ(colours(dir / "srgb_new.png"), patch_pixels(false));
}

// 16-bit pictures are converted at 16 bits, through lcms2's unoptimised
// pipeline: within one 8-bit level of tificc's 16-bit result.
TEST(Colour, SixteenBitPicturesConvertAtSixteenBits) {
    if (!have_tool("tificc")) GTEST_SKIP() << "no tificc (liblcms2-utils)";
    TempDir dir;
    const bytes icc = adobe_rgb();
    TIFF* t = TIFFOpen((dir / "deep.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, count * side);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, side);
    TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
    std::vector<std::uint16_t> words;
    for (std::uint8_t v : patch_pixels(false))
        words.push_back(std::uint16_t(v * 257 + (v % 7) * 13));
    // The strip size is counted in bytes, twice the number of words.
    TIFFWriteEncodedStrip(t, 0, words.data(), tmsize_t(words.size() * 2));
    TIFFClose(t);
    // -w16 asks for 16-bit output and -c0 turns off the precalculated table, so the reference is
    // not limited by interpolation.
    ASSERT_EQ(run_in(dir, "tificc -t1 -b -c0 -w16 deep.tif ref.tif"), "ok");
    ASSERT_EQ(run_quenfix({"--srgb", "--tif", "deep.tif"}, dir.path).status, 0);
    // Loads directly instead of through colours(), which would reduce the samples to 8 bits and
    // hide what this test is about. The options therefore need their own reset.
    run_options = RunOptions{};
    ASSERT_EQ(load_image((dir / "deep_new.tif").c_str()), 0);
    EXPECT_EQ(image_state.sample_depth, 16);
    // Copied out because the next load replaces the shared picture. The reference needs no copy,
    // as its buffer is read before the second release.
    const std::vector<std::uint16_t> got(
        reinterpret_cast<const std::uint16_t*>(image_state.buffer.get()),
        reinterpret_cast<const std::uint16_t*>(image_state.buffer.get()) + words.size());
    release_image();
    ASSERT_EQ(load_image((dir / "ref.tif").c_str()), 0);
    const auto* ref = reinterpret_cast<const std::uint16_t*>(image_state.buffer.get());
    int most = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        most = std::max(most, std::abs(int(got[i]) - int(ref[i])));
    release_image();
    // One 8-bit level is 65535 / 255 = 257 steps on the 16-bit scale.
    EXPECT_LE(most, 257);
}

// A profile of another colour space than the picture's (CMYK, grey, Lab on
// an RGB picture; Adobe RGB on CMYK inks) describes none of its colours: it
// is dropped, with or without --srgb, and the trace says so; the pixels are
// those of the same file without it.
TEST(Colour, ProfileOfAnotherColourSpaceIsDropped) {
    TempDir dir;
    // This handle is closed by saved() when the table of cases is built, so it must not be closed
    // again.
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    bytes cmyk = adobe_rgb(); // a profile whose header says CMYK
    // Bytes 16 to 19 of an ICC header name the colour space of the data. Only they change; the
    // tags remain those of an RGB profile.
    std::memcpy(&cmyk[16], "CMYK", 4);
    const struct {
        const char* name;
        int components;
        bytes icc;
    } cases[] = {
        {"cmyk_on_rgb.jpg", 3, cmyk},
        {"grey_on_rgb.jpg", 3, grey_22()},
        {"lab_on_rgb.jpg", 3, saved(lab)},
        {"rgb_on_cmyk.jpg", 4, adobe_rgb()},
    };
    for (const auto& c : cases) {
        JpegSpec spec;
        spec.components = c.components;
        spec.width = spec.height = 16;
        spec.quality = 100;
        const bytes px = c.components == 3 ? make_picture(16, 16) : bytes(16 * 16 * 4, 90);
        const std::string base = std::string(c.name).substr(0, std::strlen(c.name) - 4);
        // The twin is made from the same spec and pixels before the profile is set, so the two
        // JPEGs differ in nothing but the profile and their decoded colours can be compared
        // exactly.
        write_bytes(dir / ("bare_" + base + ".jpg"), make_jpeg(spec, px));
        spec.icc = c.icc;
        write_bytes(dir / c.name, make_jpeg(spec, px));
        // The second mode merely repeats --png, which makes it the run without --srgb; the output
        // is a PNG in both.
        for (const char* mode : {"--srgb", "--png"}) {
            const RunResult r = run_quenfix({"-V", "--png", mode, c.name}, dir.path);
            ASSERT_EQ(r.status, 0) << c.name << r.err;
            EXPECT_NE(r.out.find("not of the picture's colours: dropped"), std::string::npos)
                << c.name << " " << mode << "\n"
                << r.out;
            ASSERT_EQ(run_quenfix({"--png", "bare_" + base + ".jpg"}, dir.path).status, 0);
            bool profile = true;
            EXPECT_EQ(colours(dir / (base + "_new.png"), &profile),
                      colours(dir / ("bare_" + base + "_new.png")))
                << c.name << " " << mode;
            EXPECT_FALSE(profile) << c.name << " " << mode;
            // Both modes write the same names, so the results are removed to keep the second round
            // from comparing those of the first.
            fs::remove(dir / (base + "_new.png"));
            fs::remove(dir / ("bare_" + base + "_new.png"));
        }
    }
}

// A camera's own sRGB profile (the Canon EOS 40D's, which differs from
// lcms2's by rounding) is sRGB: neither --srgb nor an output without a
// profile converts the picture.
TEST(Colour, CamerasSrgbProfileIsSrgb) {
    const fs::path photo = fs::path(QUENFIX_CORPUS) / "jpeg-photo/Canon_40D.jpg";
    if (!fs::exists(photo)) GTEST_SKIP() << "no corpus";
    TempDir dir;
    fs::copy_file(photo, dir.path / "c.jpg");
    const bytes decoded = colours(dir / "c.jpg");
    // Two routes could lead to a conversion: the explicit option, and BMP output, which holds no
    // profile. The second mode repeats --bmp so that only the latter is in play.
    for (const char* mode : {"--srgb", "--bmp"}) {
        const RunResult r = run_quenfix({"-V", mode, "--bmp", "c.jpg"}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("converting colours to srgb"), std::string::npos) << mode;
        // Equality is exact, since BMP stores the bytes without loss and even a conversion off by
        // rounding would show.
        EXPECT_EQ(colours(dir / "c_new.bmp"), decoded) << mode;
        fs::remove(dir / "c_new.bmp");
    }
}

// Every kind of broken profile is said in the trace, with its reason, and
// the picture goes without it.
TEST(Colour, BrokenProfilesSayWhy) {
    TempDir dir;
    const bytes good = adobe_rgb();
    // Applies one change to a fresh copy, so the cases do not build on each other's damage.
    auto with = [&](auto change) {
        bytes p = good;
        change(p);
        return p;
    };
    // Writes big-endian, the byte order of both ICC and PNG, which lets the chunk built at the end
    // use it too. A position without four bytes left is ignored without a word.
    auto put32 = [](bytes& p, std::size_t at, std::uint32_t v) {
        const std::uint8_t be[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                    std::uint8_t(v >> 8), std::uint8_t(v)};
        if (at + 4 <= p.size()) std::memcpy(p.data() + at, be, 4);
    };
    // Gives the position of a tag's 12-byte table entry, which holds signature, offset and size,
    // not of its data; the third entry is at 132 + 24 = 156. A missing tag gives 0, the start of
    // the header, so callers should ask only for tags that the profile has.
    auto tag_at = [&](const bytes& p, const char* signature) {
        const std::uint32_t tags = (std::uint32_t(p[128]) << 24) | (std::uint32_t(p[129]) << 16) |
                                   (std::uint32_t(p[130]) << 8) | p[131];
        for (std::size_t k = 0; k < tags; ++k)
            if (std::memcmp(&p[132 + 12 * k], signature, 4) == 0) return 132 + 12 * k;
        return std::size_t(0);
    };
    // Each case breaks one rule. The cut one keeps a header that states the full length;
    // 0x00FFFFFF tags would need about 201 million bytes of table; and the rTRC offset, 4 bytes
    // into its entry, is moved to 4 bytes before the end, too near for even the 8 bytes that begin
    // a tag's data.
    const struct {
        const char* what;
        bytes profile;
        const char* reason;
    } cases[] = {
        {"truncated", bytes(good.begin(), good.begin() + 200), "truncated or padded"},
        {"an impossible tag count", with([&](bytes& p) { put32(p, 128, 0x00FFFFFF); }),
         "an impossible tag count"},
        {"a tag table past its end",
         with([&](bytes& p) { put32(p, tag_at(p, "rTRC") + 4, std::uint32_t(p.size()) - 4); }),
         "a tag past its end (rTRC)"},
        {"no tone curve", with([&](bytes& p) {
             // Renames the entries and leaves count, offsets and sizes alone, so the table still
             // holds together and it is lcms2 that must refuse the profile. Only the prefix of the
             // reason is compared, as the rest is the library's wording.
             for (const char* t : {"rTRC", "gTRC", "bTRC"})
                 std::memcpy(&p[tag_at(p, t)], "zzzz", 4);
         }),
         "lcms2: "},
    };
    for (const auto& c : cases) {
        write_tiff(dir / "p.tif", patch_pixels(false), c.profile, false);
        const RunResult r = run_quenfix({"-V", "--srgb", "--png", "p.tif"}, dir.path);
        ASSERT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_NE(r.out.find(std::string("icc profile not usable, treated as none: ") + c.reason),
                  std::string::npos)
            << c.what << "\n"
            << r.out;
        bool profile = true;
        EXPECT_EQ(colours(dir / "p_new.png", &profile), patch_pixels(false)) << c.what;
        EXPECT_FALSE(profile) << c.what;
        fs::remove(dir / "p_new.png");
    }
    // A profile libpng itself drops: its iCCP says a length its data has not.
    bytes profile = good;
    // Bytes 0 to 3 of the header state the profile's length; they now claim 64 bytes more than
    // will be unpacked.
    put32(profile, 0, std::uint32_t(good.size()) + 64);
    // compressBound gives the largest size the result can take. compress then changes packed_size
    // to the real one, which is why the insertion below uses it and not packed.size().
    uLongf packed_size = compressBound(uLong(profile.size()));
    bytes packed(packed_size);
    ASSERT_EQ(compress(packed.data(), &packed_size, profile.data(), uLong(profile.size())), Z_OK);
    // The chunk type, then a profile name of one letter with its closing zero, then compression
    // method 0; the zlib stream follows directly.
    bytes chunk = {'i', 'C', 'C', 'P', 'p', 0, 0};
    chunk.insert(chunk.end(), packed.begin(), packed.begin() + std::ptrdiff_t(packed_size));
    bytes png = make_png(PngSpec{}, make_picture(4, 3));
    bytes framed(4);
    // A PNG chunk's length counts its data only, so the four letters of the type are taken off.
    put32(framed, 0, std::uint32_t(chunk.size() - 4));
    framed.insert(framed.end(), chunk.begin(), chunk.end());
    framed.resize(framed.size() + 4);
    // The checksum covers type and data but not the length field. It has to be right, so that
    // libpng objects to the profile and not to a damaged chunk.
    put32(framed, framed.size() - 4, std::uint32_t(crc32(0, chunk.data(), uInt(chunk.size()))));
    // The PNG signature takes 8 bytes and IHDR 25: 4 for length, 4 for type, 13 of data and 4 of
    // checksum. A colour profile chunk must come before the image data.
    png.insert(png.begin() + 8 + 25, framed.begin(), framed.end()); // after IHDR
    write_bytes(dir / "i.png", png);
    const RunResult r = run_quenfix({"-V", "--srgb", "--bmp", "i.png"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The library's complaint belongs in the trace on standard output; nothing may reach the error
    // stream when the run succeeds.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("icc profile not usable, treated as none: libpng: iCCP: "),
              std::string::npos)
        << r.out;
}
