// The WebP reader (through libwebp), then the writer on what it read.
#include "imageio/webp.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".webp", quenfix::webp_load, quenfix::webp_save);
}
