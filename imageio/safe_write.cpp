#include "imageio/safe_write.h"

#include "core/buffers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <set>
#include <string_view>
#include <utility>

#include "core/status.h"

namespace quenfix {

namespace {

mode_t creation_mode = 0644;

// The pending temporary file, for the signal handler: a fixed buffer and a
// flag, since the handler may only use async-signal-safe calls.
char pending_path[8192];
volatile std::sig_atomic_t pending_armed = 0;

void arm(const std::string& path) {
    if (path.size() >= sizeof pending_path) return;
    pending_armed = 0;
    std::memcpy(pending_path, path.c_str(), path.size() + 1);
    pending_armed = 1;
}

void disarm() {
    pending_armed = 0;
}

// A batch worker: from the moment an output is being moved to its name
// until its file's end is reported, an interrupt waits, so that no
// finished output goes unreported.
volatile std::sig_atomic_t defer_after_commit = 0;
volatile std::sig_atomic_t deferring = 0;
volatile std::sig_atomic_t deferred_signal = 0;

void die_by(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void on_interrupt(int sig) {
    if (deferring) {
        deferred_signal = sig;
        return;
    }
    if (pending_armed) ::unlink(pending_path);
    die_by(sig);
}

// Ends a wait begun by a commit: a signal that came meanwhile takes effect.
void stop_deferring() {
    deferring = 0;
    if (deferred_signal) die_by(deferred_signal);
}

std::string directory_of(const char* name) {
    const char* slash = std::strrchr(name, '/');
    return slash ? std::string(name, std::size_t(slash - name + 1)) : std::string();
}

// Temporary files carry the writing process's id, so that the files of a
// batch worker that died can be found and removed.
// The held folder and the file's name in it, from a temporary path that
// begin_output made.
struct Held {
    int dir = AT_FDCWD;
    std::string base;
};
Held held_of(const std::string& temp_path) {
    constexpr std::string_view prefix = "/proc/self/fd/";
    Held h;
    const std::size_t slash = temp_path.rfind('/');
    h.base = slash == std::string::npos ? temp_path : temp_path.substr(slash + 1);
    if (temp_path.compare(0, prefix.size(), prefix) == 0 && slash > prefix.size())
        h.dir = std::atoi(temp_path.c_str() + prefix.size());
    return h;
}

// Six random letters or digits for the X's that end the name.
void fill_template(std::string* name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t state = 0;
    if (state == 0) {
        struct timespec t {};
        ::clock_gettime(CLOCK_REALTIME, &t);
        state = std::uint64_t(t.tv_nsec) ^ (std::uint64_t(t.tv_sec) << 20) ^
                (std::uint64_t(::getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
    }
    for (std::size_t k = name->size() - 6; k < name->size(); ++k) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        (*name)[k] = letters[state % (sizeof letters - 1)];
    }
}

// Where outputs may go ("" anywhere): the real path of a folder.
std::string confinement;

bool inside_confinement(int dir) {
    if (confinement.empty()) return true;
    char path[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    return path_inside(path, confinement);
}

// Temporary files whose run was killed (SIGKILL leaves no time to remove
// them) are removed by the next run that writes in their folder: those of
// a process that no longer exists here, untouched for ten minutes (a
// folder shared between machines may hold a live one of another host).
std::set<std::pair<dev_t, ino_t>> swept;
void remove_stale_temporary_files(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !swept.insert({st.st_dev, st.st_ino}).second) return;
    const int copy = ::dup(dir);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0) ::close(copy);
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        constexpr std::string_view kind = ".quenfix-";
        if (name.compare(0, kind.size(), kind) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + kind.size(), &end, 10);
        if (pid <= 0 || *end != '-' || std::strlen(end + 1) != 6) continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue; // alive, or not ours to ask
        struct stat fs {};
        if (::fstatat(dir, name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fs.st_mode) ||
            now - fs.st_mtime < 600)
            continue;
        ::unlinkat(dir, name.c_str(), 0);
    }
    ::closedir(d);
}

} // namespace

void remove_temporary_files_of(const char* final_name, long pid) {
    const std::string directory = directory_of(final_name);
    const std::string prefix = ".quenfix-" + std::to_string(pid) + "-";
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlink((directory + name).c_str());
    }
    ::closedir(dir);
}

void install_write_guard() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    creation_mode = 0666 & ~mask;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

void defer_interrupts_after_commits() {
    defer_after_commit = 1;
}

void end_interrupt_deferral() {
    stop_deferring();
}

int begin_output(const char* final_name, std::string* temp_path) {
    // A new file is being written: an interrupt removes it again.
    stop_deferring();
    const std::string folder = directory_of(final_name);
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return status_failed;
    if (!inside_confinement(dir)) {
        ::close(dir);
        return status_failed;
    }
    remove_stale_temporary_files(dir);
    std::string base = ".quenfix-" + std::to_string(long(::getpid())) + "-XXXXXX";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fill_template(&base);
        fd = ::openat(dir, base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        ::close(dir);
        return status_failed;
    }
    ::close(fd);
    // The writers reach the file through the held folder: whatever happens
    // to the folder's name meanwhile, the file is written, moved to its name
    // or removed where it was made.
    std::string held = "/proc/self/fd/" + std::to_string(dir) + "/" + base;
    arm(held);
    *temp_path = std::move(held);
    return status_ok;
}

void abandon_output(const std::string& temp_path) {
    const Held h = held_of(temp_path);
    ::unlinkat(h.dir, h.base.c_str(), 0);
    disarm();
    if (h.dir >= 0) ::close(h.dir);
}

int write_whole_file(const char* name, const std::uint8_t* data, std::size_t size) {
    std::string temp;
    if (begin_output(name, &temp) != 0) return status_failed;
    if (write_file_bytes(temp.c_str(), data, size) != 0) {
        abandon_output(temp);
        return status_failed;
    }
    return commit_output(temp, name, true);
}

int commit_output(const std::string& temp_path, const char* final_name, bool replace) {
    const Held h = held_of(temp_path);
    const char* slash = std::strrchr(final_name, '/');
    const std::string name = slash ? slash + 1 : final_name;
    mode_t mode = creation_mode;
    struct stat existing;
    if (replace && ::fstatat(h.dir, name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;

    const int fd = ::openat(h.dir, h.base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // The folder must still lie where the run may write.
    ok = ok && inside_confinement(h.dir);

    if (ok) {
        if (defer_after_commit) deferring = 1;
        if (replace) {
            ok = ::renameat(h.dir, h.base.c_str(), h.dir, name.c_str()) == 0;
        } else if (::linkat(h.dir, h.base.c_str(), h.dir, name.c_str(), 0) == 0) {
            // link never replaces: a file that appeared since the name was
            // checked stays as it is.
            ::unlinkat(h.dir, h.base.c_str(), 0);
        } else if (errno == EEXIST) {
            ok = false;
        } else {
            // File systems without hard links: check once more, then rename.
            struct stat st;
            ok = ::fstatat(h.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                 ::renameat(h.dir, h.base.c_str(), h.dir, name.c_str()) == 0;
        }
    }
    if (!ok) ::unlinkat(h.dir, h.base.c_str(), 0);
    disarm();
    if (h.dir >= 0) ::close(h.dir);
    return ok ? status_ok : status_failed;
}

void confine_outputs(const char* folder) {
    confinement.clear();
    char resolved[PATH_MAX];
    if (folder && folder[0] && ::realpath(folder, resolved))
        confinement = resolved;
    else if (folder && folder[0])
        confinement = "/nonexistent/"; // nothing may be written
}

bool path_inside(const std::string& path, const std::string& root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

} // namespace quenfix
