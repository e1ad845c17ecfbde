/*
 * Puts each fuzz input into a file, runs a reader on it and, if the picture is small, a writer,
 * then clears the shared image state for the next input. One process runs many inputs, so setup()
 * does its work once and load_then_save() resets after each, whether the load succeeded or not.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <unistd.h>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/registry.h"

namespace qfuzz {

namespace {

std::string scratch(const char* stem, const char* extension) {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // The process id keeps targets running in parallel off each other's files.
    return std::string(dir) + "/quenfix-fuzz-" + std::to_string(::getpid()) + stem + extension;
}

} // namespace

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    std::FILE* null = std::fopen("/dev/null", "w");
    quenfix::set_message_streams({null, null});
    quenfix::run_options = quenfix::RunOptions{};
    quenfix::run_options.threads = 1;
    quenfix::run_options.verbose = 1;
    quenfix::image_state.resolution_x = quenfix::image_state.resolution_y = 2835;
    quenfix::image_state.resolution_known = 1;
}

const std::string& input_file(const std::uint8_t* data, std::size_t size, const char* extension) {
    static std::string path;
    path = scratch("-in", extension);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

// Has a static path of its own, so the reference from input_file() stays valid beside it.
const std::string& output_file(const char* extension) {
    static std::string path;
    path = scratch("-out", extension);
    return path;
}

int load_then_save(const std::uint8_t* data, std::size_t size, const char* extension,
                   int (*load)(const char*), int (*save)(const char*)) {
    setup();
    const std::string& input = input_file(data, size, extension);
    // The batch's look at the header comes first, as in a run.
    quenfix::memory_needed(input.c_str());
    // At most 65536 pixels are written: 256 x 256 passes, 257 x 256 does not. The 64-bit product
    // cannot overflow as an int one could.
    if (load(input.c_str()) == 0 &&
        std::uint64_t(quenfix::image_state.width) * std::uint64_t(quenfix::image_state.height) <=
            (1u << 16))
        save(output_file(extension).c_str());
    quenfix::image_state.buffer.reset();
    quenfix::exif_free();
    quenfix::msg_library_flush("input", true);
    quenfix::run_options.quality = 0;
    return 0;
}

} // namespace qfuzz
