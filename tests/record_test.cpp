// Corrections as data: --record writes the decisions, --apply corrects with
// them instead of measuring (the same bytes on the same sources), a one-line
// record corrects a series like its reference, --strength blends back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "engine/engine.h"
#include "engine/qxrgb.h"
#include "frontend/record.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Opens the file in binary, so newlines and bytes that are not UTF-8 come back as written. A file
// that cannot be opened gives an empty string, not an error, so a missing record shows up as a
// failed count or search in the caller.
std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder of sources: 8-bit pictures of different casts, and a 16-bit PNG.
void sources(const TempDir& dir) {
    fs::create_directory(dir.path / "in");
    write_bytes(dir / "in/a.bmp", make_bmp24(40, 30, make_picture(40, 30, 1)));
    write_bytes(dir / "in/b.bmp", make_bmp24(40, 30, make_picture(40, 30, 7)));
    PngSpec deep;
    deep.width = 40;
    deep.height = 30;
    deep.bit_depth = 16;
    bytes be;
    const bytes px = make_picture(40, 30, 3);
    for (std::size_t i = 0; i < px.size(); ++i) {
        // The factor 257 spreads 0..255 over 0..65535, and i % 97 adds detail in the low byte that
        // an 8-bit path would lose. A sample of 100 at i = 5 becomes 25705, which is 0x6469.
        const unsigned v = px[i] * 257u + (i % 97);
        // PNG stores 16-bit samples high byte first, so 0x6469 goes in as 0x64, 0x69.
        be.push_back(std::uint8_t(v >> 8)), be.push_back(std::uint8_t(v));
    }
    write_bytes(dir / "in/c.png", make_png(deep, be));
}

// The outputs of sources(), in the same order: the stem, then _new, then the extension of the
// source. A picture added there needs its name here and a new line count in the tests that expect
// three.
std::vector<std::string> outputs = {"a_new.bmp", "b_new.bmp", "c_new.png"};

} // namespace

// Runs each mode three times over the same folder: recording into m, without a record into plain,
// and from the record into p. The output names are the same in all three runs, so each run needs a
// folder of its own.
TEST(Record, ApplyingARecordGivesTheSameBytesInEveryMode) {
    for (const char* mode : {"-a", "--keepcolors", "--balance", "--keeptones"}) {
        TempDir dir;
        sources(dir);
        fs::create_directory(dir.path / "m");
        fs::create_directory(dir.path / "p");
        fs::create_directory(dir.path / "plain");
        ASSERT_EQ(run_quenfix({mode, "--record=r.jsonl", "-o", "m", "in"}, dir.path).status, 0);
        ASSERT_EQ(run_quenfix({mode, "-o", "plain", "in"}, dir.path).status, 0);
        // No mode is passed here, so whatever the mode decides has to come out of the record. One
        // thread is set here while the recording run keeps the default count, so equal bytes also
        // show that the count does not matter.
        const RunResult r = run_quenfix({"-t1", "--apply=r.jsonl", "-o", "p", "in"}, dir.path);
        ASSERT_EQ(r.status, 0) << mode << r.err;
        for (const std::string& o : outputs) {
            EXPECT_EQ(read_bytes(dir / ("m/" + o)), read_bytes(dir / ("p/" + o))) << mode << o;
            // Recording changes no output.
            EXPECT_EQ(read_bytes(dir / ("m/" + o)), read_bytes(dir / ("plain/" + o))) << mode;
        }
        // One line a source, in source order.
        const std::string record = text_of(dir / "r.jsonl");
        // Counting newlines also checks that the last line is ended, not just that three records
        // are there.
        EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3);
        EXPECT_LT(record.find("\"source\":\"in/a.bmp\""), record.find("\"source\":\"in/b.bmp\""));
        // Among the sources just c.png is 16-bit, so this text can come from its line alone.
        EXPECT_NE(record.find("\"bits\":16"), std::string::npos);
    }
}

