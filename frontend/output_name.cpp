#include "frontend/output_name.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

#include "core/image_state.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/status.h"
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

std::unordered_map<std::string, std::size_t> tree_offsets;
std::unordered_map<std::string, std::string> output_owners;

// The folders between the output folder and the file: each made as needed
// (with the umask's mode), none of them a link, so nothing is written
// outside the output folder whatever the tree holds.
bool make_subfolders(const char* result) {
    const std::string path(result);
    std::size_t at = std::strlen(run_options.output_dir);
    for (std::size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
        if (slash == at) continue;
        const std::string folder = path.substr(0, slash);
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// A source whose name is of a format that has no writer.
bool source_read_only(const char* source) {
    const FormatRow* named = format_row(format_from_name(source));
    return named && !named->save;
}

} // namespace

void set_output_owner(const std::string& source, const std::string& first) {
    if (first.empty())
        output_owners.erase(source);
    else
        output_owners[source] = first;
}

std::string output_owner(const std::string& source) {
    const auto it = output_owners.find(source);
    return it == output_owners.end() ? std::string() : it->second;
}

std::vector<long> find_output_owners(const std::vector<std::string>& sources) {
    auto lower = [](std::string key) {
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return key;
    };
    std::vector<long> owners(sources.size(), -1);
    // By the output's name in lower case: names that differ only in case
    // are one file on the file systems of cards, Windows and macOS.
    std::unordered_map<std::string, std::vector<std::size_t>> by_output;
    std::vector<std::string> source_keys(sources.size()), output_keys(sources.size());
    for (std::size_t j = 0; j < sources.size(); ++j) {
        char output[text_capacity];
        if (build_output_name(sources[j].c_str(), output) != status_ok) continue;
        source_keys[j] = path_key(sources[j]);
        output_keys[j] = path_key(output);
        std::vector<std::size_t>& earlier = by_output[lower(output_keys[j])];
        for (std::size_t i : earlier) {
            // The same source again, or one that is its own output (--overwrite
            // in place), finds that output as the one-at-a-time run does.
            if (source_keys[i] == source_keys[j] || output_keys[j] == source_keys[j]) continue;
            // Outputs that differ only in case meet only where their sources,
            // too, could not differ only in case.
            if (output_keys[i] != output_keys[j] && lower(source_keys[i]) == lower(source_keys[j]))
                continue;
            owners[j] = long(i);
            break;
        }
        earlier.push_back(j);
    }
    return owners;
}

void set_tree_offset(const std::string& source, std::size_t offset) {
    if (offset > 0 && offset < source.size()) tree_offsets[source] = offset;
}

std::size_t tree_offset(const std::string& source) {
    const auto it = tree_offsets.find(source);
    return it == tree_offsets.end() ? 0 : it->second;
}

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
    // A raw file's output carries its kind (IMG_0001.CR2: IMG_0001_cr2_new.jpg),
    // so that it meets no other source's output (the camera's own JPEG of
    // the shot, on a card whose file system ignores case).
    char kind[text_capacity] = "";
    if (read_only && extension[0] == '.') {
        kind[0] = '_';
        lower_copy(extension + 1, kind + 1);
    }
    // A file of a tree keeps its subfolder under the output folder.
    std::string subfolder;
    if (run_options.output_dir_set) {
        const std::string name(source);
        const std::size_t offset = tree_offset(name), slash = name.rfind('/');
        if (offset > 0 && slash != std::string::npos && slash >= offset)
            subfolder = name.substr(offset, slash + 1 - offset);
    }
    if (!append(result, &length, run_options.output_dir_set ? run_options.output_dir : directory) ||
        !append(result, &length, subfolder) || !append(result, &length, base) ||
        !append(result, &length, kind) || (!replacing && !append(result, &length, "_new")) ||
        !append(result, &length, ext ? ext : extension))
        return status_name_too_long;
    return status_ok;
}

int make_output_name(const char* source, char* result) {
    if (build_output_name(source, result) != status_ok) return status_name_too_long;
    if (run_options.output_dir_set && tree_offset(source) > 0 && !make_subfolders(result))
        return status_cannot_open;
    if (run_options.out_jpg) image_state.content_format = format_jpg;
    if (run_options.out_jp2) image_state.content_format = format_jp2;
    // --overwrite replaces the source, or a raw source's earlier output.
    if (run_options.overwrite) return status_ok;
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
