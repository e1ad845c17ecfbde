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
std::string temporary_prefix(const char* final_name, long pid) {
    return directory_of(final_name) + ".quenfix-" + std::to_string(pid) + "-";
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
    std::string pattern = temporary_prefix(final_name, long(::getpid())) + "XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return status_failed;
    ::close(fd);
    arm(pattern);
    *temp_path = std::move(pattern);
    return status_ok;
}

void abandon_output(const std::string& temp_path) {
    ::unlink(temp_path.c_str());
    disarm();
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
    mode_t mode = creation_mode;
    struct stat existing;
    if (replace && ::stat(final_name, &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;

    const int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);

    if (ok) {
        if (defer_after_commit) deferring = 1;
        if (replace) {
            ok = ::rename(temp_path.c_str(), final_name) == 0;
        } else if (::link(temp_path.c_str(), final_name) == 0) {
            // link never replaces: a file that appeared since the name was
            // checked stays as it is.
            ::unlink(temp_path.c_str());
        } else if (errno == EEXIST) {
            ok = false;
        } else {
            // File systems without hard links: check once more, then rename.
            struct stat st;
            ok = ::lstat(final_name, &st) != 0 && ::rename(temp_path.c_str(), final_name) == 0;
        }
    }
    if (!ok) ::unlink(temp_path.c_str());
    disarm();
    return ok ? status_ok : status_failed;
}

} // namespace quenfix
