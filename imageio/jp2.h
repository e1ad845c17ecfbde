// JPEG 2000 files (JP2) and bare code streams through OpenJPEG. Reads sRGB,
// grey, ICC profiles of RGB or grey class, and bare code streams (3 or more
// components as RGB, fewer as grey); refuses sYCC, CMYK and unknown colour
// spaces. Writes reversible 5/3 in one layer and one tile, RGB with the
// component transform, grey as one component; quality 100 is lossless.
#pragma once

#include <cstdint>

#include "imageio/content.h"

namespace quenfix {

extern const ContentCodec jp2_codec;

// The compression ratio for a quality, so that the whole file stays within
// R x the raw size, with R = quality / 100 and R = 0.95 when none was given;
// 0 (lossless) for 100. A JP2 file's boxes take room from the code stream.
float jp2_rate(int quality, std::uint64_t raw_bytes, bool container);

// Resolution levels for an image: at most 6, and no more than its smaller
// side allows.
int jp2_resolutions(int width, int height);

} // namespace quenfix
