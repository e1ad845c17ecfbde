// Corrections as data: --record=FILE writes one JSON object a line for
// every source (its result and the engine's decisions, numbers that read
// back to the same doubles); --apply=FILE reads such a record and corrects
// each source with its line's decisions instead of measuring.
#pragma once

#include <string>
#include <vector>

#include "engine/qxrgb.h"
#include "frontend/report.h"

namespace quenfix {

bool record_wanted();

// Writes the record of these entries (source-list order), safely: a
// temporary file, then the name. 0, or 1.
int record_write(const std::vector<FileOutcome>& entries);

// Gives up the record's lock without writing it (a run interrupted before
// it had anything to write).
void record_release();

// Before the first file: the record may not be a source or an output of
// the run, and replaces only a record. 0, or 1 after the message.
int record_prepare(const std::vector<std::string>& sources);

// Reads the --apply record; 0, or 1 after the message (a file that cannot
// be read, a line that is not a record's).
int apply_load(const char* path);

// Whether a record is applied in this run.
bool apply_wanted();

// The decisions for a source: its line's, or the only line's; null when
// the record has no line for it.
const Decisions* apply_decisions_for(const std::string& source);

// The gains (ln, per channel) of the record's --deflicker line for a
// source, applied after its decisions; null when the line has none.
const double* apply_gains_for(const std::string& source);

// In a worker: the decisions and gains for the file it is given (null:
// none), which the batch looked up in the record it read (or took from
// --deflicker's first pass).
void apply_take_job(const Decisions* decisions, const double* gains = nullptr);

} // namespace quenfix
