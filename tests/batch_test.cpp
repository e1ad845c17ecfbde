// Batches on worker processes: the same files and the same console bytes as
// the one-at-a-time run, a worker that dies failing only its file, clean
// interrupts, the memory budget, and the order of a folder's files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "frontend/batch.h"
#include "imageio/registry.h"
#include "tests/codec_fixture.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Every file of a folder, by name, with its bytes.
std::map<std::string, bytes> contents(const fs::path& dir) {
    std::map<std::string, bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = read_bytes(e.path().string());
    return files;
}

// The program with its test controls; sequential runs it one file at a time
// in one process, the reference for every batch.
RunResult run_hooks(const std::vector<std::string>& args, const std::string& cwd, bool sequential,
                    const std::string& crash = {}) {
    return run_quenfix(
        args, cwd,
        [sequential, crash] {
            if (sequential) ::setenv("QUENFIX_TEST_SEQUENTIAL", "1", 1);
            if (!crash.empty()) ::setenv("QUENFIX_TEST_CRASH", crash.c_str(), 1);
        },
        QUENFIX_HOOKS_BINARY);
}

// A picture written by our own writer of a format.
void write_format(const std::string& path, int format, int w, int h, bool grey, unsigned seed) {
    bytes px = make_picture(w, h, seed);
    if (grey)
        for (std::size_t i = 0; i < px.size(); i += 3)
            px[i + 1] = px[i + 2] = px[i];
    hold_picture(w, h, px, grey ? 8 : 24);
    image_state.content_format = format;
    const FormatRow* row = format_row(format);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->save(path.c_str()), 0) << path;
    image_state.buffer.reset();
}

// A folder of every format, good and bad files, and names that collide.
void make_mixed_folder(const fs::path& in) {
    fs::create_directories(in);
    const std::string d = in.string() + "/";
    run_options = RunOptions{};
    run_options.threads = 2;
    struct File {
        const char* name;
        int format;
        bool grey;
    } files[] = {
        {"a.bmp", format_bmp, false}, {"b.bmp", format_bmp, true},  {"c.jpg", format_jpg, false},
        {"d.jpg", format_jpg, true},  {"e.png", format_png, false}, {"f.ppm", format_pnm, false},
        {"g.pgm", format_pnm, true},  {"h.ras", format_ras, false}, {"i.mif", format_mif, false},
        {"j.pgx", format_pgx, true},  {"k.jp2", format_jp2, false}, {"l.jpc", format_jpc, true},
        {"m.jpg", format_jpg, false}, {"m.png", format_png, false}, // both give m_new.bmp
    };
    unsigned seed = 1;
    for (const File& f : files)
        write_format(d + f.name, f.format, 37 + int(seed), 23 + int(seed), f.grey, seed), ++seed;
    PngSpec alpha;
    alpha.color_type = 6;
    write_bytes(d + "n.png", make_png(alpha, bytes(4 * 3 * 4, 200)));
    write_bytes(d + "x.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    bytes cut = read_bytes(d + "a.bmp");
    cut.resize(cut.size() / 2);
    write_bytes(d + "y.bmp", cut);
    write_bytes(d + "z.ppm", {'P', '7', ' ', '1', ' ', '1'});
    run_options = RunOptions{};
}

struct Outcome {
    RunResult run;
    std::map<std::string, bytes> files;
};

// Runs the program over a fresh copy of the mixed folder.
Outcome run_over_mixed(const std::vector<std::string>& args, bool sequential,
                       const std::string& crash = {}) {
    TempDir dir;
    make_mixed_folder(dir.path / "in");
    fs::create_directory(dir.path / "out");
    Outcome o;
    o.run = run_hooks(args, dir.path, sequential, crash);
    o.files = contents(dir.path);
    return o;
}

} // namespace

TEST(Batch, SameFilesAndConsoleBytesAsOneAtATime) {
    // Sources named twice and the folder itself, so that outputs collide.
    const std::vector<std::vector<std::string>> runs = {
        {"-a", "-o", "out", "in"},
        {"-a", "--bmp", "-o", "out", "in"},
        {"-V", "-a", "-r50%", "-o", "out", "in", "in/c.jpg"},
        {"-s", "-a", "--rotate90", "--png", "-o", "out", "in"},
        {"--bmp", "--overwrite", "in"},
        {"-a", "--overwrite", "in/c.jpg", "in/c.jpg", "in/e.png"},
    };
    for (const auto& args : runs) {
        std::string what;
        for (const std::string& a : args)
            what += a + " ";
        const Outcome one = run_over_mixed(args, true);
        for (const char* threads : {"-t1", "-t3", ""}) {
            std::vector<std::string> batch_args = args;
            if (*threads) batch_args.insert(batch_args.begin(), threads);
            const Outcome batch = run_over_mixed(batch_args, false);
            EXPECT_EQ(batch.run.status, one.run.status) << what << threads;
            if (std::string(threads) == "" || args[0] != "-V") {
                // The trace reports the -t value: compare runs that give the same.
                EXPECT_EQ(batch.run.out, one.run.out) << what << threads;
            }
            EXPECT_EQ(batch.run.err, one.run.err) << what << threads;
            EXPECT_TRUE(batch.files == one.files) << what << threads;
        }
        if (args.back() == "in") {
            EXPECT_EQ(one.run.status, 1) << what; // the bad files
        }
    }
}

