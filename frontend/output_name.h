// Output naming: where a source's corrected picture is written.
#pragma once

namespace quenfix {

// Builds the output name for a source into result (text_capacity bytes).
// 0: may be written; 1: names an existing file (without overwrite); 255: too long.
int make_output_name(const char* source, char* result);

// The name alone: no check, no change to the image state. 0, or 255.
int build_output_name(const char* source, char* result);

} // namespace quenfix
