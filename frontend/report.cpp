/*
 * Keeps the outcome of the file being processed and turns a list of outcomes into an HTML page
 * with before and after thumbnails. report_prepare comes first, since it checks the page's place
 * and makes the folder that the thumbnails are written into. For each file report_start_file
 * resets one shared entry, other code fills it through report_current, and two report_thumbnail
 * calls, before and then after, add the pictures and the colour distance between them.
 * report_write then builds the whole page in memory and writes it in one go. The shared state is
 * file-level and has no lock, so a process handles one file at a time.
 */
#include "frontend/report.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "core/status.h"
#include "frontend/output_name.h"
#include "frontend/texts.h"
#include "imageio/jpeg.h"
#include "imageio/safe_write.h"
#include "transform/transforms.h"

namespace quenfix {

namespace fs = std::filesystem;

namespace {

FileOutcome current;
// False until a file is started in a run that keeps outcomes; report_current then hands out null
// instead of a stale entry.
bool current_active = false;
// Names the current file's thumbnails, so it has to be the number that report_write later finds in
// the entry's index, or the entry's place in the list where that index is negative.
std::size_t current_index = 0;
// Mean red, green and blue (0 to 255) of the "before" thumbnail, kept between the two
// report_thumbnail calls so that the second can measure how far the colour moved.
double before_mean[3] = {0, 0, 0};
std::vector<FileOutcome> entries;
std::string command_line;
// Set while the program's globals are initialised, so the page's seconds include the time spent
// before the first file. The steady clock keeps them right if the system time is changed during
// the run.
const auto run_start = std::chrono::steady_clock::now();

constexpr int thumbnail_side = 320;
constexpr double large_change = 20; // mean colour moved by more than this

// "out.html" gives "out_files", and "out" gives the same. The comparison is case-sensitive, so
// "out.HTML" gives "out.HTML_files". The size test leaves a page named just ".html" whole, as
// nothing would remain of its name.
std::string files_folder() {
    std::string page = run_options.report;
    if (page.size() > 5 && page.compare(page.size() - 5, 5, ".html") == 0)
        page.resize(page.size() - 5);
    return page + "_files";
}

// Index 7 gives "00007-before.jpg"; an index above 99999 just makes a longer name. Writing,
// removing and linking thumbnails all go through here, so they agree on the name.
std::string thumbnail_name(std::size_t index, bool after) {
    char name[64];
    std::snprintf(name, sizeof name, "%05zu-%s.jpg", index, after ? "after" : "before");
    return name;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte decides the length. 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1
    // could only start an overlong one, and 0xF5 upwards would lie past U+10FFFF, so these give 0.
    const std::size_t n = c < 0x80                ? 1
                          : c >= 0xC2 && c < 0xE0 ? 2
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xF0 && c < 0xF5 ? 4
                                                  : 0;
    // A sequence cut off by the end of the text is malformed too; this test also keeps the loop
    // below inside the string.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    // The second byte settles the cases that the first leaves open. At the last byte of the text
    // the index falls back to i itself, which is harmless because only an ASCII byte gets here
    // then and no test below matches one.
    const unsigned char d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d >= 0x90))
        return 0; // overlong, a surrogate, past U+10FFFF
    return n;
}

