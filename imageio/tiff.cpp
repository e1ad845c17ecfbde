// TIFF through libtiff. Grey and RGB of 8 or 16 bits, with or without alpha,
// grey of 1, 2 or 4 bits and palettes of up to 8 bits are read band by band
// (a strip, a row of tiles, or a few scanlines at a time), in strips or
// tiles, either planar configuration (16 bits rounded to 8, associated alpha
// un-premultiplied, min-is-white inverted); every other kind libtiff can
// turn into RGBA goes through its RGBA interface, also a band at a time.
// The first image of a file is read. Writes 8-bit grey or RGB, with alpha
// when the image has it, Deflate with the horizontal predictor.
#include "imageio/tiff.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "core/buffers.h"
#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/rows.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/colour.h"
#include "imageio/deflate.h"
#include "imageio/exif.h"
#include "imageio/metadata.h"

namespace quenfix {

namespace {

// What libtiff says is held for the file's messages.
void tiff_message(const char* kind, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = kind;
    if (module && *module) line += std::string(module) + ": ";
    msg_library((line + text).c_str());
}
extern "C" void tiff_error(const char* module, const char* format, va_list args) {
    tiff_message("libtiff: ", module, format, args);
}
extern "C" void tiff_warning(const char* module, const char* format, va_list args) {
    tiff_message("libtiff warning: ", module, format, args);
}

void install_handlers() {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
}

using tiff_ptr = c_ptr<TIFF, TIFFClose>;

// How the samples of a file become bitmap pixels.
enum TiffKind {
    kind_samples, // grey or RGB of 8 or 16 bits, perhaps with alpha
    kind_packed,  // grey of 1, 2 or 4 bits
    kind_palette, // palette indices of 1 to 8 bits
    kind_rgba,    // anything else libtiff can turn into RGBA
    kind_cmyk,    // 8-bit CMYK with a CMYK profile, converted through it
};

struct TiffHeader {
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 1, photometric = 0, planar = 1, orientation = 1;
    bool alpha = false, associated = false;
    bool grey = false;
    int kind = kind_rgba;
    bool tiled = false;
    std::uint32_t tile_width = 0, band_rows = 0; // tile size or rows per strip
};

// Most pixels one tile may hold beyond the picture's own size: real files
// use tiles of up to a few thousand pixels a side.
constexpr std::uint64_t tile_allowance = std::uint64_t(1) << 22;
// Bytes of libtiff's RGBA pixels taken at a time.
constexpr std::size_t rgba_band_bytes = std::size_t(64) << 20;

// The file's ICC profile, or an empty block (said in the trace when asked).
block profile_of(TIFF* t, bool say = false) {
    std::uint32_t size = 0;
    void* icc = nullptr;
    if (!TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &icc) || !icc) return {};
    const auto* data = static_cast<const std::uint8_t*>(icc);
    if (say ? !icc_profile_usable(data, size) : !icc_profile_valid(data, size)) return {};
    return block(data, data + size);
}

bool has_cmyk_profile(TIFF* t) {
    std::uint16_t inks = INKSET_CMYK;
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inks);
    return inks == INKSET_CMYK && icc_color_space(profile_of(t)) == "CMYK";
}

