#include "frontend/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <new>
#include <omp.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/decimal.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "core/status.h"
#include "frontend/batch.h"
#include "frontend/output_name.h"
#include "frontend/pipeline.h"
#include "frontend/record.h"
#include "frontend/report.h"
#include "frontend/texts.h"
#include "imageio/safe_write.h"

namespace quenfix {

namespace {

constexpr std::size_t initial_source_capacity = 4096;

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and
// nothing is read past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The value of a value option: "-x" followed by the value, or the long word
// followed by it. Returns false when the argument is not this option.
bool value_option(std::string_view arg, char letter, std::string_view word,
                  std::string_view* value) {
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == letter) {
        *value = arg.substr(2);
        return true;
    }
    if (starts_with(arg, word)) {
        *value = arg.substr(word.size());
        // "--quality=85" as "--quality85" (the words that end in "=" have it).
        if (word.back() != '=' && !value->empty() && value->front() == '=') value->remove_prefix(1);
        return true;
    }
    return false;
}

// A value a value option refuses: the caller names the option, what it
// takes and what it was given.
constexpr int bad_value = 3;

// The output folder is refused: the specified line, then the folder and why.
int refuse_output_dir(std::string_view value, const char* why) {
    msg_error(text::bad_directory);
    msg_error(("error: the output folder " + std::string(value) + why + "\n").c_str());
    return status_failed;
}

int take_output_dir(std::string_view value) {
    const bool needs_slash = value.empty() || value.back() != '/';
    // The value, a possible "/" and the terminator must fit the field.
    if (value.size() + (needs_slash ? 1 : 0) > std::size_t(max_text_length)) {
        msg_error(text::bad_directory);
        msg_error("error: the output folder's name is too long\n");
        return status_failed;
    }
    std::memcpy(run_options.output_dir, value.data(), value.size());
    std::size_t n = value.size();
    if (needs_slash) run_options.output_dir[n++] = '/';
    run_options.output_dir[n] = '\0';
    DIR* dir = ::opendir(run_options.output_dir);
    if (!dir) {
        const int error = errno;
        return refuse_output_dir(value, error == ENOENT    ? " does not exist"
                                        : error == ENOTDIR ? " is not a folder"
                                                           : " cannot be read");
    }
    ::closedir(dir);
    if (::access(run_options.output_dir, W_OK | X_OK) != 0)
        return refuse_output_dir(value, " cannot be written");
    run_options.output_dir_set = 1;
    return status_ok;
}

// Copies the text because parse_decimal needs a terminated string and a view can end early: for
// "50%" the view "50" is still followed by "%" in memory. At most 15 characters fit beside the
// terminator, and longer text is refused before the copy. Prints nothing; the callers report the
// error.
int take_number(std::string_view value, int* result) {
    char buffer[16];
    if (value.size() >= sizeof buffer) return status_failed;
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
    return parse_decimal(buffer, result);
}

// A file name for a char field of RunOptions, with room to spare for the
// report's "_files/..." names.
int take_file_name(std::string_view value, char* field) {
    if (value.empty() || value.size() > std::size_t(max_text_length) - 16) return bad_value;
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
    return status_ok;
}

int take_report(std::string_view value) {
    return take_file_name(value, run_options.report);
}

// A whole number from low to high into a field of RunOptions.
int take_in_range(std::string_view value, int low, int high, int* field) {
    int n = 0;
    if (take_number(value, &n) != 0 || n < low || n > high) return bad_value;
    *field = n;
    return status_ok;
}

int take_record(std::string_view value) {
    return take_file_name(value, run_options.record);
}

int take_apply(std::string_view value) {
    return take_file_name(value, run_options.apply);
}

// 0 to 100, with an optional "%".
int take_strength(std::string_view value) {
    // One "%" is dropped, so "40%" and "40" both store 40. Zero is a real strength, which is why
    // other code tests for >= 0 and not for nonzero.
    if (!value.empty() && value.back() == '%') value.remove_suffix(1);
    return take_in_range(value, 0, 100, &run_options.strength);
}

// --region=L,T,R,B: four values, each a pixel number or a percentage of the
// width (L, R) or height (T, B) with at most two decimals ("2.5%"), kept in
// hundredths so that the pixel is found exactly.
int take_region(std::string_view value) {
    int values[4] = {}, percent[4] = {};
    for (int k = 0; k < 4; ++k) {
        const std::size_t comma = value.find(',');
        if ((k < 3) != (comma != std::string_view::npos)) return bad_value;
        std::string_view v = value.substr(0, comma);
        value = k < 3 ? value.substr(comma + 1) : std::string_view();
        percent[k] = !v.empty() && v.back() == '%';
        if (percent[k]) v.remove_suffix(1);
        const std::size_t dot = v.find('.');
        const std::string_view whole = v.substr(0, dot);
        const std::string_view part = dot == std::string_view::npos ? "" : v.substr(dot + 1);
        auto digits = [](std::string_view d) {
            return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (whole.empty() || whole.size() > 9 || !digits(whole) || !digits(part) ||
            (dot != std::string_view::npos && (!percent[k] || part.empty() || part.size() > 2)))
            return bad_value;
        long n = std::stol(std::string(whole));
        if (percent[k]) {
            n *= 100;
            if (!part.empty()) n += std::stol(std::string(part)) * (part.size() == 1 ? 10 : 1);
            if (n > 10000) return bad_value;
        }
        values[k] = int(n);
    }
    run_options.region_set = 1;
    std::memcpy(run_options.region, values, sizeof values);
    std::memcpy(run_options.region_percent, percent, sizeof percent);
    return status_ok;
}

int take_watchdog(std::string_view value) {
    return take_in_range(value, 0, INT32_MAX, &run_options.watchdog);
}

int take_quality(std::string_view value) {
    return take_in_range(value, 1, 100, &run_options.quality);
}

int take_threads(std::string_view value) {
    int t = 0;
    if (take_number(value, &t) != 0) return bad_value;
    if (t < 1 || t > run_options.max_threads) {
        msg_error(text::bad_threads);
        msg_error_number(run_options.max_threads);
        msg_error("\n");
        return status_failed;
    }
    run_options.threads = run_options.requested_threads = t;
    return status_ok;
}

int take_resize(std::string_view value) {
    const std::size_t percent = value.find('%');
    if (percent != std::string_view::npos) {
        run_options.resize_percent = 1;
        value = value.substr(0, percent);
    }
    int r = 0;
    const int limit = run_options.resize_percent ? 100 : 100000;
    if (take_number(value, &r) != 0 || r < 1 || r > limit) return bad_value;
    run_options.resize = r;
    return status_ok;
}

// Returns the options to their defaults, so a second parse in the same process does not inherit
// flags or names from the first. The restored fields come from start-up and not from the defaults;
// a new field set in init_run_settings must be added here or it is lost before the arguments are
// read.
void reset_options() {
    const RunOptions kept = run_options;
    run_options = RunOptions{};
    run_options.threads = kept.threads;
    run_options.requested_threads = kept.requested_threads;
    run_options.processors = kept.processors;
    run_options.max_threads = kept.max_threads;
    run_options.start_time = kept.start_time;
}

bool any_operation() {
    const RunOptions& o = run_options;
    return o.autoadjust || o.overwrite || o.skipexisting || o.report[0] || o.noexif || o.out_jpg ||
           o.out_jp2 || o.out_png || o.out_bmp || o.out_tif || o.out_webp || o.out_heic ||
           o.out_avif || o.resize || o.rotate90 || o.rotate180 || o.rotate270 || o.flipx ||
           o.flipy || o.output_dir_set || o.quality || o.test || o.keepcolors || o.balance ||
           o.keeptones || o.autorotate || o.depth8 || o.srgb || o.record[0] || o.apply[0] ||
           o.strength >= 0 || o.region_set || o.deflicker;
}

// The flag options: each argument that equals one of its words sets its
// field (--test also sets autoadjust).
struct FlagOption {
    std::string_view word;
    std::string_view other; // a second spelling, or empty
    // A pointer to member lets one loop in take_flags set whichever field the entry names.
    int RunOptions::*field;
};
constexpr FlagOption flag_options[] = {
    {"-h", "--help", &RunOptions::help},
    {"-v", "--version", &RunOptions::version},
    {"-a", "--autoadjust", &RunOptions::autoadjust},
    {"--overwrite", {}, &RunOptions::overwrite},
    {"--skipexisting", {}, &RunOptions::skipexisting},
    {"--noexif", {}, &RunOptions::noexif},
    {"--jpg", {}, &RunOptions::out_jpg},
    {"--jp2", {}, &RunOptions::out_jp2},
    {"--png", {}, &RunOptions::out_png},
    {"--bmp", {}, &RunOptions::out_bmp},
    {"--tif", {}, &RunOptions::out_tif},
    {"--webp", {}, &RunOptions::out_webp},
    {"--heic", {}, &RunOptions::out_heic},
    {"--avif", {}, &RunOptions::out_avif},
    {"-s", "--silent", &RunOptions::silent},
    {"--quiet", {}, &RunOptions::silent},
    {"-V", "--verbose", &RunOptions::verbose},
    {"--test", {}, &RunOptions::test},
    {"--keepcolors", {}, &RunOptions::keepcolors},
    {"--balance", {}, &RunOptions::balance},
    {"--keeptones", {}, &RunOptions::keeptones},
    {"--rotate90", {}, &RunOptions::rotate90},
    {"--rotate180", {}, &RunOptions::rotate180},
    {"--rotate270", {}, &RunOptions::rotate270},
    {"--flipx", {}, &RunOptions::flipx},
    {"--flipy", {}, &RunOptions::flipy},
    {"--autorotate", {}, &RunOptions::autorotate},
    {"--depth8", {}, &RunOptions::depth8},
    {"--srgb", {}, &RunOptions::srgb},
    {"-R", "--recursive", &RunOptions::recursive},
};

// The value options: "-x" or the long word, glued to the value, or alone
// with the value as the next argument (taken whatever it looks like).
struct ValueOption {
    char letter;
    std::string_view word;
    int (*take)(std::string_view);
    const char* takes; // what a refused value is told it should be
};
constexpr ValueOption value_options[] = {
    {'o', "--output", take_output_dir, "a folder"},
    {'q', "--quality", take_quality, "1 to 100"},
    {'t', "--threads", take_threads, nullptr}, // 1 to the most threads
    {'r', "--resize", take_resize, "1 to 100000 pixels or 1 to 100%"},
    {'\0', "--report=", take_report, "a file name"},
    {'\0', "--watchdog=", take_watchdog, "0 to 2147483647 seconds"},
    {'\0', "--record=", take_record, "a file name"},
    {'\0', "--apply=", take_apply, "a file name"},
    {'\0', "--strength", take_strength, "0 to 100%"},
    {'\0', "--region", take_region, "L,T,R,B, each in pixels or 0 to 100% of the picture"},
};

// The option as typed: "-q" or "--quality".
std::string option_name(std::string_view arg, const ValueOption& v) {
    if (arg.substr(0, 2) == "--" || v.letter == '\0') {
        std::string word(v.word);
        if (word.back() == '=') word.pop_back();
        return word;
    }
    return std::string("-") + v.letter;
}

// The second line of a refused command line.
void say_why(const std::string& why) {
    msg_error(text::bad_parameters);
    msg_error(("error: " + why + "\n").c_str());
}

// A value refused by option v (typed as name).
int refuse_value(int rc, const std::string& name, const ValueOption& v, std::string_view value) {
    const std::string takes = v.takes ? v.takes : "1 to " + std::to_string(run_options.max_threads);
    if (rc == bad_value) say_why(name + " takes " + takes + ", not " + std::string(value));
    return status_failed;
}
constexpr int value_option_count = int(sizeof value_options / sizeof value_options[0]);

// Sets the flags that the argument names; true when it names any.
bool take_flags(std::string_view arg) {
    bool known = false;
    for (const FlagOption& f : flag_options) {
        // The empty() test matters for an empty argument, which gets here as the value of a
        // waiting option: without it, the argument would equal every missing second spelling and
        // set all those flags.
        if (arg != f.word && (f.other.empty() || arg != f.other)) continue;
        run_options.*f.field = 1;
        known = true;
    }
    if (run_options.test || run_options.keepcolors || run_options.balance || run_options.keeptones)
        run_options.autoadjust = 1;
    return known;
}

// What implies the correction among the value options: a record to apply,
// a strength, a region to measure.
void imply_correction() {
    if (run_options.apply[0] || run_options.strength >= 0 || run_options.region_set ||
        run_options.deflicker)
        run_options.autoadjust = 1;
}

// The rules that follow from the whole command line, then the help and
// version texts. 0 to go on (process tells whether there are files to
// process), or 1 after the error message.
int apply_option_rules(bool incomplete, int other_options, bool* process) {
    const RunOptions& o = run_options;
    // Tested first, so that a malformed command line gives the error without the help or version
    // text.
    if (incomplete) {
        msg_error(text::bad_parameters);
        return status_failed;
    }

    // Each flag is 0 or 1, so the sum counts the formats: "--jpg --png" gives 2 and is refused,
    // while "--jpg" given twice still gives 1.
    if (o.out_jpg + o.out_jp2 + o.out_png + o.out_bmp + o.out_tif + o.out_webp + o.out_heic +
            o.out_avif >
        1) {
        msg_error(text::one_output_format);
        return status_failed;
    }
    // Printing a text does not end the run: with "-h --jpg a.jpg" the help is printed and the
    // rules below still let the file be processed.
    if (o.version) {
        print_version();
        print_license();
    }
    if (o.help) {
        print_description();
        print_help();
    }
    if (o.verbose && !o.help && !o.version && !any_operation()) {
        msg_error(text::verbose_needs_more);
        return status_failed;
    }
    // Sources without any counted option get the correction by default: "a.jpg" alone sets
    // autoadjust, while "--jpg a.jpg" has other_options at 1 and leaves it as the options set it.
    if (other_options == 0 && !source_list.names.empty()) {
        run_options.autoadjust = 1;
    } else {
        // The way out for "-h" alone: success, with process still false.
        if (!any_operation()) return status_ok;
        if (source_list.names.empty()) {
            msg_error(text::file_name_missing);
            return status_failed;
        }
    }
    *process = true;
    return status_ok;
}

} // namespace

int init_run_settings() {
    run_options.start_time = std::time(nullptr);
    run_options.processors = 1;
    run_options.threads = 1;
    run_options.max_threads = 1024;
    run_options.processors = omp_get_num_procs();
    // Falls back to one thread if the reported processor count is below 1.
    run_options.threads = run_options.processors >= 1 ? run_options.processors : 1;
    run_options.requested_threads = run_options.threads;

    // Reserving here makes a shortage of memory show at start-up. The exception is caught locally
    // because quenfix_main calls this function outside its own try block.
    source_list.names.clear();
    try {
        source_list.names.reserve(initial_source_capacity);
    } catch (const std::bad_alloc&) {
        msg_error(text::memory_failure);
        return status_failed;
    }
    image_state.resolution_x = 2835.0;
    image_state.resolution_y = 2835.0;
    image_state.resolution_known = 1;
    install_write_guard();
    return status_ok;
}

int parse_command_line(int argc, const char* const* argv, bool* process) {
    *process = false;
    reset_options();
    report_set_command(argc, argv);
    if (argc < 2) {
        msg_error(text::no_parameters);
        return status_ok;
    }

    bool pending[value_option_count] = {};
    std::string pending_name[value_option_count];
    std::string unrecognised; // the first argument no option knows, and why
    int other_options = 0;    // option arguments other than "--"
    auto any_pending = [&pending] {
        for (bool p : pending)
            if (p) return true;
        return false;
    };

    // Sources are listed once every option is known (-R and --skipexisting
    // change what a folder gives).
    std::vector<const char*> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (run_options.end_of_options || (arg.substr(0, 1) != "-" && !any_pending())) {
            sources.push_back(argv[i]);
            continue;
        }
        // Every test is made in turn; each match marks the argument as known.
        const bool is_end_marker = arg == "--";
        if (is_end_marker) run_options.end_of_options = 1;
        bool known = take_flags(arg) || is_end_marker;
        // --deflicker takes its window only glued or after "=", never from
        // the next argument (which is a source).
        if (!known && starts_with(arg, "--deflicker")) {
            std::string_view n = arg.substr(11);
            if (!n.empty() && n.front() == '=') n.remove_prefix(1);
            int window = 9;
            if (arg != "--deflicker" &&
                (take_number(n, &window) != 0 || window < 3 || window > 61 || window % 2 == 0)) {
                say_why("--deflicker takes an odd number from 3 to 61, not " + std::string(n));
                return status_failed;
            }
            run_options.deflicker = window;
            known = true;
        }
        for (int k = 0; k < value_option_count; ++k) {
            const ValueOption& v = value_options[k];
            if (pending[k]) {
                known = true;
                pending[k] = false;
                if (const int rc = v.take(arg); rc != 0)
                    return refuse_value(rc, pending_name[k], v, arg);
            }
            std::string_view value;
            if (value_option(arg, v.letter, v.word, &value)) {
                known = true;
                if (value.empty()) {
                    pending[k] = true;
                    pending_name[k] = option_name(arg, v);
                } else if (const int rc = v.take(value); rc != 0) {
                    return refuse_value(rc, option_name(arg, v), v, value);
                }
            } else {
                pending[k] = false;
            }
        }
        // -R asks for nothing by itself: `quenfix -R holiday` corrects.
        if (!known) {
            if (unrecognised.empty()) {
                // A flag given a value, or no option at all.
                const std::size_t equals = arg.find('=');
                const std::string flag(arg.substr(0, equals));
                const bool flag_with_value =
                    equals != std::string_view::npos &&
                    std::any_of(
                        std::begin(flag_options), std::end(flag_options),
                        [&flag](const FlagOption& f) { return f.word == flag || f.other == flag; });
                unrecognised = flag_with_value ? flag + " takes no value"
                                               : "unknown option " + std::string(arg);
            }
        } else if (!is_end_marker && arg != "-R" && arg != "--recursive")
            ++other_options;
    }
    imply_correction();
    for (int k = 0; k < value_option_count; ++k)
        if (pending[k]) {
            say_why(pending_name[k] + " needs a value");
            return status_failed;
        }
    if (!unrecognised.empty()) {
        say_why(unrecognised);
        return status_failed;
    }
    if (run_options.region_set && run_options.apply[0]) {
        say_why("--region cannot go with --apply: an applied record measures nothing");
        return status_failed;
    }
    if (run_options.apply[0] && apply_load(run_options.apply) != 0) return status_failed;
    for (const char* source : sources)
        add_source(source);
    return apply_option_rules(false, other_options, process);
}

