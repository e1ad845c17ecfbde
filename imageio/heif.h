// HEIF (HEIC) and AVIF files through libheif.
#pragma once

namespace quenfix {

int heif_load(const char* name); // either kind, whatever the contents are
int heic_save(const char* name);
int avif_save(const char* name);

} // namespace quenfix
