// Owners for the C resources that the codecs use: heap blocks from malloc and
// stdio streams. Allocation failures give an empty owner, never an exception.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quenfix {

// The owner of a C library's object, released with that library's own
// function: c_ptr<TIFF, TIFFClose>.
template <auto release> struct c_deleter {
    template <class T> void operator()(T* p) const noexcept { release(p); }
};
template <class T, auto release> using c_ptr = std::unique_ptr<T, c_deleter<release>>;

using byte_buffer = std::unique_ptr<std::uint8_t[], c_deleter<std::free>>;

// Asks for huge pages under a large block (a picture): its first writes
// then fault in 2 MiB at a time, and freeing it unmaps a few pages instead
// of thousands (some milliseconds of a 12-megapixel photo on 15 threads).
void advise_large(void* p, std::size_t size);
constexpr std::size_t large_block = std::size_t(8) << 20;

inline byte_buffer alloc_bytes(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p && size >= large_block) advise_large(p, size);
    return byte_buffer(static_cast<std::uint8_t*>(p));
}
inline byte_buffer alloc_zeroed_bytes(std::size_t size) {
    return byte_buffer(static_cast<std::uint8_t*>(std::calloc(size ? size : 1, 1)));
}

using file_ptr = c_ptr<std::FILE, std::fclose>;

// The owner of a descriptor: closed when it goes (-1: none).
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int descriptor) : fd(descriptor) {}
    ~fd_owner();
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
};

// A descriptor for reading a regular file, opened without blocking (a FIFO
// would hang the open, a device never end), or -1.
int open_regular(const char* name);

// While a HeldSource lives, opening its name for reading (open_regular,
// open_file with "rb", read_file_bytes) gives a new descriptor of the file
// it holds open, at its start, instead of opening the name again: a source
// is opened once for its recognition and its reader, and the reader reads
// the very file that was recognised, whatever has been renamed since. One
// is held at a time.
struct HeldSource {
    HeldSource(const char* name, int fd);
    ~HeldSource();
    HeldSource(const HeldSource&) = delete;
    HeldSource& operator=(const HeldSource&) = delete;
};

// Opens a file as fopen does; for reading, only a regular file, opened
// without blocking: a FIFO would hang the open and a device never end.
file_ptr open_file(const char* name, const char* mode);

// Whether the name is there but no regular file (a FIFO, a device, a
// socket, a folder).
bool exists_but_not_regular(const char* name);

// Closes a stream that was written and reports whether everything reached
// the file: buffered data is written out only now, so a full disk shows here.
inline bool close_written(file_ptr& file) {
    std::FILE* f = file.release();
    const bool ok = std::ferror(f) == 0;
    return (std::fclose(f) == 0) && ok;
}

// Reads a whole file into a new block; 0 and the block, or 1.
int read_file_bytes(const char* name, byte_buffer* block, std::size_t* size);

// Up to `size` bytes of descriptor fd from `offset` on into `into` (pread,
// again after a signal): how many there were, fewer at the file's end or
// on an error.
std::size_t read_at(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset);

// Writes a block as the whole of a new file; 0, or 1 when anything of it
// did not reach the file.
int write_file_bytes(const char* name, const std::uint8_t* data, std::size_t size);

} // namespace quenfix
