/*
 * Cuts paths into pieces as views over the caller's string, then copies each piece out through one
 * bounded helper, so an overlong piece is truncated instead of overrunning its buffer. Lowercasing
 * keeps the same bound in its own loop.
 */
#include "core/paths.h"

#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace quenfix {

namespace {

void copy_piece(std::string_view piece, char* result) {
    const std::size_t n =
        piece.size() < std::size_t(max_text_length) ? piece.size() : std::size_t(max_text_length);
    // An empty view may carry a null pointer, which memcpy must not be given. n is at most 1023,
    // so the terminator still fits.
    if (n > 0) std::memcpy(result, piece.data(), n);
    result[n] = '\0';
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

void path_directory(const char* path, char* result) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    // "/a/b.jpg" gives "/a/"; a path without a slash gives an empty string.
    copy_piece(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1),
               result);
}

void path_file_name(const char* path, char* result) {
    copy_piece(file_name_of(path), result);
}

void path_extension(const char* path, char* result) {
    const std::string_view p(path);
    const std::size_t dot = p.rfind('.');
    copy_piece(dot == std::string_view::npos ? std::string_view() : p.substr(dot), result);
}

void path_base_name(const char* path, char* result) {
    const std::string_view name = file_name_of(path);
    const std::size_t dot = name.rfind('.');
    // "a/b.tar.gz" gives "b.tar".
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

int file_exists(const char* path) {
    struct stat st;
    // lstat examines a link itself; stat would follow it and miss a dangling one.
    return ::lstat(path, &st) == 0 ? 1 : 0;
}

} // namespace quenfix
