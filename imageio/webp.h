// WebP files through libwebp: still images with alpha, lossy or lossless.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

int webp_load(const char* name);
int webp_save(const char* name);

// The pixel count of a file's first bytes, or 0.
std::uint64_t webp_pixels(const std::uint8_t* head, std::size_t size);

} // namespace quenfix
