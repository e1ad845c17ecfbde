// The per-file pipeline: load, name, correct, transform, save, with the
// progress line and every per-file error message.
#pragma once

#include "frontend/listing.h"

namespace quenfix {

// Runs one file through the pipeline; 0 written, 1 any step failed.
int process_file(const char* name);

} // namespace quenfix