TEST(Batch, CollisionsBehaveAsInSourceOrder) {
    // Two sources that want one output: the second fails, naming both, in
    // the batch as one at a time, with --skipexisting and --overwrite too.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--bmp", "-o", "out"},
                                                    {"--bmp", "--skipexisting", "-o", "out"},
                                                    {"--bmp", "--overwrite"}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"in/m.jpg", "in/m.png"});
        for (const bool sequential : {false, true}) {
            const Outcome o = run_over_mixed(args, sequential);
            EXPECT_EQ(o.run.status, 1) << options[1];
            EXPECT_EQ(o.run.out, "in/m.jpg . . . done\nin/m.png\n") << options[1];
            EXPECT_EQ(o.run.err, "error: file in/m.png would overwrite the output of in/m.jpg\n")
                << options[1];
        }
    }
    // The same file twice: the second finds the first one's output.
    const Outcome twice = run_over_mixed({"-o", "out", "in/c.jpg", "in/c.jpg"}, false);
    EXPECT_EQ(twice.run.out, "in/c.jpg . . . done\nin/c.jpg\n");
    // A file whose source is an earlier file's output reads that output.
    const Outcome chain = run_over_mixed({"--bmp", "--overwrite", "in/c.jpg", "in/c.bmp"}, false);
    const Outcome chain_one =
        run_over_mixed({"--bmp", "--overwrite", "in/c.jpg", "in/c.bmp"}, true);
    EXPECT_EQ(chain.run.out, chain_one.run.out);
    EXPECT_TRUE(chain.files == chain_one.files);
}

TEST(Batch, AWorkerThatDiesFailsOnlyItsFile) {
    struct Case {
        const char* crash;
        const char* out_line;
        const char* error;
    } cases[] = {
        {"loading:in/c.jpg", "in/c.jpg\n", "error: file in/c.jpg cannot be loaded\n"},
        {"writing:out/c_new", "in/c.jpg . . .\n", "error: file in/c.jpg cannot be saved\n"},
        {"saving:in/c.jpg", "in/c.jpg . . .\n", "error: file in/c.jpg cannot be saved\n"},
        {"correcting:in/c.jpg", "in/c.jpg\n", "error: memory allocation error\n"},
    };
    const Outcome good = run_over_mixed({"-t4", "-a", "-o", "out", "in"}, false);
    for (const Case& c : cases) {
        TempDir dir;
        make_mixed_folder(dir.path / "in");
        fs::create_directory(dir.path / "out");
        const auto sources = contents(dir.path / "in");
        const RunResult r = run_hooks({"-t4", "-a", "-o", "out", "in"}, dir.path, false, c.crash);
        EXPECT_EQ(r.status, 1) << c.crash;
        // Every other file as in the good run; this one failed at its stage.
        std::string expected_out = good.run.out;
        const std::size_t at = expected_out.find("in/c.jpg . . . done\n");
        ASSERT_NE(at, std::string::npos);
        expected_out.replace(at, std::strlen("in/c.jpg . . . done\n"), c.out_line);
        EXPECT_EQ(r.out, expected_out) << c.crash;
        std::string expected_err = good.run.err;
        const std::size_t before = expected_err.find("error: file in/x.jpg");
        expected_err.insert(before == std::string::npos ? expected_err.size() : before, c.error);
        EXPECT_EQ(r.err, expected_err) << c.crash;
        EXPECT_FALSE(fs::exists(dir.path / "out/c_new.jpg")) << c.crash;
        EXPECT_TRUE(fs::exists(dir.path / "out/d_new.jpg")) << c.crash;
        EXPECT_FALSE(has_temporary_file(dir.path)) << c.crash;
        EXPECT_TRUE(contents(dir.path / "in") == sources) << c.crash;
    }
}

