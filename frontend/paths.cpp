/*
 * Cuts path names into folder, base and extension, and joins them again into the name a corrected
 * picture is saved under. The cutting helpers silently shorten a piece that does not fit, while
 * the joining in make_output_name refuses a name that is too long. Once the name stands, a forced
 * JPEG or JPEG 2000 output also changes the content format in image_state, and the last step tells
 * whether the name is free.
 */
#include "frontend/paths.h"

#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "frontend/run_options.h"
#include "imageio/image_state.h"

namespace quenfix {

namespace {

// result needs room for max_text_length characters and the closing zero byte.
void copy_piece(std::string_view piece, char* result) {
    const std::size_t n =
        piece.size() < std::size_t(max_text_length) ? piece.size() : std::size_t(max_text_length);
    if (n > 0) std::memcpy(result, piece.data(), n);
    result[n] = '\0';
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Appends piece to out (holding *length characters); false when the result
// would pass the longest name a buffer can hold.
bool append(char* out, int* length, std::string_view piece) {
    // Tested before anything is copied, so a refused piece leaves out and *length as they were.
    if (*length + piece.size() > std::size_t(max_text_length)) return false;
    if (!piece.empty()) std::memcpy(out + *length, piece.data(), piece.size());
    *length += static_cast<int>(piece.size());
    out[*length] = '\0';
    return true;
}

// The first option set wins, in this order; null lets the source keep its own extension.
const char* forced_extension() {
    if (run_options.out_jpg) return ".jpg";
    if (run_options.out_jp2) return ".jp2";
    if (run_options.out_png) return ".png";
    if (run_options.out_bmp) return ".bmp";
    return nullptr;
}

} // namespace

// Keeps the trailing slash, so a file name can be appended directly: "in/a.png" gives "in/", and
// "a.png" gives an empty string.
void path_directory(const char* path, char* result) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    copy_piece(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1),
               result);
}

// Looks for the last dot in the whole path, folders included: "v1.2/scan" gives ".2/scan". The
// caller has to know first that the file name itself holds a dot.
void path_extension(const char* path, char* result) {
    const std::string_view p(path);
    const std::size_t dot = p.rfind('.');
    copy_piece(dot == std::string_view::npos ? std::string_view() : p.substr(dot), result);
}

// Cuts at the last dot only, so "in/a.tar.gz" gives "a.tar". A name without a dot gives an empty
// string, which is why make_output_name copies such a name itself.
void path_base_name(const char* path, char* result) {
    const std::string_view name = file_name_of(path);
    const std::size_t dot = name.rfind('.');
    copy_piece(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot), result);
}

void lower_copy(const char* text, char* result) {
    int i = 0;
    for (; text[i] != '\0' && i < max_text_length; ++i) {
        const char c = text[i];
        result[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    result[i] = '\0';
}

// lstat looks at a link itself, so a dangling link counts as an existing file.
int file_exists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0 ? 1 : 0;
}

int make_output_name(const char* source, char* result) {
    char directory[text_capacity];
    char base[text_capacity];
    char extension[text_capacity];
    path_directory(source, directory);
    const std::string_view name = file_name_of(source);
    if (name.find('.') == std::string_view::npos) {
        // No extension of its own: the whole file name is the base, so a dot in
        // a directory above it never leaks into the output name.
        copy_piece(name, base);
        extension[0] = '\0';
    } else {
        path_base_name(source, base);
        path_extension(source, extension);
    }

    int length = 0;
    result[0] = '\0';
    const char* ext = forced_extension();
    // The first piece that does not fit ends the chain. "in/a.png" becomes "in/a_new.png", or
    // "in/a_new.jpg" with out_jpg; an output folder takes the place of "in/", and no slash is
    // added after it.
    if (!append(result, &length, run_options.output_dir_set ? run_options.output_dir : directory) ||
        !append(result, &length, base) ||
        (!run_options.overwrite && !append(result, &length, "_new")) ||
        !append(result, &length, ext ? ext : extension))
        return status_name_too_long;

    if (run_options.out_jpg) image_state.content_format = format_jpg;
    if (run_options.out_jp2) image_state.content_format = format_jp2;
    if (run_options.overwrite) return status_ok;
    return file_exists(result) ? status_failed : status_ok;
}

} // namespace quenfix
