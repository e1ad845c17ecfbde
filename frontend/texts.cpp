/*
 * Prints the program's longer console texts (version, licence, description and help) through
 * msg_normal. Each text is a static table of string literals closed by nullptr, and one shared
 * loop walks the table and hands over entry after entry. The version text alone goes on after its
 * table, with a string asked for at run time. The functions take no arguments and keep no state of
 * their own, so they can be called in any order or combination. To change a text, edit its table:
 * the loop needs no count.
 */
#include "frontend/texts.h"

#include "core/messages.h"
#include "imageio/versions.h"

namespace quenfix {

namespace {

// Passes on the entries until it meets the null pointer, so a table without its closing nullptr
// would be read past its end. Nothing is added between entries: each brings its own line end,
// which lets one printed line be spread over several entries. A table holding only nullptr prints
// nothing.
void print_lines(const char* const* lines) {
    for (; *lines; ++lines)
        msg_normal(*lines);
}

} // namespace

// Works in two steps: the fixed lines first, ending with the list of libraries, then the string
// that library_versions returns at the time of the call. That second part cannot sit in the table,
// which holds only literals fixed at compile time.
void print_version() {
    // QUENFIX_VERSION stands between two literals and is joined to them at compile time, so it has
    // to be a string literal itself; a plain number or a std::string there would not compile.
    static const char* const lines[] = {
        "Lumacorr\n",
        "Copyright (C) 2026 the quenfix authors\n",
        "quenfix (command-line) version - v" QUENFIX_VERSION "\n",
        "qxRGB (color-correction engine) version - v0.64\n",
        "last update = 26/09/2013\n",
        "\n",
        "The following libraries are used by this program:\n",
        "libgomp - OpenMP for parallel programming\n",
        "libopenjp2 - OpenJPEG software\n",
        "libjpeg - IJG JPEG software\n",
        "libpng - PNG software\n",
        "libz - Compression library\n",
        nullptr,
    };
    print_lines(lines);
    // Every library, with the version it runs with.
    msg_normal(library_versions().c_str());
    // The other tables carry this closing line end as their last entry. Here it must come
    // separately, because the library string is printed after the table.
    msg_normal("\n");
}

// Frames the licence with a headline in square brackets and an empty line at the end, as the
// description and the help do, so that these texts can follow one another without running
// together.
void print_license() {
    // The notice itself asks to be included in all copies of the software, so its wording has to
    // stay complete when lines are wrapped anew.
    static const char* const lines[] = {
        "[LICENSE]\n",
        "MIT License\n",
        "\n",
        "Copyright (c) 2026 the quenfix authors\n",
        "\n",
        "Permission is hereby granted, free of charge, to any person obtaining a copy\n",
        "of this software and associated documentation files (the \"Software\"), to deal\n",
        "in the Software without restriction, including without limitation the rights\n",
        "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n",
        "copies of the Software, and to permit persons to whom the Software is\n",
        "furnished to do so, subject to the following conditions:\n",
        "\n",
        "The above copyright notice and this permission notice shall be included in all\n",
        "copies or substantial portions of the Software.\n",
        "\n",
        "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n",
        "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n",
        "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n",
        "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n",
        "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n",
        "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n",
        "SOFTWARE.\n",
        "\n",
        nullptr,
    };
    print_lines(lines);
}

void print_description() {
    // These entries are pieces of running text: four of them end in a space instead of a line end,
    // and with the fifth they print as one long line. Without those trailing spaces the words on
    // both sides of a seam would stick together.
    static const char* const lines[] = {
        "[DESCRIPTION]\n",
        "Lumacorr is a tiny command-line image manipulation tool ",
        "for automatic color correction of photos. ",
        "It tries to make the picture look better. ",
        "The program does this by analyzing the input image and then sets the ",
        "most optimal contrast, gamma, color balance and saturation for it.\n",
        "\n",
        nullptr,
    };
    print_lines(lines);
}

// Prints plain text that is not generated from the option parser, so an option or default changed
// elsewhere has to be changed here by hand too.
void print_help() {
    // Descriptions start after 25 characters: 4 spaces, the short option, 3 spaces, then the long
    // option padded to 16. An option without a short form starts with 9 spaces instead. The
    // longest, --deflicker[=N], has 15 characters and leaves one space; a longer one would push
    // its description out of the column. Two literals without a comma between them, as in the line
    // on image types, form one entry.
    static const char* const lines[] = {
        "[HELP]\n",
        "USAGE: quenfix [options] [source files]\n",
        "\n",
        "The following image types are supported (thanks to OpenJPEG, JPEG, PNG, TIFF, WebP, "
        "HEIF and LibRaw):\n",
        "mif, pnm / pgm / ppm / pbm, bmp, ras, jp2, jpc, jpg, png, tif, webp, heic, avif\n",
        "camera raw (dng, cr2, cr3, nef, arw, orf, raf, rw2, pef and others) is read only:\n",
        "its output is jpg unless an output format is given\n",
        "\n",
        "Quality settings can be applied only to jp2, jpc, jpg, webp, heic, avif formats\n",
        "\n",
        "The following options are supported:\n",
        "    -h   --help          Print this help\n",
        "    -v   --version       Print version information\n",
        "    -a   --autoadjust    Auto adjust the colors of the image\n",
        "         --keepcolors    Keep strongly coloured highlights and shadows\n",
        "         --balance       Remove colour casts from the white point, gently\n",
        "         --keeptones     Keep the tones of high-key and low-key scenes\n",
        "         --strength N    Set the strength of the correction from 0 to 100%\n",
        "         --region=BOX    Measure only this part: left,top,right,bottom in pixels or %\n",
        "         --deflicker[=N] Smooth a series' colours from file to file (time-lapse, burst)\n",
        "    -o   --output DIR    Set output directory\n",
        "         --overwrite     Overwrite mode, the original source file is replaced\n",
        "         --skipexisting  Skip a source whose output file exists, silently\n",
        "         --jpg           JPEG image output\n",
        "         --jp2           JPEG 2000 image output\n",
        "         --png           PNG image output with alpha channel support\n",
        "         --bmp           BMP image output\n",
        "         --tif           TIFF image output\n",
        "         --webp          WebP image output\n",
        "         --heic          HEIC image output\n",
        "         --avif          AVIF image output\n",
        "    -r   --resize N      Resize image taking the longer side in % or pixels\n",
        "         --rotate90      Rotate image with 90 degrees clockwise\n",
        "         --rotate180     Rotate image with 180 degrees\n",
        "         --rotate270     Rotate image with 90 degrees counter-clockwise\n",
        "         --flipx         Mirror image horizontally\n",
        "         --flipy         Mirror image vertically\n",
        "         --autorotate    Turn image upright from its EXIF orientation\n",
        "         --noexif        Save without EXIF, XMP, IPTC and comments (ICC kept)\n",
        "         --depth8        Save 8 bits per sample, also from a 16-bit source\n",
        "         --srgb          Convert colours to sRGB\n",
        "    -R   --recursive     Take the pictures of every folder below a named one\n",
        "    -q   --quality N     Set image quality from 1 to 100\n",
        "    -t   --threads N     Set number of working threads (default: autodetect)\n",
        "    -s   --silent        Silent mode, no information printed during operation\n",
        "         --quiet         ...same as above\n",
        "    -V   --verbose       Print verbose information about processing\n",
        "         --test          Print detailed test information into image\n",
        "         --report=FILE   Write an HTML report with before and after thumbnails\n",
        "         --record=FILE   Write every file's result and decisions as JSON lines\n",
        "         --apply=FILE    Correct with the decisions of a record instead of measuring\n",
        "         --watchdog=N    Fail a file silent for so many seconds (default 1800, 0 off)\n",
        "\n",
        "EXAMPLES:\n",
        "     quenfix image.jpg\n",
        "     quenfix -a -r600 -q85 *.jpg\n",
        "     quenfix mydir\n",
        "     quenfix -V --resize70% image.png\n",
        "     quenfix --quality60 image.jp2\n",
        "\n",
        "REMARKS:\n",
        "- auto adjust parameter is set by default without any other parameters\n",
        "- _new file name will be generated without --overwrite parameter\n",
        "- every file is processed on directory input but not recursively\n",
        "- order of parameters does not matter\n",
        "- resize value can be set in percentage too\n",
        "- resize parameter should be less or equal than original\n",
        "- resize uses the best (and slowest) resampling method\n",
        "- default jpeg compression quality is 95%\n",
        "- EXIF information is restored in jpeg images by default\n",
        "- number of threads is set to the number of online processors by default\n",
        "\n",
        nullptr,
    };
    print_lines(lines);
}

} // namespace quenfix
