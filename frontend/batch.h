// Batches on every core: the files of a run are processed by worker
// processes (this program started again in worker mode), several at once,
// while this process prints each file's lines in source-list order. A
// worker that dies fails only its file; its place is taken by a new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenfix {

// argv[0] of a worker: not an option, so no command line reaches worker mode.
inline constexpr char worker_name[] = "quenfix\x1fworker";

// Processes the names in order, as the one-at-a-time loop would, on worker
// processes: the same files, the same console bytes. 0, or 1 when a file
// failed.
int run_batch(const std::vector<std::string>& names);

// A worker's whole life: the run's options, then one file after another
// from the batch process. Returns its exit status.
int run_worker();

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
