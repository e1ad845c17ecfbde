// Shared set-up of the fuzz targets: quiet message streams, one thread, and
// the input placed in a file, since the readers take file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qfuzz {

// Once per process: messages to /dev/null (verbose on, so the trace code
// runs too), one worker thread.
void setup();

// Writes the input to this process's scratch file with the given extension.
const std::string& input_file(const std::uint8_t* data, std::size_t size, const char* extension);

// A second scratch file name, for writers.
const std::string& output_file(const char* extension);

// The shape of every reader target: the input as a file with this
// extension, the reader, then (for an image small enough to write on every
// run) the writer; then everything is forgotten again.
int load_then_save(const std::uint8_t* data, std::size_t size, const char* extension,
                   int (*load)(const char*), int (*save)(const char*));

} // namespace qfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
