// The JPEG reader with its EXIF walk, then the writer, which carries the
// EXIF segment into its output.
#include "imageio/image_state.h"
#include "imageio/jpeg.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    if (quenfix::jpeg_load(qfuzz::input_file(data, size, ".jpg").c_str()) == 0 && qfuzz::small_image())
        quenfix::jpeg_save(qfuzz::output_file(".jpg").c_str());
    qfuzz::reset();
    return 0;
}
