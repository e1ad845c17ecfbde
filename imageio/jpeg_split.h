// The split colour stage of a JPEG decode: on several threads the library
// hands over its YCbCr planes and the team upsamples and converts them to
// RGB, byte for byte as the library itself would (jpeg_split.cpp).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "core/buffers.h"
#include "core/levels.h"

namespace quenfix {

// What the split stage holds while it runs: owned by the caller's decoder,
// since libjpeg's errors longjmp past read_split's own locals.
struct SplitBuffers {
    byte_buffer planes;              // four chunk buffers of planes
    byte_buffer scratch;             // each thread's upsampled chroma rows
    std::vector<LevelCounts> levels; // each thread's level counts, for the level tap
};

// Whether a decompressor, set up and started for raw data or not, is one the
// split stage covers on `threads` threads: 3-component YCbCr to RGB with
// fancy upsampling, 4:2:0, 4:2:2 or 4:4:4, unscaled.
bool split_color_stage(const jpeg_decompress_struct& c, int threads);

// Reads every row of a decompressor started with raw_data_out into rgb
// (width x height x 3), on up to `threads` threads; `jump` is the buffer
// that libjpeg's error exit jumps to. When the level tap is armed the rows'
// level counts go to it. 0, or 1 (an error of the library, or no memory).
int read_split(jpeg_decompress_struct& c, std::jmp_buf& jump, SplitBuffers& buffers,
               std::uint8_t* rgb, int width, int height, int threads);

} // namespace quenfix
