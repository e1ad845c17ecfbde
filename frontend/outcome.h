// What became of one source: the result that the report and the record
// share, with the run's modes it was made under and the engine's outcome.
// Its text form is a record line (JSON), written and read from the tables
// of outcome.cpp; a batch worker sends the same line with the fields only
// the report needs, and the batch reads it back with the same reader.
#pragma once

#include <string>
#include <string_view>

#include "engine/qxrgb.h"
#include "frontend/deflicker.h"

namespace quenfix {

// The modes of a run, as the record names them.
enum OutcomeMode : unsigned {
    mode_autoadjust = 1,
    mode_keepcolors = 2,
    mode_balance = 4,
    mode_keeptones = 8,
    mode_applied = 16,
};

struct FileOutcome {
    std::string name;   // the source, as given
    std::string output; // the output name, when one was made
    int status = -1;    // 0 written, 1 failed, 2 skipped (--skipexisting); -1 not finished
    std::string error;  // the error line(s) of a failed file
    std::string format_in, format_out;
    int width = 0, height = 0;
    int bits = 8;         // bits a sample of the source
    unsigned modes = 0;   // OutcomeMode
    int strength = 100;   // --strength
    bool engine = false;  // the engine ran: `adjust` holds what it found and chose
    AdjustSummary adjust; // its levels, kept ends and decisions
    bool thumbnails = false;
    double moved = 0;       // how far the mean colour moved, in 8-bit steps
    SeriesStats series;     // --deflicker's first pass: what it measured
    bool in_series = false; // --deflicker: the file's place and gains follow
    SeriesGain gain;
    long index = -1; // its place in the source list (its thumbnails' number); -1: the row's
};

// The record's line of an outcome (no newline). `wire`: with the fields
// that only the report needs, for the batch.
std::string outcome_line(const FileOutcome& o, bool wire = false);

// Reads a line that outcome_line wrote, or a record's line of an earlier
// version (without "path"), into *o and the resolved path it gives into
// *path ("" where it gives none): false when it is no record's line or a
// decision lies outside what the engine can decide. A line without
// decisions leaves o->engine false.
bool outcome_read(std::string_view line, FileOutcome* o, std::string* path = nullptr);

} // namespace quenfix
