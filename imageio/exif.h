// The EXIF segment carried from a JPEG source into JPEG output: the first
// APP1 segment of the source, if it is an EXIF one, held whole (marker, length
// and payload) and written back unchanged as the first segment of the output.
#pragma once

namespace quenfix {

// Finds and holds the source's EXIF segment; 0 when one is now held, else 1
// (--noexif, not a JPEG, no EXIF segment, a segment running past the file).
int exif_read(const char* name);

// Forgets the held segment; writes "freeing exif buffer" when one was held.
void exif_free();

} // namespace quenfix
