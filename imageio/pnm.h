// PNM: plain and raw P1 to P6 (PBM, PGM, PPM), with comments. Samples keep
// their values (no rescaling); the precision is the bit length of maxval.
// Refuses P0 and P7 to P9 (PAM), sizes of 0 or less, files shorter than
// their samples. Writes P6 for colour and P5 of the grey value for grey.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

namespace quenfix {

struct PnmHeader {
    int type = 0; // 1 to 6
    int width = 0;
    int height = 0;
    int maxval = 0;
    int precision = 0;
    int components = 0;
    std::size_t data_offset = 0; // the first byte after the header
};

// Reads and checks the header of a PNM file held in memory; 0 and the
// header, or 1 for the first rule that fails. Raw files must hold all their
// samples, plain files at least one byte for each.
int pnm_check_header(const std::uint8_t* file, std::size_t size, PnmHeader* header);

int pnm_load(const char* name);
int pnm_save(const char* name);

// Appends a raw P5 image of one byte a sample (for MIF's component images).
void append_p5(std::vector<std::uint8_t>* out, int width, int height, const std::uint8_t* samples);

} // namespace quenfix
