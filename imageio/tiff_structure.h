// The directories of a TIFF-structured file held in memory (classic TIFF
// and BigTIFF, either byte order), every offset checked against the bytes
// held: what the batch reckons a TIFF's size from, how a camera raw file
// is told from an ordinary TIFF before any library sees the file, the EXIF
// segment's directories, and the EXIF directories a TIFF output gets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace quenfix {

struct TiffEntry {
    std::uint16_t tag = 0, type = 0;
    std::uint64_t count = 0;
    std::size_t value = 0; // where the value (or its offset) lies in the entry
};

struct TiffStructure {
    const std::uint8_t* data;
    std::size_t size;
    // A second window of the file, at far_at: where a directory lies past
    // the first bytes (writers that put IFD0 after the picture).
    const std::uint8_t* far = nullptr;
    std::size_t far_at = 0, far_size = 0;

    // Whether the n bytes at `at` lie in one window, and where.
    bool holds(std::size_t at, std::size_t n) const {
        if (at <= size && n <= size - at) return true;
        return far && at >= far_at && at - far_at <= far_size && n <= far_size - (at - far_at);
    }
    const std::uint8_t* at_ptr(std::size_t at) const {
        return at < size ? data + at : far + (at - far_at);
    }

    bool little() const { return size >= 2 && data[0] == 'I' && data[1] == 'I'; }
    bool big_tiff() const { return size >= 4 && u16(2) == 43; }
    // A TIFF header of either byte order and either kind.
    bool valid() const {
        if (size < 8) return false;
        const bool order = (data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M');
        return order && (u16(2) == 42 || (u16(2) == 43 && size >= 16));
    }
    std::uint64_t u16(std::size_t at) const {
        if (!holds(at, 2)) return 0;
        return little() ? get_le16(at_ptr(at)) : get_be16(at_ptr(at));
    }
    std::uint64_t u32(std::size_t at) const {
        if (!holds(at, 4)) return 0;
        return little() ? get_le32(at_ptr(at)) : get_be32(at_ptr(at));
    }
    std::uint64_t u64(std::size_t at) const {
        return little() ? u32(at) | (u32(at + 4) << 32) : (u32(at) << 32) | u32(at + 4);
    }
    std::uint64_t offset_at(std::size_t at) const { return big_tiff() ? u64(at) : u32(at); }

    std::uint64_t first_directory() const { return valid() ? offset_at(big_tiff() ? 8 : 4) : 0; }
    std::size_t entry_size() const { return big_tiff() ? 20 : 12; }
    std::size_t count_size() const { return big_tiff() ? 8 : 2; }

    // The number of entries of the directory at `ifd`, 0 when it does not
    // lie in the bytes held.
    std::uint64_t entries(std::uint64_t ifd) const {
        if (ifd < 8 || ifd > (std::uint64_t(1) << 62) || !holds(std::size_t(ifd), count_size()))
            return 0;
        const std::uint64_t n = big_tiff() ? u64(std::size_t(ifd)) : u16(std::size_t(ifd));
        const std::uint64_t end = ifd < size ? size : far_at + far_size;
        const std::uint64_t room = (end - ifd - count_size()) / entry_size();
        return n < room ? n : room;
    }
    TiffEntry entry(std::uint64_t ifd, std::uint64_t k) const {
        const std::size_t at = std::size_t(ifd) + count_size() + std::size_t(k) * entry_size();
        TiffEntry e;
        e.tag = std::uint16_t(u16(at));
        e.type = std::uint16_t(u16(at + 2));
        e.count = big_tiff() ? u64(at + 4) : u32(at + 4);
        e.value = at + (big_tiff() ? 12 : 8);
        return e;
    }
    // Where the entry of `tag` lies in the directory at `ifd`, or 0.
    std::size_t find(std::uint64_t ifd, std::uint16_t tag) const {
        for (std::uint64_t k = 0, n = entries(ifd); k < n; ++k)
            if (u16(std::size_t(ifd) + count_size() + std::size_t(k) * entry_size()) == tag)
                return std::size_t(ifd) + count_size() + std::size_t(k) * entry_size();
        return 0;
    }
    // The directory after the one at `ifd`, or 0.
    std::uint64_t next_directory(std::uint64_t ifd) const {
        const std::uint64_t n = entries(ifd);
        if (n == 0) return 0;
        return offset_at(std::size_t(ifd) + count_size() + std::size_t(n) * entry_size());
    }
    // The bytes of one value of this type, 0 for a type not known here.
    static std::size_t type_size(std::uint16_t type) {
        switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1; // BYTE, ASCII, SBYTE, UNDEFINED
        case 3:
        case 8:
            return 2; // SHORT, SSHORT
        case 4:
        case 9:
        case 13:
            return 4; // LONG, SLONG, IFD
        case 16:
        case 17:
        case 18:
            return 8; // LONG8, SLONG8, IFD8
        default:
            return 0;
        }
    }
    // Where value `i` of an integer entry lies, or 0 when not in the bytes.
    std::size_t value_place(const TiffEntry& e, std::uint64_t i) const {
        const std::size_t unit = type_size(e.type);
        if (unit == 0 || i >= e.count) return 0;
        const std::size_t inline_room = big_tiff() ? 8 : 4;
        std::uint64_t base = e.value;
        if (e.count > inline_room / unit) base = offset_at(e.value);
        if (base == 0 || i > (std::uint64_t(1) << 40) || base > (std::uint64_t(1) << 62) ||
            !holds(std::size_t(base + i * unit), unit))
            return 0;
        return std::size_t(base + i * unit);
    }
    // Value `i` of an integer entry (SHORT, LONG, IFD, LONG8), or 0.
    std::uint64_t value(const TiffEntry& e, std::uint64_t i = 0) const {
        const std::size_t at = value_place(e, i);
        if (at == 0) return 0;
        switch (type_size(e.type)) {
        case 1:
            return *at_ptr(at);
        case 2:
            return u16(at);
        case 4:
            return u32(at);
        default:
            return u64(at);
        }
    }
};

// Values written in a structure's byte order (little: "II").
inline void tiff_put16(std::uint8_t* p, bool little, std::uint32_t v) {
    p[little ? 1 : 0] = std::uint8_t(v >> 8);
    p[little ? 0 : 1] = std::uint8_t(v);
}
inline void tiff_put32(std::uint8_t* p, bool little, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[little ? i : 3 - i] = std::uint8_t(v >> (8 * i));
}

} // namespace quenfix
