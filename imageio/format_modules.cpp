// The HEIF and camera raw entry points of the program, forwarded to the
// modules that hold them (see format_modules.h), each loaded on first use.
// Only the program's own folder and its ../lib/quenfix are searched, never
// the environment or the working folder, so a file named on the command
// line cannot bring code of its own.
#include "imageio/format_modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/status.h"
#include "imageio/heif.h"
#include "imageio/raw.h"

namespace quenfix {

namespace {

// The folder of the running program, or "" when it cannot be told.
std::string program_folder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = 0;
    char* slash = std::strrchr(path, '/');
    if (!slash) return "";
    *slash = 0;
    return path;
}

// The table `symbol` of module `file`, loaded once; null (with the reason
// said once) when it cannot be had.
const void* module_table(const char* file, const char* symbol, bool* tried, const void** table) {
    if (*tried) return *table;
    *tried = true;
    const std::string folder = program_folder();
    std::string path = folder + "/" + file;
    if (::access(path.c_str(), F_OK) != 0) path = folder + "/../lib/quenfix/" + file;
    void* handle = folder.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const void* found = handle ? ::dlsym(handle, symbol) : nullptr;
    std::string problem;
    if (!found) {
        const char* reason = folder.empty() ? nullptr : ::dlerror();
        problem = reason ? reason : "the program's own folder cannot be found";
    }
    if (found && std::strcmp(*static_cast<const char* const*>(found), format_module_version) != 0) {
        problem = path + ": it belongs to another version of the program";
        found = nullptr;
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
} // namespace quenfix
