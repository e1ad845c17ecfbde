// The source list and the per-file pipeline: load, name, correct, transform,
// save, with the progress line and every per-file error message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imageio/registry.h"

namespace quenfix {

struct SourceList {
    std::vector<std::string> names; // in the order they were added
    // The look the listing took at a tree's file, which the batch reckons
    // its memory from instead of opening it again.
    std::map<std::string, Probe> probes;
    bool listing_failed = false; // a folder of a tree could not be read (said then)
};

extern SourceList source_list;

// Adds a file name, or the files that a directory holds directly (never its
// subdirectories). 0 added; 255 a directory name too long to join.
int add_source(const char* name);

// Runs one file through the pipeline; 0 written, 1 any step failed.
int process_file(const char* name);

} // namespace quenfix