// Makes the same decisions twice, once in a separate run that writes them as text and once by
// calling the engine in this process, then compares the parsed text with the engine's values. The
// comparison is exact, with no tolerance, so the record must print enough digits for a double to
// survive the trip.
TEST(Record, NumbersReadBackToTheSameDoubles) {
    TempDir dir;
    sources(dir);
    ASSERT_EQ(
        run_quenfix({"--balance", "--record=r.jsonl", "-o", ".", "in/a.bmp"}, dir.path).status, 0);
    // The options are global to the test process. Resetting them keeps an earlier test's settings
    // out of this load.
    run_options = RunOptions{};
    ASSERT_EQ(load_image((dir / "in/a.bmp").c_str()), 0);
    EngineRecord e;
    // The rectangle 0, 0, 39, 29 has inclusive ends and covers the whole 40 x 30 picture. The flag
    // must match the --balance of the recorded run, or the two sets of decisions would differ for
    // a reason that has nothing to do with the record.
    correct_colors_threads(1, image_state.buffer.get(), 40, 30, 0, 0, 39, 29, 0, 0, 0, &e,
                           engine_balance);
    release_image();
    ASSERT_EQ(apply_load((dir / "r.jsonl").c_str()), 0);
    // The lookup uses the name as the recorded run was given it, relative to that run's folder,
    // although this process works elsewhere. The result is checked for null before the loop reads
    // through it.
    const Decisions* d = apply_decisions_for("in/a.bmp");
    ASSERT_NE(d, nullptr);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(d->shadow_cast[c], e.shadow_cast[c]);
        EXPECT_EQ(d->highlight_cast[c], e.highlight_cast[c]);
        EXPECT_EQ(d->dark_ref[c], e.dark_ref[c]);
        EXPECT_EQ(d->bright_ref[c], e.bright_ref[c]);
        EXPECT_EQ(d->balance_gain[c], e.balance_gain[c]);
    }
    EXPECT_EQ(d->shadow_gamma, e.shadow_gamma);
    EXPECT_EQ(d->boosted, e.boosted);
    EXPECT_EQ(d->sat_gamma, e.sat_gamma);
    EXPECT_TRUE(d->flags & engine_balance);
}

TEST(Record, OneLineCorrectsASeriesLikeItsReference) {
    TempDir dir;
    sources(dir);
    ASSERT_EQ(run_quenfix({"-a", "--record=ref.jsonl", "-o", ".", "in/a.bmp"}, dir.path).status, 0);
    fs::remove(dir / "a_new.bmp");
    fs::create_directory(dir.path / "series");
    // The record holds one line, for in/a.bmp, yet all three sources are corrected and the run
    // succeeds. A record of two lines behaves differently: in MissingLinesAndMalformedRecords a
    // source without a line is an error.
    ASSERT_EQ(run_quenfix({"--apply=ref.jsonl", "-o", "series", "in"}, dir.path).status, 0);
    // The same decisions as a line of b's own: the same bytes.
    std::string line = text_of(dir / "ref.jsonl");
    // Replaces the first match, which is the source name at the start of the line. Both names have
    // 8 characters.
    line.replace(line.find("in/a.bmp"), 8, "in/b.bmp");
    std::ofstream(dir / "b.jsonl") << line;
    ASSERT_EQ(run_quenfix({"--apply=b.jsonl", "-o", ".", "in/b.bmp"}, dir.path).status, 0);
    EXPECT_EQ(read_bytes(dir / "series/b_new.bmp"), read_bytes(dir / "b_new.bmp"));
    // and not b's own correction
    fs::create_directory(dir.path / "own");
    ASSERT_EQ(run_quenfix({"-a", "-o", "own", "in/b.bmp"}, dir.path).status, 0);
    // Without this check the test would also pass if --apply ignored the record and measured b
    // itself.
    EXPECT_NE(read_bytes(dir / "series/b_new.bmp"), read_bytes(dir / "own/b_new.bmp"));
}

