// HEIF (HEIC) and AVIF files through libheif.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

int heif_load(const char* name); // either kind, whatever the contents are
int heic_save(const char* name);
int avif_save(const char* name);

// The version text's line of libheif, with its decoders and encoders; null
// when its module cannot be loaded.
const char* heif_libraries();

// The pixel count of the largest image the first bytes' meta box
// describes (a grid's whole picture), or 0.
std::uint64_t heif_pixels(const std::uint8_t* head, std::size_t size);

// Whether an item's data, as the file's item locations give it, lies past
// the end of the file or of its idat box: libheif 1.15 reads such a grid's
// layout from the bytes beyond and sets up the picture they happen to give.
bool items_past_the_end(const std::uint8_t* data, std::size_t size);

} // namespace quenfix
