// JPEG reading and writing through libjpeg. Reads baseline, progressive and
// arithmetic-coded 8-bit files that decode to grey or RGB; refuses CMYK and
// YCCK files, damaged streams and streams that end before the picture does.
// Writes baseline JFIF, grey or RGB, with the source's EXIF segment first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

int jpeg_load(const char* name);
int jpeg_save(const char* name);

// A picture of RGB pixels (no padding) as a plain JPEG file, at a quality,
// nothing carried with it (the batch report's thumbnails). 0, or 1.
int jpeg_write_picture(const char* name, const std::uint8_t* rgb, int width, int height,
                       int quality);

// The pixel count that the first bytes of a file give, or 0 when they do not
// tell (for the batch's memory budget; the reader checks everything again).
std::uint64_t jpeg_pixels(const std::uint8_t* head, std::size_t size);

// JFIF resolution rules. Reading: a density unit and a density to pixels per
// metre (unit 1 dots per inch, 2 dots per centimetre; any other unit keeps
// the bare number). Writing: pixels per metre to whole dots per inch, held to
// the 16-bit field and never 0.
double jfif_to_resolution(int unit, unsigned density);
unsigned jfif_dpi_density(double pixels_per_metre);
unsigned jfif_bare_density(double value);

// The quality the writer uses for a requested one (0 = none requested).
int jpeg_quality(int requested);

} // namespace quenfix
