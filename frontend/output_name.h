// Output naming: where a source's corrected picture is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quenfix {

// A source found in a folder tree (-R): the length of the folder's part of
// its name, so that with -o its output goes into the same subfolder of the
// output folder. 0 (the default) for every other source.
void set_tree_offset(const std::string& source, std::size_t offset);
std::size_t tree_offset(const std::string& source);

// Sources of one run that would write the output of an earlier one (the
// same name, or one that differs only in case): for each source, the index
// of that earlier source, or -1.
std::vector<long> find_output_owners(const std::vector<std::string>& sources);

// The earlier source whose output a source would overwrite ("" when none),
// as the run found it, for process_file.
void set_output_owner(const std::string& source, const std::string& first);
std::string output_owner(const std::string& source);

// Builds the output name for a source into result (text_capacity bytes),
// making the subfolders of the output folder a tree source needs.
// 0: may be written; 1: names an existing file (without overwrite); 255: too
// long; 2: a subfolder could not be made (or is no folder of its own).
int make_output_name(const char* source, char* result);

// The name alone: no check, no change to the image state. 0, or 255.
int build_output_name(const char* source, char* result);

// The same file however it is named: its folder's real path and its name.
std::string path_key(const std::string& path);

} // namespace quenfix
