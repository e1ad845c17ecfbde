// The content registry and its readers on input that starts as jp2 data
// (mutations may turn it into any other format), then the writer for what
// was recognised.
#include "imageio/content.h"
#include "imageio/image_state.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    if (quenfix::content_load(qfuzz::input_file(data, size, ".jp2").c_str()) == 0 && qfuzz::small_image())
        quenfix::content_save(qfuzz::output_file(".jp2").c_str());
    qfuzz::reset();
    return 0;
}
