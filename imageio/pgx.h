// PGX: one grey component, "PG", a byte order word (ML big-endian, LM little
// endian), a sign, then precision, width and height. Reads 8-bit unsigned
// grey; writes a grey image as 8-bit PGX of its grey value and refuses to
// write colour (the format has one component).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

struct PgxHeader {
    bool big_endian = true;
    bool is_signed = false;
    int precision = 0;
    int width = 0;
    int height = 0;
    std::size_t data_offset = 0;
};

// Reads and checks the header; the file must hold every sample. 0 or 1.
int pgx_check_header(const std::uint8_t* file, std::size_t size, PgxHeader* header);

int pgx_load(const char* name);
int pgx_save(const char* name);

} // namespace quenfix
