// The EXIF orientation reader and the upright patch, over any bytes after
// the segment's marker and length.
#include <vector>

#include "imageio/exif.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> segment(4 + size);
    segment[0] = 0xFF;
    segment[1] = 0xE1;
    segment[2] = std::uint8_t((size + 2) >> 8);
    segment[3] = std::uint8_t(size + 2);
    std::copy(data, data + size, segment.begin() + 4);
    const int before = quenfix::exif_orientation(segment.data(), segment.size());
    const bool patched = quenfix::exif_mark_upright(segment.data(), segment.size(), 4000, 3000);
    const int after = quenfix::exif_orientation(segment.data(), segment.size());
    // A patched segment reads as upright; an unpatched one as before.
    if (patched ? after != 1 : after != before) __builtin_trap();
    return 0;
}
