// HEIF (HEIC) and AVIF files through libheif.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

int heif_load(const char* name); // either kind, whatever the contents are
int heic_save(const char* name);
int avif_save(const char* name);

// The pixel count of the largest image the first bytes' meta box
// describes (a grid's whole picture), or 0.
std::uint64_t heif_pixels(const std::uint8_t* head, std::size_t size);

} // namespace quenfix
