// Writing never destroys data: a writer fills a new temporary file in the
// destination directory, and only a complete file takes the output name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenfix {

// Remembers the umask and removes a pending temporary file on SIGINT, SIGTERM
// and SIGHUP. Called once at start-up.
void install_write_guard();

// Creates the temporary file beside final_name, in the folder as it is
// now, held open until the commit or the abandonment; 0 and the path the
// writers use for it, or 1.
int begin_output(const char* final_name, std::string* temp_path);

// For a batch worker: once an output is being moved to its name, SIGINT,
// SIGTERM and SIGHUP wait until end_interrupt_deferral (called when the
// file's end has been reported) or the next begin_output, so that the batch
// hears of every output that reached its name.
void defer_interrupts_after_commits();
void end_interrupt_deferral();

// Gives the finished temporary file the permissions a file created in place
// would have (those of the file it replaces when replace is set), flushes it
// to the disk and moves it to final_name. Without replace an existing file
// is never touched. 0 done, 1 failed (the temporary file is then removed).
int commit_output(const std::string& temp_path, const char* final_name, bool replace);

// Removes the temporary files that process pid left beside final_name (a
// batch worker that died while it wrote).
void remove_temporary_files_of(const char* final_name, long pid);

// Removes the temporary file of a failed write.
void abandon_output(const std::string& temp_path);

// Outputs from now on only into this folder or below it (its real path as
// it is now; "" or null: anywhere): a folder moved meanwhile, or swapped
// for a link that leads elsewhere, gets nothing.
void confine_outputs(const char* folder);

// Whether a real path lies in root (a real path) or below it.
bool path_inside(const std::string& path, const std::string& root);

// A file written whole and safely: a temporary file beside it, then the
// name, replacing what was there. 0, or 1.
int write_whole_file(const char* name, const std::uint8_t* data, std::size_t size);

} // namespace quenfix
