#include "frontend/record.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/buffers.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"
#include "frontend/output_name.h"
#include "imageio/safe_write.h"

namespace quenfix {

namespace {

// source -> its line's decisions, none where the engine did not run for it
std::map<std::string, std::optional<Decisions>> applied;
// The lines by their resolved path, and their sources as recorded.
std::map<std::string, std::string> applied_paths;
std::vector<std::string> applied_sources;
bool one_line = false; // the record is a reference shot's: applied to every source
// In a worker: the decisions the batch sent with the file (the record itself
// is read only by the batch).
bool job_given = false;
std::optional<Decisions> job_decisions;
bool job_has_gains = false;
double job_gains[3] = {0, 0, 0};
// A --deflicker record's gains, by the line's source, applied after its
// decisions.
std::map<std::string, std::array<double, 3>> applied_gains;
// A line longer than this is no record's line (one holds a name and some
// twenty numbers).
constexpr std::size_t max_record_line = std::size_t(1) << 20;

} // namespace

// An empty path means that no record was asked for.
bool record_wanted() {
    return run_options.record[0] != '\0';
}

namespace {
void unlock_record();
}

int record_write(const std::vector<FileOutcome>& entries) {
    std::string text;
    for (const FileOutcome& e : entries)
        text += outcome_line(e) + "\n";
    const int rc = write_whole_file(
        run_options.record, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    unlock_record();
    return rc;
}

namespace {

// The lock beside the record, held (flock) from the start of the run until
// the record is written, then removed.
int lock_fd = -1;
std::string lock_path;

bool lock_record(const std::string& record) {
    const std::string path = record + ".lock";
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return true; // a folder that takes no lock: the run goes on as before
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // The lock counts only while its name is still this file: a run
        // that ended has removed it, and a third may have made a new one.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock_fd = fd;
            lock_path = path;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void unlock_record() {
    if (lock_fd < 0) return;
    ::unlink(lock_path.c_str());
    ::close(lock_fd);
    lock_fd = -1;
}

} // namespace

void record_release() {
    unlock_record();
}

int record_prepare(const std::vector<std::string>& sources) {
    if (!record_wanted()) return status_ok;
    const std::string record = run_options.record;
    auto refuse = [&record](const char* why) {
        msg_error("error: record ");
        msg_error(record.c_str());
        msg_error(why);
        return status_failed;
    };
    const std::string key = path_key(record);
    for (const std::string& source : sources) {
        char output[text_capacity];
        if (path_key(source) == key ||
            (build_output_name(source.c_str(), output) == status_ok && path_key(output) == key))
            return refuse(" is a source or an output of the run\n");
    }
    // It replaces only a record: an empty file or one whose first line is one.
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0) {
        char head[12] = {};
        file_ptr f = S_ISREG(st.st_mode) ? open_file(record.c_str(), "rb") : nullptr;
        const std::size_t got = f ? std::fread(head, 1, 11, f.get()) : 0;
        if (!S_ISREG(st.st_mode) || (got > 0 && std::strncmp(head, "{\"source\":", 10) != 0))
            return refuse(" is not a record of quenfix, not replaced\n");
    }
    // Its folder must take it, as an output folder must: a run that could
    // not write its record at the end would have processed every file.
    const std::size_t slash = record.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : record.substr(0, slash);
    struct stat fst {};
    const char* why = ::stat(folder.c_str(), &fst) != 0       ? " does not exist\n"
                      : !S_ISDIR(fst.st_mode)                 ? " is not a folder\n"
                      : ::access(folder.c_str(), W_OK | X_OK) ? " cannot be written\n"
                                                              : nullptr;
    if (why) {
        refuse(" cannot be written\n");
        msg_error(("error: the record's folder " + folder + why).c_str());
        return status_failed;
    }
    // One run at a time writes a record: a second would lose the first's
    // lines when it replaces the file.
    if (!lock_record(record)) return refuse(" is in use by another run\n");
    return status_ok;
}

int apply_load(const char* path) {
    applied.clear();
    applied_gains.clear();
    applied_paths.clear();
    applied_sources.clear();
    one_line = false;
    byte_buffer data;
    std::size_t size = 0;
    if (read_file_bytes(path, &data, &size) != 0) {
        msg_error("error: the record ");
        msg_error(path);
        msg_error(" cannot be read\n");
        return status_failed;
    }
    const std::string_view all(reinterpret_cast<const char*>(data.get()), size);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        ++lines;
        FileOutcome o;
        std::string resolved;
        if (line.size() > max_record_line || !outcome_read(line, &o, &resolved)) {
            msg_error("error: the record ");
            msg_error(path);
            msg_error(" is malformed at line ");
            msg_error_number(int(lines));
            msg_error("\n");
            return status_failed;
        }
        applied[o.name] = o.engine ? std::optional<Decisions>(o.adjust.decisions) : std::nullopt;
        if (o.in_series)
            applied_gains[o.name] = {o.gain.ln_gain[0], o.gain.ln_gain[1], o.gain.ln_gain[2]};
        if (!resolved.empty()) applied_paths[resolved] = o.name;
        applied_sources.push_back(o.name);
    }
    if (lines == 0) {
        msg_error("error: the record ");
        msg_error(path);
        msg_error(" holds no line\n");
        return status_failed;
    }
    one_line = lines == 1;
    return status_ok;
}

bool apply_wanted() {
    return run_options.apply[0] != '\0';
}

namespace {

// The record's line for a source (its key in `applied`), or null.
const std::string* applied_line_for(const std::string& source) {
    auto key = [](std::map<std::string, std::optional<Decisions>>::const_iterator it) {
        return it != applied.end() ? &it->first : nullptr;
    };
    // A one-line record is applied to every source.
    if (one_line) return key(applied.begin());
    // The name as given; else the same file, however it is named now.
    auto it = applied.find(source);
    if (it != applied.end()) return key(it);
    const auto same = applied_paths.find(path_key(source));
    if (same != applied_paths.end()) return key(applied.find(same->second));
    // A file of a named folder: its path below the folder, when exactly one
    // line's source ends so (the folder moved, or was recorded by another
    // name).
    const std::size_t offset = tree_offset(source);
    if (offset == 0 || offset >= source.size()) return nullptr;
    std::string below(1, '/');
    below.append(source, offset, std::string::npos);
    const std::string* found = nullptr;
    for (const std::string& s : applied_sources)
        if (s.size() >= below.size() &&
            s.compare(s.size() - below.size(), below.size(), below) == 0) {
            if (found && *found != s) return nullptr; // more than one: none is taken
            found = &s;
        }
    return found ? key(applied.find(*found)) : nullptr;
}

} // namespace

const Decisions* apply_decisions_for(const std::string& source) {
    if (job_given) return job_decisions ? &*job_decisions : nullptr;
    const std::string* line = applied_line_for(source);
    if (!line) return nullptr;
    const auto it = applied.find(*line);
    return it->second ? &*it->second : nullptr;
}

const double* apply_gains_for(const std::string& source) {
    if (job_given) return job_has_gains ? job_gains : nullptr;
    const std::string* line = applied_line_for(source);
    if (!line) return nullptr;
    const auto it = applied_gains.find(*line);
    return it != applied_gains.end() ? it->second.data() : nullptr;
}

void apply_take_job(const Decisions* decisions, const double* gains) {
    job_given = true;
    job_decisions = decisions ? std::optional<Decisions>(*decisions) : std::nullopt;
    job_has_gains = gains != nullptr;
    if (gains) std::copy(gains, gains + 3, job_gains);
}

} // namespace quenfix
