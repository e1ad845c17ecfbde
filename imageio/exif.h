// The EXIF segment (image_state.metadata.exif): read from a JPEG source's
// first APP1 segment, or built from another format's TIFF structure, held
// whole (marker, length and payload) and written back as the first segment
// of a JPEG output; the other formats that hold EXIF take its TIFF part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenfix {

// The source's EXIF segment into *segment (emptied first); 0 when one was
// found, else 1 (not a JPEG, no EXIF segment, a segment running past the
// file). Taken with --noexif too, for its orientation; the writers leave
// it out then.
int exif_read(const char* name, std::vector<std::uint8_t>* segment);

// A TIFF structure from another format (PNG's eXIf chunk) as the EXIF
// segment a JPEG would carry, into *segment; 0, or 1 when it is empty or too
// large for one. exif_hold_tiff makes it the image state's held segment.
int exif_segment_of_tiff(const std::uint8_t* tiff, std::size_t size,
                         std::vector<std::uint8_t>* segment);
int exif_hold_tiff(const std::uint8_t* tiff, std::size_t size);

// The orientation (1 to 8) that IFD0 of an EXIF segment gives, or 0 when it
// gives none. Every read is checked against the segment's bounds.
int exif_orientation(const std::uint8_t* segment, std::size_t size);

// In place, same length: orientation 1, and the Exif IFD's pixel dimensions
// (0xA002, 0xA003) set to width and height where present and where they fit
// their type. Returns whether the orientation was written.
bool exif_mark_upright(std::uint8_t* segment, std::size_t size, std::uint32_t width,
                       std::uint32_t height);

// In place: only the Exif IFD's pixel dimensions, as above (a resized
// picture whose orientation tag still holds).
void exif_set_dimensions(std::uint8_t* segment, std::size_t size, std::uint32_t width,
                         std::uint32_t height);

// In place: an Exif IFD ColorSpace of 65535 (uncalibrated) becomes 1
// (sRGB), for pictures converted to sRGB.
void exif_mark_srgb(std::uint8_t* segment, std::size_t size);

// What a TIFF file carries of a held EXIF segment: IFD0's descriptive text
// tags (camera, date, author...), and the Exif and GPS IFDs laid out anew to
// be appended to a file at a given offset, in the segment's byte order.
// MakerNote and the interoperability IFD are left out: their contents hold
// offsets of their own, which a move would break.
struct ExifForTiff {
    bool big_endian = false;
    std::vector<std::pair<std::uint32_t, std::string>> texts; // IFD0's ASCII tags
    bool has_exif = false, has_gps = false;
};
bool exif_for_tiff(const std::uint8_t* segment, std::size_t size, ExifForTiff* out);

// The Exif IFD (gps false) or the GPS IFD with its values, laid out to
// start at file offset `at` (even) in the segment's byte order; empty when
// there is none.
std::vector<std::uint8_t> exif_ifd_moved(const std::uint8_t* segment, std::size_t size, bool gps,
                                         std::uint32_t at);

// Forgets the held segment; writes "freeing exif buffer" when one was held.
void exif_free();

} // namespace quenfix
