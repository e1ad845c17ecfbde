// The EXIF segment carried from a JPEG source into JPEG output.
#pragma once

namespace quenfix {

// Forgets the held segment; writes "freeing exif buffer" when one was held.
void exif_free();

} // namespace quenfix
