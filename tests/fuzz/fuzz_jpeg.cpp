// The JPEG reader with its EXIF walk, then the writer, which carries the
// EXIF segment into its output. Inputs of odd size decode on two threads,
// through the colour stage that runs on the team.
#include "core/run_options.h"
#include "imageio/jpeg.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    quenfix::run_options.threads = size % 2 ? 2 : 1;
    const int rc =
        qfuzz::load_then_save(data, size, ".jpg", quenfix::jpeg_load, quenfix::jpeg_save);
    quenfix::run_options.threads = 1;
    return rc;
}
