#include "frontend/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/buffers.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/status.h"
#include "frontend/output_name.h"
#include "frontend/texts.h"
#include "imageio/registry.h"

namespace quenfix {

SourceList source_list;

namespace {

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hidden(const std::string& entry) {
    return !entry.empty() && entry[0] == '.';
}

void pass_over(const std::string& path, const char* why) {
    msg_verbose("passing over ");
    msg_verbose_more(path.c_str());
    msg_verbose_more(why);
}

// A folder being walked: its identity, and its subfolders not yet entered.
struct Frame {
    dev_t device;
    ino_t inode;
    std::string relative; // its path below the tree's root, ending in "/" (the root: "")
    std::vector<std::string> folders;
};

void folder_fails(const std::string& path, int error) {
    msg_error("error: folder ");
    msg_error(path.c_str());
    msg_error(" cannot be read: ");
    msg_error(std::strerror(error));
    msg_error("\n");
    source_list.listing_failed = true;
}

// The files of the tree below folder (its path ending in "/"), as paths
// relative to it: hidden entries, links to folders, the output folder and
// what is no regular file passed over, links to files taken. Every folder
// is entered through the descriptor of the one above it, never by a path,
// and only one is held open at a time: neither depth nor path length limits
// the walk, and a folder swapped for a link meanwhile is not followed. A
// folder that cannot be read fails the run, with its reason.
void walk(const std::string& folder, std::vector<std::string>* files) {
    struct stat output {};
    const bool has_output =
        run_options.output_dir_set && ::stat(run_options.output_dir, &output) == 0;
    fd_owner current{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (current.fd < 0) {
        folder_fails(folder, errno);
        return;
    }
    std::vector<Frame> stack;
    auto enter = [&](const std::string& relative) {
        struct stat st {};
        const int copy = ::fstat(current.fd, &st) == 0 ? ::dup(current.fd) : -1;
        c_ptr<DIR, ::closedir> dir(copy >= 0 ? ::fdopendir(copy) : nullptr);
        if (!dir) {
            if (copy >= 0) ::close(copy);
            folder_fails(folder + relative, errno);
            return false;
        }
        Frame frame{st.st_dev, st.st_ino, relative, {}};
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = relative + name;
            const std::string full = folder + path;
            if (hidden(name)) {
                pass_over(full, ", hidden\n");
                continue;
            }
            struct stat es {};
            if (::fstatat(current.fd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(es.st_mode)) {
                if (has_output && es.st_dev == output.st_dev && es.st_ino == output.st_ino)
                    pass_over(full, ", the output folder\n");
                else
                    frame.folders.push_back(name);
                continue;
            }
            const bool link = S_ISLNK(es.st_mode);
            if (link && ::fstatat(current.fd, name.c_str(), &es, 0) != 0)
                es.st_mode = 0; // dangling
            if (link && S_ISDIR(es.st_mode)) {
                pass_over(full, ", a link to a folder\n");
                continue;
            }
            // A name too long for a buffer is kept, to fail with its message.
            if (!S_ISREG(es.st_mode) && full.size() <= std::size_t(text_capacity)) {
                pass_over(full, ", not a picture\n");
                continue;
            }
            files->push_back(path);
        }
        if (errno != 0) folder_fails(folder + relative, errno);
        std::reverse(frame.folders.begin(), frame.folders.end()); // taken from the back
        stack.push_back(std::move(frame));
        return true;
    };
    if (!enter("")) return;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.folders.empty()) {
            stack.pop_back();
            if (stack.empty()) break;
            // Back up through "..", which must be the folder left.
            const int up = ::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st {};
            if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != stack.back().device ||
                st.st_ino != stack.back().inode) {
                if (up >= 0) ::close(up);
                folder_fails(folder + stack.back().relative, up < 0 ? errno : ENOENT);
                return;
            }
            ::close(current.fd);
            current.fd = up;
            continue;
        }
        const std::string name = std::move(top.folders.back());
        top.folders.pop_back();
        const std::string relative = top.relative + name + "/";
        const int down =
            ::openat(current.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (down < 0) {
            folder_fails(folder + relative.substr(0, relative.size() - 1), errno);
            continue;
        }
        const int parent = current.fd;
        current.fd = down;
        if (!enter(relative)) {
            // Not entered: stay in the folder above.
            ::close(current.fd);
            current.fd = parent;
            continue;
        }
        ::close(parent);
    }
}

// A folder's listing: with --skipexisting, a file that is the output another
// file of the listing would get is finished work, not a source (no
// a_new_new.jpg from a rerun beside the sources).
void add_listing(std::vector<std::string>& paths) {
    if (run_options.skipexisting && !run_options.overwrite) {
        std::set<std::string> outputs;
        char output[text_capacity];
        for (const std::string& p : paths)
            if (build_output_name(p.c_str(), output) == status_ok) outputs.insert(path_key(output));
        std::vector<std::string> kept;
        for (std::string& p : paths)
            if (!outputs.count(path_key(p))) kept.push_back(std::move(p));
        paths = std::move(kept);
    }
    for (std::string& p : paths)
        source_list.names.push_back(std::move(p));
}

// Every file of a tree, in byte-wise order of its path relative to the
// folder; what no reader recognises (sidecars, videos, text) passed over.
void add_tree(const std::string& folder) {
    std::vector<std::string> files, kept;
    walk(folder, &files);
    std::sort(files.begin(), files.end());
    for (const std::string& relative : files) {
        const std::string path = folder + relative;
        if (path.size() <= std::size_t(text_capacity)) {
            // A camera's thumbnails beside its raw files and videos.
            char extension[text_capacity], lower[text_capacity];
            path_extension(path.c_str(), extension);
            lower_copy(extension, lower);
            if (std::strcmp(lower, ".thm") == 0) {
                pass_over(path, ", a camera's thumbnail\n");
                continue;
            }
            const Probe probe = probe_file(path.c_str());
            // What no reader recognises is passed over, unless its name says
            // it is a picture (a write the card did not finish): that fails.
            if (!probe.row && format_from_name(path.c_str()) == format_unknown) {
                pass_over(path, ", not a picture\n");
                continue;
            }
            source_list.probes[path] = probe;
        }
        set_tree_offset(path, folder.size());
        kept.push_back(path);
    }
    add_listing(kept);
}

} // namespace

int add_source(const char* name) {
    if (run_options.recursive && is_directory(name)) {
        std::string folder(name);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        add_tree(folder == "/" ? folder : folder + "/");
        return status_ok;
    }
    c_ptr<DIR, ::closedir> dir(::opendir(name));
    if (!dir) {
        source_list.names.emplace_back(name);
        return status_ok;
    }
    std::string prefix(name);
    if (prefix.size() > std::size_t(text_capacity)) {
        source_list.names.emplace_back(name); // fails in its place, with its message
        return status_ok;
    }
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';

    // Byte-wise sorted, so that every run over a folder takes (and
    // reports) its files in the same order.
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.emplace_back(entry->d_name);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> paths;
    for (const std::string& entry : entries) {
        std::string path = prefix + entry;
        // An entry whose path would not fit a name buffer is kept, to fail
        // with its message in its place.
        if (path.size() <= std::size_t(text_capacity) && is_directory(path)) continue;
        // Its path below the named folder (an applied record finds it by that).
        set_tree_offset(path, prefix.size());
        paths.push_back(std::move(path));
    }
    add_listing(paths);
    return status_ok;
}

} // namespace quenfix
