// The PNG reader, then the writer with its in-place repacking.
#include "imageio/image_state.h"
#include "imageio/png.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    if (quenfix::png_load(qfuzz::input_file(data, size, ".png").c_str()) == 0 && qfuzz::small_image())
        quenfix::png_save(qfuzz::output_file(".png").c_str());
    qfuzz::reset();
    return 0;
}