// Text for the page: markup characters as entities, and the bytes of a
// name that is not UTF-8 percent-encoded, as in its link.
std::string escaped(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            // A stray 0xE9, as in a Latin-1 name, becomes "%E9". Only this one byte is consumed,
            // so the scan picks up again at the next.
            const unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            // The loop's own ++i steps over the last byte of the sequence.
            i += n - 1;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A relative path as a URL: every byte but the unreserved ones and "/"
// percent-encoded.
std::string url_of(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // The loop variable is unsigned because std::isalnum is undefined for negative values. "a
        // b#.jpg" becomes "a%20b%23.jpg"; without this the "#" would start a fragment and cut the
        // link short.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The path of `target` seen from the page's folder.
std::string relative_to_page(const std::string& target) {
    // The error_code overloads report a failure through ec instead of throwing.
    std::error_code ec;
    const fs::path page_dir =
        fs::absolute(fs::path(run_options.report), ec).lexically_normal().parent_path();
    // Both paths are made absolute and normalised by text alone, so the target need not exist and
    // links are not resolved. With the page at /a/r/page.html, /a/out/x.jpg becomes
    // "../out/x.jpg".
    const fs::path t = fs::absolute(fs::path(target), ec).lexically_normal();
    const fs::path rel = t.lexically_relative(page_dir);
    // An empty result means that no relative path could be formed; the target is then used as
    // given.
    return rel.empty() ? target : rel.string();
}

// Takes channels from 0 to 1 and rounds them to the nearest of 0 to 255, so 0.5 (127.5) is shown
// as 128.
std::string swatch(const double c[3]) {
    char s[96];
    std::snprintf(s, sizeof s, "<span class=\"sw\" style=\"background:rgb(%d,%d,%d)\"></span>",
                  int(std::lround(255 * c[0])), int(std::lround(255 * c[1])),
                  int(std::lround(255 * c[2])));
    return s;
}

// What marks a page and a thumbnail folder as ours.
constexpr const char page_marker[] = "<meta name=\"generator\" content=\"quenfix report\">";
constexpr const char folder_marker[] = ".made-by-quenfix";

// The marker must lie wholly within the first 1024 bytes, so report_write has to keep it near the
// top of the page. A file that cannot be opened, or an empty one, does not count as ours.
bool page_is_ours(const std::string& name) {
    file_ptr file = open_file(name.c_str(), "rb");
    if (!file) return false;
    char head[1024];
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    return std::string_view(head, n).find(page_marker) != std::string_view::npos;
}

// Returns the failure status so that a caller can print the message and leave in one statement.
int refuse(const std::string& name, const char* why) {
    msg_error(text::report_error);
    msg_error(name.c_str());
    msg_error(why);
    return status_failed;
}

} // namespace

// Every check on the page comes before the thumbnail folder is made, so a refused page leaves
// nothing behind on disk.
int report_prepare(const std::vector<std::string>& sources) {
    if (!report_wanted()) return status_ok;
    const std::string page = run_options.report;
    const std::string key = path_key(page);
    for (const std::string& source : sources) {
        char output[text_capacity];
        // The page may be neither a source nor the output built from one, as writing it would
        // replace that file. A source whose output name cannot be built is compared by its own
        // path only.
        if (path_key(source) == key ||
            (build_output_name(source.c_str(), output) == status_ok && path_key(output) == key))
            return refuse(page, text::report_is_run_file);
    }
    // The page's folder exists, as an output folder must.
    std::error_code ec;
    // Empty for a bare name such as "page.html", which stands for the current folder.
    const fs::path folder = fs::path(page).parent_path();
    if (!fs::is_directory(folder.empty() ? fs::path(".") : folder, ec)) {
        refuse(page, text::report_cannot_be_written);
        const bool there = fs::exists(folder, ec);
        msg_error(("error: the report's folder " + folder.string() +
                   (there ? " is not a folder\n" : " does not exist\n"))
                      .c_str());
        return status_failed;
    }
    // lstat looks at the name itself, so a symbolic link is refused even when it points to a page
    // of ours. A name that does not exist yet passes.
    struct stat st {};
    if (::lstat(page.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !page_is_ours(page)))
        return refuse(page, text::report_not_ours);
    // The thumbnails' folder: made here, or one made so before (a real
    // folder, not a link, with the mark inside).
    const std::string files = files_folder();
    const std::string mark = files + "/" + folder_marker;
    if (::lstat(files.c_str(), &st) == 0) {
        struct stat m {};
        if (!S_ISDIR(st.st_mode) || ::lstat(mark.c_str(), &m) != 0 || !S_ISREG(m.st_mode))
            return refuse(files, text::report_folder_not_ours);
        return status_ok;
    }
    if (::mkdir(files.c_str(), 0777) != 0) return refuse(page, text::report_cannot_be_written);
    // The mark is what lets the next run accept this folder, since one without it is refused
    // above. O_EXCL insists that the mark is created here and not found.
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return refuse(page, text::report_cannot_be_written);
    ::close(fd);
    return status_ok;
}

std::string report_files_folder() {
    return files_folder();
}

bool report_wanted() {
    return run_options.report[0] != '\0';
}

// A record needs the entries even when no page is asked for; thumbnails depend on report_wanted
// alone.
bool entries_wanted() {
    return report_wanted() || run_options.record[0] != '\0';
}

// The pointer is to the one shared entry, which the next report_start_file resets, so its contents
// must be copied out before then. It is null when no outcomes are kept, which callers have to
// check.
FileOutcome* report_current() {
    return current_active ? &current : nullptr;
}

std::vector<FileOutcome>& report_entries() {
    return entries;
}

void report_start_file(std::size_t index, const char* name) {
    current = FileOutcome{};
    current.name = name;
    // The run's modes, which the record names.
    current.modes = (run_options.autoadjust ? mode_autoadjust : 0u) |
                    (run_options.keepcolors ? mode_keepcolors : 0u) |
                    (run_options.balance ? mode_balance : 0u) |
                    (run_options.keeptones ? mode_keeptones : 0u) |
                    (run_options.apply[0] != '\0' ? mode_applied : 0u);
    // A negative strength is entered as 100.
    current.strength = run_options.strength < 0 ? 100 : run_options.strength;
    current_index = index;
    // --deflicker's first pass keeps what it measured in the entry.
    current_active = entries_wanted() || run_options.deflicker_pass == 1;
}

// Every failure here just returns, without a message or a status: a file without thumbnails is
// still processed, and its row has empty picture cells. The "before" call must come first, because
// the "after" call compares with the mean it stored.
void report_thumbnail(bool after, int orientation) {
    if (!report_wanted() || !report_current() || !image_state.buffer) return;
    int tw = image_state.width, th = image_state.height;
    if (!resize_target(image_state.width, image_state.height, thumbnail_side, false, &tw, &th))
        tw = image_state.width, th = image_state.height; // already small
    // The thumbnail straight from the bitmap, which stays as it is (a
    // 16-bit one from its 8-bit reduction).
    byte_buffer reduced;
    // For an 8-bit picture reduced stays null and the bitmap itself is read below; for a 16-bit
    // one a null copy means the reduction failed.
    if (image_state.sample_depth == 16 && !(reduced = reduced_bitmap_copy())) return;
    const std::uint8_t* picture = reduced ? reduced.get() : image_state.buffer.get();
    byte_buffer thumb;
    if (tw == image_state.width && th == image_state.height) {
        // Copied even when no resizing is needed, because orient_bitmap works on thumb and the
        // bitmap itself must stay as it is.
        thumb = alloc_bytes(color_bytes(tw, th));
        if (thumb) std::memcpy(thumb.get(), picture, color_bytes(tw, th));
    } else {
        thumb = resize_copy(picture, image_state.width, image_state.height, tw, th, false);
    }
    reduced.reset();
    if (!thumb) return;
    if (orient_bitmap(thumb, tw, th, false, orientation) != 0) return;
    const int w = tw, h = th;
    // Averaged over the thumbnail, which takes far fewer steps than the full picture. Pixels are
    // three bytes each with no padding between rows.
    double mean[3] = {0, 0, 0};
    const std::size_t n = std::size_t(w) * std::size_t(h);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            mean[c] += thumb[3 * i + std::size_t(c)];
    for (double& m : mean)
        m /= double(n);
    const std::string path = files_folder() + "/" + thumbnail_name(current_index, after);
    std::string temp;
    if (begin_output(path.c_str(), &temp) != 0) return;
    // The file gets its final name only once the JPEG is complete; if either step fails the
    // temporary is given up.
    if (jpeg_write_picture(temp.c_str(), thumb.get(), w, h, 85) != 0 ||
        commit_output(temp, path.c_str(), true) != 0) {
        abandon_output(temp);
        return;
    }
    if (!after) {
        std::memcpy(before_mean, mean, sizeof mean);
        return;
    }
    // Set only by the "after" call, so an entry never claims thumbnails when just the first was
    // written.
    current.thumbnails = true;
    // Straight-line distance between the two mean colours. From (120, 100, 90) to (130, 120, 90)
    // it is the root of 100 + 400, about 22.4, which is over large_change and marks the row as
    // large.
    current.moved = std::sqrt((mean[0] - before_mean[0]) * (mean[0] - before_mean[0]) +
                              (mean[1] - before_mean[1]) * (mean[1] - before_mean[1]) +
                              (mean[2] - before_mean[2]) * (mean[2] - before_mean[2]));
}

// Starts at 1 to leave out the program's name. Arguments are joined by single spaces without
// quoting, so the text is for reading and does not show where an argument with spaces ends.
void report_set_command(int argc, const char* const* argv) {
    command_line.clear();
    for (int i = 1; i < argc; ++i)
        command_line += std::string(i > 1 ? " " : "") + argv[i];
}

// The result of unlink is ignored, so a thumbnail that was never written is no error.
void report_remove_thumbnails(std::size_t index) {
    for (bool after : {false, true})
        ::unlink((files_folder() + "/" + thumbnail_name(index, after)).c_str());
}

int report_write(const std::vector<FileOutcome>& list, std::size_t not_done) {
    int done = 0, failed = 0, skipped = 0;
    for (const FileOutcome& e : list) {
        // Each comparison adds 0 or 1. A negative status, a file that was not finished, enters
        // none of the three counts.
        done += e.status == 0;
        failed += e.status == 1;
        skipped += e.status == 2;
    }
    const std::string& command = command_line;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    // Links are relative, so the page and its folder can be moved together.
    const std::string files = relative_to_page(files_folder());
    std::string page;
    // The filters need no script: the "~" rules hide rows according to the checked radio button,
    // which works only while the buttons are siblings placed before the table.
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>quenfix report</title>\n" +
            std::string(page_marker) +
            "\n<style>\n"
            "body{font-family:sans-serif;margin:1.5em;background:#fafafa;color:#222;"
            "overflow-wrap:anywhere}\n"
            "table{border-collapse:collapse;margin-top:1em;max-width:100%}\n"
            "td,th{border:1px solid #ccc;padding:4px 6px;vertical-align:top;text-align:left}\n"
            "th{overflow-wrap:normal}\n"
            "td:first-child,td:nth-child(4){max-width:11em}\n"
            "td:nth-child(n+5){max-width:9em}\n"
            "img{display:block;max-width:200px;max-height:200px}\n"
            ".sw{display:inline-block;width:1.2em;height:1.2em;border:1px solid #888;"
            "vertical-align:middle}\n"
            "tr.failed td{background:#fde8e8}\n"
            "input{margin-left:1em}\n"
            "#show-failed:checked~table tr.file:not(.failed){display:none}\n"
            "#show-large:checked~table tr.file:not(.large){display:none}\n"
            "</style>\n</head>\n<body>\n<h1>quenfix report</h1>\n";
    // Holds only formatted numbers and fixed text. Names, paths and messages have no length limit,
    // so they are appended to the page directly.
    char line[256];
    // An interrupted run counts the sources it never finished too.
    if (not_done > 0)
        std::snprintf(line, sizeof line,
                      "<p>%d done, %d failed, %d skipped, %zu not done, %zu in all; %.1f s.</p>\n",
                      done, failed, skipped, not_done, list.size() + not_done, seconds);
    else
        std::snprintf(line, sizeof line,
                      "<p>%d done, %d failed, %d skipped, %zu in all; %.1f s.</p>\n", done, failed,
                      skipped, list.size(), seconds);
    page += line;
    if (not_done > 0) {
        std::snprintf(line, sizeof line,
                      "<p><strong>The run was interrupted: %zu sources not done.</strong></p>\n",
                      not_done);
        page += line;
    }
    // Arguments can hold markup characters, so they are escaped like file names.
    page += "<p>Options: <code>" + escaped(command) + "</code></p>\n";
    page += "<input type=\"radio\" name=\"show\" id=\"show-all\" checked><label "
            "for=\"show-all\">all</label>\n"
            "<input type=\"radio\" name=\"show\" id=\"show-failed\"><label "
            "for=\"show-failed\">failed only</label>\n"
            "<input type=\"radio\" name=\"show\" id=\"show-large\"><label "
            "for=\"show-large\">large change only</label>\n";
    page += "<table>\n<tr><th>file</th><th>before</th><th>after</th><th>output</th>"
            "<th>size</th><th>format</th><th>levels</th><th>shadow / highlight</th>"
            "<th>gamma</th><th>saturation</th></tr>\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const FileOutcome& e = list[i];
        std::string cls = "file";
        // Unfinished files are styled as failed too, so the "failed only" filter shows them.
        if (e.status == 1 || e.status < 0) cls += " failed";
        if (e.moved > large_change) cls += " large";
        page += "<tr class=\"" + cls + "\"><td>" + escaped(e.name) + "</td>";
        if (e.status == 1 || e.status < 0) {
            const std::string why = e.status < 0 ? "not finished" : e.error;
            // The name cell and these nine make up the ten columns of the header.
            page += "<td colspan=\"9\">" + escaped(why) + "</td></tr>\n";
            continue;
        }
        // Only thumbnails that are there (a file interrupted before its
        // second one has none linked).
        const std::size_t number = e.index >= 0 ? std::size_t(e.index) : i;
        std::error_code ec;
        const bool both = e.thumbnails &&
                          fs::exists(files_folder() + "/" + thumbnail_name(number, false), ec) &&
                          fs::exists(files_folder() + "/" + thumbnail_name(number, true), ec);
        if (both) {
            for (bool after : {false, true})
                page += "<td><img src=\"" + url_of(files + "/" + thumbnail_name(number, after)) +
                        "\" alt=\"" + (after ? "after" : "before") + "\"></td>";
        } else {
            page += "<td></td><td></td>";
        }
        page += e.output.empty() ? "<td>" + std::string(e.status == 2 ? "skipped" : "") + "</td>"
                                 : "<td><a href=\"" + url_of(relative_to_page(e.output)) + "\">" +
                                       escaped(e.output) + "</a></td>";
        std::snprintf(line, sizeof line, "<td>%d x %d</td>", e.width, e.height);
        page += line;
        page += "<td>" + escaped(e.format_in) + " &rarr; " + escaped(e.format_out) + "</td>";
        // Both branches have to fill the last four columns: levels, shadow / highlight, gamma and
        // saturation.
        if (e.engine) {
            std::snprintf(line, sizeof line, "<td>%d &ndash; %d", e.adjust.black_level,
                          e.adjust.white_level);
            page += line;
            // Measured in a part of the picture (--region): which.
            const Region& r = e.adjust.region;
            // Region bounds are inclusive: for an 800 x 600 picture the whole is 0,0 to 799,599,
            // and only something else is worth a line.
            if (e.adjust.measured &&
                (r.left != 0 || r.top != 0 || r.right != e.width - 1 || r.bottom != e.height - 1)) {
                std::snprintf(line, sizeof line, "<br>measured in %d,%d &ndash; %d,%d", r.left,
                              r.top, r.right, r.bottom);
                page += line;
            }
            // A --deflicker series' gains, as factors in linear light.
            if (e.in_series) {
                // The gains are stored as natural logarithms: 0 prints as 1.000, which changes
                // nothing, and 0.1 prints as 1.105.
                std::snprintf(line, sizeof line,
                              "<br>deflicker &times;%.3f &times;%.3f &times;%.3f",
                              std::exp(e.gain.ln_gain[0]), std::exp(e.gain.ln_gain[1]),
                              std::exp(e.gain.ln_gain[2]));
                page += line;
            }
            page += "</td>";
            const Decisions& d = e.adjust.decisions;
            page += "<td>" + swatch(d.dark_ref) + " " + swatch(d.bright_ref) + "</td>";
            std::snprintf(line, sizeof line, "<td>%.3f</td>", d.shadow_gamma);
            page += line;
            std::string sat = d.boosted ? "boosted" : "not boosted";
            if (e.adjust.kept_highlight) sat += "; highlight colour kept";
            if (e.adjust.kept_shadow) sat += "; shadow colour kept";
            page += "<td>" + sat + "</td>";
        } else {
            page += "<td colspan=\"4\">not corrected</td>";
        }
        page += "</tr>\n";
    }
    page += "</table>\n</body>\n</html>\n";
    if (write_whole_file(run_options.report, reinterpret_cast<const std::uint8_t*>(page.data()),
                         page.size()) == status_ok)
        return status_ok;
    return refuse(run_options.report, text::report_cannot_be_written);
}

} // namespace quenfix
