// The batch report (--report=FILE.html): one self-contained page with a
// row per source, before and after thumbnails in FILE_files/, the engine's
// measurements, and filters that need no script.
#pragma once

#include <string>

#include <vector>

#include "frontend/outcome.h"

namespace quenfix {

// The folder of the thumbnails: the page's name without ".html", "_files".
std::string report_files_folder();

// Whether this run writes a report.
bool report_wanted();
// Whether the files' entries are kept: for a report or a record.
bool entries_wanted();

// The entry of the file being processed in this process (null without a
// report), and its index in the source list.
FileOutcome* report_current();
void report_start_file(std::size_t index, const char* name);

// The thumbnails of the image state: "before" after loading, "after" when
// everything is done; the second also measures how far the colours moved.
// orientation: the EXIF orientation still to apply for the picture to be
// seen upright (the thumbnail is drawn upright), or 0.
void report_thumbnail(bool after, int orientation);

// Writes the page for these entries (in source-list order), safely: a
// temporary file first, then the name. 0, or 1.
// not_done > 0: the run was interrupted with that many sources not done,
// which the page says.
int report_write(const std::vector<FileOutcome>& entries, std::size_t not_done = 0);

// The thumbnails of the source at this place, removed (an interrupted
// file's).
void report_remove_thumbnails(std::size_t index);

// Before the first file: the page may replace only a page of ours, must be
// neither a source nor an output of the run, and goes into a folder that
// exists; its thumbnail folder is made now, or must be one made so before.
// 0, or 1 after the message.
int report_prepare(const std::vector<std::string>& sources);

// The command line, for the page's summary.
void report_set_command(int argc, const char* const* argv);

// The entries of a run that processes its files in this process.
std::vector<FileOutcome>& report_entries();

} // namespace quenfix
