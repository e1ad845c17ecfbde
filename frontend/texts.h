// Every fixed text of the program, named once: the messages of the front end
// and the help, version, licence and description texts.
#pragma once

namespace quenfix::text {

// As inline constexpr arrays these are one object each for the whole program, however many sources
// include the header.
inline constexpr const char no_parameters[] =
    "No parameters specified. Use -h (--help) for more information\n";
inline constexpr const char memory_failure[] = "error: memory allocation failure\n";
inline constexpr const char bad_directory[] = "error: bad directory parameter\n";
inline constexpr const char bad_parameters[] = "error: bad parameters\n";
// Ends without a line break: the caller has to print the upper limit and the line end after it.
inline constexpr const char bad_threads[] =
    "error: bad parameters, threads value must be between 1 and ";
inline constexpr const char one_output_format[] = "error: only one output format allowed\n";
inline constexpr const char verbose_needs_more[] =
    "error: verbose option flag needs more switches\n";
inline constexpr const char file_name_missing[] = "error: file name missing\n";
inline constexpr const char memory_error[] = "error: memory allocation error\n";

// Front half of a message whose file name goes in the middle: with photo.jpg, error_file and
// cannot_be_loaded give "error: file photo.jpg cannot be loaded". The space after the name and the
// line break belong to the second half.
inline constexpr const char error_file[] = "error: file ";
inline constexpr const char cannot_be_loaded[] = " cannot be loaded\n";
inline constexpr const char does_not_exist[] = " does not exist\n";
inline constexpr const char cannot_be_saved[] = " cannot be saved\n";
// Here the name comes last, so the caller adds both it and the line break.
inline constexpr const char already_exists[] = "error: file already exists with the new name ";
inline constexpr const char file_name_error[] = "error: file name error at file ";
// Opens the report messages: the report's name follows, then one of the four endings below.
inline constexpr const char report_error[] = "error: report ";
inline constexpr const char report_is_run_file[] = " is a source or an output of the run\n";
inline constexpr const char report_not_ours[] = " is not a report of quenfix, not replaced\n";
inline constexpr const char report_folder_not_ours[] = " is not a folder quenfix made, not used\n";
inline constexpr const char report_cannot_be_written[] = " cannot be written\n";

} // namespace quenfix::text

namespace quenfix {

void print_version();
void print_license();
void print_description();
void print_help();

} // namespace quenfix
