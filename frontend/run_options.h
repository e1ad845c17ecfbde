// Process-wide run settings: the start-up defaults and every option of the
// command line, written while the arguments are read and read afterwards.
#pragma once

#include <ctime>

#include "frontend/status.h"

namespace quenfix {

struct RunOptions {
    int help = 0;
    int version = 0;
    int autoadjust = 0;
    int output_dir_set = 0;
    char output_dir[text_capacity] = {}; // always ends in "/" once set
    int overwrite = 0;
    int out_jpg = 0;
    int out_jp2 = 0;
    int out_png = 0;
    int out_bmp = 0;
    int noexif = 0;
    int resize = 0; // 0 = no resize
    int resize_percent = 0;
    int rotate90 = 0;
    int rotate180 = 0;
    int rotate270 = 0;
    int flipx = 0;
    int flipy = 0;
    int quality = 0; // 0 = the writer's own default
    int silent = 0;
    int verbose = 0;
    int test = 0;
    int end_of_options = 0;
    int threads = 1;
    int processors = 1;
    int max_threads = 1024;
    std::time_t start_time = 0;
};

extern RunOptions run_options;

// Start-up: the clock, the processor count and the default thread count,
// the source list, and the start values of the image state.
int init_run_settings();

// Reads and checks the whole command line, then processes the source list.
// Returns 0 (done or nothing to do), 1 (error or a failed file) or 255.
int run_command_line(int argc, const char* const* argv);

// The argument stage alone: reads and checks the command line, prints the
// help and version texts, fills the source list; process tells whether the
// list is to be processed. Returns 0 or 1 as run_command_line does.
int parse_command_line(int argc, const char* const* argv, bool* process);

// An unsigned decimal of 1 to 7 digits; 0 and the value, or 1 and nothing.
int parse_decimal(const char* text, int* value);

// The whole program after the process entry; returns the exit status 0 or 1.
int quenfix_main(int argc, const char* const* argv);

} // namespace quenfix
