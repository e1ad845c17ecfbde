// The PNG reader, then the writer with its in-place repacking.
#include "imageio/png.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".png", quenfix::png_load, quenfix::png_save);
}
