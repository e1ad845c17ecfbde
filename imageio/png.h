// PNG reading and writing through libpng. Reads 8-bit grey, RGB, grey with
// alpha and RGB with alpha; refuses palette images and every other bit depth.
// Writes the image's own colour type, alpha plane included, with a pHYs chunk.
#pragma once

namespace quenfix {

int png_load(const char* name);
int png_save(const char* name);

} // namespace quenfix
