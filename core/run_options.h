// Process-wide run settings: the start-up defaults and every option of the
// command line, written while the arguments are read and read afterwards.
#pragma once

#include <ctime>

#include "core/status.h"

namespace quenfix {

struct RunOptions {
    int help = 0;
    int version = 0;
    int autoadjust = 0;
    int output_dir_set = 0;
    char output_dir[text_capacity] = {}; // always ends in "/" once set
    int overwrite = 0;
    char report[text_capacity] = {}; // --report: the page's name, empty for none
    int skipexisting = 0;            // a source whose output name exists is skipped, silently
    int watchdog = 1800;             // seconds a batch worker may be silent on a file; 0: no limit
    int out_jpg = 0;
    int out_jp2 = 0;
    int out_png = 0;
    int out_bmp = 0;
    int out_tif = 0;
    int out_webp = 0;
    int out_heic = 0;
    int out_avif = 0;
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
    int autorotate = 0;     // turn the picture upright from its EXIF orientation
    int depth8 = 0;         // write 8 bits a sample whatever the source holds
    int srgb = 0;           // convert a picture's colours from its profile to sRGB
    int recursive = 0;      // a folder named gives every picture of its tree
    int keeptones = 0;      // hold the levels and gamma back on high-key and low-key scenes
    int strength = -1;      // --strength, 0 to 100 (-1: not given, 100)
    char record[1024] = {}; // --record=FILE: the decisions as JSON lines
    char apply[1024] = {};  // --apply=FILE: a record whose decisions are applied
    int keepcolors = 0;     // keep strongly coloured highlights and shadows (implies autoadjust)
    int balance = 0;        // remove casts from the white point (implies autoadjust)
    int region_set = 0;     // --region: the engine measures only this rectangle
    int region[4] = {};     // left, top, right, bottom: pixels, or hundredths of a percent
    int region_percent[4] = {}; // 1: that value is a percentage of the width or height
    int deflicker = 0;          // --deflicker: the files of its window (odd, 3 to 61), 0: off
    int deflicker_pass = 0;     // in a worker: 1 measures only, 2 writes with the series' gains
    int end_of_options = 0;
    int threads = 1;           // this process's threads (a batch worker's share of the run's)
    int requested_threads = 1; // the run's threads: the -t value or the processor count
    int processors = 1;
    int max_threads = 1024;
    std::time_t start_time = 0;
};

extern RunOptions run_options;

} // namespace quenfix
