// Path pieces. "/" is the only directory separator.
// Every result buffer holds text_capacity bytes and is always terminated.
#pragma once

#include "core/status.h"

namespace quenfix {

void path_directory(const char* path, char* result); // up to and including the last "/"
void path_file_name(const char* path, char* result); // after the last "/"
void path_base_name(const char* path, char* result); // the file name before its last "."
void path_extension(const char* path, char* result); // from the last "." on, dot included
void lower_copy(const char* text, char* result);     // ASCII A-Z lowered, at most 1023 chars

// 1 when anything exists under the path (also an unreadable file or a dangling
// link), else 0: the output naming must never pick a name that is taken.
int file_exists(const char* path);

} // namespace quenfix