TEST(Record, MissingLinesAndMalformedRecords) {
    TempDir dir;
    sources(dir);
    ASSERT_EQ(
        run_quenfix({"-a", "--record=r.jsonl", "-o", ".", "in/a.bmp", "in/b.bmp"}, dir.path).status,
        0);
    fs::create_directory(dir.path / "out");
    // The record has lines for a and b, and the folder also holds c. The missing line fails c and
    // sets the status to 1, but a is still written, so the error belongs to one file and does not
    // stop the run.
    const RunResult missing = run_quenfix({"--apply=r.jsonl", "-o", "out", "in"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("error: file in/c.png has no decisions in the applied record\n"),
              std::string::npos)
        << missing.err;
    EXPECT_TRUE(fs::exists(dir / "out/a_new.bmp"));
    EXPECT_FALSE(fs::exists(dir / "out/c_new.png"));
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "hello\n"},
        {"cut short", text_of(dir / "r.jsonl").substr(0, 80)},
        {"a decision missing", "{\"source\":\"in/a.bmp\",\"decisions\":{\"shadow_gamma\":1}}\n"},
        {"empty", ""},
    };
    // A record that cannot be read stops the run before any output, unlike a missing line. The
    // folder is emptied first, since the run above left a_new.bmp in it and the last check needs
    // it empty.
    for (const Case& c : cases) {
        std::ofstream(dir / "bad.jsonl") << c.text;
        fs::remove_all(dir.path / "out");
        fs::create_directory(dir.path / "out");
        const RunResult r = run_quenfix({"--apply=bad.jsonl", "-o", "out", "in"}, dir.path);
        EXPECT_EQ(r.status, 1) << c.what;
        // rfind with position 0 can match just at the start, so this tests for a prefix. The rest
        // of the message differs with the case.
        EXPECT_EQ(r.err.rfind("error: the record bad.jsonl ", 0), 0u) << c.what << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(fs::is_empty(dir.path / "out")) << c.what;
    }
    // A good first line, then one whose decision is no number JSON has or
    // lies outside what the engine decides, or a line past 1 MiB.
    std::string first = text_of(dir / "r.jsonl");
    first = first.substr(0, first.find('\n') + 1);
    const std::size_t gamma = first.find("\"shadow_gamma\":");
    ASSERT_NE(gamma, std::string::npos);
    // 15 is the length of "shadow_gamma": with its quotes and colon, so value is the first
    // character of the number. The number ends at the next comma, which needs another member to
    // follow it in the record.
    const std::size_t value = gamma + 15, value_end = first.find(',', value);
    // Gives the good line followed by a copy of it with the gamma replaced. The tail of the copy
    // brings its own newline.
    auto gamma_of = [&](const std::string& v) {
        return first + first.substr(0, value) + v + first.substr(value_end);
    };
    // The same for the first of the three dark_ref numbers: 12 is the length of "dark_ref":[ and
    // the text from the following comma on is kept.
    auto cast_of = [&](const std::string& v) {
        std::string line = first;
        const std::size_t at = line.find("\"dark_ref\":[") + 12;
        return first + line.substr(0, at) + v + line.substr(line.find(',', at));
    };
    // Several of these would pass a lenient number parser: C's strtod takes NaN, Infinity, 0x1p0,
    // +1 and 1. although JSON allows none of them. 1e999 is the reverse case, well-formed JSON but
    // beyond the largest double, about 1.8e308. The last line passes 1 MiB because 1 << 20 letters
    // alone fill it and the JSON around them comes on top.
    const Case second_lines[] = {
        {"NaN", gamma_of("NaN")},
        {"infinity", gamma_of("Infinity")},
        {"-infinity", gamma_of("-Infinity")},
        {"a number past the doubles", gamma_of("1e999")},
        {"a hex float", gamma_of("0x1p0")},
        {"a leading plus", gamma_of("+1")},
        {"a bare point", gamma_of("1.")},
        {"a gamma below the engine's least", gamma_of("0.5")},
        {"a negative cast", cast_of("-0.25")},
        {"a cast above 1", cast_of("1.5")},
        {"a line past 1 MiB", first + "{\"source\":\"" + std::string(1 << 20, 'x') + "\"}\n"},
    };
    for (const Case& c : second_lines) {
        std::ofstream(dir / "bad.jsonl") << c.text;
        const RunResult r = run_quenfix({"--apply=bad.jsonl", "-o", "out", "in"}, dir.path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "error: the record bad.jsonl is malformed at line 2\n") << c.what;
    }
    // The same line with its own values reads.
    std::ofstream(dir / "bad.jsonl") << gamma_of(first.substr(value, value_end - value));
    // This is the control for the refusals above: it shows that the splicing itself and a second
    // line for the same source are accepted, so those cases failed because of their values.
    EXPECT_EQ(run_quenfix({"--apply=bad.jsonl", "-o", "out", "in/a.bmp"}, dir.path).status, 0);
}

