/*
 * Reckons how many bytes a batch may use, as the smaller of the kernel's MemAvailable and the
 * tightest room among the process's control groups. In these figures 0 means unknown and not
 * empty, so a file that cannot be read drops out of the comparison. admit() then weighs a file's
 * need against such a budget.
 */
#include "frontend/memory_budget.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quenfix {

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The room that the memory control group of this process (cgroup v2, else
// v1) and every group above it leave; 0 when none is known.
std::uint64_t cgroup_memory() {
    const std::string self = read_text("/proc/self/cgroup");
    std::istringstream lines(self);
    std::uint64_t room = 0;
    auto take = [&room](std::uint64_t r) {
        // The smallest known room wins; 0 is no answer and is skipped.
        if (r && (room == 0 || r < room)) room = r;
    };
    for (std::string line; std::getline(lines, line);) {
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string group = line.substr(b + 1);
        std::string root, limit_file, usage_file;
        // A v2 line reads 0::/a/b, with no controller names; a v1 line names them, as in
        // 4:memory:/a/b.
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
            limit_file = "/memory.max";
            usage_file = "/memory.current";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            limit_file = "/memory.limit_in_bytes";
            usage_file = "/memory.usage_in_bytes";
        } else {
            continue;
        }
        // A limit on a group above also binds, so /a/b is followed by /a and then by the root.
        for (;;) {
            const std::string dir = root + (group == "/" ? std::string() : group);
            take(cgroup_room(read_text(dir + limit_file), read_text(dir + usage_file)));
            if (group.empty() || group == "/") break;
            const std::size_t slash = group.rfind('/');
            group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
        }
    }
    return room;
}

} // namespace

std::uint64_t meminfo_available(const std::string& meminfo) {
    std::istringstream lines(meminfo);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        unsigned long long kib = 0;
        // 13 is the length of "MemAvailable:"; the file counts in units of 1024 bytes.
        if (std::sscanf(line.c_str() + 13, "%llu", &kib) == 1) return std::uint64_t(kib) * 1024;
    }
    return 0;
}

std::uint64_t cgroup_room(const std::string& limit, const std::string& usage) {
    unsigned long long max = 0, used = 0;
    if (limit.rfind("max", 0) == 0 || std::sscanf(limit.c_str(), "%llu", &max) != 1) return 0;
    // cgroup v1 shows "no limit" as a number near 2^63.
    if (max >= (1ull << 60)) return 0;
    if (std::sscanf(usage.c_str(), "%llu", &used) != 1) used = 0;
    // A group at or over its limit gives 1, since 0 would read as unknown and lift the limit.
    return max > used ? std::uint64_t(max - used) : 1;
}

std::uint64_t available_memory() {
    const std::uint64_t system = meminfo_available(read_text("/proc/meminfo"));
    const std::uint64_t group = cgroup_memory();
    if (system == 0) return group;
    if (group == 0) return system;
    return group < system ? group : system;
}

bool admit(std::uint64_t in_flight, std::uint64_t next, std::uint64_t budget, int running) {
    // The test of in_flight comes first, so that the unsigned difference cannot wrap: with budget
    // 10 and 6 in flight, a need of 5 is more than 4 and waits.
    return running == 0 || (in_flight <= budget && next <= budget - in_flight);
}

} // namespace quenfix
