// Colour management through lcms2: pictures converted from their ICC
// profile to sRGB (with --srgb, or when the output cannot hold the
// profile), and CMYK samples converted to RGB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image_state.h"

namespace quenfix {

// Drops a held ICC profile whose colour space is not the picture's (a CMYK,
// Lab or unknown profile on an RGB picture, an RGB one on CMYK samples
// already converted): it does not describe these colours, and would mislead
// every reader of the output. Said in the verbose trace.
void drop_mismatched_profile();

// Whether the picture of the image state would change if converted to sRGB:
// it has a profile of its colour family that lcms2 takes and that is not
// sRGB itself. A profile lcms2 refuses is dropped here, with a verbose line.
bool picture_needs_srgb();

// Converts a picture (8 or 16 bits, grey or RGB) from the profile of its
// metadata to sRGB in place, relative colorimetric with black point
// compensation, on up to `threads` threads; the profile is dropped and the
// EXIF's ColorSpace of 65535 says sRGB. 0, or 1 when memory runs out.
int convert_to_srgb(Picture& picture, Metadata& metadata, int threads);

// n CMYK pixels (4 bytes each; `inverted`: 255 is no ink, as Adobe writes
// them) into RGB triples: through the CMYK profile when it is one lcms2
// takes, else R = (255 - C)(255 - K) / 255 rounded, and so for G with M
// and B with Y. 0, or 1 when memory runs out.
int cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t n, bool inverted, const block& profile,
                std::uint8_t* rgb, int threads);

} // namespace quenfix