// Checks the blend at both ends and in the middle: 100 must equal a run without the option, 0 must
// equal the source, and 50 must follow the rounding formula for each sample.
TEST(Record, StrengthBlendsTowardsTheSource) {
    TempDir dir;
    sources(dir);
    ASSERT_EQ(run_quenfix({"-a", "-o", ".", "in/a.bmp"}, dir.path).status, 0);
    const bytes full = read_bytes(dir / "a_new.bmp");
    fs::create_directory(dir.path / "s");
    // The number may be joined to the option or follow as its own argument, with or without a
    // percent sign. The failure message prints the argument count, 1 or 2, to tell the two forms
    // apart.
    const std::vector<std::vector<std::string>> hundreds = {{"--strength100"},
                                                            {"--strength", "100%"}};
    for (const auto& given : hundreds) {
        // Removes the output of the previous form, so that the bytes compared below come from this
        // run.
        fs::remove(dir / "s/a_new.bmp");
        std::vector<std::string> args = given;
        args.insert(args.end(), {"-o", "s", "in/a.bmp"});
        ASSERT_EQ(run_quenfix(args, dir.path).status, 0) << given[0];
        EXPECT_EQ(read_bytes(dir / "s/a_new.bmp"), full) << given.size();
    }
    // 0: the source's samples, turned as asked.
    fs::create_directory(dir.path / "r");
    // A turn without a correction is the reference for strength 0. Both files pass through the
    // program's writer, so they can be compared byte by byte.
    ASSERT_EQ(run_quenfix({"--rotate90", "-o", "r", "in/a.bmp"}, dir.path).status, 0);
    fs::remove(dir / "s/a_new.bmp");
    ASSERT_EQ(run_quenfix({"--strength0", "--rotate90", "-o", "s", "in/a.bmp"}, dir.path).status,
              0);
    EXPECT_EQ(read_bytes(dir / "s/a_new.bmp"), read_bytes(dir / "r/a_new.bmp"));
    // 50: the formula, sample by sample, on 8 and 16 bits.
    for (const char* src : {"in/a.bmp", "in/c.png"}) {
        const std::string stem = fs::path(src).stem().string(), ext = fs::path(src).extension();
        fs::remove(dir / (stem + "_new" + ext));
        fs::remove(dir / ("s/" + stem + "_new" + ext));
        ASSERT_EQ(run_quenfix({"-a", "-o", ".", src}, dir.path).status, 0);
        ASSERT_EQ(run_quenfix({"--strength50", "-o", "s", src}, dir.path).status, 0);
        // Loads a file through the program's own loader and copies its samples into plain numbers,
        // so BMP and 16-bit PNG can share one formula. The loader fills one global image, which is
        // why the samples are copied and the image released before the next call.
        auto samples = [](const std::string& path) {
            run_options = RunOptions{};
            EXPECT_EQ(load_image(path.c_str()), 0) << path;
            const std::size_t n = color_bytes(image_state.width, image_state.height);
            std::vector<unsigned> v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = image_state.sample_depth == 16
                           ? reinterpret_cast<const std::uint16_t*>(image_state.buffer.get())[i]
                           : image_state.buffer[i];
            release_image();
            return v;
        };
        const auto in = samples(dir / src), corrected = samples(dir / (stem + "_new" + ext)),
                   half = samples(dir / ("s/" + stem + "_new" + ext));
        ASSERT_EQ(in.size(), half.size());
        // The added 50 rounds the division to the nearest value, with halves going up: 10 and 21
        // give (500 + 1050 + 50) / 100 = 16, where the exact mean is 15.5. The largest 16-bit sum,
        // 65535 * 100 + 50, fits easily in an unsigned.
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(half[i], (in[i] * 50 + corrected[i] * 50 + 50) / 100) << src << " " << i;
    }
    // Above the range, below it, not a number, and an option whose following argument is a path
    // instead of a percentage.
    for (const char* bad : {"--strength101", "--strength-1", "--strengthx", "--strength"}) {
        const RunResult r = run_quenfix({bad, "in/a.bmp"}, dir.path);
        EXPECT_EQ(r.status, 1) << bad;
    }
}

