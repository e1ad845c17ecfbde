// What the first bytes of a TIFF-structured file say of camera raw data,
// read by the program itself: the batch and the folder listing tell a raw
// file from an ordinary TIFF, and reckon its size, without LibRaw.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

struct RawPeek {
    bool raw = false;         // a raw file by its structure
    std::uint64_t pixels = 0; // the largest picture of its directories, or 0
};

// A TIFF-headed file is raw when IFD0 holds DNGVersion, when it carries
// Canon's CR2 mark, or when any of its directories (the chain from IFD0
// and their SubIFDs) holds a colour filter array or linear raw data, or
// uses a camera maker's own raw compression.
RawPeek raw_peek(const std::uint8_t* head, std::size_t size);

} // namespace quenfix
