// Camera raw through LibRaw (the thread-safe libraw_r). The settings leave
// exposure and colour to the correction: 16 bits, sRGB primaries and curve,
// the camera's white balance (LibRaw's automatic one when the file has
// none), no automatic brightening, highlights clipped, AHD demosaicing, the
// camera's orientation applied. The EXIF comes through libexiv2, which
// knows every maker's layout, cut to its standard tags.
#include "imageio/raw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <libraw/libraw.h>
#include <memory>
#include <string>
#include <vector>

#include "core/buffers.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/exif.h"
#include "imageio/format_modules.h"
#include "imageio/metadata.h"
#include "imageio/tiff_structure.h"

namespace quenfix {

namespace {

using raw_ptr = c_ptr<libraw_data_t, libraw_close>;

// LibRaw's working picture takes 8 bytes a pixel besides the raw data: no
// sensor of more than 2^28 pixels, and no raw data block above 1 GiB.
constexpr std::uint64_t max_raw_pixels =
    (std::uint64_t(1) << 28) < max_pixels ? (std::uint64_t(1) << 28) : max_pixels;
constexpr unsigned raw_memory_mb = 1024;

// A failure in LibRaw's words, and in a photographer's after the error line.
int fail(const char* why, const char* reason) {
    msg_verbose((std::string("libraw: ") + why + "\n").c_str());
    msg_reason(reason);
    return status_failed;
}

int fail(int code) {
    const char* why = libraw_strerror(code);
    switch (code) {
    case LIBRAW_FILE_UNSUPPORTED:
        return fail(why, "unsupported camera or format (LibRaw: Unsupported file format)");
    case LIBRAW_UNSUFFICIENT_MEMORY:
        return fail(why, "not enough memory");
    case LIBRAW_TOO_BIG:
        return fail(why, "too large");
    case LIBRAW_DATA_ERROR:
    case LIBRAW_IO_ERROR:
        return fail(why, "damaged or cut file");
    default:
        return fail(why, (std::string("LibRaw: ") + why).c_str());
    }
}

// Whether IFD0, or a directory's strips or tiles (IFD0's chain and their
// SubIFDs), lie past the end: a file cut short, which LibRaw cannot even
// identify.
bool data_past_the_end(const std::uint8_t* data, std::size_t size) {
    const TiffStructure t{data, size};
    if (t.valid() && t.first_directory() >= size) return true; // its directory cut off
    std::vector<std::uint64_t> ifds;
    for (std::uint64_t ifd = t.first_directory(); ifd && ifds.size() < 16;
         ifd = t.next_directory(ifd))
        ifds.push_back(ifd);
    for (std::size_t d = 0; d < ifds.size() && d < 64; ++d) {
        TiffEntry offsets{}, counts{};
        for (std::uint64_t k = 0, n = t.entries(ifds[d]); k < n; ++k) {
            const TiffEntry e = t.entry(ifds[d], k);
            if (e.tag == 273 || e.tag == 324) offsets = e;
            if (e.tag == 279 || e.tag == 325) counts = e;
            if (e.tag == 330)
                for (std::uint64_t i = 0; i < e.count && i < 16; ++i)
                    if (const std::uint64_t sub = t.value(e, i)) ifds.push_back(sub);
        }
        for (std::uint64_t i = 0; i < offsets.count && i < counts.count && i < 4096; ++i)
            if (t.value(offsets, i) + t.value(counts, i) > size) return true;
    }
    return false;
}

// Whether IFD0 names GoPro as the maker: its GPR files (DNG with VC-5 data)
// need a LibRaw built with GoPro's decoder, which Debian's is not.
bool gopro_file(const std::uint8_t* data, std::size_t size) {
    const TiffStructure t{data, std::min<std::size_t>(size, 1 << 16)};
    const std::uint64_t ifd = t.first_directory();
    for (std::uint64_t k = 0, n = t.entries(ifd); k < n; ++k) {
        const TiffEntry e = t.entry(ifd, k);
        if (e.tag != 271 || e.type != 2) continue;
        const std::size_t at = e.count > 4 ? std::size_t(t.offset_at(e.value)) : e.value;
        return at + 5 <= t.size && std::memcmp(data + at, "GoPro", 5) == 0;
    }
    return false;
}

// LibRaw's own word for memory it could not have goes to the error stream
// bare; the failure it causes is said with the file's name instead.
extern "C" void on_memory_error(void*, const char*, const char* where) {
    msg_library((std::string("LibRaw: out of memory in ") + (where ? where : "a decoder")).c_str());
}

raw_ptr new_raw() {
    raw_ptr r(libraw_init(0));
    if (r) {
        r->params.max_raw_memory_mb = raw_memory_mb;
        libraw_set_memerror_handler(r.get(), on_memory_error, nullptr);
    }
    return r;
}

// The size of the developed picture, turned as the camera says.
void developed_size(const libraw_data_t* r, int* width, int* height) {
    const bool swapped = (r->sizes.flip & 4) != 0;
    *width = swapped ? r->sizes.height : r->sizes.width;
    *height = swapped ? r->sizes.width : r->sizes.height;
}

bool has_camera_white_balance(const libraw_data_t* r) {
    return r->color.cam_mul[0] > 0 && r->color.cam_mul[1] > 0 && r->color.cam_mul[2] > 0;
}

// What a photographer's file says of the shot: IFD0's descriptive tags, the
// Exif IFD without the maker's note, the GPS IFD. Layout tags, maker
// sub-IFDs and previews stay behind; the pixels are upright now.
// What LibRaw read of the shot itself, from every maker's layout (libexiv2
// misreads some: a CRW's 5 s exposure as 1 s, and drops others' ISO).
struct ShotFacts {
    double shutter = 0, aperture = 0, iso = 0, focal = 0; // 0: unknown
    std::time_t taken = 0;
};

// A value as a TIFF rational: exposures under a second as 1/n where that
// is what the camera meant, others to a tenth or a thousandth.
Exiv2::URational rational(double v, std::uint32_t denominator) {
    if (v > 0 && v < 1) {
        const double n = std::round(1 / v);
        if (std::fabs(1 / n - v) <= 0.001 * v) return {1, std::uint32_t(n)};
    }
    return {std::uint32_t(std::lround(v * denominator)), denominator};
}

// Whether the held value differs from LibRaw's by more than its rounding.
bool differs(const Exiv2::ExifData& d, const char* key, double value) {
    const auto it = d.findKey(Exiv2::ExifKey(key));
    if (it == d.end() || it->count() == 0) return true;
    const double held = double(it->toFloat(0));
    return !(std::fabs(held - value) <= 0.01 * value);
}

// LibRaw's reading wherever libexiv2 gives none or another value.
void take_facts(Exiv2::ExifData* kept, const ShotFacts& facts) {
    if (facts.shutter > 0 && differs(*kept, "Exif.Photo.ExposureTime", facts.shutter))
        (*kept)["Exif.Photo.ExposureTime"] = rational(facts.shutter, 1000);
    if (facts.aperture > 0 && differs(*kept, "Exif.Photo.FNumber", facts.aperture))
        (*kept)["Exif.Photo.FNumber"] = rational(facts.aperture, 10);
    if (facts.iso >= 1 && facts.iso <= 65535 &&
        differs(*kept, "Exif.Photo.ISOSpeedRatings", facts.iso))
        (*kept)["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(std::lround(facts.iso));
    if (facts.focal > 0 && differs(*kept, "Exif.Photo.FocalLength", facts.focal))
        (*kept)["Exif.Photo.FocalLength"] = rational(facts.focal, 10);
    if (facts.taken > 0 &&
        kept->findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal")) == kept->end()) {
        // LibRaw made its time from the camera's local time with mktime.
        std::tm t{};
        char text[20];
        if (::localtime_r(&facts.taken, &t) &&
            std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &t))
            (*kept)["Exif.Photo.DateTimeOriginal"] = std::string(text);
    }
}

// The file's EXIF into *segment; false when it cannot be carried (the
// caller says so in the trace where the picture is done).
bool take_exif(const std::uint8_t* data, std::size_t size, int width, int height,
               const ShotFacts& facts, block* segment) {
    try {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        auto image = Exiv2::ImageFactory::open(data, long(size)); // a std::auto_ptr in 0.27
        if (!image.get()) return true;
        image->readMetadata();
        const Exiv2::ExifData& all = image->exifData();
        static const char* const image_tags[] = {
            "Make",        "Model",       "Orientation",   "Software",
            "DateTime",    "Artist",      "Copyright",     "ImageDescription",
            "XResolution", "YResolution", "ResolutionUnit"};
        Exiv2::ExifData kept;
        for (const Exiv2::Exifdatum& d : all) {
            const std::string group = d.groupName();
            bool keep = group == "Photo" ? d.tagName() != "MakerNote" : group == "GPSInfo";
            if (group == "Image")
                for (const char* tag : image_tags)
                    keep = keep || d.tagName() == tag;
            if (keep) kept.add(d);
        }
        take_facts(&kept, facts);
        if (kept.empty()) return true;
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, kept);
        if (exif_segment_of_tiff(blob.data(), blob.size(), segment) != 0) return false;
        exif_mark_upright(segment->data(), segment->size(), std::uint32_t(width),
                          std::uint32_t(height));
        return true;
    } catch (const std::exception&) {
        segment->clear();
        return false;
    }
}

// Develops the file in memory into *pixels (16-bit samples, 3 a pixel, or 1
// for a monochrome sensor); 0, or 1 with LibRaw's reason said.
// LibRaw's decoders go on past damaged or missing data (a cut file comes
// out as a strip of picture over grey); they say so here, and the file
// fails.
extern "C" void on_data_error(void* seen, const char*, const int) {
    *static_cast<bool*>(seen) = true;
}

// The file's bytes are released (and its EXIF taken into *metadata) as
// soon as LibRaw has unpacked them, and LibRaw's own buffers as soon as the
// developed picture is copied out: a 17.9-megapixel DNG held the file, the
// raw data, LibRaw's working picture and two developed copies at once.
int develop(byte_buffer* file, std::size_t size, byte_buffer* pixels, LoadedImage* out,
            Metadata* metadata, bool* exif_carried) {
    const std::uint8_t* const data = file->get();
    ShotFacts shot;
    raw_ptr r = new_raw();
    if (!r) return status_failed;
    bool damaged = false;
    libraw_set_dataerror_handler(r.get(), on_data_error, &damaged);
    int rc = libraw_open_buffer(r.get(), const_cast<std::uint8_t*>(data), size);
    if (rc != LIBRAW_SUCCESS) {
        if (gopro_file(data, size))
            return fail(libraw_strerror(rc), "GoPro GPR is not supported by this LibRaw");
        if (data_past_the_end(data, size)) return fail(libraw_strerror(rc), "damaged or cut file");
        return fail(rc);
    }
    int w = 0, h = 0;
    developed_size(r.get(), &w, &h);
    verbose_pair("dimension is ", w, h, " pixels\n");
    const std::uint64_t sensor =
        std::uint64_t(r->sizes.raw_width) * std::uint64_t(r->sizes.raw_height);
    if (!dimensions_valid(w, h) || sensor > max_raw_pixels)
        return fail("picture too large", "too large");
    shot.shutter = r->other.shutter;
    shot.aperture = r->other.aperture;
    shot.iso = r->other.iso_speed;
    shot.focal = r->other.focal_len;
    shot.taken = r->other.timestamp;
    msg_verbose("camera is ");
    msg_verbose_more(r->idata.make);
    msg_verbose_more(" ");
    msg_verbose_more(r->idata.model);
    msg_verbose_more("\n");
    libraw_output_params_t& p = r->params;
    p.output_bps = 16;
    p.output_color = 1; // sRGB
    p.gamm[0] = 1 / 2.4;
    p.gamm[1] = 12.92;
    p.use_camera_wb = 1;
    p.no_auto_bright = 1;
    p.highlight = 0; // clipped
    p.user_qual = 3; // AHD
    if (!has_camera_white_balance(r.get())) p.use_auto_wb = 1;
    msg_verbose(p.use_auto_wb ? "white balance is automatic\n" : "white balance is as shot\n");
    msg_verbose("developing raw image: 16 bit sRGB, AHD, highlights clipped, no brightening\n");
    if ((rc = libraw_unpack(r.get())) != LIBRAW_SUCCESS) {
        if (gopro_file(data, size))
            return fail(libraw_strerror(rc), "GoPro GPR is not supported by this LibRaw");
        return fail(rc);
    }
    if (damaged) return fail("the raw data is damaged or cut short", "damaged or cut file");
    // Unpacked: the file has given LibRaw all it needs.
    *exif_carried = take_exif(data, size, w, h, shot, &metadata->exif);
    libraw_recycle_datastream(r.get());
    file->reset();
    if ((rc = libraw_dcraw_process(r.get())) != LIBRAW_SUCCESS) return fail(rc);
    if (damaged) return fail("the raw data is damaged or cut short", "damaged or cut file");
    LibRaw* const lib = static_cast<LibRaw*>(r->parent_class);
    int mw = 0, mh = 0, colors = 0, bps = 0;
    lib->get_mem_image_format(&mw, &mh, &colors, &bps);
    if (bps != 16 || (colors != 3 && colors != 1) || mw != w || mh != h)
        return fail("an unexpected developed picture", "LibRaw: an unexpected developed picture");
    msg_verbose("keeping 16 bit samples\n");
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    const std::size_t n = std::size_t(w) * std::size_t(h);
    *pixels = alloc_bytes(n * 3 * 2);
    if (!*pixels) return status_failed;
    // Straight into the bitmap (a monochrome sensor's one sample a pixel,
    // spread from the end), then LibRaw's buffers go.
    if ((rc = lib->copy_mem_image(pixels->get(), w * colors * 2, 0)) != LIBRAW_SUCCESS)
        return fail(rc);
    libraw_recycle(r.get());
    if (colors == 1) {
        auto* words = reinterpret_cast<std::uint16_t*>(pixels->get());
        for (std::size_t i = n; i-- > 0;)
            words[3 * i] = words[3 * i + 1] = words[3 * i + 2] = words[i];
    }
    out->width = w;
    out->height = h;
    out->color_type = colors == 3 ? color_rgb : color_grey;
    out->sample_depth = 16;
    return status_ok;
}

} // namespace

