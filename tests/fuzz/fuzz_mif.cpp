// The content registry and its readers on input that starts as mif data
// (mutations may turn it into any other format), then the writer for what
// was recognised.
#include "imageio/content.h"
#include "imageio/registry.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".mif", quenfix::content_load, quenfix::content_save);
}
