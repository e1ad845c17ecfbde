#include "frontend/output_name.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/image_state.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "imageio/registry.h"

namespace quenfix {

namespace {

// Appends piece to out (holding *length characters); false when the result
// would pass the longest name a buffer can hold.
bool append(char* out, int* length, std::string_view piece) {
    if (*length + piece.size() > std::size_t(max_text_length)) return false;
    if (!piece.empty()) std::memcpy(out + *length, piece.data(), piece.size());
    *length += static_cast<int>(piece.size());
    out[*length] = '\0';
    return true;
}

const char* forced_extension() {
    if (run_options.out_jpg) return ".jpg";
    if (run_options.out_jp2) return ".jp2";
    if (run_options.out_png) return ".png";
    if (run_options.out_bmp) return ".bmp";
    if (run_options.out_tif) return ".tif";
    if (run_options.out_webp) return ".webp";
    if (run_options.out_heic) return ".heic";
    if (run_options.out_avif) return ".avif";
    return nullptr;
}

// A source whose name is of a format that has no writer.
bool source_read_only(const char* source) {
    const FormatRow* named = format_row(format_from_name(source));
    return named && !named->save;
}

} // namespace

int build_output_name(const char* source, char* result) {
    char directory[text_capacity];
    char base[text_capacity];
    char extension[text_capacity];
    path_directory(source, directory);
    path_file_name(source, base);
    if (std::strchr(base, '.') == nullptr) {
        // No extension of its own: the whole file name is the base, so a dot in
        // a directory above it never leaks into the output name.
        extension[0] = '\0';
    } else {
        path_base_name(source, base);
        path_extension(source, extension);
    }

    int length = 0;
    result[0] = '\0';
    const char* ext = forced_extension();
    // A format read only (camera raw) cannot be written back: JPEG then,
    // and never over another file (--overwrite has no source to replace).
    const bool read_only = source_read_only(source);
    if (!ext && read_only) ext = ".jpg";
    const bool replacing = run_options.overwrite && !read_only;
    if (!append(result, &length, run_options.output_dir_set ? run_options.output_dir : directory) ||
        !append(result, &length, base) || (!replacing && !append(result, &length, "_new")) ||
        !append(result, &length, ext ? ext : extension))
        return status_name_too_long;
    return status_ok;
}

int make_output_name(const char* source, char* result) {
    if (build_output_name(source, result) != status_ok) return status_name_too_long;
    if (run_options.out_jpg) image_state.content_format = format_jpg;
    if (run_options.out_jp2) image_state.content_format = format_jp2;
    if (run_options.overwrite && !source_read_only(source)) return status_ok;
    return file_exists(result) ? status_failed : status_ok;
}

} // namespace quenfix

namespace quenfix {

// The same file however it is named: its folder's real path and its name.
std::string path_key(const std::string& path) {
    char directory[text_capacity];
    char file[text_capacity];
    path_directory(path.c_str(), directory);
    path_file_name(path.c_str(), file);
    char* real = ::realpath(directory[0] ? directory : ".", nullptr);
    std::string key = real ? std::string(real) + "/" + file : path;
    std::free(real);
    return key;
}

} // namespace quenfix
