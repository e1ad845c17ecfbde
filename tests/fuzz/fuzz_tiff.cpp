// The TIFF reader (through libtiff), then the writer on what it read.
#include "imageio/tiff.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".tif", quenfix::tiff_load, quenfix::tiff_save);
}
