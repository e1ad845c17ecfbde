// Output naming: where a source's corrected picture is written.
#pragma once

#include <string>

namespace quenfix {

// Builds the output name for a source into result (text_capacity bytes).
// 0: may be written; 1: names an existing file (without overwrite); 255: too long.
int make_output_name(const char* source, char* result);

// The name alone: no check, no change to the image state. 0, or 255.
int build_output_name(const char* source, char* result);

// The same file however it is named: its folder's real path and its name.
std::string path_key(const std::string& path);

} // namespace quenfix
