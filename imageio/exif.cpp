#include "imageio/exif.h"

#include "core/buffers.h"
#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"

namespace quenfix {

namespace {

constexpr std::uint8_t exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};

// Reads n bytes at offset; false when the file does not hold them all.
bool read_at(std::FILE* f, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    return std::fseek(f, long(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

} // namespace

int exif_read(const char* name) {
    image_state.exif_present = 0;
    if (run_options.noexif) return status_failed;
    msg_verbose("checking exif info\n");
    file_ptr file = open_file(name, "rb");
    if (!file) return status_failed;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return status_failed;
    const long end = std::ftell(file.get());
    if (end < 4) return status_failed;

    // Walk marker to marker, reading only each segment's first bytes; every
    // marker is stepped over by its length field.
    std::uint8_t s[10];
    if (!read_at(file.get(), 0, s, 2) || s[0] != 0xFF || s[1] != 0xD8) return status_failed;
    const std::uint64_t size = std::uint64_t(end);
    std::uint64_t p = 2;
    for (;;) {
        if (p + 4 > size || !read_at(file.get(), p, s, 4) || s[0] != 0xFF) return status_failed;
        if (s[1] == 0xE1) break; // only the first APP1 segment is looked at
        p += get_be16(s + 2) + 2;
        if (p >= size) return status_failed;
    }
    const std::uint32_t length = get_be16(s + 2) + 2u;
    // The segment must hold the whole identifier and lie inside the file:
    // nothing is carried from bytes that were never read.
    if (length < 10 || p + length > size || !read_at(file.get(), p + 4, s + 4, 6))
        return status_failed;
    for (int i = 0; i < 6; ++i)
        if (s[4 + i] != exif_id[i]) return status_failed;
    const std::uint64_t offset = p;

    msg_verbose("allocating memory for exif buffer\n");
    byte_buffer block = alloc_bytes(length);
    if (!block) return status_failed;
    msg_verbose("reading exif info\n");
    if (!read_at(file.get(), offset, block.get(), length)) return status_failed;
    image_state.exif_block = std::move(block);
    image_state.exif_length = int(length);
    image_state.exif_present = 1;
    return status_ok;
}

void exif_free() {
    if (image_state.exif_present) msg_verbose("freeing exif buffer\n");
    image_state.exif_block.reset();
    image_state.exif_length = 0;
    image_state.exif_present = 0;
}

} // namespace quenfix
