// What every reader shares: the verbose report lines and the one step that
// ends a successful load.
#pragma once

#include "core/buffers.h"
#include "core/image_state.h"

namespace quenfix {

// What a reader found, written into the image state by finish_load.
struct LoadedImage {
    int width = 0;
    int height = 0;
    int color_type = 0; // grey, RGB, either with alpha
    double resolution_x = 2835.0;
    double resolution_y = 2835.0;
    int resolution_known = 1;  // 1: pixels per metre
    int resolution_metric = 0; // 1: the file gave them per centimetre
    int sample_depth = 8;      // 16: the pixels are 16-bit samples
};

// The end of every successful load: the image state takes the new bitmap
// buffer, the image's size, colour type, depth and resolution, and the
// metadata blocks the reader found. Nothing of the state is touched before
// this, so a failed load leaves it as it was.
int finish_load(byte_buffer pixels, const LoadedImage& image, Metadata&& metadata = Metadata{});

// The readers' verbose lines: first a, " x ", b, then last (for "dimension
// is W x H pixels" and the resolution line); and "colors have N bit depth".
void verbose_pair(const char* first, int a, int b, const char* last);
void verbose_bit_depth(int bits);

} // namespace quenfix
