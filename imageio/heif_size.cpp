// A HEIF file's largest picture from its boxes, without libheif (the batch
// asks it of files it has not opened yet).
#include "imageio/heif.h"

#include "imageio/boxes.h"

namespace quenfix {

std::uint64_t heif_pixels(const std::uint8_t* head, std::size_t size) {
    // The largest image spatial extent in the meta box's properties: the
    // primary image's, or a larger grid's, which is the memory to reckon.
    const Boxes file{head, size};
    Box meta, iprp, ipco, b;
    if (!file.find(0, size, "meta", &meta) || !file.find(meta.body + 4, meta.end, "iprp", &iprp) ||
        !file.find(iprp.body, iprp.end, "ipco", &ipco))
        return 0;
    std::uint64_t largest = 0;
    for (std::size_t at = ipco.body; file.at(at, ipco.end, &b); at = b.end)
        if (std::memcmp(b.type, "ispe", 4) == 0 && b.body + 12 <= b.end) {
            const std::uint64_t area =
                std::uint64_t(get_be32(head + b.body + 4)) * get_be32(head + b.body + 8);
            if (area > largest) largest = area;
        }
    return largest;
}

} // namespace quenfix
