// Cast recovery: how well quenfix (with and without --keepcolors) and two
// peers undo known faults. The corpus camera photos, box-downscaled to about
// 800 pixels wide, get colour casts and exposure faults applied in linear
// light and a contrast fault in sRGB; each tool corrects every degraded copy
// and every original, and each result is scored against its original: the
// mean CIEDE2000 over the pixels, and the angle between the mean linear-RGB
// colours. Prints a table per fault class.
//
// Usage: quality_bench [QUENFIX_BINARY] [PHOTO_FOLDER]
// Peers: ImageMagick's convert (-auto-level -auto-gamma) and GraphicsMagick's
// gm (-normalize), each left out when it is not installed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/png.h"
#include "imageio/registry.h"
#include "transform/transforms.h"

namespace fs = std::filesystem;
using namespace quenfix;

namespace {

// ---- colour

double to_linear(double v) {
    // The power branch assumes v in 0..1, as pixel values divided by 255 are. 128/255 = 0.502
    // gives ((0.502 + 0.055) / 1.055)^2.4, about 0.216.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double to_srgb(double v) {
    // Clamping first keeps std::pow away from negative bases and cuts off what a gain pushes past
    // white. That light is lost from the degraded copy, as in a clipped photo.
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

struct Lab {
    double L, a, b;
};

// Each matrix row is divided by its own sum, the white point (0.95047, 1, 1.08883), so y needs no
// divisor. Linear white {1, 1, 1} then gives fx = fy = fz = 1: L = 100 and a = b = 0, up to
// rounding.
Lab lab_of_linear(const double rgb[3]) {
    // sRGB primaries, D65 white.
    const double x = 0.4124564 * rgb[0] + 0.3575761 * rgb[1] + 0.1804375 * rgb[2];
    const double y = 0.2126729 * rgb[0] + 0.7151522 * rgb[1] + 0.0721750 * rgb[2];
    const double z = 0.0193339 * rgb[0] + 0.1191920 * rgb[1] + 0.9503041 * rgb[2];
    // Near black the cube root is too steep, so a straight line takes over. The two meet at t =
    // 216/24389: the root is 6/29, and the line gives (8 + 16) / 116, the same value. At t = 0 the
    // line yields 16/116, which makes L exactly the 0 that black needs.
    auto f = [](double t) {
        return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    };
    const double fx = f(x / 0.95047), fy = f(y), fz = f(z / 1.08883);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// CIEDE2000 (CIE 142-2001), written as Sharma, Wu and Dalal (2005) lay it out.
double ciede2000(const Lab& p, const Lab& q) {
    constexpr double pi = 3.14159265358979323846;
    auto deg = [](double r) { return r * 180 / pi; };
    auto rad = [](double d) { return d * pi / 180; };
    const double c1 = std::hypot(p.a, p.b), c2 = std::hypot(q.a, q.b);
    const double cm = (c1 + c2) / 2;
    const double cm7 = std::pow(cm, 7);
    // g stretches the a axis for colours near grey: 0.5 at zero chroma, falling towards 0 as the
    // chroma grows well past 25. The constant 25^7 also keeps the divisor above zero for two
    // greys.
    const double g = 0.5 * (1 - std::sqrt(cm7 / (cm7 + std::pow(25.0, 7))));
    const double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
    const double cp1 = std::hypot(a1, p.b), cp2 = std::hypot(a2, q.b);
    // Hue in degrees, moved from atan2's -180..180 to 0..360, the range that the wrap-around tests
    // below count on. A grey has no hue and gets 0.
    auto hue = [&](double b, double a) {
        if (a == 0 && b == 0) return 0.0;
        const double h = deg(std::atan2(b, a));
        return h < 0 ? h + 360 : h;
    };
    const double hp1 = hue(p.b, a1), hp2 = hue(q.b, a2);
    const double dl = q.L - p.L, dc = cp2 - cp1;
    // The hue difference goes the short way round the circle: from 350 to 10 degrees the raw -340
    // becomes +20. With a grey on either side it stays 0.
    double dh = 0;
    if (cp1 * cp2 != 0) {
        dh = hp2 - hp1;
        if (dh > 180) dh -= 360;
        if (dh < -180) dh += 360;
    }
    const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(rad(dh / 2));
    const double lm = (p.L + q.L) / 2, cpm = (cp1 + cp2) / 2;
    // With a grey, whose hue is 0, the plain sum is already the other colour's hue, so it must not
    // be halved. Otherwise this becomes the middle of the shorter arc: 10 and 200 lie 190 apart
    // and sum to 210, so the mean is (210 + 360) / 2 = 285, not 105.
    double hm = hp1 + hp2;
    if (cp1 * cp2 != 0) {
        if (std::fabs(hp1 - hp2) <= 180)
            hm = (hp1 + hp2) / 2;
        else
            hm = hp1 + hp2 < 360 ? (hp1 + hp2 + 360) / 2 : (hp1 + hp2 - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos(rad(hm - 30)) + 0.24 * std::cos(rad(2 * hm)) +
                     0.32 * std::cos(rad(3 * hm + 6)) - 0.20 * std::cos(rad(4 * hm - 63));
    // This bell curve reaches 30 degrees at hue 275 and fades within a few times 25 degrees. It
    // confines the rotation term rt to the blues, where chroma and hue differences are not
    // independent.
    const double dtheta = 30 * std::exp(-std::pow((hm - 275) / 25, 2));
    const double cpm7 = std::pow(cpm, 7);
    const double rc = 2 * std::sqrt(cpm7 / (cpm7 + std::pow(25.0, 7)));
    // Lightness differences count fully at mid grey and less towards both ends: sl is 1 at lm = 50
    // and about 1.75 at lm = 100.
    const double sl = 1 + 0.015 * (lm - 50) * (lm - 50) / std::sqrt(20 + (lm - 50) * (lm - 50));
    const double sc = 1 + 0.045 * cpm, sh = 1 + 0.015 * cpm * t;
    const double rt = -std::sin(rad(2 * dtheta)) * rc;
    const double x = dl / sl, y = dc / sc, z = dH / sh;
    // The last term can be negative, but 2 * dtheta is at most 60 degrees and rc stays below 2, so
    // |rt| is below 1.74. With |rt| under 2, y * y + z * z outweighs it and the root's argument
    // does not go negative.
    return std::sqrt(x * x + y * y + z * z + rt * y * z);
}

// The 34 test pairs of Sharma, Wu and Dalal (2005), Table 1.
double largest_sharma_error() {
    // Several pairs sit on the edge of the hue wrap-around: moving b from 0.0010 to 0.0011 takes
    // the hue difference past 180 degrees and the result from 7.1792 to 7.2195. A slip in the dh
    // or hm branches shows up here.
    struct Pair {
        Lab p, q;
        double de;
    } pairs[] = {
        {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
        {{50, 3.1571, -77.2803}, {50, 0, -82.7485}, 2.8615},
        {{50, 2.8361, -74.0200}, {50, 0, -82.7485}, 3.4412},
        {{50, -1.3802, -84.2814}, {50, 0, -82.7485}, 1.0000},
        {{50, -1.1848, -84.8006}, {50, 0, -82.7485}, 1.0000},
        {{50, -0.9009, -85.5211}, {50, 0, -82.7485}, 1.0000},
        {{50, 0, 0}, {50, -1, 2}, 2.3669},
        {{50, -1, 2}, {50, 0, 0}, 2.3669},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0009}, 7.1792},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0010}, 7.1792},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0011}, 7.2195},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0012}, 7.2195},
        {{50, -0.0010, 2.4900}, {50, 0.0009, -2.4900}, 4.8045},
        {{50, -0.0010, 2.4900}, {50, 0.0010, -2.4900}, 4.8045},
        {{50, -0.0010, 2.4900}, {50, 0.0011, -2.4900}, 4.7461},
        {{50, 2.5, 0}, {50, 0, -2.5}, 4.3065},
        {{50, 2.5, 0}, {73, 25, -18}, 27.1492},
        {{50, 2.5, 0}, {61, -5, 29}, 22.8977},
        {{50, 2.5, 0}, {56, -27, -3}, 31.9030},
        {{50, 2.5, 0}, {58, 24, 15}, 19.4535},
        {{50, 2.5, 0}, {50, 3.1736, 0.5854}, 1.0000},
        {{50, 2.5, 0}, {50, 3.2972, 0}, 1.0000},
        {{50, 2.5, 0}, {50, 1.8634, 0.5757}, 1.0000},
        {{50, 2.5, 0}, {50, 3.2592, 0.3350}, 1.0000},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
        {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
        {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
        {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
        {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
        {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
        {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
        {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
        {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
    };
    double worst = 0;
    for (const Pair& pr : pairs) {
        worst = std::max(worst, std::fabs(ciede2000(pr.p, pr.q) - pr.de));
        worst = std::max(worst, std::fabs(ciede2000(pr.q, pr.p) - pr.de)); // symmetric
    }
    return worst;
}

// ---- pictures

struct Photo {
    // rgb holds packed triplets with no row padding: degraded takes i % 3 as the channel, and
    // score reads 3 * i + c.
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Loads through the program's global run_options and image_state, so only one picture can be in
// hand at a time. The options are reset first so that nothing set for an earlier call carries
// over. On failure, out is left as it was.
bool load(const std::string& path, Photo* out) {
    run_options = RunOptions{};
    run_options.threads = 4;
    if (load_image(path.c_str()) != 0) return false;
    out->width = image_state.width;
    out->height = image_state.height;
    out->rgb.assign(image_state.buffer.get(),
                    image_state.buffer.get() + color_bytes(out->width, out->height));
    // The pixels are copied out by now; releasing the global buffer keeps a full-size picture from
    // staying in memory while the tools run.
    image_state.buffer.reset();
    return true;
}

// The reverse of load: the picture is placed in the global image_state by hand, since png_save is
// given only a path. The fields set here replace what the last load left there.
bool save_png(const std::string& path, const Photo& p) {
    run_options = RunOptions{};
    run_options.threads = 4;
    image_state.buffer = alloc_bytes(p.rgb.size());
    std::copy(p.rgb.begin(), p.rgb.end(), image_state.buffer.get());
    image_state.width = p.width;
    image_state.height = p.height;
    image_state.color_type = color_rgb;
    image_state.color_depth = image_state.bmp_bit_count = 24;
    image_state.resolution_known = 1;
    image_state.resolution_x = image_state.resolution_y = 2835;
    const bool ok = png_save(path.c_str()) == 0;
    image_state.buffer.reset();
    return ok;
}

// Box-downscaled to at most 800 pixels wide, with our own resize.
Photo downscaled(const Photo& p) {
    // Small pictures are never enlarged, so with main's lower limit the originals are 320 to 800
    // pixels wide.
    if (p.width <= 800) return p;
    byte_buffer buffer = alloc_bytes(p.rgb.size());
    std::copy(p.rgb.begin(), p.rgb.end(), buffer.get());
    int w = p.width, h = p.height;
    run_options.threads = 4;
    // The height keeps the proportions, rounded down: 6000 x 4000 becomes 800 x 533. The product
    // is taken in 64 bits so that a very tall picture can't overflow an int.
    resize_image(buffer, w, h, 800, int(std::int64_t(p.height) * 800 / p.width), false);
    Photo out;
    out.width = w;
    out.height = h;
    out.rgb.assign(buffer.get(), buffer.get() + color_bytes(w, h));
    return out;
}

// A fault is either a gain or a contrast change, not both: once contrast is above 0, degraded
// ignores gain.
struct Fault {
    const char* name;
    double gain[3];  // in linear light
    double contrast; // 0: none; else v -> 0.5 + contrast (v - 0.5) in sRGB
};

// The casts use gains of at most 1, so they clip nothing. The gain of 2 does clip: sRGB values of
// 188 and up (linear 0.5) all become 255, and no tool can bring those apart again.
const Fault faults[] = {
    {"warm cast", {1, 0.78, 0.5}, 0},         {"cool cast", {0.62, 0.8, 1}, 0},
    {"green cast", {0.78, 1, 0.72}, 0},       {"magenta cast", {1, 0.7, 0.92}, 0},
    {"under-exposed", {0.35, 0.35, 0.35}, 0}, {"over-exposed", {2, 2, 2}, 0},
    {"low contrast", {1, 1, 1}, 0.55},
};

Photo degraded(const Photo& p, const Fault& f) {
    Photo out = p;
    for (std::size_t i = 0; i < p.rgb.size(); ++i) {
        double v = p.rgb[i] / 255.0;
        // The warm cast turns grey (128, 128, 128) into about (128, 114, 92). A contrast of 0.55
        // squeezes 0..255 into 57..198. The result is rounded back to 8 bits, so the tools start
        // from the precision of an ordinary file.
        if (f.contrast > 0)
            v = 0.5 + f.contrast * (v - 0.5);
        else
            v = to_srgb(to_linear(v) * f.gain[i % 3]);
        out.rgb[i] = std::uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    }
    return out;
}

struct Score {
    double delta_e = 0; // mean CIEDE2000 over the pixels
    double angle = 0;   // degrees between the mean linear-RGB colours
};

Score score(const Photo& result, const Photo& original) {
    Score s;
    // A result of another size can't be compared pixel by pixel. The huge score keeps it in the
    // tally as worse and turned, and it dominates the mean, so it can't go unnoticed.
    if (result.width != original.width || result.height != original.height) return {1e9, 1e9};
    double sum_r[3] = {}, sum_o[3] = {}, total = 0;
    const std::size_t n = original.rgb.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        double r[3], o[3];
        for (int c = 0; c < 3; ++c) {
            r[c] = to_linear(result.rgb[3 * i + c] / 255.0);
            o[c] = to_linear(original.rgb[3 * i + c] / 255.0);
            sum_r[c] += r[c];
            sum_o[c] += o[c];
        }
        total += ciede2000(lab_of_linear(r), lab_of_linear(o));
    }
    s.delta_e = total / double(n);
    // The angle ignores length, so sums serve as well as means, and a change of brightness alone
    // gives 0. Light of (1, 0.78, 0.5) against neutral (1, 1, 1) gives a cosine of 0.966, about 15
    // degrees.
    const double dot = sum_r[0] * sum_o[0] + sum_r[1] * sum_o[1] + sum_r[2] * sum_o[2];
    const double nr = std::sqrt(sum_r[0] * sum_r[0] + sum_r[1] * sum_r[1] + sum_r[2] * sum_r[2]);
    const double no = std::sqrt(sum_o[0] * sum_o[0] + sum_o[1] * sum_o[1] + sum_o[2] * sum_o[2]);
    // Rounding can lift the quotient just above 1, where acos returns NaN, hence the clamp. An
    // all-black picture has no direction and counts as not turned.
    const double cosine = nr > 0 && no > 0 ? std::clamp(dot / (nr * no), -1.0, 1.0) : 1;
    s.angle = std::acos(cosine) * 180 / 3.14159265358979323846;
    return s;
}

// A command names OUTDIR if the tool picks its own file name in a folder, or OUT if it takes a
// full output path. The markers are matched as plain text wherever they stand.
struct Method {
    const char* name;
    std::string command; // with IN and OUT to be replaced
};

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The search runs over s alone and skips past each match, so inserted text is not searched again,
// even if it contains what. what must not be empty: the position would never advance.
std::string replaced(const std::string& s, const std::string& what, const std::string& with) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(s, from, at - from).append(with);
    out.append(s, from, std::string::npos);
    return out;
}

// A path for the shell, in single quotes (the paths here hold none).
std::string quoted(const std::string& s) {
    std::string q(1, '\'');
    q.append(s).push_back('\'');
    return q;
}

std::string numbered(const char* prefix, int n) {
    std::string s(prefix);
    s.append(std::to_string(n));
    return s;
}

// One tool's results for one fault class. Runs that fail add nothing, so the length of delta_e is
// the number of results scored.
struct Tally {
    std::vector<double> delta_e, angle;
    int worse = 0;  // farther from the original than the degraded copy (by CIEDE2000)
    int turned = 0; // mean colour turned by more than 10 degrees
    void add(const Score& s, const Score& before) {
        delta_e.push_back(s.delta_e);
        angle.push_back(s.angle);
        // A tie is not worse. For the untouched originals the score before is 0, so any measurable
        // change counts.
        worse += s.delta_e > before.delta_e;
        turned += s.angle > 10;
    }
};

double mean(const std::vector<double>& v) {
    double t = 0;
    for (double x : v)
        t += x;
    // An empty list gives 0, so a cell without results prints as 0.00 rather than NaN.
    return v.empty() ? 0 : t / double(v.size());
}
double worst(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : "build/quenfix";
    const fs::path folder = argc > 2 ? argv[2] : "../shared/corpus/jpeg-photo";
    std::printf("CIEDE2000 against the 34 pairs of Sharma, Wu and Dalal (2005): largest error "
                "%.6f (published to 4 decimals)\n",
                largest_sharma_error());
    // Half a unit of the fourth decimal is the most that rounding of the published values
    // explains. Anything larger means the formula is off, and every figure below would be too.
    if (largest_sharma_error() > 0.00005) return 1;
    if (!fs::is_directory(folder)) {
        std::printf("quality_bench: no photo folder %s\n", folder.c_str());
        return 0;
    }

    std::vector<Method> methods = {
        {"quenfix", quoted(binary) + " -s -a -o OUTDIR IN"},
        {"quenfix --keepcolors", quoted(binary) + " -s --keepcolors -o OUTDIR IN"},
        {"quenfix --balance", quoted(binary) + " -s --balance -o OUTDIR IN"},
        {"quenfix --keeptones", quoted(binary) + " -s --keeptones -o OUTDIR IN"},
        {"quenfix --balance --keeptones",
         quoted(binary) + " -s --balance --keeptones -o OUTDIR IN"},
    };
    if (have("convert"))
        methods.push_back({"ImageMagick -auto-level -auto-gamma",
                           "convert IN -auto-level -auto-gamma -depth 8 OUT"});
    else
        std::printf("note: ImageMagick's convert is not installed; its column is left out\n");
    if (have("gm"))
        methods.push_back({"GraphicsMagick -normalize", "gm convert IN -normalize -depth 8 OUT"});
    else
        std::printf("note: GraphicsMagick (gm) is not installed; its column is left out\n");

    // The process id keeps runs at the same time out of each other's files.
    const fs::path work = fs::temp_directory_path() / numbered("quenfix-quality-", ::getpid());
    fs::create_directories(work);
    std::vector<fs::path> photos;
    for (const auto& e : fs::directory_iterator(folder))
        photos.push_back(e.path());
    // Directory order is unspecified; sorting makes every run handle the photos in the same order.
    std::sort(photos.begin(), photos.end());

    const std::size_t classes = std::size(faults) + 1; // the faults, then the originals
    // Indexed as tally[method][class], and sized only now because the optional tools have just
    // been added to methods.
    std::vector<std::vector<Tally>> tally(methods.size(), std::vector<Tally>(classes));
    int used = 0;
    for (const fs::path& photo : photos) {
        Photo full;
        // Files that don't load as pictures are passed over here, as are photos too narrow to be
        // of use.
        if (!load(photo.string(), &full) || full.width < 320) continue;
        const Photo original = downscaled(full);
        ++used;
        for (std::size_t k = 0; k < classes; ++k) {
            const Photo input = k < std::size(faults) ? degraded(original, faults[k]) : original;
            const std::string stem = photo.stem().string() + "-" + std::to_string(k);
            const std::string in = (work / (stem + ".png")).string();
            save_png(in, input);
            const Score before = score(input, original);
            for (std::size_t m = 0; m < methods.size(); ++m) {
                // Each method needs its own folder, since the quenfix variants would all write the
                // same STEM_new.png.
                const fs::path out_dir = work / numbered("m", int(m));
                fs::create_directories(out_dir);
                const std::string out = (out_dir / (stem + ".png")).string();
                const std::string quenfix_out = (out_dir / (stem + "_new.png")).string();
                // Two photos that differ only in extension share a stem. Without this, a result
                // left by the first could be scored as the second's.
                fs::remove(out);
                fs::remove(quenfix_out);
                // OUTDIR has to go before OUT: OUT is its first three letters, and replacing that
                // first would leave a path followed by a stray DIR.
                std::string cmd = replaced(methods[m].command, "OUTDIR", quoted(out_dir.string()));
                cmd = replaced(replaced(cmd, "IN", quoted(in)), "OUT", quoted(out));
                if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) continue;
                Photo result;
                // The file name tells which kind of tool ran: quenfix adds _new to the stem, while
                // the peers write exactly the path given as OUT.
                if (!load(fs::exists(quenfix_out) ? quenfix_out : out, &result)) continue;
                tally[m][k].add(score(result, original), before);
            }
        }
    }
    fs::remove_all(work);

    std::printf("\n%d photos (%s), box-downscaled to at most 800 pixels wide.\n", used,
                folder.c_str());
    std::printf("Per fault class and tool: mean CIEDE2000 to the original (worst photo), mean "
                "angle in degrees between the mean linear-RGB colours (worst), results worse "
                "than their input by CIEDE2000, results turned by more than 10 degrees.\n\n");
    std::printf("%-15s %-38s %16s %16s %6s %7s\n", "fault", "tool", "CIEDE2000", "angle", "worse",
                "turned");
    for (std::size_t k = 0; k < classes; ++k) {
        const char* name = k < std::size(faults) ? faults[k].name : "original";
        for (std::size_t m = 0; m < methods.size(); ++m) {
            const Tally& t = tally[m][k];
            // 32 characters hold even the 1e9 of a size mismatch: "1000000000.00 (1000000000.00)"
            // takes 29.
            char de[32], an[32];
            std::snprintf(de, sizeof de, "%.2f (%.2f)", mean(t.delta_e), worst(t.delta_e));
            std::snprintf(an, sizeof an, "%.1f (%.1f)", mean(t.angle), worst(t.angle));
            std::printf("%-15s %-38s %16s %16s %6d %7d\n", m == 0 ? name : "", methods[m].name, de,
                        an, t.worse, t.turned);
        }
    }
    // Damage done to good photos: the untouched originals that come out
    // more than 12 CIEDE2000 units away from themselves.
    std::printf("\nUntouched photos above CIEDE2000 12, per tool:\n");
    for (std::size_t m = 0; m < methods.size(); ++m) {
        // The last class is the originals, which had no fault to undo, so any distance here was
        // added by the tool.
        const Tally& t = tally[m][classes - 1];
        const auto damaged =
            std::count_if(t.delta_e.begin(), t.delta_e.end(), [](double d) { return d > 12; });
        std::printf("  %-38s %3d of %zu\n", methods[m].name, int(damaged), t.delta_e.size());
    }
    return 0;
}