// What the first directory says, checked before anything is allocated.
int check_tiff(TIFF* t, TiffHeader* h) {
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &h->width) ||
        !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h->height))
        return status_failed;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &h->samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &h->bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &h->planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &h->orientation);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &h->photometric)) return status_failed;
    if (!dimensions_valid(h->width, h->height)) return status_failed;
    // Sample counts and sizes no picture has (a bit count of 62728...).
    if (h->bits == 0 || h->bits > 64 || h->samples == 0 || h->samples > 32) return status_failed;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    bool extra_alpha = false;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
        extra_alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
        h->associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    h->grey = h->photometric == PHOTOMETRIC_MINISBLACK || h->photometric == PHOTOMETRIC_MINISWHITE;
    const int colours = h->grey ? 1 : 3;
    // Alpha only where a sample after the colours holds it: ExtraSamples
    // may claim one that SamplesPerPixel does not have.
    if ((h->grey || h->photometric == PHOTOMETRIC_RGB) && (h->bits == 8 || h->bits == 16) &&
        (h->samples == colours || (h->samples == colours + 1 && extra_alpha))) {
        h->kind = kind_samples;
        h->alpha = h->samples == colours + 1;
    } else if (h->grey && h->samples == 1 && (h->bits == 1 || h->bits == 2 || h->bits == 4)) {
        h->kind = kind_packed;
    } else if (h->photometric == PHOTOMETRIC_PALETTE && h->samples == 1 && h->bits <= 8) {
        h->kind = kind_palette;
    } else if (h->photometric == PHOTOMETRIC_SEPARATED && h->samples == 4 && h->bits == 8 &&
               has_cmyk_profile(t)) {
        h->kind = kind_cmyk;
    } else {
        h->kind = kind_rgba;
        h->alpha = extra_alpha || h->samples == 4 || h->samples == 2;
    }
    if (h->kind != kind_samples) h->associated = h->associated && h->kind == kind_rgba;
    h->tiled = TIFFIsTiled(t) != 0;
    if (h->tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        // A tile far larger than the picture asks for memory no picture needs.
        const std::uint64_t area = std::uint64_t(tw) * th;
        if (tw == 0 || th == 0 ||
            area > std::max(tile_allowance, 4 * std::uint64_t(h->width) * h->height))
            return status_failed;
        h->tile_width = tw;
        h->band_rows = std::min(th, h->height);
    } else {
        std::uint32_t rows_per_strip = h->height;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        if (rows_per_strip == 0 || rows_per_strip > h->height) rows_per_strip = h->height;
        h->band_rows = rows_per_strip;
    }
    return status_ok;
}

// Rows of samples as the file stores them, one band at a time: the rows of
// a strip or a row of tiles (each plane after the other when the samples
// are stored separately), or, for interleaved strips, up to 64 scanlines.
struct BandReader {
    TIFF* t;
    const TiffHeader& h;
    std::size_t per_pixel = 1, planes = 1;
    std::size_t row = 0;  // bytes of one plane's row
    std::size_t rows = 0; // rows a band holds
    byte_buffer band;     // planes x rows x row bytes
    byte_buffer tile;     // one tile, for tiled files
    tmsize_t tile_size = 0;
    std::size_t tile_row = 0;

    BandReader(TIFF* tiff, const TiffHeader& header) : t(tiff), h(header) {}

    int begin() {
        const bool separate = h.planar == PLANARCONFIG_SEPARATE && h.samples > 1;
        per_pixel = separate ? 1 : h.samples;
        planes = separate ? h.samples : 1;
        row = (std::size_t(h.width) * per_pixel * h.bits + 7) / 8;
        if (h.tiled) {
            tile_size = TIFFTileSize(t);
            tile_row = (std::size_t(h.tile_width) * per_pixel * h.bits + 7) / 8;
            if (tile_size <= 0 || std::uint64_t(tile_row) * h.band_rows > std::uint64_t(tile_size))
                return status_failed;
            tile = alloc_bytes(std::size_t(tile_size));
            if (!tile) return status_failed;
            rows = h.band_rows;
        } else if (separate) {
            const tmsize_t strip_size = TIFFStripSize(t);
            if (strip_size <= 0 || std::uint64_t(h.band_rows) * row > std::uint64_t(strip_size))
                return status_failed;
            rows = h.band_rows;
        } else {
            if (std::uint64_t(TIFFScanlineSize64(t)) < row) return status_failed;
            rows = std::min<std::size_t>(64, h.height);
        }
        band = alloc_bytes(planes * rows * row);
        return band ? status_ok : status_failed;
    }

    std::uint8_t* plane(std::size_t p) { return band.get() + p * rows * row; }

