// TIFF through libtiff. Grey and RGB of 8 or 16 bits, with or without alpha,
// in strips or tiles, either planar configuration, are read sample by sample
// (16 bits rounded to 8, associated alpha un-premultiplied, min-is-white
// inverted); palette, bilevel and every other kind libtiff can turn into
// RGBA go through its RGBA interface. The first image of a file is read.
// Writes 8-bit grey or RGB, with alpha when the image has it, Deflate with
// the horizontal predictor.
#include "imageio/tiff.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <tiffio.h>
#include <vector>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/deflate.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

// libtiff's errors reach the error stream (held until the progress line is
// closed); its warnings do not.
extern "C" void tiff_error(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    msg_library((std::string(module ? module : "libtiff") + ": " + text).c_str());
}
extern "C" void tiff_quiet(const char*, const char*, va_list) {}

void install_handlers() {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_quiet);
}

struct tiff_closer {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

struct TiffHeader {
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 1, photometric = 0, planar = 1;
    bool alpha = false, associated = false;
    bool direct = false; // read sample by sample (else through RGBA)
};

// What the first directory says, checked before anything is allocated.
int check_tiff(TIFF* t, TiffHeader* h) {
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &h->width) ||
        !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h->height))
        return status_failed;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &h->samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &h->bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &h->planar);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &h->photometric)) return status_failed;
    if (!dimensions_valid(h->width, h->height)) return status_failed;
    // Sample counts and sizes no picture has (a bit count of 62728...).
    if (h->bits == 0 || h->bits > 64 || h->samples == 0 || h->samples > 32) return status_failed;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
        h->alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
        h->associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    const bool grey =
        h->photometric == PHOTOMETRIC_MINISBLACK || h->photometric == PHOTOMETRIC_MINISWHITE;
    const int colours = grey ? 1 : 3;
    h->direct = (grey || h->photometric == PHOTOMETRIC_RGB) && (h->bits == 8 || h->bits == 16) &&
                h->samples >= colours && h->samples <= colours + 1 &&
                (h->samples == colours || h->alpha);
    if (!h->direct) h->alpha = h->alpha || h->samples == 4 || h->samples == 2;
    return status_ok;
}

// Every sample of the image into `out` (planes one after the other when the
// configuration is separate), strip by strip or tile by tile.
int read_samples(TIFF* t, const TiffHeader& h, std::uint8_t* out) {
    const std::size_t bytes = h.bits / 8;
    const bool separate = h.planar == PLANARCONFIG_SEPARATE && h.samples > 1;
    const std::size_t per_pixel = separate ? 1 : h.samples;
    const std::size_t planes = separate ? h.samples : 1;
    const std::size_t row = std::size_t(h.width) * per_pixel * bytes;
    const std::size_t plane_size = row * h.height;
    if (TIFFIsTiled(t)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tile_size = TIFFTileSize(t);
        if (tw == 0 || th == 0 || tile_size <= 0 ||
            std::uint64_t(tw) * th * per_pixel * bytes > std::uint64_t(tile_size))
            return status_failed;
        byte_buffer tile = alloc_bytes(std::size_t(tile_size));
        if (!tile) return status_failed;
        const std::size_t tile_row = std::size_t(tw) * per_pixel * bytes;
        for (std::size_t p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < h.height; y += th)
                for (std::uint32_t x = 0; x < h.width; x += tw) {
                    const std::uint32_t n = TIFFComputeTile(t, x, y, 0, std::uint16_t(p));
                    if (TIFFReadEncodedTile(t, n, tile.get(), tile_size) < 0) return status_failed;
                    const std::uint32_t rows = std::min(th, h.height - y);
                    const std::size_t cols = std::min(tw, h.width - x) * per_pixel * bytes;
                    for (std::uint32_t r = 0; r < rows; ++r)
                        std::memcpy(out + p * plane_size + (y + r) * row + x * per_pixel * bytes,
                                    tile.get() + r * tile_row, cols);
                }
        return status_ok;
    }
    std::uint32_t rows_per_strip = h.height;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip == 0 || rows_per_strip > h.height) rows_per_strip = h.height;
    const tmsize_t strip_size = TIFFStripSize(t);
    if (strip_size <= 0 || std::uint64_t(rows_per_strip) * row > std::uint64_t(strip_size))
        return status_failed;
    byte_buffer strip = alloc_bytes(std::size_t(strip_size));
    if (!strip) return status_failed;
    const std::uint32_t strips_per_plane = (h.height + rows_per_strip - 1) / rows_per_strip;
    for (std::size_t p = 0; p < planes; ++p)
        for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
            const std::uint32_t n = std::uint32_t(p) * strips_per_plane + s;
            const std::uint32_t y = s * rows_per_strip;
            const std::size_t want = std::size_t(std::min(rows_per_strip, h.height - y)) * row;
            if (TIFFReadEncodedStrip(t, n, strip.get(), tmsize_t(want)) < tmsize_t(want))
                return status_failed;
            std::memcpy(out + p * plane_size + std::size_t(y) * row, strip.get(), want);
        }
    return status_ok;
}

