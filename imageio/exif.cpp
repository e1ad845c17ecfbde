#include "imageio/exif.h"

#include "core/buffers.h"
#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"

#include <cstring>
#include <utility>

namespace quenfix {

namespace {

constexpr std::uint8_t exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};

// Reads n bytes at offset; false when the file does not hold them all.
bool read_at(std::FILE* f, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    return std::fseek(f, long(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

} // namespace

int exif_read(const char* name) {
    image_state.exif_present = 0;
    // Held even when nothing is carried (--noexif): the orientation turns
    // the picture upright.
    msg_verbose("checking exif info\n");
    file_ptr file = open_file(name, "rb");
    if (!file) return status_failed;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return status_failed;
    const long end = std::ftell(file.get());
    if (end < 4) return status_failed;

    // Walk marker to marker, reading only each segment's first bytes; every
    // marker is stepped over by its length field.
    std::uint8_t s[10];
    if (!read_at(file.get(), 0, s, 2) || s[0] != 0xFF || s[1] != 0xD8) return status_failed;
    const std::uint64_t size = std::uint64_t(end);
    std::uint64_t p = 2;
    for (;;) {
        if (p + 4 > size || !read_at(file.get(), p, s, 4) || s[0] != 0xFF) return status_failed;
        if (s[1] == 0xE1) break; // only the first APP1 segment is looked at
        p += get_be16(s + 2) + 2;
        if (p >= size) return status_failed;
    }
    const std::uint32_t length = get_be16(s + 2) + 2u;
    // The segment must hold the whole identifier and lie inside the file:
    // nothing is carried from bytes that were never read.
    if (length < 10 || p + length > size || !read_at(file.get(), p + 4, s + 4, 6))
        return status_failed;
    for (int i = 0; i < 6; ++i)
        if (s[4 + i] != exif_id[i]) return status_failed;
    const std::uint64_t offset = p;

    msg_verbose("allocating memory for exif buffer\n");
    byte_buffer block = alloc_bytes(length);
    if (!block) return status_failed;
    msg_verbose("reading exif info\n");
    if (!read_at(file.get(), offset, block.get(), length)) return status_failed;
    image_state.exif_block = std::move(block);
    image_state.exif_length = int(length);
    image_state.exif_present = 1;
    return status_ok;
}

int exif_hold_tiff(const std::uint8_t* tiff, std::size_t size) {
    const std::size_t length = size + 8; // the length field, the identifier, the TIFF
    if (size < 8 || length > 0xFFFF) return status_failed;
    byte_buffer segment = alloc_bytes(length + 2);
    if (!segment) return status_failed;
    std::uint8_t* s = segment.get();
    s[0] = 0xFF;
    s[1] = 0xE1;
    s[2] = std::uint8_t(length >> 8);
    s[3] = std::uint8_t(length);
    std::memcpy(s + 4, exif_id, 6);
    std::memcpy(s + 10, tiff, size);
    image_state.exif_block = std::move(segment);
    image_state.exif_length = int(length + 2);
    image_state.exif_present = 1;
    return status_ok;
}

namespace {

// The TIFF structure of a held segment: every read and write is checked
// against its end.
struct Tiff {
    std::uint8_t* p;
    std::size_t n;
    bool big_endian;
    bool has(std::uint64_t at, std::uint64_t bytes) const { return at + bytes <= n; }
    std::uint32_t u16(std::size_t at) const {
        return big_endian ? get_be16(p + at) : get_le16(p + at);
    }
    std::uint32_t u32(std::size_t at) const {
        return big_endian ? get_be32(p + at) : get_le32(p + at);
    }
    void put16(std::size_t at, std::uint32_t v) const {
        p[at + (big_endian ? 0 : 1)] = std::uint8_t(v >> 8);
        p[at + (big_endian ? 1 : 0)] = std::uint8_t(v);
    }
    void put32(std::size_t at, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i)
            p[at + std::size_t(big_endian ? i : 3 - i)] = std::uint8_t(v >> (24 - 8 * i));
    }
    // The 12-byte entry of tag in the IFD at offset ifd, or 0.
    std::size_t find(std::uint64_t ifd, std::uint32_t tag) const {
        if (ifd == 0 || !has(ifd, 2)) return 0;
        const std::uint32_t count = u16(std::size_t(ifd));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t e = ifd + 2 + 12 * std::uint64_t(i);
            if (!has(e, 12)) return 0;
            if (u16(std::size_t(e)) == tag) return std::size_t(e);
        }
        return 0;
    }
};

constexpr std::uint32_t type_short = 3, type_long = 4;

bool tiff_of(std::uint8_t* segment, std::size_t size, Tiff* t) {
    if (size < 10 + 8 || std::memcmp(segment + 4, exif_id, 6) != 0) return false;
    t->p = segment + 10;
    t->n = size - 10;
    if (t->p[0] == 'M' && t->p[1] == 'M')
        t->big_endian = true;
    else if (t->p[0] == 'I' && t->p[1] == 'I')
        t->big_endian = false;
    else
        return false;
    return t->u16(2) == 42;
}

// IFD0's orientation entry when it is one SHORT, or 0.
std::size_t orientation_entry(const Tiff& t) {
    const std::size_t e = t.find(t.u32(4), 0x0112);
    return e && t.u16(e + 2) == type_short && t.u32(e + 4) == 1 ? e : 0;
}

} // namespace

int exif_orientation(const std::uint8_t* segment, std::size_t size) {
    Tiff t;
    if (!tiff_of(const_cast<std::uint8_t*>(segment), size, &t)) return 0;
    const std::size_t e = orientation_entry(t);
    const std::uint32_t v = e ? t.u16(e + 8) : 0;
    return v >= 1 && v <= 8 ? int(v) : 0;
}

bool exif_mark_upright(std::uint8_t* segment, std::size_t size, std::uint32_t width,
                       std::uint32_t height) {
    Tiff t;
    if (!tiff_of(segment, size, &t)) return false;
    const std::size_t e = orientation_entry(t);
    if (!e) return false;
    t.put16(e + 8, 1);
    exif_set_dimensions(segment, size, width, height);
    return true;
}

void exif_set_dimensions(std::uint8_t* segment, std::size_t size, std::uint32_t width,
                         std::uint32_t height) {
    Tiff t;
    if (!tiff_of(segment, size, &t)) return;
    const std::size_t exif_ifd_entry = t.find(t.u32(4), 0x8769);
    if (!exif_ifd_entry) return;
    const std::uint32_t exif_ifd = t.u32(exif_ifd_entry + 8);
    // A crafted file may lay the Exif IFD over the header or IFD0: a value
    // written there would change IFD0's entry count or its orientation.
    const std::uint64_t ifd0 = t.u32(4);
    const std::uint64_t ifd0_end = ifd0 + 2 + 12 * std::uint64_t(t.u16(std::size_t(ifd0))) + 4;
    auto harmless = [&](std::uint64_t at, std::uint64_t bytes) {
        return at >= 8 && (at + bytes <= ifd0 || at >= ifd0_end);
    };
    for (auto [tag, value] : {std::pair{0xA002u, width}, std::pair{0xA003u, height}}) {
        const std::size_t d = t.find(exif_ifd, tag);
        if (!d || t.u32(d + 4) != 1) continue;
        if (t.u16(d + 2) == type_short && value <= 0xFFFF && harmless(d + 8, 2))
            t.put16(d + 8, value);
        if (t.u16(d + 2) == type_long && harmless(d + 8, 4)) t.put32(d + 8, value);
    }
}

void exif_free() {
    if (image_state.exif_present) msg_verbose("freeing exif buffer\n");
    image_state.exif_block.reset();
    image_state.exif_length = 0;
    image_state.exif_present = 0;
}

} // namespace quenfix
