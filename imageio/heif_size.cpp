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

namespace quenfix {

bool items_past_the_end(const std::uint8_t* data, std::size_t size) {
    const Boxes file{data, size};
    Box meta, iloc;
    if (!file.find(0, size, "meta", &meta) || !file.find(meta.body + 4, meta.end, "iloc", &iloc) ||
        iloc.body + 8 > iloc.end)
        return false;
    // Items of construction method 1 lie in the meta box's idat.
    Box idat;
    const std::uint64_t idat_size =
        file.find(meta.body + 4, meta.end, "idat", &idat) ? idat.end - idat.body : 0;
    std::size_t p = iloc.body;
    const int version = data[p];
    p += 4;
    const int offset_size = data[p] >> 4, length_size = data[p] & 15;
    const int base_size = data[p + 1] >> 4, index_size = version >= 1 ? data[p + 1] & 15 : 0;
    p += 2;
    // A field of n bytes (0, 4 or 8), big-endian; false past the box.
    auto field = [&](int n, std::uint64_t* v) {
        if (n != 0 && n != 4 && n != 8) return false;
        if (p + std::size_t(n) > iloc.end) return false;
        *v = 0;
        for (int k = 0; k < n; ++k)
            *v = (*v << 8) | data[p++];
        return true;
    };
    std::uint64_t items = 0;
    if (!field(version < 2 ? 0 : 4, &items)) return false;
    if (version < 2) {
        if (p + 2 > iloc.end) return false;
        items = get_be16(data + p), p += 2;
    }
    for (std::uint64_t i = 0; i < items; ++i) {
        p += version < 2 ? 2 : 4; // item_ID
        int method = 0;
        if (version >= 1) {
            if (p + 2 > iloc.end) return false;
            method = data[p + 1] & 15;
            p += 2;
        }
        p += 2; // data_reference_index
        std::uint64_t base = 0;
        if (p > iloc.end || !field(base_size, &base) || p + 2 > iloc.end) return false;
        const std::size_t extents = get_be16(data + p);
        p += 2;
        for (std::size_t e = 0; e < extents; ++e) {
            std::uint64_t index = 0, offset = 0, length = 0;
            if (!field(index_size, &index) || !field(offset_size, &offset) ||
                !field(length_size, &length))
                return false;
            // Data in the file (method 0) must lie in it, data in idat
            // (method 1: a grid's layout) in idat; a length of 0 is the rest.
            const std::uint64_t room = method == 0 ? size : method == 1 ? idat_size : UINT64_MAX;
            if (base > room || offset > room - base || length > room - base - offset) return true;
        }
    }
    return false;
}

} // namespace quenfix