int raw_load(const char* name) {
    msg_verbose("libraw initializations\n");
    msg_verbose("opening file for reading\n");
    byte_buffer file;
    std::size_t size = 0;
    if (read_file_bytes(name, &file, &size) != 0) return status_failed;
    byte_buffer pixels;
    LoadedImage image;
    // The developed picture is sRGB: no camera profile goes with it.
    Metadata metadata;
    bool exif_carried = true;
    if (develop(&file, size, &pixels, &image, &metadata, &exif_carried) != 0) return status_failed;
    if (!exif_carried) msg_verbose("exif info not carried\n");
    msg_verbose("freeing libraw object\n");
    return finish_load(std::move(pixels), image, std::move(metadata));
}

const char* raw_libraries() {
    static const std::string text = std::string("LibRaw - camera raw software ") +
                                    libraw_version() + "\nlibexiv2 - metadata software " +
                                    Exiv2::version() + "\n";
    return text.c_str();
}

} // namespace quenfix

// What the program takes from this file when it is a module of its own.
extern "C" const quenfix::RawModule quenfix_raw_module = {
    quenfix::format_module_version, quenfix::raw_load, quenfix::raw_libraries};
// Its version, read from the file before it is loaded.
extern "C" [[gnu::used]] const char quenfix_raw_mark[] = "quenfix-module:" QUENFIX_MODULE_TABLES;