// The samples as bitmap pixels (and the alpha plane after them).
void samples_to_bitmap(const TiffHeader& h, const std::uint8_t* in, std::uint8_t* bitmap) {
    const std::size_t n = std::size_t(h.width) * h.height;
    const bool grey = h.photometric != PHOTOMETRIC_RGB;
    const int colours = grey ? 1 : 3;
    const bool separate = h.planar == PLANARCONFIG_SEPARATE && h.samples > 1;
    const bool wide = h.bits == 16;
    const std::uint32_t max = wide ? 65535 : 255;
    const bool invert = h.photometric == PHOTOMETRIC_MINISWHITE;
    auto sample = [&](std::size_t i, int k) -> std::uint32_t {
        const std::size_t at = separate ? std::size_t(k) * n + i : i * h.samples + std::size_t(k);
        std::uint32_t v;
        if (wide) {
            std::uint16_t s;
            std::memcpy(&s, in + 2 * at, 2); // libtiff gives host byte order
            v = s;
        } else {
            v = in[at];
        }
        return v;
    };
    auto to8 = [wide](std::uint32_t v) {
        return std::uint8_t(wide ? (v * 255 + 32767) / 65535 : v);
    };
    std::uint8_t* alpha = bitmap + 3 * n;
    parallel_for(run_options.threads, std::int64_t(h.height),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::size_t i = std::size_t(begin) * h.width;
                          i < std::size_t(end) * h.width; ++i) {
                         const std::uint32_t a = h.alpha ? sample(i, colours) : max;
                         std::uint32_t c[3];
                         for (int k = 0; k < colours; ++k) {
                             std::uint32_t v = sample(i, k);
                             if (invert) v = max - v;
                             // Associated alpha: the colour was multiplied by it.
                             if (h.associated)
                                 v = a == 0 ? 0 : std::min(max, (v * max + a / 2) / a);
                             c[k] = v;
                         }
                         std::uint8_t* px = bitmap + 3 * i;
                         for (int k = 0; k < 3; ++k)
                             px[k] = to8(c[grey ? 0 : k]);
                         if (h.alpha) alpha[i] = to8(a);
                     }
                 });
}

// Palette, bilevel and the other kinds: libtiff's RGBA picture (ABGR words,
// top row first), with its premultiplied colour taken back where the file
// has alpha.
int read_rgba(TIFF* t, const TiffHeader& h, std::uint8_t* bitmap) {
    const std::size_t n = std::size_t(h.width) * h.height;
    byte_buffer raster = alloc_bytes(n * 4);
    if (!raster) return status_failed;
    auto* words = reinterpret_cast<std::uint32_t*>(raster.get());
    if (!TIFFReadRGBAImageOriented(t, h.width, h.height, words, ORIENTATION_TOPLEFT, 0))
        return status_failed;
    std::uint8_t* alpha = bitmap + 3 * n;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t w = words[i];
        const std::uint32_t a = TIFFGetA(w);
        std::uint32_t c[3] = {TIFFGetR(w), TIFFGetG(w), TIFFGetB(w)};
        for (int k = 0; k < 3; ++k) {
            if (h.alpha) c[k] = a == 0 ? 0 : std::min(255u, (c[k] * 255 + a / 2) / a);
            bitmap[3 * i + std::size_t(k)] = std::uint8_t(c[k]);
        }
        if (h.alpha) alpha[i] = std::uint8_t(a);
    }
    return status_ok;
}

void take_resolution(TIFF* t, LoadedImage* image) {
    float x = 0, y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (!TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) ||
        !(x > 0) || !(y > 0) || (unit != RESUNIT_INCH && unit != RESUNIT_CENTIMETER))
        return; // none given: the default
    const double per_metre = unit == RESUNIT_INCH ? 100 / 2.54 : 100;
    image->resolution_x = double(x) * per_metre;
    image->resolution_y = double(y) * per_metre;
    image->resolution_known = 1;
    image->resolution_metric = unit == RESUNIT_CENTIMETER ? 1 : 0;
}

} // namespace

