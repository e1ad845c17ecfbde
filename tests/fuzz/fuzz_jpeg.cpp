// The JPEG reader with its EXIF walk, then the writer, which carries the
// EXIF segment into its output.
#include "imageio/jpeg.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".jpg", quenfix::jpeg_load, quenfix::jpeg_save);
}
