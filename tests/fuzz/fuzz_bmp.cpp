// The BMP reader, then the writer on what it read.
#include "imageio/bmp.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".bmp", quenfix::bmp_load, quenfix::bmp_save);
}