// The record replaces only a record: never a source, an output, or a file
// of another kind.
TEST(Record, NeverReplacesAnotherFile) {
    TempDir dir;
    sources(dir);
    const bytes source = read_bytes(dir / "in/a.bmp");
    // The record's name is also one of the sources found in the folder. The bytes read beforehand
    // show that the refusal came before the file was opened for writing.
    const RunResult r = run_quenfix({"-a", "--record=in/a.bmp", "-o", ".", "in"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: record in/a.bmp is a source or an output of the run\n");
    EXPECT_EQ(read_bytes(dir / "in/a.bmp"), source);
    std::ofstream(dir / "notes.txt") << "my notes\n";
    const RunResult n = run_quenfix({"-a", "--record=notes.txt", "-o", ".", "in"}, dir.path);
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(text_of(dir / "notes.txt"), "my notes\n");
    // Both refused runs would have written here, so this covers the two of them: a refused record
    // means no picture is corrected either.
    EXPECT_FALSE(fs::exists(dir / "a_new.bmp"));
    // A record of an earlier run is replaced.
    ASSERT_EQ(run_quenfix({"-a", "--record=r.jsonl", "-o", ".", "in/a.bmp"}, dir.path).status, 0);
    fs::remove(dir / "a_new.bmp");
    ASSERT_EQ(run_quenfix({"-a", "--record=r.jsonl", "-o", ".", "in/b.bmp"}, dir.path).status, 0);
    // The first run had just a.bmp, so b's name can only come from the second run's record.
    EXPECT_NE(text_of(dir / "r.jsonl").find("in/b.bmp"), std::string::npos);
}

// Two runs on one record: the second refuses to start while the first
// holds it, and the first's lines all reach the record; a later run takes
// it again.
TEST(Record, SecondRunOnTheSameRecordRefuses) {
    TempDir dir;
    sources(dir);
    // Starts the run without waiting for it, so that the second run can be tried while this one is
    // still going. The stop is passed through the environment to the hooks binary.
    const pid_t first = start_quenfix({"-t2", "-a", "--record=r.jsonl", "-o", ".", "in"}, dir.path,
                                      "QUENFIX_TEST_STOP=loading:b.bmp", QUENFIX_HOOKS_BINARY);
    // Until the first run holds the lock.
    for (int k = 0; k < 200 && !fs::exists(dir / "r.jsonl.lock"); ++k)
        ::usleep(10000);
    // The loop above gives up after 200 waits of 10 ms, about 2 seconds. Without the lock the
    // refusal tested below would mean nothing, so the test ends here.
    ASSERT_TRUE(fs::exists(dir / "r.jsonl.lock"));
    fs::create_directory(dir.path / "second");
    // A separate output folder keeps the first run's files out of the emptiness check.
    const RunResult r = run_quenfix({"-a", "--record=r.jsonl", "-o", "second", "in"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: record r.jsonl is in use by another run\n");
    EXPECT_TRUE(fs::is_empty(dir.path / "second"));
    ::kill(first, SIGTERM);
    // Waiting for the process makes sure it has really ended before the next run asks for the same
    // record. Its exit status is not examined.
    int status = 0;
    ::waitpid(first, &status, 0);
    // The lock of a run that ended (even by a signal) does not hold.
    const RunResult again = run_quenfix({"-a", "--record=r.jsonl", "-o", "second", "in"}, dir.path);
    EXPECT_EQ(again.status, 0) << again.err;
    // A run that ends normally takes its lock file away.
    EXPECT_FALSE(fs::exists(dir / "r.jsonl.lock"));
    const std::string lines = text_of(dir / "r.jsonl");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

// An interrupt, before any file has finished or in the middle of the run,
// leaves a record with a line for every source ("not done" for the
// unfinished) and a report whose counts add up to the sources.
TEST(Record, InterruptedRunRecordsEverySource) {
    // One thread takes the sources in turn, so the first stop comes before any file has finished
    // and the second while the last one is loading.
    for (const char* stop : {"loading:in/a.bmp", "loading:in/c.png"}) {
        TempDir dir;
        sources(dir);
        fs::create_directory(dir.path / "out");
        const pid_t pid =
            start_quenfix({"-t1", "-a", "--record=r.jsonl", "--report=r.html", "-o", "out", "in"},
                          dir.path, std::string("QUENFIX_TEST_STOP=") + stop, QUENFIX_HOOKS_BINARY);
        ::usleep(400000);
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string record = text_of(dir / "r.jsonl");
        EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3) << stop << "\n" << record;
        for (const char* name : {"in/a.bmp", "in/b.bmp", "in/c.png"})
            EXPECT_NE(record.find(std::string("{\"source\":\"") + name + "\""), std::string::npos)
                << stop << " " << name;
        // The unfinished sources must have a line with this status, not be left out of the record.
        EXPECT_NE(record.find("\"status\":\"not done\""), std::string::npos) << stop;
        const std::string page = text_of(dir / "r.html");
        int done = -1, failed = -1, skipped = -1, not_done = -1, all = -1;
        // The counts are in the first paragraph after the heading. If the heading is missing, the
        // inner search gives npos, the outer one then finds nothing, and the assertion below
        // catches both cases.
        const std::size_t at = page.find("<p>", page.find("<h1>"));
        ASSERT_NE(at, std::string::npos);
        // sscanf returns how many numbers it read, so 5 means that the whole sentence matched up
        // to the total. The -1 start values cannot be mistaken for counts.
        ASSERT_EQ(std::sscanf(page.c_str() + at,
                              "<p>%d done, %d failed, %d skipped, %d not done, %d in all", &done,
                              &failed, &skipped, &not_done, &all),
                  5)
            << stop << page.substr(at, 200);
        EXPECT_EQ(all, 3) << stop;
        EXPECT_GE(not_done, 1) << stop;
        EXPECT_EQ(done + failed + skipped + not_done, all) << stop;
        // Stopped at the first source, nothing can be done, so the count is exact. For the later
        // stop just the minimum of one is checked.
        if (std::string(stop) == "loading:in/a.bmp") {
            EXPECT_EQ(not_done, 3);
        }
    }
}

// A record made on shoot/ applies from another folder, by other names of
// the same folder, by absolute path, and to a copy of the folder elsewhere.
TEST(Record, AppliedFromAnotherFolderAndByOtherNames) {
    TempDir dir;
    fs::create_directories(dir.path / "work/shoot");
    fs::create_directories(dir.path / "elsewhere");
    // The first letter of the name seeds the picture, 97 for a and 98 for b, so applying one
    // file's decisions to the other would change the bytes.
    for (const char* name : {"a.bmp", "b.bmp"})
        write_bytes(dir / (std::string("work/shoot/") + name),
                    make_bmp24(30, 20, make_picture(30, 20, unsigned(name[0]))));
    const std::string work = (dir.path / "work").string();
    ASSERT_EQ(run_quenfix({"-a", "--record=r.jsonl", "-o", "../elsewhere", "shoot/"}, work).status,
              0);
    // Besides the name as given, the record keeps an absolute path. The expected text is built
    // from the canonical folder because the temporary folder itself may be reached through a
    // symbolic link.
    EXPECT_NE(text_of(dir / "work/r.jsonl")
                  .find("\"path\":\"" + fs::canonical(dir.path).string() + "/work/shoot/a.bmp\""),
              std::string::npos);
    // In the copy neither the recorded name nor the recorded path matches, so the lines must be
    // found in another way. The outputs went to elsewhere, so the copy holds sources alone.
    fs::copy(dir.path / "work/shoot", dir.path / "copy");
    const std::string absolute = (dir.path / "work/shoot").string();
    const struct {
        const char* what;
        std::string cwd, record, folder;
    } cases[] = {
        {"./shoot/", work, "r.jsonl", "./shoot/"},
        {"shoot", work, "r.jsonl", "shoot"},
        {"from above", dir.path.string(), "work/r.jsonl", "work/shoot"},
        {"absolute", dir.path.string(), "work/r.jsonl", absolute},
        {"a copy elsewhere", dir.path.string(), "work/r.jsonl", "copy"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.path / "out");
        fs::create_directories(dir.path / "out");
        // The cases run from different folders, so the output folder has to be absolute. The
        // record and source names are relative to each case's own folder, except for the absolute
        // one.
        const std::string out = (dir.path / "out").string();
        const RunResult r = run_quenfix({"--apply=" + c.record, "-o", out, c.folder}, c.cwd);
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        for (const char* name : {"a_new.bmp", "b_new.bmp"})
            EXPECT_EQ(read_bytes(dir / ("out/" + std::string(name))),
                      read_bytes(dir / ("elsewhere/" + std::string(name))))
                << c.what << " " << name;
    }
}

// A name that is not UTF-8 (Latin-1, as old cameras and Windows wrote them)
// makes a line of well-formed UTF-8, its byte as \udcXX, and --apply reads
// the bytes back; a record whose folder is missing refuses to start.
TEST(Record, NamesThatAreNotUtf8AndMissingFolders) {
    TempDir dir;
    fs::create_directories(dir.path / "in");
    fs::create_directories(dir.path / "a");
    fs::create_directories(dir.path / "b");
    // A hex escape in C++ takes in all hex digits that follow it. Here a space, a t and a point
    // end the escapes; a letter from a to f in their place would become part of the number.
    const std::string name = "in/caf\xe9 \xc3\xa9t\xc3\xa9.bmp"; // a Latin-1 byte, then UTF-8
    write_bytes(dir / name, make_bmp24(20, 10, make_picture(20, 10, 9)));
    ASSERT_EQ(run_quenfix({"-a", "--record=r.jsonl", "-o", "a", name}, dir.path).status, 0);
    const std::string line = text_of(dir / "r.jsonl");
    EXPECT_NE(line.find("\"source\":\"in/caf\\udce9 \xc3\xa9t\xc3\xa9.bmp\""), std::string::npos)
        << line;
    // Every byte of the line is well-formed UTF-8 (here: ASCII or the two é).
    std::string rest = line;
    for (std::size_t at; (at = rest.find("\xc3\xa9")) != std::string::npos;)
        rest.erase(at, 2);
    // The cast matters where char is signed: there 0xE9 is negative and would pass as less than
    // 0x80.
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // Python's strict reader takes the line, and its name is the file's bytes.
    const RunResult strict =
        run_quenfix({"-c", "import json, os, sys; r = json.loads(open('r.jsonl', 'rb').read()); "
                           "sys.exit(0 if os.path.exists(os.fsencode(r['source'])) else 3)"},
                    dir.path, {}, "/usr/bin/python3");
    EXPECT_EQ(strict.status, 0) << strict.err;
    ASSERT_EQ(run_quenfix({"--apply=r.jsonl", "-o", "b", name}, dir.path).status, 0);
    const std::string output = "caf\xe9 \xc3\xa9t\xc3\xa9_new.bmp";
    EXPECT_EQ(read_bytes(dir / ("b/" + output)), read_bytes(dir / ("a/" + output)));

    // No -o is given here, so the last check looks for an output beside the source.
    const RunResult r = run_quenfix({"-a", "--record=missing/r.jsonl", name}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: record missing/r.jsonl cannot be written\n"
                     "error: the record's folder missing does not exist\n");
    EXPECT_FALSE(fs::exists(dir / "in/caf\xe9 \xc3\xa9t\xc3\xa9_new.bmp"));
}
