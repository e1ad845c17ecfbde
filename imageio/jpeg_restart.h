// A JPEG decoded in chunks on several threads where its restart markers
// allow: each chunk of whole MCU rows, with the rows around it that chroma
// upsampling reads, is made into a JPEG of its own (the file's tables, a
// frame of the chunk's height, its restart intervals renumbered) and
// decoded on its own thread, so that the bitmap is byte for byte that of
// the whole file's decode (jpeg_restart.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

// Decodes a baseline, Huffman-coded, single-scan JPEG held in memory (one
// grey or three YCbCr components, 8 bits) whose restart intervals let
// chunks begin on MCU rows, into `into`: rows of 3 x width bytes, a grey
// file's samples in the first third of each row, as the serial reader puts
// them. 0 when every chunk decoded without a word from libjpeg; 1 when the
// file does not qualify or its markers do not add up (a restart marker
// missing, extra or misnumbered, an interval count that does not match the
// frame, no end) or any chunk failed or warned: the caller then decodes the
// whole file as it would have.
int read_in_chunks(const std::uint8_t* file, std::size_t size, std::uint8_t* into, int width,
                   int height, int threads);

} // namespace quenfix
