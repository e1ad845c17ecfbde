// The camera raw reader (LibRaw's identification, unpacking and
// development, then the EXIF through libexiv2), then the 16-bit PNG writer
// on what it developed.
#include "imageio/png.h"
#include "imageio/raw.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qfuzz::load_then_save(data, size, ".dng", quenfix::raw_load, quenfix::png_save);
}
