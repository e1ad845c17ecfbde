// The source list: the names of the command line, the files of a named
// folder, the pictures of a tree (-R), in the order they are processed.
#pragma once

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

} // namespace quenfix
