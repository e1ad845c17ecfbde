// The HEIF and AVIF reader (through libheif), then the AVIF writer on what
// it read.
#include "imageio/heif.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".avif", quenfix::heif_load, quenfix::avif_save);
}
