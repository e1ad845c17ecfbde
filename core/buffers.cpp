/*
 * Reads and writes whole files and descriptors, reporting failure by return value. Reading by name
 * goes through open_regular, which first compares the name with the one a living HeldSource has
 * registered, so the same call yields either the held file or a fresh open. The owners declared in
 * the header close streams and free blocks on early returns.
 */
#include "core/buffers.h"

#include "core/status.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenfix {

namespace {

// Both are borrowed: the string is not copied and the descriptor is not closed here, so they must
// outlive the HeldSource.
const char* held_name = nullptr;
int held_fd = -1;

} // namespace

fd_owner::~fd_owner() {
    if (fd >= 0) ::close(fd);
}

HeldSource::HeldSource(const char* name, int fd) {
    held_name = name;
    held_fd = fd;
}

HeldSource::~HeldSource() {
    held_name = nullptr;
    held_fd = -1;
}

int open_regular(const char* name) {
    if (held_name && std::strcmp(name, held_name) == 0) {
        // A duplicate shares its file offset with held_fd, hence the rewind; two readers of the
        // held file at once would move each other's position.
        const int fd = ::fcntl(held_fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // O_NONBLOCK stays: it changes nothing for a file on disk, and a file
    // whose reads would block (/proc/kmsg) then fails alone.
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // Checks the opened descriptor, not the name, so a rename in between cannot swap the file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

file_ptr open_file(const char* name, const char* mode) {
    if (mode[0] != 'r' || std::strchr(mode, '+')) return file_ptr(std::fopen(name, mode));
    const int fd = open_regular(name);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    // Only a successful fdopen takes over the descriptor.
    if (!f) ::close(fd);
    return file_ptr(f);
}

bool exists_but_not_regular(const char* name) {
    struct stat st {};
    return ::stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

int read_file_bytes(const char* name, byte_buffer* block, std::size_t* size) {
    file_ptr file = open_file(name, "rb");
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return status_failed;
    const long length = std::ftell(file.get());
    if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return status_failed;
    // An empty file succeeds: alloc_bytes(0) still gives a block, and fread returns the 0 asked
    // for.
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
    // The close comes first in the test so that it runs even after a short write.
    return close_written(file) && written ? 0 : 1;
}

std::size_t read_at(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // 0 is the file's end; a short read loops on for the rest.
        if (n <= 0) break;
        got += std::size_t(n);
    }
    return got;
}

// The whole huge pages inside the block; the kernel may say no.
void advise_large(void* p, std::size_t size) {
    // A block at 3 MiB of 8 MiB gives a = 4 MiB and b = 10 MiB, so 6 MiB are advised.
    const std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t a = (std::uintptr_t(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t b = (std::uintptr_t(p) + size) & ~(huge - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

} // namespace quenfix
