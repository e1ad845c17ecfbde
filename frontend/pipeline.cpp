#include "frontend/pipeline.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "core/image_state.h"
#include "core/levels.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/stage_hook.h"
#include "core/status.h"
#include "engine/qxrgb.h"
#include "frontend/deflicker.h"
#include "frontend/output_name.h"
#include "frontend/record.h"
#include "frontend/report.h"
#include "frontend/texts.h"
#include "imageio/colour.h"
#include "imageio/exif.h"
#include "imageio/metadata.h"
#include "imageio/registry.h"
#include "imageio/safe_write.h"
#include "transform/transforms.h"

namespace quenfix {

namespace {

void error_with_name(const char* before, const char* name, const char* after) {
    if (FileOutcome* r = report_current()) {
        r->status = 1;
        r->error = std::string(before) + name + after;
        while (!r->error.empty() && r->error.back() == '\n')
            r->error.pop_back();
    }
    msg_normal("\n");
    msg_error(before);
    msg_error(name);
    msg_error(after);
    // A reader's reason follows its file's error line, then what the
    // libraries said about the file.
    const std::string reason = msg_take_reason();
    if (!reason.empty())
        msg_error(("error: file " + std::string(name) + ": " + reason + "\n").c_str());
    msg_library_flush(name, true);
}

// A new buffer for a turned or resized picture could not be had.
int transform_failed(const char* name) {
    if (FileOutcome* r = report_current())
        r->status = 1, r->error = "error: memory allocation error";
    msg_normal("\n");
    msg_error(text::memory_error);
    msg_library_flush(name, true);
    release_image();
    return status_failed;
}

// The engine over the image state's picture, with the run's choices; the
// run's thread count governs it too (the result is the same for every
// count).
int correct_loaded_picture(AdjustSummary* summary, const Decisions* applied) {
    CorrectionOptions options;
    options.flags = (run_options.keepcolors ? engine_keep_colors : 0u) |
                    (run_options.balance ? engine_balance : 0u) |
                    (run_options.keeptones ? engine_keep_tones : 0u);
    options.strength = run_options.strength < 0 ? 100 : run_options.strength;
    options.threads = run_options.threads;
    options.test = run_options.test != 0;
    // --region in the picture as loaded (before any turn or resize): a
    // percentage of the width or height, floor(size x p / 100) exactly.
    if (run_options.region_set) {
        auto at = [](int k, int size) {
            const int v = run_options.region[k];
            return run_options.region_percent[k] ? int(std::int64_t(size) * v / 10000) : v;
        };
        options.region_set = true;
        options.region = Region{at(0, image_state.width), at(1, image_state.height),
                                at(2, image_state.width), at(3, image_state.height)};
    }
    // The levels the reader counted, when it saw every row of the picture
    // as it is now.
    const LevelCounts* tapped = level_tap_take(image_state.width, image_state.height);
    Picture picture = lend_picture();
    const int rc = correct_picture(picture, options, tapped, applied, summary);
    return_picture(std::move(picture));
    return rc;
}

// Whether the real path of the file's folder lies in root's.
bool folder_inside(const char* name, const std::string& root) {
    char folder[text_capacity];
    path_directory(name, folder);
    char real_root[PATH_MAX], real_folder[PATH_MAX];
    return ::realpath(root.c_str(), real_root) &&
           ::realpath(folder[0] ? folder : ".", real_folder) && path_inside(real_folder, real_root);
}

} // namespace

int process_file(const char* name) {
    run_options.start_time = std::time(nullptr);
    msg_take_reason(); // none from an earlier file
    if (std::strlen(name) > std::size_t(text_capacity)) {
        if (FileOutcome* r = report_current()) r->status = 1;
        msg_normal(name);
        error_with_name(text::file_name_error, name, "\n");
        return status_failed;
    }
    // Another source of the run writes this output: never taken for
    // finished work, even with --skipexisting.
    if (const std::string first = output_owner(name); !first.empty()) {
        msg_normal(name);
        const std::string after = " would overwrite the output of " + first + "\n";
        error_with_name(text::error_file, name, after.c_str());
        return status_failed;
    }
    // A rerun over finished work: what has its output already is left, with
    // no message but in the verbose trace, and is no failure.
    // --deflicker's first pass measures it anyway: it stays in the series.
    const bool measure_only = run_options.deflicker_pass == 1;
    if (run_options.skipexisting && !run_options.overwrite && !measure_only) {
        char output[text_capacity];
        if (build_output_name(name, output) == status_ok && file_exists(output)) {
            if (FileOutcome* r = report_current()) r->status = 2, r->output = output;
            msg_verbose("skipping ");
            msg_verbose_more(name);
            msg_verbose_more(", its output exists\n");
            return status_ok;
        }
    }
    msg_verbose("verbose mode on\n");
    msg_verbose("available processors ");
    msg_verbose_number(run_options.processors);
    msg_verbose_more("\n");
    msg_verbose("requested threads ");
    msg_verbose_number(run_options.requested_threads);
    msg_verbose_more("\n");
    const bool verbose = run_options.verbose != 0;
    if (verbose) {
        msg_verbose(name);
        msg_normal("\n");
    } else {
        msg_normal(name);
    }

    // --apply: a source without decisions in the record fails before it is read.
    // With --deflicker the second pass corrects with the first's decisions.
    const bool series_written = run_options.deflicker_pass == 2;
    const Decisions* applied =
        apply_wanted() || series_written ? apply_decisions_for(name) : nullptr;
    if (apply_wanted() && !applied) {
        if (FileOutcome* r = report_current())
            r->status = 1, r->error = std::string("error: file ") + name +
                                      " has no decisions in the applied record";
        error_with_name(text::error_file, name, " has no decisions in the applied record\n");
        return status_failed;
    }
    msg_verbose("loading\n");
    at_stage(Stage::loading, name);
    // The reader measures the levels as it decodes, while the rows are in
    // the cache: on one thread the decoding thread does (readers of rows in
    // order), on more the threads of a reader that converts on the team.
    level_tap_arm(run_options.autoadjust && !applied && !run_options.balance,
                  run_options.threads == 1);
    // A tree's file is read only while its folder lies inside the tree (a
    // folder swapped for a link since the listing leads elsewhere).
    const std::size_t in_tree = tree_offset(name);
    if (in_tree > 0 && !folder_inside(name, std::string(name, in_tree))) {
        msg_library("its folder no longer lies inside the tree it was listed in");
        error_with_name(text::error_file, name, text::cannot_be_loaded);
        return status_failed;
    }
    switch (load_image(name)) {
    case status_ok:
        break;
    case status_cannot_open:
        error_with_name(text::error_file, name, text::does_not_exist);
        return status_failed;
    default:
        error_with_name(text::error_file, name, text::cannot_be_loaded);
        return status_failed;
    }

    drop_mismatched_profile();
    if (FileOutcome* r = report_current()) {
        r->width = image_state.width;
        r->height = image_state.height;
        r->format_in = format_label(image_state.content_format);
        // A raw file by its kind (cr2, nef, ...): its extension where it names one.
        if (image_state.content_format == format_raw) {
            char extension[text_capacity], lower[text_capacity];
            path_extension(name, extension);
            lower_copy(extension, lower);
            r->format_in = format_from_name(name) == format_raw ? std::string(lower + 1) : "raw";
        }
        r->bits = image_state.sample_depth;
    }
    // The orientation the EXIF data gives, which viewers apply.
    const int orientation =
        exif_orientation(image_state.metadata.exif.data(), image_state.metadata.exif.size());
    if (report_current() && !measure_only) report_thumbnail(false, orientation);
    char output[text_capacity];
    // The first pass writes nothing: only the output's format counts.
    const int naming =
        measure_only ? build_output_name(name, output) : make_output_name(name, output);
    if (naming == status_failed) {
        error_with_name(text::already_exists, output, "\n");
        release_image();
        return status_failed;
    }
    if (naming == status_cannot_open) { // a subfolder of the output folder
        error_with_name(text::error_file, name, text::cannot_be_saved);
        release_image();
        return status_failed;
    }
    if (naming != status_ok) {
        error_with_name(text::file_name_error, name, "\n");
        release_image();
        return status_failed;
    }

    at_stage(Stage::correcting, name);
    // Colours to sRGB before the engine measures them: when asked, and
    // when the output cannot hold the profile that gives them meaning.
    const int target = output_format_of(output);
    if ((run_options.srgb || !icc_travels(target)) && picture_needs_srgb()) {
        msg_verbose(run_options.srgb ? "converting colours to srgb\n"
                                     : "converting colours to srgb, the output holds no profile\n");
        level_tap_disarm();
        Picture picture = lend_picture();
        const int converted = convert_to_srgb(picture, image_state.metadata, run_options.threads);
        return_picture(std::move(picture));
        if (converted != 0) return transform_failed(name);
    }
    if (!verbose) msg_normal(" .");
    FileOutcome* const series = measure_only ? report_current() : nullptr;
    if (series) {
        // The source as the engine sees it, for finding the series' cuts.
        Picture picture = lend_picture();
        const bool gridded = series_grid(picture, &series->series);
        return_picture(std::move(picture));
        if (!gridded) return transform_failed(name);
    }
    if (run_options.autoadjust) {
        msg_verbose("auto adjusting colors\n");
        AdjustSummary summary;
        if (correct_loaded_picture(&summary, applied) != 0) return transform_failed(name);
        if (FileOutcome* r = report_current()) {
            r->engine = true;
            r->adjust = summary;
        }
    }
    if (series) {
        // The first pass keeps the corrected picture's light and ends here.
        Picture picture = lend_picture();
        series_sums(picture, &series->series);
        return_picture(std::move(picture));
        series->status = 0;
        release_image();
        msg_library_flush(name, false);
        return status_ok;
    }
    // A series' gain (--deflicker, or a record of one applied).
    if (const double* gains = apply_wanted() || series_written ? apply_gains_for(name) : nullptr;
        gains && (gains[0] != 0 || gains[1] != 0 || gains[2] != 0)) {
        Picture picture = lend_picture();
        const int mapped = apply_series_gain(picture, gains, run_options.threads);
        return_picture(std::move(picture));
        if (mapped != 0) return transform_failed(name);
    }
    if (!verbose) msg_normal(" .");
    // A picture never loses its orientation: only a JPEG output that carries
    // the EXIF segment keeps the tag; every other output (and --autorotate)
    // gets upright pixels.
    const bool tag_kept = target == format_jpg && !run_options.noexif;
    const bool turn = orientation >= 2 && (run_options.autorotate || !tag_kept);
    if (turn && apply_orientation(orientation) != 0) {
        return transform_failed(name);
    }
    const bool transformed = run_options.resize || run_options.rotate90 || run_options.rotate180 ||
                             run_options.rotate270 || run_options.flipx || run_options.flipy;
    if (transformed) {
        if (apply_transforms() != 0) {
            return transform_failed(name);
        }
    }
    if (!verbose) msg_normal(" .");

    // Upright now: the carried EXIF says so, with the output's size; a kept
    // tag gets the new size alone.
    block& exif = image_state.metadata.exif;
    if (turn)
        exif_mark_upright(exif.data(), exif.size(), std::uint32_t(image_state.width),
                          std::uint32_t(image_state.height));
    else if (transformed)
        exif_set_dimensions(exif.data(), exif.size(), std::uint32_t(image_state.width),
                            std::uint32_t(image_state.height));
    if (FileOutcome* r = report_current()) {
        r->output = output;
        r->format_out = format_label(target);
        report_thumbnail(true, turn ? 0 : orientation);
    }
    msg_verbose("saving\n");
    at_stage(Stage::saving, name);
    // A tree's outputs go only inside the tree, or inside the output folder.
    if (in_tree > 0)
        confine_outputs(run_options.output_dir_set ? run_options.output_dir
                                                   : std::string(name, in_tree).c_str());
    const int saved = save_image(output, path_key(output) != path_key(name));
    confine_outputs(nullptr);
    if (saved != 0) {
        error_with_name(text::error_file, name, text::cannot_be_saved);
        return status_failed;
    }
    if (FileOutcome* r = report_current()) r->status = 0;
    msg_library_flush(name, false);
    if (!verbose) msg_normal(" done\n");
    msg_verbose("done\n");
    return status_ok;
}

} // namespace quenfix
