// MIF: a text header ("MIF", then "component" records of key=value words,
// then "end") followed by one raw PGM (P5) image per component. One
// component reads as grey, three as RGB. A component whose samples live in
// another file (data=...) is refused: a file's contents never choose which
// path the program opens. Writes one P5 component for grey, three for RGB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

struct MifComponent {
    long long tlx = 0, tly = 0, width = 0, height = 0, sampperx = 0, samppery = 0, prec = 0;
    long long sgnd = 0;
    bool has_data_reference = false;
};

struct MifHeader {
    int components = 0;
    MifComponent component[4];   // only the first 3 are ever used
    std::size_t data_offset = 0; // the first byte after the "end" line
};

// Reads the header lines; 0 and the header, or 1.
int mif_check_header(const std::uint8_t* file, std::size_t size, MifHeader* header);

int mif_load(const char* name);
int mif_save(const char* name);

} // namespace quenfix
