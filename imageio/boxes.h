// The boxes of a file held in memory, as HEIF (ISO base media) and JP2
// files nest them, every one checked against the end of the box around
// it: what the readers check before their libraries see a file, and what
// the batch reckons a HEIF file's memory from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace quenfix {

struct Box {
    std::size_t body = 0, end = 0;
    char type[4] = {};
};
struct Boxes {
    const std::uint8_t* data;
    std::size_t size;
    // The box at `at`, ending by `limit`; false when there is none.
    bool at(std::size_t at, std::size_t limit, Box* b) const {
        if (at + 8 > limit) return false;
        std::uint64_t length = get_be32(data + at);
        std::size_t header = 8;
        if (length == 1) {
            if (at + 16 > limit) return false;
            length = (std::uint64_t(get_be32(data + at + 8)) << 32) | get_be32(data + at + 12);
            header = 16;
        } else if (length == 0) {
            length = limit - at;
        }
        if (length < header || length > limit - at) return false;
        b->body = at + header;
        b->end = at + std::size_t(length);
        std::memcpy(b->type, data + at + 4, 4);
        return true;
    }
    bool find(std::size_t from, std::size_t limit, const char* type, Box* found) const {
        Box b;
        for (std::size_t at_ = from; at(at_, limit, &b); at_ = b.end)
            if (std::memcmp(b.type, type, 4) == 0) {
                *found = b;
                return true;
            }
        return false;
    }
};

} // namespace quenfix
