/*
 * Builds one text of newline-ended entries from the libraries' own version calls, with build-time
 * macros for libjpeg-turbo and OpenMP. The HEIF and raw entries come from other modules, and a
 * null from either is replaced by a fixed text saying that it is not available.
 */
#include "imageio/versions.h"

#include <cstdio>
#include <jpeglib.h>
#include <lcms2.h>
#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include "imageio/heif.h"
#include "imageio/raw.h"

namespace quenfix {

namespace {

// "4.5.0" from libtiff's "LIBTIFF, Version 4.5.0\nCopyright ...".
std::string tiff_version() {
    std::string text = TIFFGetVersion();
    // "Version " is eight characters long, so at + 8 is the first character of the number. If no
    // newline or space follows, the search gives npos and the whole rest is kept.
    const std::size_t at = text.find("Version ");
    if (at == std::string::npos) return "?";
    text = text.substr(at + 8);
    return text.substr(0, text.find_first_of("\n "));
}

std::string dotted(unsigned major, unsigned minor, unsigned patch) {
    // A longer result would be cut at 31 characters. The caller masks its numbers to 255, so at
    // most 11 are used.
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
    return text;
}

} // namespace

std::string library_versions() {
    // libjpeg-turbo tells its version only to the programs built with it.
#define QUENFIX_TEXT(x) #x
// Two steps are needed because # does not expand its argument: QUENFIX_TEXT alone would print the
// macro's name instead of its value.
#define QUENFIX_STRING(x) QUENFIX_TEXT(x)
    std::string text = "libjpeg-turbo - JPEG software " QUENFIX_STRING(LIBJPEG_TURBO_VERSION) "\n";
    text += std::string("libpng - PNG software ") + png_get_libpng_ver(nullptr) + "\n";
    text += std::string("zlib - Compression library ") + zlibVersion() + "\n";
    text += std::string("OpenJPEG - JPEG 2000 software ") + opj_version() + "\n";
    text += "libtiff - TIFF software " + tiff_version() + "\n";
    // The version is packed with eight bits for each part: 0x010302 gives 1.3.2.
    const int webp = WebPGetDecoderVersion();
    text += "libwebp - WebP software " +
            dotted(unsigned(webp >> 16) & 255, unsigned(webp >> 8) & 255, unsigned(webp) & 255) +
            "\n";
    const char* heif = heif_libraries();
    text += heif
                ? heif
                : "libheif - HEIF and AVIF software, not available (its module cannot be loaded)\n";
    const char* raw = raw_libraries();
    text += raw ? raw
                : "LibRaw - camera raw software, not available (its module cannot be loaded)\n"
                  "libexiv2 - metadata software, not available (its module cannot be loaded)\n";
    const int cms = cmsGetEncodedCMMversion(); // 2140 for 2.14
    // For 2140, 2140 / 1000 gives 2 and 2140 / 10 % 100 gives 14; the last digit is dropped.
    text += "lcms2 - colour management " + std::to_string(cms / 1000) + "." +
            std::to_string(cms / 10 % 100) + "\n";
    // _OPENMP is the year and month of the OpenMP version the run time
    // implements.
    const char* openmp = _OPENMP >= 202011   ? "5.1"
                         : _OPENMP >= 201811 ? "5.0"
                         : _OPENMP >= 201511 ? "4.5"
                         : _OPENMP >= 201307 ? "4.0"
                                             : "3.1";
    text += std::string("libgomp - OpenMP ") + openmp + " (" + std::to_string(_OPENMP) + ")\n";
    return text;
#undef QUENFIX_STRING
#undef QUENFIX_TEXT
}

} // namespace quenfix
