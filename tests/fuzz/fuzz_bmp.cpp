// The BMP reader, then the writer on what it read.
#include "imageio/bmp.h"
#include "imageio/image_state.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    if (quenfix::bmp_load(qfuzz::input_file(data, size, ".bmp").c_str()) == 0 && qfuzz::small_image())
        quenfix::bmp_save(qfuzz::output_file(".bmp").c_str());
    qfuzz::reset();
    return 0;
}