    // Rows y to y + count - 1 into the band; count <= rows.
    int read(std::uint32_t y, std::uint32_t count) {
        if (h.tiled) {
            for (std::size_t p = 0; p < planes; ++p)
                for (std::uint32_t x = 0; x < h.width; x += h.tile_width) {
                    const std::uint32_t n = TIFFComputeTile(t, x, y, 0, std::uint16_t(p));
                    if (TIFFReadEncodedTile(t, n, tile.get(), tile_size) < 0) return status_failed;
                    const std::size_t from = std::size_t(x) * per_pixel * h.bits / 8;
                    const std::size_t bytes = std::min(tile_row, row - from);
                    for (std::uint32_t r = 0; r < count; ++r)
                        std::memcpy(plane(p) + r * row + from, tile.get() + r * tile_row, bytes);
                }
            return status_ok;
        }
        if (planes > 1) {
            const std::uint32_t strips_per_plane = (h.height + h.band_rows - 1) / h.band_rows;
            const std::size_t want = std::size_t(count) * row;
            for (std::size_t p = 0; p < planes; ++p) {
                const std::uint32_t n = std::uint32_t(p) * strips_per_plane + y / h.band_rows;
                if (TIFFReadEncodedStrip(t, n, plane(p), tmsize_t(want)) < tmsize_t(want))
                    return status_failed;
            }
            return status_ok;
        }
        for (std::uint32_t r = 0; r < count; ++r)
            if (TIFFReadScanline(t, band.get() + r * row, y + r, 0) < 0) return status_failed;
        return status_ok;
    }
};

// Samples of 1 to 16 bits: sample k of pixel x in a row of packed samples.
inline std::uint32_t sample_at(const std::uint8_t* row, std::size_t index, int bits) {
    if (bits == 8) return row[index];
    if (bits == 16) {
        std::uint16_t s;
        std::memcpy(&s, row + 2 * index, 2); // libtiff gives host byte order
        return s;
    }
    const std::size_t bit = index * std::size_t(bits);
    return (row[bit >> 3] >> (8 - bits - int(bit & 7))) & ((1u << bits) - 1);
}

// The palette as 8-bit colours: libtiff's rule for colour maps of 8 or 16
// bits (16-bit maps taken by their high bytes).
struct Palette {
    std::uint8_t rgb[256][3] = {};
    int load(TIFF* t, int bits) {
        std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return status_failed;
        const int n = 1 << bits;
        bool sixteen = false;
        for (int i = 0; i < n; ++i)
            sixteen = sixteen || r[i] >= 256 || g[i] >= 256 || b[i] >= 256;
        for (int i = 0; i < n; ++i) {
            const std::uint16_t c[3] = {r[i], g[i], b[i]};
            for (int k = 0; k < 3; ++k)
                rgb[i][k] = std::uint8_t(sixteen ? c[k] >> 8 : c[k]);
        }
        return status_ok;
    }
};

// One band's samples as bitmap pixels (and the alpha plane after them), of
// 8-bit samples or (T a 16-bit word, for 16-bit samples) kept as they are.
template <class T>
void band_to_bitmap(const TiffHeader& h, BandReader& b, const Palette& palette, std::uint32_t y0,
                    std::uint32_t count, T* bitmap) {
    const std::size_t w = h.width;
    const std::size_t n = w * h.height;
    const int colours = h.grey || h.kind != kind_samples ? 1 : 3;
    const bool separate = b.planes > 1;
    const int bits = h.bits;
    const std::uint32_t max = (std::uint32_t(1) << bits) - 1;
    const bool invert = h.photometric == PHOTOMETRIC_MINISWHITE;
    auto to8 = [bits](std::uint32_t v) {
        if constexpr (sizeof(T) == 2) return T(v);
        return T(bits == 16 ? reduce_sample(v) : v);
    };
    T* alpha = bitmap + 3 * n;
    parallel_for(
        run_options.threads, std::int64_t(count), [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                auto sample = [&](std::size_t x, int k) {
                    const std::uint8_t* in = separate
                                                 ? b.plane(std::size_t(k)) + std::size_t(r) * b.row
                                                 : b.band.get() + std::size_t(r) * b.row;
                    return sample_at(in, separate ? x : x * h.samples + std::size_t(k), bits);
                };
                const std::size_t at = (std::size_t(y0) + std::size_t(r)) * w;
                for (std::size_t x = 0; x < w; ++x) {
                    T* px = bitmap + 3 * (at + x);
                    if (h.kind == kind_palette) {
                        const std::uint8_t* c = palette.rgb[sample(x, 0)];
                        px[0] = c[0], px[1] = c[1], px[2] = c[2];
                        continue;
                    }
                    if (h.kind == kind_packed) {
                        std::uint32_t v = sample(x, 0);
                        if (invert) v = max - v;
                        px[0] = px[1] = px[2] = T(v * (255 / max));
                        continue;
                    }
                    const std::uint32_t a = h.alpha ? sample(x, colours) : max;
                    std::uint32_t c[3] = {0, 0, 0};
                    for (int k = 0; k < colours; ++k) {
                        std::uint32_t v = sample(x, k);
                        if (invert) v = max - v;
                        // Associated alpha: the colour was multiplied by it.
                        if (h.associated) v = a == 0 ? 0 : std::min(max, (v * max + a / 2) / a);
                        c[k] = v;
                    }
                    for (int k = 0; k < 3; ++k)
                        px[k] = to8(c[colours == 1 ? 0 : k]);
                    if (h.alpha) alpha[at + x] = to8(a);
                }
            }
        });
}