int tiff_load(const char* name) {
    msg_verbose("tiff initializations\n");
    msg_verbose("opening file for reading\n");
    install_handlers();
    tiff_ptr t(TIFFOpen(name, "r"));
    if (!t) return status_failed;
    TiffHeader h;
    if (check_tiff(t.get(), &h) != 0) return status_failed;
    verbose_pair("dimension is ", int(h.width), int(h.height), " pixels\n");
    verbose_bit_depth(int(h.bits) * int(h.samples));
    const int pages = TIFFNumberOfDirectories(t.get());
    if (pages > 1) {
        msg_verbose("reading the first of ");
        msg_verbose_number(pages);
        msg_verbose_more(" images, skipping the others\n");
    }
    const bool grey = h.direct && h.photometric != PHOTOMETRIC_RGB;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    const std::size_t n = std::size_t(h.width) * h.height;
    byte_buffer pixels = alloc_bytes(n * (h.alpha ? 5 : 3));
    if (!pixels) return status_failed;
    msg_verbose("copying colors from tiff object to bitmap buffer\n");
    if (h.direct) {
        byte_buffer samples = alloc_bytes(n * h.samples * (h.bits / 8));
        if (!samples || read_samples(t.get(), h, samples.get()) != 0) return status_failed;
        if (h.bits == 16) msg_verbose("reducing 16 bit samples to 8 bit\n");
        samples_to_bitmap(h, samples.get(), pixels.get());
    } else if (read_rgba(t.get(), h, pixels.get()) != 0) {
        return status_failed;
    }
    LoadedImage image;
    image.width = int(h.width);
    image.height = int(h.height);
    image.color_type =
        grey ? (h.alpha ? color_grey_alpha : color_grey) : (h.alpha ? color_rgb_alpha : color_rgb);
    take_resolution(t.get(), &image);
    std::uint32_t icc_size = 0;
    void* icc = nullptr;
    Metadata metadata;
    if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc &&
        icc_profile_valid(static_cast<const std::uint8_t*>(icc), icc_size))
        metadata.icc.assign(static_cast<const std::uint8_t*>(icc),
                            static_cast<const std::uint8_t*>(icc) + icc_size);
    msg_verbose("freeing tiff object\n");
    image_state.metadata = std::move(metadata);
    return finish_load(std::move(pixels), image);
}

int tiff_save(const char* name) {
    msg_verbose("tiff initializations\n");
    install_handlers();
    const std::uint32_t w = std::uint32_t(image_state.width), h = std::uint32_t(image_state.height);
    const bool grey = image_state.color_depth == 8;
    const bool alpha = has_alpha(image_state.color_type);
    const int colours = grey ? 1 : 3;
    const int samples = colours + (alpha ? 1 : 0);
    msg_verbose("opening file for writing\n");
    tiff_ptr t(TIFFOpen(name, "w"));
    if (!t) return status_failed;
    TIFF* f = t.get();
    TIFFSetField(f, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(f, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(f, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(f, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(f, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(f, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(f, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(f, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (alpha) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(f, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (image_state.resolution_known) {
        // Per centimetre when the source gave it so (a metric TIFF or JPEG),
        // else per inch.
        const bool metric = image_state.resolution_metric != 0;
        const double per_unit = metric ? 0.01 : 0.0254;
        TIFFSetField(f, TIFFTAG_RESOLUTIONUNIT, metric ? RESUNIT_CENTIMETER : RESUNIT_INCH);
        TIFFSetField(f, TIFFTAG_XRESOLUTION, float(image_state.resolution_x * per_unit));
        TIFFSetField(f, TIFFTAG_YRESOLUTION, float(image_state.resolution_y * per_unit));
    }
    const block& icc = image_state.metadata.icc;
    if (!icc.empty()) {
        if (icc_colour_space(icc) == (grey ? "GRAY" : "RGB ")) {
            msg_verbose("writing icc profile\n");
            TIFFSetField(f, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
        } else {
            msg_verbose("icc profile not carried\n");
        }
    }
    // Strips of 64 rows, each with the horizontal predictor and Deflate
    // applied by us on every core, written as they are.
    constexpr std::uint32_t strip_rows = 64;
    TIFFSetField(f, TIFFTAG_ROWSPERSTRIP, strip_rows);
    msg_verbose("copying colors from bitmap buffer to tiff object\n");
    const std::uint8_t* in = image_state.buffer.get();
    const std::uint8_t* alpha_plane = in + color_bytes(int(w), int(h));
    const std::size_t row_bytes = std::size_t(w) * std::size_t(samples);
    byte_buffer data = alloc_bytes(row_bytes * h);
    if (!data) return status_failed;
    std::uint8_t* out = data.get();
    parallel_for(run_options.threads, std::int64_t(h),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t y = begin; y < end; ++y) {
                         const std::uint8_t* src = in + 3 * std::size_t(y) * w;
                         std::uint8_t* row = out + std::size_t(y) * row_bytes;
                         interleave_pixels(src, alpha ? alpha_plane + std::size_t(y) * w : nullptr,
                                           grey, row, w);
                         // Horizontal differencing, from the end of the row.
                         for (std::size_t i = row_bytes; i-- > std::size_t(samples);)
                             row[i] = std::uint8_t(row[i] - row[i - std::size_t(samples)]);
                     }
                 });
    const std::uint32_t strips = (h + strip_rows - 1) / strip_rows;
    std::vector<std::size_t> offsets(strips + 1);
    for (std::uint32_t s = 0; s <= strips; ++s)
        offsets[s] = std::min<std::size_t>(std::size_t(s) * strip_rows, h) * row_bytes;
    std::vector<std::vector<std::uint8_t>> compressed;
    if (zlib_each(out, offsets.data(), strips, 6, run_options.threads, &compressed) != 0)
        return status_failed;
    msg_verbose("writing image file\n");
    for (std::uint32_t s = 0; s < strips; ++s)
        if (TIFFWriteRawStrip(f, s, compressed[s].data(), tmsize_t(compressed[s].size())) < 0)
            return status_failed;
    if (!TIFFFlush(f)) return status_failed;
    msg_verbose("freeing tiff object\n");
    return status_ok;
}

} // namespace quenfix