TEST(Batch, InterruptStopsEveryWorkerAndLeavesNothingHalfDone) {
    int stopped = 0;
    for (int sig : {SIGTERM, SIGINT}) {
        TempDir dir;
        fs::create_directory(dir.path / "in");
        fs::create_directory(dir.path / "out");
        JpegSpec spec;
        spec.width = 1600;
        spec.height = 1200;
        const bytes photo = make_jpeg(spec, make_picture(spec.width, spec.height));
        for (int i = 0; i < 24; ++i)
            write_bytes(dir / ("in/p" + std::to_string(100 + i) + ".jpg"), photo);
        const pid_t pid = start_quenfix({"-t4", "-a", "--png", "-o", "out", "in"}, dir.path);
        // Stop it while it writes.
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            seen = has_temporary_file(dir.path / "out");
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(seen);
        if (!WIFSIGNALED(status)) continue; // it finished first
        ++stopped;
        EXPECT_EQ(WTERMSIG(status), sig);
        // Give workers that outlived the batch process a moment, then look.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(has_temporary_file(dir.path)) << sig;
        for (const auto& e : fs::directory_iterator(dir.path / "in"))
            EXPECT_TRUE(read_bytes(e.path().string()) == photo);
        // Whatever was finished is whole: a PNG that libpng reads to the end.
        for (const auto& e : fs::directory_iterator(dir.path / "out")) {
            run_options = RunOptions{};
            EXPECT_EQ(load_image(e.path().c_str()), 0) << e.path();
            image_state.buffer.reset();
        }
    }
    EXPECT_GT(stopped, 0);
}

// A file still running when the others are done gets their threads from
// its next stage on, and its output stays the bytes of a run one at a time.
TEST(Batch, FreedCoresGoToTheFilesStillRunning) {
    TempDir dir;
    fs::create_directory(dir.path / "in");
    JpegSpec spec;
    spec.width = 1400;
    spec.height = 900; // strips and chunks on more threads
    write_bytes(dir / "in/slow.jpg", make_jpeg(spec, make_picture(spec.width, spec.height, 3)));
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        write_bytes(dir / (std::string("in/") + name), make_bmp24(40, 30, make_picture(40, 30, 5)));
    const std::string log = dir / "threads.log";
    for (const char* out : {"one", "batch"})
        fs::create_directory(dir.path / out);
    const RunResult one = run_hooks({"-t8", "-a", "-o", "one", "in"}, dir.path, true);
    // Four files on eight threads: two each; the slow one waits at its
    // loading until the other three are done and its grant is all eight
    // (they wait for its loading to begin).
    const RunResult batch = run_quenfix(
        {"-t8", "-a", "-o", "batch", "in"}, dir.path,
        [&] { ::setenv("QUENFIX_TEST_THREADS", (log + ":slow:8").c_str(), 1); },
        QUENFIX_HOOKS_BINARY);
    EXPECT_EQ(batch.status, 0);
    EXPECT_EQ(batch.out, one.out);
    EXPECT_EQ(batch.err, "");
    EXPECT_TRUE(contents(dir.path / "batch") == contents(dir.path / "one"));
    const bytes logged = read_bytes(log);
    const std::string stages(logged.begin(), logged.end());
    EXPECT_NE(stages.find("slow.jpg loading 2\n"), std::string::npos) << stages;
    for (const char* later :
         {"slow.jpg correcting 8\n", "slow.jpg saving 8\n", "slow_new.jpg writing 8\n"})
        EXPECT_NE(stages.find(later), std::string::npos) << stages;
}

TEST(Batch, FolderFilesInByteOrder) {
    TempDir dir;
    fs::create_directory(dir.path / "in");
    for (const char* name : {"zeta.bmp", "Alpha.bmp", "alpha.bmp", "_x.bmp", "10.bmp", "9.bmp"})
        write_bytes(dir / (std::string("in/") + name), make_bmp24(2, 2, make_picture(2, 2)));
    const RunResult r = run_quenfix({"-o", ".", "in"}, dir.path);
    EXPECT_EQ(r.out, "in/10.bmp . . . done\nin/9.bmp . . . done\nin/Alpha.bmp . . . done\n"
                     "in/_x.bmp . . . done\nin/alpha.bmp . . . done\nin/zeta.bmp . . . done\n");
}

