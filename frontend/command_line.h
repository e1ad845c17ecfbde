// The process's stages: start-up, the argument stage and the processing of
// the source list.
#pragma once

namespace quenfix {

// Start-up: the clock, the processor count and the default thread count,
// the source list, and the start values of the image state.
int init_run_settings();

// Reads and checks the whole command line, then processes the source list:
// one file at a time in this process, or with parallel set on worker
// processes (which the program's own entry asks for). Returns 0 (done or
// nothing to do), 1 (error or a failed file) or 255.
int run_command_line(int argc, const char* const* argv, bool parallel = false);

// The argument stage alone: reads and checks the command line, prints the
// help and version texts, fills the source list; process tells whether the
// list is to be processed. Returns 0 or 1 as run_command_line does.
int parse_command_line(int argc, const char* const* argv, bool* process);

// The whole program after the process entry; returns the exit status 0 or 1.
// A worker of a parallel batch when argv[0] says so.
int quenfix_main(int argc, const char* const* argv, bool parallel = true);

} // namespace quenfix