int read_bands(TIFF* t, const TiffHeader& h, std::uint8_t* bitmap, bool deep) {
    Palette palette;
    if (h.kind == kind_palette && palette.load(t, h.bits) != 0) return status_failed;
    BandReader b(t, h);
    if (b.begin() != 0) return status_failed;
    for (std::uint32_t y = 0; y < h.height; y += std::uint32_t(b.rows)) {
        const std::uint32_t count = std::min(std::uint32_t(b.rows), h.height - y);
        if (b.read(y, count) != 0) return status_failed;
        if (deep)
            band_to_bitmap(h, b, palette, y, count, reinterpret_cast<std::uint16_t*>(bitmap));
        else
            band_to_bitmap(h, b, palette, y, count, bitmap);
    }
    return status_ok;
}

// CMYK samples, a band at a time, gathered whole and then converted to RGB
// through the file's CMYK profile.
int read_cmyk(TIFF* t, const TiffHeader& h, std::uint8_t* bitmap) {
    const std::size_t w = h.width, n = w * h.height;
    byte_buffer cmyk = alloc_bytes(4 * n);
    if (!cmyk) return status_failed;
    BandReader b(t, h);
    if (b.begin() != 0) return status_failed;
    const bool separate = b.planes > 1;
    for (std::uint32_t y = 0; y < h.height; y += std::uint32_t(b.rows)) {
        const std::uint32_t count = std::min(std::uint32_t(b.rows), h.height - y);
        if (b.read(y, count) != 0) return status_failed;
        for (std::uint32_t r = 0; r < count; ++r)
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t k = 0; k < 4; ++k)
                    cmyk[4 * ((std::size_t(y) + r) * w + x) + k] =
                        separate ? b.plane(k)[r * b.row + x] : b.band[r * b.row + 4 * x + k];
    }
    return cmyk_to_rgb(cmyk.get(), n, false, profile_of(t, true), bitmap, run_options.threads);
}

struct RgbaImage {
    TIFFRGBAImage img{};
    bool begun = false;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&img);
    }
};

