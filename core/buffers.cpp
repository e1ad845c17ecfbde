#include "core/buffers.h"
#include "core/status.h"

namespace quenfix {

int read_file_bytes(const char* name, byte_buffer* block, std::size_t* size) {
    file_ptr file = open_file(name, "rb");
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return status_failed;
    const long length = std::ftell(file.get());
    if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return status_failed;
    byte_buffer data = alloc_bytes(std::size_t(length));
    if (!data) return status_failed;
    if (std::fread(data.get(), 1, std::size_t(length), file.get()) != std::size_t(length))
        return status_failed;
    *block = std::move(data);
    *size = std::size_t(length);
    return status_ok;
}

int write_file_bytes(const char* name, const std::uint8_t* data, std::size_t size) {
    file_ptr file = open_file(name, "wb");
    if (!file) return status_failed;
    const bool written = std::fwrite(data, 1, size, file.get()) == size;
    return close_written(file) && written ? 0 : 1;
}

} // namespace quenfix
