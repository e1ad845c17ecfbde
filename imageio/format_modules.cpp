// The HEIF and camera raw entry points of the program, forwarded to the
// modules that hold them (see format_modules.h), each loaded on first use.
// A module comes only from the program's own module folder, its
// ../lib/quenfix (how /usr/bin/quenfix finds /usr/lib/quenfix, and the
// build tree's bin/quenfix its lib/quenfix), never from the environment or
// the working folder. Whatever a module holds runs as whoever runs the
// program, so one is loaded only when nobody else could have put it there:
// the file and every folder on its path belong to root or to the program's
// owner and are writable by nobody else (a folder such as /tmp whose
// sticky bit keeps others from replacing what is not theirs aside), and it
// names this version of the program in its bytes, checked before anything
// of it runs. Those checks are made on the descriptors that are then
// loaded, so nothing can be swapped in between.
#include "imageio/format_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/buffers.h"
#include "core/messages.h"
#include "core/status.h"
#include "imageio/heif.h"
#include "imageio/raw.h"

namespace quenfix {

namespace {

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The running program's path, or "" when it cannot be told.
std::string program_path() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = 0;
    return path;
}

// Why a file or folder may not hold code that this program runs, or "".
std::string unsafe(const struct stat& st, uid_t owner, bool folder) {
    if (st.st_uid != 0 && st.st_uid != owner)
        return "it belongs to neither root nor the program's owner";
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && !(folder && (st.st_mode & S_ISVTX) && st.st_uid == 0))
        return "it can be written by others than its owner";
    return "";
}

// Opens the module at `path` (absolute, without links) for reading, every
// folder on the way checked; -1 with the reason in *why.
int open_checked(const std::string& path, uid_t owner, std::string* why) {
    fd_closer dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    std::size_t at = 1;
    std::string walked;
    for (;;) {
        struct stat st {};
        if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) {
            *why = (walked.empty() ? "/" : walked) + ": " + std::strerror(errno);
            return -1;
        }
        const std::string problem = unsafe(st, owner, true);
        if (!problem.empty()) {
            *why = "the folder " + (walked.empty() ? "/" : walked) + " is refused: " + problem;
            return -1;
        }
        const std::size_t slash = path.find('/', at);
        const std::string part =
            path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        walked += "/" + part;
        if (slash == std::string::npos) {
            const int fd =
                ::openat(dir.fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                *why = path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
                if (fd >= 0) ::close(fd);
                return -1;
            }
            const std::string refused = unsafe(st, owner, false);
            if (!refused.empty()) {
                ::close(fd);
                *why = path + " is refused: " + refused;
                return -1;
            }
            return fd;
        }
        const int next =
            ::openat(dir.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir.fd);
        dir.fd = next;
        at = slash + 1;
    }
}

// Whether the module's bytes name this version of the program (its mark,
// format_module_mark, ends with the version and a zero byte).
bool names_this_version(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > (std::int64_t(256) << 20))
        return false;
    const std::size_t size = std::size_t(st.st_size);
    byte_buffer bytes = alloc_bytes(size);
    if (!bytes) return false;
    if (read_at(fd, bytes.get(), size, 0) != size) return false;
    const std::string_view all(reinterpret_cast<const char*>(bytes.get()), size);
    const std::string_view mark(format_module_mark, sizeof format_module_mark); // with its zero
    return all.find(mark) != std::string_view::npos;
}

// The table `symbol` of module `file`, loaded once; null (with the reason
// said once) when it cannot be had.
const void* module_table(const char* file, const char* symbol, bool* tried, const void** table) {
    if (*tried) return *table;
    *tried = true;
    std::string problem;
    const void* found = nullptr;
    void* handle = nullptr;
    const std::string program = program_path();
    const std::size_t slash = program.rfind('/');
    struct stat self {};
    if (slash == std::string::npos || ::stat(program.c_str(), &self) != 0) {
        problem = "the program's own folder cannot be found";
    } else {
        const std::string named = program.substr(0, slash) + "/../lib/quenfix/" + file;
        char resolved[PATH_MAX];
        const std::string folder = program.substr(0, slash) + "/../lib/quenfix";
        int fd = -1;
        if (!::realpath(folder.c_str(), resolved)) {
            problem = named + ": " + std::strerror(errno);
        } else {
            fd = open_checked(std::string(resolved) + "/" + file, self.st_uid, &problem);
            if (fd >= 0 && !names_this_version(fd))
                problem = named + ": it belongs to another version of the program";
        }
        if (fd >= 0 && problem.empty()) {
            const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
            handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* reason = ::dlerror();
                problem = reason ? reason : "it cannot be loaded";
            }
        }
        // A loaded module keeps its descriptor: the loader knows a module by
        // the name it was opened by, and a second module opened by a reused
        // /proc/self/fd/N would be taken for the first.
        if (fd >= 0 && !handle) ::close(fd);
    }
    if (handle) {
        found = ::dlsym(handle, symbol);
        if (!found)
            problem = std::string(file) + " holds no " + symbol;
        else if (std::strcmp(*static_cast<const char* const*>(found), format_module_version) != 0) {
            problem = std::string(file) + ": it belongs to another version of the program";
            found = nullptr;
        }
    }
    if (!found) {
        msg_library((std::string("cannot load ") + file + ": " + problem).c_str());
        if (handle) ::dlclose(handle);
    }
    *table = found;
    return found;
}

const HeifModule* heif_module() {
    static bool tried = false;
    static const void* table = nullptr;
    return static_cast<const HeifModule*>(
        module_table("quenfix-heif.so", "quenfix_heif_module", &tried, &table));
}

const RawModule* raw_module() {
    static bool tried = false;
    static const void* table = nullptr;
    return static_cast<const RawModule*>(
        module_table("quenfix-raw.so", "quenfix_raw_module", &tried, &table));
}

} // namespace

int heif_load(const char* name) {
    const HeifModule* m = heif_module();
    return m ? m->load(name) : status_failed;
}
int heic_save(const char* name) {
    const HeifModule* m = heif_module();
    return m ? m->save_heic(name) : status_failed;
}
int avif_save(const char* name) {
    const HeifModule* m = heif_module();
    return m ? m->save_avif(name) : status_failed;
}

int raw_load(const char* name) {
    const RawModule* m = raw_module();
    return m ? m->load(name) : status_failed;
}
const char* heif_libraries() {
    const HeifModule* m = heif_module();
    return m ? m->libraries() : nullptr;
}
const char* raw_libraries() {
    const RawModule* m = raw_module();
    return m ? m->libraries() : nullptr;
}

} // namespace quenfix