// The other kinds: libtiff's RGBA pixels (ABGR words, top row first), a
// band at a time, with premultiplied colour taken back where the file has
// alpha.
int read_rgba(TIFF* t, const TiffHeader& h, std::uint8_t* bitmap) {
    const std::size_t w = h.width;
    const std::size_t n = w * h.height;
    RgbaImage rgba;
    char message[1024] = {};
    if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&rgba.img, t, 0, message))
        return status_failed;
    rgba.begun = true;
    rgba.img.req_orientation = ORIENTATION_TOPLEFT;
    // Bands of whole strips or tile rows where they are small enough; a
    // file stored otherwise than top-down is taken whole, as libtiff turns it.
    std::size_t rows = h.height;
    if (h.orientation == ORIENTATION_TOPLEFT) {
        rows = std::max<std::size_t>(1, h.band_rows);
        const std::size_t fit = std::max<std::size_t>(1, rgba_band_bytes / (4 * w));
        if (rows > fit) rows = h.tiled && fit >= h.band_rows ? h.band_rows : fit;
    }
    byte_buffer raster = alloc_bytes(rows * w * 4);
    if (!raster) return status_failed;
    auto* words = reinterpret_cast<std::uint32_t*>(raster.get());
    std::uint8_t* alpha = bitmap + 3 * n;
    for (std::size_t y = 0; y < h.height; y += rows) {
        const std::size_t count = std::min<std::size_t>(rows, h.height - y);
        rgba.img.row_offset = int(y);
        rgba.img.col_offset = 0;
        if (!TIFFRGBAImageGet(&rgba.img, words, h.width, std::uint32_t(count)))
            return status_failed;
        for (std::size_t i = 0; i < count * w; ++i) {
            const std::uint32_t word = words[i];
            const std::uint32_t a = TIFFGetA(word);
            std::uint32_t c[3] = {TIFFGetR(word), TIFFGetG(word), TIFFGetB(word)};
            std::uint8_t* px = bitmap + 3 * (y * w + i);
            for (int k = 0; k < 3; ++k) {
                if (h.alpha) c[k] = a == 0 ? 0 : std::min(255u, (c[k] * 255 + a / 2) / a);
                px[k] = std::uint8_t(c[k]);
            }
            if (h.alpha) alpha[y * w + i] = std::uint8_t(a);
        }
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

// Appends the Exif and GPS IFDs to a written file and points IFD0's
// placeholder entries at them. 0, or 1.
int append_exif_ifds(const char* name, const bool wanted[2]) {
    file_ptr file(std::fopen(name, "r+b"));
    if (!file) return status_failed;
    std::FILE* f = file.get();
    std::uint8_t head[8];
    if (std::fread(head, 1, 8, f) != 8) return status_failed;
    const bool big = head[0] == 'M';
    std::uint32_t offsets[2] = {0, 0};
    for (int gps = 0; gps < 2; ++gps) {
        if (!wanted[gps] || std::fseek(f, 0, SEEK_END) != 0) continue;
        long end = std::ftell(f);
        if (end < 0 || end > 0x7FFFFFF0) return status_failed;
        if (end % 2) {
            std::fputc(0, f);
            ++end;
        }
        const std::vector<std::uint8_t> ifd =
            exif_ifd_moved(image_state.metadata.exif.data(), image_state.metadata.exif.size(),
                           gps != 0, std::uint32_t(end));
        if (std::fwrite(ifd.data(), 1, ifd.size(), f) != ifd.size()) return status_failed;
        offsets[gps] = std::uint32_t(end);
    }
    // IFD0's entries: the two pointers get their offsets.
    const TiffStructure header{head, sizeof head};
    const std::uint64_t ifd0 = header.first_directory();
    std::uint8_t count_bytes[2];
    if (ifd0 == 0 || std::fseek(f, long(ifd0), SEEK_SET) != 0 ||
        std::fread(count_bytes, 1, 2, f) != 2)
        return status_failed;
    const std::size_t count = big ? get_be16(count_bytes) : get_le16(count_bytes);
    std::vector<std::uint8_t> directory(2 + 12 * count);
    if (std::fseek(f, long(ifd0), SEEK_SET) != 0 ||
        std::fread(directory.data(), 1, directory.size(), f) != directory.size())
        return status_failed;
    const TiffStructure t{head, sizeof head, directory.data(), std::size_t(ifd0), directory.size()};
    for (const auto& [k, tag] : {std::pair{0, TIFFTAG_EXIFIFD}, std::pair{1, TIFFTAG_GPSIFD}}) {
        const std::size_t at = t.find(ifd0, std::uint16_t(tag));
        if (!at || !offsets[k]) continue;
        std::uint8_t v[4];
        tiff_put32(v, !big, offsets[k]);
        if (std::fseek(f, long(at) + 8, SEEK_SET) != 0 || std::fwrite(v, 1, 4, f) != 4)
            return status_failed;
    }
    return close_written(file) ? status_ok : status_failed;
}

} // namespace

std::uint64_t tiff_pixels_in(const TiffStructure& t) {
    const std::uint64_t ifd = t.first_directory();
    std::uint64_t width = 0, height = 0;
    for (std::uint64_t k = 0, n = t.entries(ifd); k < n; ++k) {
        const TiffEntry e = t.entry(ifd, k);
        if (e.tag == 256) width = t.value(e);
        if (e.tag == 257) height = t.value(e);
    }
    return width * height;
}

