// Batches on every core: the files of a run are processed by worker
// processes (this program started again in worker mode), several at once,
// while this process prints each file's lines in source-list order. A
// worker that dies fails only its file; its place is taken by a new one.
#pragma once

#include <string>
#include <vector>

#include "frontend/memory_budget.h"
#include "frontend/worker.h"

namespace quenfix {

// argv[0] of a worker: not an option, so no command line reaches worker mode.
inline constexpr char worker_name[] = "quenfix\x1fworker";

// Processes the names in order, as the one-at-a-time loop would, on worker
// processes: the same files, the same console bytes. 0, or 1 when a file
// failed.
int run_batch(const std::vector<std::string>& names);

} // namespace quenfix