int run_command_line(int argc, const char* const* argv, bool parallel) {
    bool process = false;
    if (const int rc = parse_command_line(argc, argv, &process); rc != 0 || !process) return rc;
    // A name too long for a buffer fails alone, in its place.
    std::vector<std::string>& names = source_list.names;
    if (report_prepare(names) != status_ok || record_prepare(names) != status_ok)
        return status_failed;
    // Sources that would write another's output fail in their place.
    const std::vector<long> owners = find_output_owners(names);
    for (std::size_t j = 0; j < names.size(); ++j)
        if (owners[j] >= 0) set_output_owner(names[j], names[std::size_t(owners[j])]);
    // A folder that could not be listed fails the run, after its files.
    const int listed = source_list.listing_failed ? status_failed : status_ok;
    if (parallel) return run_batch(names) != 0 ? status_failed : listed;
    // One file at a time, here. Every thread the run uses starts now, while
    // memory is plentiful.
    start_thread_team(run_options.threads);
    int result = listed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        report_start_file(i, names[i].c_str());
        if (process_file(names[i].c_str()) != 0) result = status_failed;
        if (FileOutcome* r = report_current()) report_entries().push_back(*r);
    }
    if (report_wanted() && report_write(report_entries()) != 0) result = status_failed;
    if (record_wanted() && record_write(report_entries()) != 0) result = status_failed;
    return result;
}

int quenfix_main(int argc, const char* const* argv, bool parallel) {
    fit_address_space_limit();
    // Tested before start-up and parsing, because a worker receives its options from the batch
    // process and not from its arguments. argc is tested first, as argv[0] is a null pointer when
    // argc is 0.
    if (argc >= 1 && std::strcmp(argv[0], worker_name) == 0) return run_worker();
    if (init_run_settings() != 0) return 1;
    int rc;
    try {
        rc = run_command_line(argc, argv, parallel);
    } catch (const std::bad_alloc&) {
        msg_error(text::memory_failure);
        rc = status_failed;
    }
    // clear alone would keep the capacity reserved at start-up; shrink_to_fit asks for it to be
    // given back.
    source_list.names.clear();
    source_list.names.shrink_to_fit();
    // Folds every nonzero result, 255 included, into exit status 1.
    return rc == 0 ? 0 : 1;
}

} // namespace quenfix
