#include "imageio/colour.h"

#include <cstdlib>
#include <cstring>
#include <lcms2.h>
#include <memory>
#include <string>
#include <string_view>

#include "core/buffers.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/exif.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

using profile_ptr = c_ptr<void, cmsCloseProfile>;
using transform_ptr = c_ptr<void, cmsDeleteTransform>;

// lcms2 reports refusals through a handler: the last one is kept, to be
// said with the profile it refused.
thread_local std::string lcms_said;
extern "C" void quiet_lcms(cmsContext, cmsUInt32Number, const char* text) {
    lcms_said = text ? text : "";
}

void say_unusable() {
    msg_verbose(("icc profile not usable, treated as none: lcms2: " +
                 (lcms_said.empty() ? std::string("refused") : lcms_said) + "\n")
                    .c_str());
}

profile_ptr open_profile(const block& icc) {
    static const bool quiet = (cmsSetLogErrorHandler(quiet_lcms), true); // once
    (void)quiet;
    if (icc.empty()) return nullptr;
    lcms_said.clear();
    return profile_ptr(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
}

// sRGB, or for grey pictures a grey profile with sRGB's curve.
profile_ptr srgb_profile(bool grey) {
    if (!grey) return profile_ptr(cmsCreate_sRGBProfile());
    // The order is gamma, a, b, c, d for lcms2's curve type 4: from d = 0.04045 upwards the result
    // is (a x + b) to the power 2.4, below it c x.
    const cmsFloat64Number srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
    if (!curve) return nullptr;
    profile_ptr p(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return p;
}

constexpr cmsUInt32Number intent = INTENT_RELATIVE_COLORIMETRIC;
// No cache, so that one transform serves every thread; black point
// compensation, as the colour tools do for relative colorimetric.
constexpr cmsUInt32Number base_flags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;

// 16-bit pictures go through lcms2's unoptimised pipeline: its
// precalculated 16-bit tables are up to 18 levels of 255 away on saturated
// colours.
transform_ptr to_srgb(void* from, bool grey, bool deep) {
    // Closed again when the function returns; lcms2 transforms do not need their profiles once
    // they are created.
    profile_ptr to = srgb_profile(grey);
    if (!to) return nullptr;
    const cmsUInt32Number format =
        grey ? (deep ? TYPE_GRAY_16 : TYPE_GRAY_8) : (deep ? TYPE_RGB_16 : TYPE_RGB_8);
    return transform_ptr(cmsCreateTransform(from, format, to.get(), format, intent,
                                            base_flags | (deep ? cmsFLAGS_NOOPTIMIZE : 0)));
}

// Whether the profile moves any colour of a 17 x 17 x 17 grid by more than
// 1.5 8-bit levels on its way to sRGB: the sRGB profiles that cameras and
// editors embed differ from lcms2's by rounding (a Canon EOS 40D's moves
// some colours by one level), and are sRGB.
bool moves_colors(void* profile, bool grey) {
    transform_ptr t = to_srgb(profile, grey, true);
    if (!t) return true;
    constexpr int steps = 17;
    constexpr int most = 3 * 257 / 2; // 1.5 levels of 255, in 16-bit units
    auto step = [](int k) { return std::uint16_t(65535 * k / (steps - 1)); };
    const int others = grey ? 1 : steps; // grey: one channel
    for (int r = 0; r < steps; ++r)
        for (int g = 0; g < others; ++g)
            for (int b = 0; b < others; ++b) {
                const std::uint16_t in[3] = {step(r), step(g), step(b)};
                std::uint16_t out[3] = {0, 0, 0};
                cmsDoTransform(t.get(), in, out, 1);
                for (int c = 0; c < (grey ? 1 : 3); ++c)
                    if (std::abs(int(out[c]) - int(in[c])) > most) return true;
            }
    return false;
}

bool picture_is_grey() {
    return image_state.color_depth == 8;
}

} // namespace

void drop_mismatched_profile() {
    block& icc = image_state.metadata.icc;
    if (icc.empty()) return;
    const std::string_view space = icc_color_space(icc);
    // A grey picture may carry an RGB profile (its colours are of that space).
    if (space == "RGB " || (picture_is_grey() && space == "GRAY")) return;
    const std::size_t end = space.find_last_not_of(' ');
    const std::string name = space.empty() ? "unknown" : std::string(space.substr(0, end + 1));
    msg_verbose(("icc profile is " + name + ", not of the picture's colours: dropped\n").c_str());
    icc.clear();
}

bool picture_needs_srgb() {
    block& icc = image_state.metadata.icc;
    if (icc.empty()) return false;
    const std::string_view space = icc_color_space(icc);
    drop_mismatched_profile();
    if (icc.empty()) return false;
    profile_ptr p = open_profile(icc);
    if (!p) {
        say_unusable();
        icc.clear();
        return false;
    }
    return moves_colors(p.get(), space == "GRAY");
}

int convert_to_srgb(Picture& picture, Metadata& metadata, int run_threads) {
    block& icc = metadata.icc;
    profile_ptr p = open_profile(icc);
    if (!p) return status_ok;
    const bool grey = icc_color_space(icc) == "GRAY";
    const bool deep = picture.sample_depth == 16;
    transform_ptr t = to_srgb(p.get(), grey, deep);
    if (!t) {
        say_unusable();
        icc.clear();
        return status_ok;
    }
    const std::size_t w = std::size_t(picture.width);
    const std::size_t sample = deep ? 2 : 1;
    const int threads = loop_threads(run_threads, picture.height);
    // Grey rows are gathered to one sample a pixel, converted, spread again.
    byte_buffer scratch = alloc_bytes(grey ? std::size_t(threads) * w * sample : 1);
    if (!scratch) return status_failed;
    std::uint8_t* const pixels = picture.buffer.get();
    std::uint8_t* const rows = scratch.get();
    void* const transform = t.get();
    parallel_for(threads, picture.height, [=](std::int64_t begin, std::int64_t end, int k) {
        std::uint8_t* row_grey = rows + std::size_t(k) * w * sample;
        for (std::int64_t y = begin; y < end; ++y) {
            std::uint8_t* row = pixels + std::size_t(y) * w * 3 * sample;
            if (!grey) {
                cmsDoTransform(transform, row, row, cmsUInt32Number(w));
                continue;
            }
            for (std::size_t x = 0; x < w; ++x)
                std::memcpy(row_grey + x * sample, row + 3 * x * sample, sample);
            cmsDoTransform(transform, row_grey, row_grey, cmsUInt32Number(w));
            for (std::size_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    std::memcpy(row + (3 * x + std::size_t(c)) * sample, row_grey + x * sample,
                                sample);
        }
    });
    icc.clear();
    block& exif = metadata.exif;
    exif_mark_srgb(exif.data(), exif.size());
    return status_ok;
}

int cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t n, bool inverted, const block& profile,
                std::uint8_t* rgb, int threads) {
    transform_ptr t;
    if (icc_color_space(profile) == "CMYK") {
        profile_ptr p = open_profile(profile);
        profile_ptr srgb = srgb_profile(false);
        if (p && srgb)
            t.reset(cmsCreateTransform(p.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8,
                                       srgb.get(), TYPE_RGB_8, intent, base_flags));
        if (!t) say_unusable();
    }
    void* const transform = t.get();
    const std::size_t block_pixels = 4096;
    parallel_for(threads, std::int64_t((n + block_pixels - 1) / block_pixels),
                 [=](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t b = begin; b < end; ++b) {
                         const std::size_t from = std::size_t(b) * block_pixels;
                         const std::size_t count = std::min(block_pixels, n - from);
                         if (transform) {
                             cmsDoTransform(transform, cmyk + 4 * from, rgb + 3 * from,
                                            cmsUInt32Number(count));
                             continue;
                         }
                         for (std::size_t i = from; i < from + count; ++i) {
                             const std::uint8_t* p = cmyk + 4 * i;
                             auto left = [&](int c) { // 255 - ink
                                 return unsigned(inverted ? p[c] : 255 - p[c]);
                             };
                             for (int c = 0; c < 3; ++c)
                                 rgb[3 * i + std::size_t(c)] =
                                     std::uint8_t((left(c) * left(3) + 127) / 255);
                         }
                     }
                 });
    return status_ok;
}

} // namespace quenfix
