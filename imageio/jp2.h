// JPEG 2000 files (JP2) and bare code streams through OpenJPEG. Reads sRGB,
// grey, ICC profiles of RGB or grey class, and bare code streams (3 or more
// components as RGB, fewer as grey); refuses sYCC, CMYK and unknown colour
// spaces. Writes reversible 5/3 in one layer and one tile, RGB with the
// component transform, grey as one component; quality 100 is lossless.
#pragma once

#include <cstdint>

namespace quenfix {

// Reads a JP2 file or a bare code stream, whichever the contents are.
int jp2_load(const char* name);
// Writes a JP2 file; jpc_save a bare code stream.
int jp2_save(const char* name);
int jpc_save(const char* name);

// The pixel count that the first bytes of a file give, or 0 when they do not
// tell (for the batch's memory budget; the reader checks everything again).
std::uint64_t jp2_pixels(const std::uint8_t* head, std::size_t size);

// The compression ratio for a quality, so that the whole file stays within
// R x the raw size, with R = quality / 100 and R = 0.95 when none was given;
// 0 (lossless) for 100. A JP2 file's boxes take room from the code stream.
// extra_room: bytes of boxes beyond OpenJPEG's own (a colour profile).
float jp2_rate(int quality, std::uint64_t raw_bytes, bool container, std::uint64_t extra_room = 0);

// Resolution levels for an image: at most 6, and no more than its smaller
// side allows.
int jp2_resolutions(int width, int height);

} // namespace quenfix
