// TIFF files through libtiff: the first image of a file, any kind libtiff
// decodes; written as 8-bit grey or RGB (with alpha), Deflate-compressed.
#pragma once

namespace quenfix {

int tiff_load(const char* name);
int tiff_save(const char* name);

} // namespace quenfix
