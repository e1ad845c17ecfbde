// The memory budget of a batch: what the system and the process's memory
// control group leave for files in flight, and whether the next file fits.
#pragma once

#include <cstdint>
#include <string>

namespace quenfix {

// Memory a worker needs besides its file: the program and its libraries
// (some 6 MB, 15 with libheif's codecs), the engine's colour memos and
// tables (2 MB on a thread).
inline constexpr std::uint64_t worker_overhead = std::uint64_t(32) << 20;

// Memory for files in flight: the smaller of what the system has available
// and what the process's memory control group has left. 0 when neither is
// known.
std::uint64_t available_memory();

// The parts of available_memory, from the texts of /proc/meminfo and of the
// control group's files ("max" for no limit); 0 when a text says nothing.
std::uint64_t meminfo_available(const std::string& meminfo);
std::uint64_t cgroup_room(const std::string& limit, const std::string& usage);

// Whether a file needing `next` bytes may start while files needing
// `in_flight` bytes run: it fits the budget, or nothing else runs (a file
// larger than the whole budget still runs, alone).
bool admit(std::uint64_t in_flight, std::uint64_t next, std::uint64_t budget, int running);

} // namespace quenfix