std::uint64_t tiff_pixels(const std::uint8_t* head, std::size_t size) {
    return tiff_pixels_in(TiffStructure{head, size});
}

PixelLayout tiff_layout(const std::uint8_t* head, std::size_t size) {
    return tiff_layout_in(TiffStructure{head, size});
}

PixelLayout tiff_layout_in(const TiffStructure& t) {
    const std::uint64_t ifd = t.first_directory();
    std::uint64_t bits = 1, samples = 1, photometric = 2;
    for (std::uint64_t k = 0, n = t.entries(ifd); k < n; ++k) {
        const TiffEntry e = t.entry(ifd, k);
        if (e.tag == TIFFTAG_BITSPERSAMPLE) bits = t.value(e);
        if (e.tag == TIFFTAG_SAMPLESPERPIXEL) samples = t.value(e);
        if (e.tag == TIFFTAG_PHOTOMETRIC) photometric = t.value(e);
    }
    if (ifd == 0) return PixelLayout{};
    // Samples beyond the colours (CMYK's four, grey's one, RGB's three) are alpha.
    const std::uint64_t colours =
        photometric == PHOTOMETRIC_SEPARATED                                          ? 4
        : photometric <= PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_PALETTE ? 1
                                                                                      : 3;
    return PixelLayout{samples > colours ? 4u : 3u, bits > 8 ? 2u : 1u};
}

int tiff_load(const char* name) {
    msg_verbose("tiff initializations\n");
    msg_verbose("opening file for reading\n");
    install_handlers();
    // libtiff is given a descriptor of the regular file, never the name.
    const int fd = open_regular(name);
    if (fd < 0) return status_failed;
    tiff_ptr t(TIFFFdOpen(fd, name, "r"));
    if (!t) {
        ::close(fd);
        return status_failed;
    }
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
    const bool grey = h.grey && h.kind != kind_rgba;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    const std::size_t n = std::size_t(h.width) * h.height;
    const bool deep = h.kind == kind_samples && h.bits == 16;
    byte_buffer pixels = alloc_bytes(n * (h.alpha ? 5 : 3) * (deep ? 2 : 1));
    if (!pixels) return status_failed;
    msg_verbose("copying colors from tiff object to bitmap buffer\n");
    if (deep) msg_verbose("keeping 16 bit samples\n");
    const int read = h.kind == kind_rgba   ? read_rgba(t.get(), h, pixels.get())
                     : h.kind == kind_cmyk ? read_cmyk(t.get(), h, pixels.get())
                                           : read_bands(t.get(), h, pixels.get(), deep);
    if (read != 0) return status_failed;
    LoadedImage image;
    image.width = int(h.width);
    image.height = int(h.height);
    image.color_type =
        grey ? (h.alpha ? color_grey_alpha : color_grey) : (h.alpha ? color_rgb_alpha : color_rgb);
    image.sample_depth = deep ? 16 : 8;
    take_resolution(t.get(), &image);
    Metadata metadata;
    // A CMYK profile has done its work: the picture is RGB now.
    if (h.kind != kind_cmyk) metadata.icc = profile_of(t.get(), true);
    msg_verbose("freeing tiff object\n");
    return finish_load(std::move(pixels), image, std::move(metadata));
}

