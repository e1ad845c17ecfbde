// TIFF files through libtiff: the first image of a file, any kind libtiff
// decodes; written as 8-bit grey or RGB (with alpha), Deflate-compressed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imageio/registry.h"
#include "imageio/tiff_structure.h"

namespace quenfix {

int tiff_load(const char* name);
int tiff_save(const char* name);

// The pixel count of the first image, from its directory when it lies in
// the first bytes (classic or BigTIFF), else 0.
std::uint64_t tiff_pixels(const std::uint8_t* head, std::size_t size);

// The bitmap a file's first image loads into, from IFD0's BitsPerSample,
// SamplesPerPixel and PhotometricInterpretation.
PixelLayout tiff_layout(const std::uint8_t* head, std::size_t size);

// The same, from a file's first bytes and a second window (see
// TiffStructure).
std::uint64_t tiff_pixels_in(const TiffStructure& t);
PixelLayout tiff_layout_in(const TiffStructure& t);

} // namespace quenfix