TEST(MemoryBudget, AdmissionRule) {
    struct Case {
        std::uint64_t in_flight, next, budget;
        int running;
        bool admitted;
    } cases[] = {
        {0, 100, 1000, 0, true},        {900, 100, 1000, 3, true},
        {901, 100, 1000, 3, false},     {0, 5000, 1000, 0, true}, // larger than everything: alone
        {10, 5000, 1000, 1, false},                               // ... but only alone
        {2000, 1, 1000, 2, false},                                // over budget already
        {0, UINT64_MAX, 1000, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admit(c.in_flight, c.next, c.budget, c.running), c.admitted)
            << c.in_flight << " " << c.next << " " << c.running;
}

TEST(MemoryBudget, SystemAndControlGroupTexts) {
    EXPECT_EQ(meminfo_available("MemTotal:       32000000 kB\nMemFree:  100 kB\n"
                                "MemAvailable:   20000000 kB\nBuffers: 1 kB\n"),
              20000000ull * 1024);
    EXPECT_EQ(meminfo_available("MemTotal: 1 kB\n"), 0u);
    EXPECT_EQ(cgroup_room("max\n", "123\n"), 0u);                      // v2, no limit
    EXPECT_EQ(cgroup_room("1073741824\n", "73741824\n"), 1000000000u); // v2 limit
    EXPECT_EQ(cgroup_room("9223372036854771712\n", "5\n"), 0u);        // v1, no limit
    EXPECT_EQ(cgroup_room("1000\n", "5000\n"), 1u);                    // over: nothing left
    EXPECT_EQ(cgroup_room("", ""), 0u);                                // no such group
    // On this machine: some memory is known to be available.
    EXPECT_GT(available_memory(), 0u);
}

TEST(MemoryBudget, NeedFromTheHeader) {
    TempDir dir;
    JpegSpec spec;
    spec.width = 640;
    spec.height = 480;
    write_bytes(dir / "a.jpg", make_jpeg(spec, make_picture(640, 480)));
    const std::uint64_t jpeg = memory_needed((dir / "a.jpg").c_str());
    // Its 8-bit RGB bitmap, which libjpeg fills and empties row by row, from
    // a small file.
    EXPECT_GE(jpeg, 3u * 640 * 480);
    EXPECT_LT(jpeg, 4u * 640 * 480);
    // A BMP is read whole, and its writer makes a copy.
    write_bytes(dir / "b.bmp", make_bmp24(100, 50, make_picture(100, 50)));
    EXPECT_GE(memory_needed((dir / "b.bmp").c_str()), 2u * 4 * 100 * 50);
    EXPECT_EQ(memory_needed((dir / "none").c_str()), 0u);
}

// The need reckoned for a file covers what its worker really takes: 16-bit
// pictures with alpha, whose TIFF directory follows the picture, and the
// writers that hold the most (x265 for HEIC, OpenJPEG). Each is measured
// against the same run on a 1 x 1 picture of its kind (the program
// itself), and the need may not exceed the measure by much either.
TEST(MemoryBudget, NeedCoversTheWorkersPeak) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory is no worker's peak";
#endif
    if (!have_tool("convert")) GTEST_SKIP() << "no ImageMagick";
    TempDir dir;
    ASSERT_EQ(
        std::system(("cd '" + dir.path.string() +
                     "' && convert -size 1200x800 plasma:fractal -alpha on -channel A "
                     "-evaluate set 80% +channel -depth 16 big.tif && convert -size 1x1 "
                     "xc:red -alpha on -depth 16 tiny.tif && convert -size 1200x800 "
                     "plasma:fractal -quality 90 big.jpg && convert -size 1x1 xc:red tiny.jpg")
                        .c_str()),
        0);
    const struct {
        const char* big;
        const char* tiny;
        const char* option;
    } cases[] = {
        {"big.tif", "tiny.tif", "-a"},
        {"big.tif", "tiny.tif", "--heic"},
        {"big.jpg", "tiny.jpg", "--heic"},
        {"big.jpg", "tiny.jpg", "--jp2"},
    };
    for (const auto& c : cases) {
        const std::string option = c.option;
        run_options = RunOptions{};
        run_options.out_jp2 = option == "--jp2";
        const std::string extension = option == "-a"       ? ".tif"
                                      : option == "--heic" ? ".heic"
                                                           : ".jp2";
        const std::string output = dir / ("out" + extension);
        const Probe probe = probe_file((dir / c.big).c_str());
        const std::uint64_t need = probe_memory(probe, memory_plan_for(output.c_str(), probe));
        const long base = run_quenfix({"-t1", "-s", "--overwrite", "-o", "/tmp", c.option, c.tiny},
                                      dir.path.string())
                              .peak_kb;
        const RunResult r =
            run_quenfix({"-t1", "-s", "-o", ".", c.option, c.big}, dir.path.string());
        ASSERT_EQ(r.status, 0) << c.big << " " << c.option;
        // The budget admits the file with room for its whole worker; what
        // grows with the picture is reckoned to within a tenth below (codecs
        // have some fixed room too, which the worker's share covers) and a
        // third above.
        const double took = double(r.peak_kb - base) * 1024;
        EXPECT_GE(double(need + worker_overhead), double(r.peak_kb) * 1024) << c.big << c.option;
        EXPECT_GE(double(need), 0.9 * took) << c.big << " " << c.option;
        EXPECT_LE(double(need), 1.3 * took) << c.big << " " << c.option;
        for (const char* e : {".tif", ".heic", ".jp2"})
            fs::remove(dir / ("big_new" + std::string(e)));
    }
    run_options = RunOptions{};
}