int tiff_save(const char* name) {
    msg_verbose("tiff initializations\n");
    install_handlers();
    const std::uint32_t w = std::uint32_t(image_state.width), h = std::uint32_t(image_state.height);
    const bool grey = image_state.color_depth == 8;
    const bool alpha = has_alpha(image_state.color_type);
    const int colours = grey ? 1 : 3;
    const int samples = colours + (alpha ? 1 : 0);
    // The EXIF data: IFD0's text tags set here, the Exif and GPS IFDs
    // appended once libtiff is done; the file takes the segment's byte order
    // so that their values move unchanged.
    ExifForTiff exif;
    const block& segment = image_state.metadata.exif;
    const bool with_exif = exif_for_tiff(segment.data(), segment.size(), &exif);
    msg_verbose("opening file for writing\n");
    const bool big_endian_file = with_exif && exif.big_endian;
    tiff_ptr t(TIFFOpen(name, big_endian_file ? "wb" : "wl"));
    if (!t) return status_failed;
    TIFF* f = t.get();
    bool exif_ifds[2] = {false, false}; // Exif, GPS
    if (with_exif) {
        msg_verbose("writing exif info\n");
        for (const auto& [tag, text] : exif.texts)
            TIFFSetField(f, tag, text.c_str());
        for (int gps = 0; gps < 2; ++gps) {
            exif_ifds[gps] = !exif_ifd_moved(segment.data(), segment.size(), gps != 0, 0).empty();
            if (exif_ifds[gps])
                TIFFSetField(f, gps ? TIFFTAG_GPSIFD : TIFFTAG_EXIFIFD, std::uint64_t(0));
        }
    }
    const block& xmp = image_state.metadata.xmp;
    if (!xmp.empty()) {
        msg_verbose("writing xmp data\n");
        TIFFSetField(f, TIFFTAG_XMLPACKET, std::uint32_t(xmp.size()), xmp.data());
    }
    TIFFSetField(f, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(f, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(f, TIFFTAG_SAMPLESPERPIXEL, samples);
    const bool deep = image_state.sample_depth == 16;
    TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, deep ? 16 : 8);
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
        if (icc_color_space(icc) == (grey ? "GRAY" : "RGB ")) {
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
    // The alpha plane follows the colours: after 3 samples a pixel, of 2
    // bytes each in a 16-bit bitmap.
    const std::uint8_t* alpha_plane = in + color_bytes(int(w), int(h)) * (deep ? 2 : 1);
    const std::size_t row_samples = std::size_t(w) * std::size_t(samples);
    const std::size_t row_bytes = row_samples * (deep ? 2 : 1);
    byte_buffer data = alloc_bytes(row_bytes * h);
    if (!data) return status_failed;
    std::uint8_t* out = data.get();
    const bool swap = big_endian_file != (std::endian::native == std::endian::big);
    parallel_for(
        run_options.threads, std::int64_t(h), [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t y = begin; y < end; ++y) {
                std::uint8_t* row = out + std::size_t(y) * row_bytes;
                if (!deep) {
                    const std::uint8_t* src = in + 3 * std::size_t(y) * w;
                    interleave_pixels(src, alpha ? alpha_plane + std::size_t(y) * w : nullptr, grey,
                                      row, w);
                    // Horizontal differencing, from the end of the row.
                    for (std::size_t i = row_bytes; i-- > std::size_t(samples);)
                        row[i] = std::uint8_t(row[i] - row[i - std::size_t(samples)]);
                    continue;
                }
                // 16-bit samples: the same, on words, then in the
                // file's byte order.
                const auto* src =
                    reinterpret_cast<const std::uint16_t*>(in) + 3 * std::size_t(y) * w;
                const auto* a =
                    reinterpret_cast<const std::uint16_t*>(alpha_plane) + std::size_t(y) * w;
                auto* r16 = reinterpret_cast<std::uint16_t*>(row);
                std::size_t k = 0;
                for (std::size_t x = 0; x < w; ++x, src += 3) {
                    if (grey) {
                        r16[k++] = std::uint16_t((std::uint32_t(src[0]) + src[1] + src[2]) / 3);
                    } else {
                        r16[k++] = src[0], r16[k++] = src[1], r16[k++] = src[2];
                    }
                    if (alpha) r16[k++] = a[x];
                }
                for (std::size_t i = row_samples; i-- > std::size_t(samples);)
                    r16[i] = std::uint16_t(r16[i] - r16[i - std::size_t(samples)]);
                if (swap)
                    for (std::size_t i = 0; i < row_samples; ++i)
                        r16[i] = std::uint16_t((r16[i] >> 8) | (r16[i] << 8));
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
    t.reset();
    if (exif_ifds[0] || exif_ifds[1]) return append_exif_ifds(name, exif_ifds);
    return status_ok;
}

} // namespace quenfix
