/*
 * Picks a reader or writer by the file name's extension and runs it on the one shared image_state,
 * which carries the picture from load_image to save_image. Extensions map to format codes and
 * codes to codec functions; a code without a codec row goes to content_load or content_save.
 * Saving uses the picture up: its buffer and EXIF data are released whether or not the save
 * worked, so another save needs another load.
 */
#include "imageio/image_state.h"

#include <cstring>
#include <string>
#include <string_view>

#include "frontend/messages.h"
#include "frontend/paths.h"
#include "frontend/run_options.h"
#include "frontend/status.h"
#include "imageio/bmp.h"
#include "imageio/content.h"
#include "imageio/exif.h"
#include "imageio/jpeg.h"
#include "imageio/png.h"
#include "imageio/safe_write.h"

namespace quenfix {

ImageState image_state;

namespace {

struct FormatRow {
    std::string_view extension;
    int code;
};
constexpr FormatRow format_rows[] = {
    {".mif", format_mif}, {".pnm", format_pnm},  {".pgm", format_pnm}, {".ppm", format_pnm},
    {".bmp", format_bmp}, {".ras", format_ras},  {".jp2", format_jp2}, {".jpc", format_jpc},
    {".jpg", format_jpg}, {".jpeg", format_jpg}, {".jpe", format_jpg}, {".png", format_png},
};

using codec_fn = int (*)(const char*);
struct CodecRow {
    int code;
    codec_fn load;
    codec_fn save;
};
// Formats with a reader and writer of their own; every other code goes to the
// content-recognised family.
constexpr CodecRow codec_rows[] = {
    {format_bmp, bmp_load, bmp_save},
    {format_jpg, jpeg_load, jpeg_save},
    {format_png, png_load, png_save},
};

// Null is an ordinary answer, for .ras or .jp2 as much as for format_unknown; callers then take
// the content functions.
const CodecRow* codec_for(int code) {
    for (const CodecRow& row : codec_rows)
        if (row.code == code) return &row;
    return nullptr;
}

void free_buffer_verbose() {
    msg_verbose("freeing uncompressed bitmap buffer\n");
    image_state.buffer.reset();
}

} // namespace

int format_from_name(const char* name) {
    char extension[text_capacity];
    char lower[text_capacity];
    path_extension(name, extension);
    lower_copy(extension, lower);
    // The rows are in lower case, so .JPE matches only once folded to .jpe, giving format_jpg.
    for (const FormatRow& row : format_rows)
        if (row.extension == lower) return row.code;
    return format_unknown;
}

int load_image(const char* name) {
    // Cleared before the open, so a file that cannot be opened leaves none of the previous file's
    // EXIF data behind.
    image_state.exif_present = 0;
    image_state.exif_block.reset();
    image_state.exif_length = 0;
    {
        // Separates status_cannot_open from a failed decode; the scope closes the probe before the
        // reader runs.
        file_ptr probe = open_file(name, "rb");
        if (!probe) return status_cannot_open;
    }
    msg_verbose("file exists\n");
    const CodecRow* row = codec_for(format_from_name(name));
    const int rc = row ? row->load(name) : content_load(name);
    return rc == 0 ? status_ok : status_failed;
}

int save_image(const char* name) {
    const int code = format_from_name(name);
    if (code != format_jpg) exif_free();
    const CodecRow* row = codec_for(code);
    const codec_fn save = row ? row->save : content_save;

    std::string temp;
    // The writer gets the temporary name, and commit_output runs only after it returns 0. If
    // begin_output fails, neither commit nor abandon runs, but the releases below still do.
    int rc = begin_output(name, &temp);
    if (rc == 0) {
        rc = save(temp.c_str());
        if (rc == 0)
            rc = commit_output(temp, name, run_options.overwrite != 0);
        else
            abandon_output(temp);
    }
    // EXIF data reaches only the JPEG output of its own file.
    exif_free();
    // Both branches free the buffer; a failed BMP save just omits the verbose line.
    if (rc != 0 && code == format_bmp)
        image_state.buffer.reset();
    else
        free_buffer_verbose();
    return rc == 0 ? status_ok : status_failed;
}

void verbose_pair(const char* first, int a, int b, const char* last) {
    msg_verbose(first);
    msg_verbose_number(a);
    msg_verbose_more(" x ");
    msg_verbose_number(b);
    msg_verbose_more(last);
}

void verbose_bit_depth(int bits) {
    msg_verbose("colors have ");
    msg_verbose_number(bits);
    msg_verbose_more(" bit depth\n");
}

void release_image() {
    image_state.buffer.reset();
    exif_free();
}

} // namespace quenfix
