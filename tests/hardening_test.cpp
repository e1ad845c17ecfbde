// Hostile inputs and conditions: crafted files that over-read, ask for
// gigabytes or hours; a FIFO among the sources; threads or address space
// that cannot be had; a report aimed at files it must not replace; workers
// that stop answering. The crafted files are the fuzz targets' reproducers
// (tests/fuzz/crashes), replayed there in every build too.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/heif.h"
#include "imageio/registry.h"
#include "imageio/tiff.h"
#include "tests/codec_fixture.h"

using namespace qtest;

namespace {

const std::string reproducers = QUENFIX_REPRODUCERS;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true; // its shadow memory passes any figure or cap
#else
constexpr bool sanitized = false;
#endif

// A copy of the program that an ordinary user can run, for the tests that
// need limits root does not have.
std::string user_copy(const TempDir& dir, const std::string& binary = QUENFIX_BINARY) {
    const std::string program = dir / "quenfix-copy";
    fs::copy_file(binary, program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    ::chmod(dir.path.c_str(), 0777);
    return program;
}

void as_nobody() {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
}

bytes small_bmp() {
    return make_bmp24(64, 48, make_picture(64, 48));
}

} // namespace

// Each crafted file fails (or reads) quickly and within a bounded peak
// memory: before, they over-read, took gigabytes or half a minute.
TEST(Hardening, CraftedFilesStayWithinMemoryAndTime) {
    struct Case {
        const char* file;
        int status;
        long peak_mb; // at most
        double seconds;
    };
    const Case cases[] = {
        {"tiff/extrasamples-beyond-samples.tif", 0, 64, 10},
        {"tiff/huge-tile.tif", 1, 256, 10},
        // A blank 16384 x 16384 fax page: the bitmap (805 MB) and one strip,
        // not libtiff's RGBA copy as well.
        {"tiff/g4-16384-square.tif", 0, 1300, 60},
        {"png/tEXt-claims-2g.png", 1, 256, 10},
        {"png/zTXt-claims-2g.png", 1, 256, 10},
        {"png/iTXt-claims-2g.png", 1, 256, 10},
        {"png/sPLT-claims-2g.png", 1, 256, 10},
        {"jp2/tiles-65535-components-32.j2k", 1, 256, 10},
        {"jpeg/scan-repeated-30000.jpg", 1, 256, 5},
        // A grid of 14080 x 14080 that names one tile 484 times, in 1.7 KB.
        {"heif/grid-14080-square-one-tile.heic", 1, 256, 10},
        // A grid whose layout lies past its idat box (2.4 GB for 627 bytes).
        {"heif/grid-layout-past-idat.heic", 1, 256, 10},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string name = fs::path(c.file).filename();
        fs::copy_file(reproducers + "/" + c.file, dir / name);
        // -t1: the engine's tables stay small, so the figure is the reader's.
        const RunResult r = run_quenfix({"-t1", "--bmp", "-o", ".", name}, dir.path);
        EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.err;
        EXPECT_LE(r.seconds, c.seconds) << c.file;
        if (!sanitized) {
            EXPECT_LE(r.peak_kb / 1024, c.peak_mb) << c.file;
        }
        if (c.status == 1) {
            EXPECT_NE(r.err.find("error: file " + name + " cannot be loaded\n"), std::string::npos)
                << c.file << "\n"
                << r.err;
        }
    }
}

class HardeningCodec : public CodecTest {};

// ExtraSamples claims an alpha sample that SamplesPerPixel does not have:
// the picture is RGB, and no sample past a pixel is read (the sanitizer
// build checks the reads).
TEST_F(HardeningCodec, TiffAlphaOnlyWhereASampleHoldsIt) {
    ASSERT_EQ(load(reproducers + "/tiff/extrasamples-beyond-samples.tif"), 0);
    EXPECT_EQ(quenfix::image_state.color_type, quenfix::color_rgb);
    bytes expected(48);
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = std::uint8_t(i);
    EXPECT_EQ(pixels(false), expected);
}

// The batch admits a file by the picture its header declares, for TIFF and
// HEIF too (before, 11 times the file's size: a 2 KB TIFF of 268
// megapixels counted as 22 KB): its 8-bit RGB bitmap, and twice that
// beside it for libtiff's reading and writing.
TEST_F(HardeningCodec, BatchCountsTiffAndHeifPicturesFromTheirHeaders) {
    const std::string g4 = reproducers + "/tiff/g4-16384-square.tif";
    EXPECT_GE(quenfix::memory_needed(g4.c_str()), std::uint64_t(9) * 16384 * 16384);
    // BigTIFF as well.
    if (have_tool("tiffcp")) {
        const std::string big = dir / "big.tif";
        ASSERT_EQ(std::system(("tiffcp -8 '" + g4 + "' '" + big + "'").c_str()), 0);
        EXPECT_GE(quenfix::memory_needed(big.c_str()), std::uint64_t(9) * 16384 * 16384);
        ASSERT_EQ(load(big), 0);
        EXPECT_EQ(quenfix::image_state.width, 16384);
        quenfix::image_state.buffer.reset();
    }
    write_bytes(dir / "a.bmp", make_bmp24(300, 200, make_picture(300, 200)));
    ASSERT_EQ(run_quenfix({"--heic", "-o", ".", "a.bmp"}, dir.path).status, 0);
    const bytes heic = read_bytes(dir / "a_new.heic");
    EXPECT_EQ(quenfix::heif_pixels(heic.data(), heic.size()), 300u * 200u);
    EXPECT_GE(quenfix::memory_needed((dir / "a_new.heic").c_str()), 10u * 300u * 200u);
}

// The Exif IFD laid over IFD0: patching its pixel dimensions would change
// IFD0's entry count, and the orientation would read 0.
TEST(Hardening, UprightPatchKeepsOverlappingIfdsConsistent) {
    const bytes payload = read_bytes(reproducers + "/exif/exif-ifd-over-ifd0.bin");
    bytes segment = {0xFF, 0xE1, std::uint8_t((payload.size() + 2) >> 8),
                     std::uint8_t(payload.size() + 2)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    ASSERT_EQ(quenfix::exif_orientation(segment.data(), segment.size()), 6);
    ASSERT_TRUE(quenfix::exif_mark_upright(segment.data(), segment.size(), 4000, 3000));
    EXPECT_EQ(quenfix::exif_orientation(segment.data(), segment.size()), 1);
}

// A FIFO (or a device) among the sources fails alone, at once; before, the
// header peek blocked on it and the batch never started.
TEST(Hardening, FifoAndDeviceSourcesFailAlone) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0644), 0);
    write_bytes(dir / "a.bmp", small_bmp());
    for (const char* threads : {"-t1", "-t4"}) {
        const RunResult r = run_quenfix({threads, "-a", "pipe.jpg", "/dev/zero", "a.bmp"}, dir.path,
                                        [] { ::alarm(20); });
        EXPECT_EQ(r.status, 1) << threads;
        EXPECT_LE(r.seconds, 5) << threads;
        EXPECT_EQ(r.err, "error: file pipe.jpg cannot be loaded\n"
                         "error: file /dev/zero cannot be loaded\n")
            << threads;
        EXPECT_TRUE(fs::exists(dir / "a_new.bmp")) << threads;
        fs::remove(dir / "a_new.bmp");
    }
}

// HEIC and AVIF saves under an address-space limit fail quickly when the
// encoder's threads and memory cannot be had (x265 waited for ever); a
// small file after a large one is done.
TEST(Hardening, HeifSavesUnderAnAddressSpaceLimitEnd) {
    if (sanitized) GTEST_SKIP() << "skipped: the sanitizer's shadow memory needs no limit";
    TempDir dir;
    write_bytes(dir / "big.bmp", make_bmp24(3000, 2000, make_picture(3000, 2000)));
    write_bytes(dir / "small.bmp", small_bmp());
    for (const char* format : {"--heic", "--avif"}) {
        const RunResult r =
            run_quenfix({"-t2", format, "-o", ".", "big.bmp", "small.bmp"}, dir.path, [] {
                const rlimit limit{300u << 20, 300u << 20};
                ::setrlimit(RLIMIT_AS, &limit);
                ::alarm(120);
            });
        EXPECT_LE(r.seconds, 60) << format;
        EXPECT_EQ(r.status, 1) << format << r.err;
        EXPECT_NE(r.err.find("error: file big.bmp cannot be saved\n"), std::string::npos)
            << format << r.err;
        EXPECT_TRUE(fs::exists(dir / (std::string("small_new.") + (format + 2)))) << format;
    }
}

// No process can be started (RLIMIT_NPROC): the files run in the batch
// process, and a HEIC whose decoder cannot get its threads fails alone
// (before: libheif threw through its C interface and ended the run).
TEST(Hardening, NoThreadsForHeifFailsOnlyThatFile) {
    if (llvm_openmp()) GTEST_SKIP() << "skipped: LLVM's OpenMP run time, not libgomp";
    TempDir dir;
    const std::string program = user_copy(dir);
    write_bytes(dir / "a.bmp", make_bmp24(400, 300, make_picture(400, 300)));
    ASSERT_EQ(run_quenfix({"--heic", "-o", ".", "a.bmp"}, dir.path).status, 0);
    fs::rename(dir / "a_new.heic", dir / "b.heic");
    write_bytes(dir / "c.bmp", small_bmp());
    ::chmod(dir.path.c_str(), 0777);
    const RunResult r = run_quenfix(
        {"-a", "b.heic", "c.bmp"}, dir.path,
        [] {
            as_nobody();
            const rlimit one{1, 1};
            ::setrlimit(RLIMIT_NPROC, &one);
            ::alarm(60);
        },
        program);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: file b.heic cannot be loaded\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "c_new.bmp"));
}

// --report never replaces a source, an output of the run or a file that
// is not a page of ours, and uses only a thumbnail folder it made.
TEST(Hardening, ReportRefusesFilesItDidNotWrite) {
    TempDir dir;
    const bytes source = small_bmp();
    const bytes foreign = {'k', 'e', 'e', 'p'};
    struct Case {
        const char* what;
        std::string report;
        std::string message;
    };
    const Case cases[] = {
        {"a source", "a.bmp", "error: report a.bmp is a source or an output of the run\n"},
        {"an output", "out/a_new.bmp",
         "error: report out/a_new.bmp is a source or an output of the run\n"},
        {"another file", "notes.html",
         "error: report notes.html is not a report of quenfix, not replaced\n"},
        {"a foreign folder", "r.html",
         "error: report r_files is not a folder quenfix made, not used\n"},
        {"a linked folder", "s.html",
         "error: report s_files is not a folder quenfix made, not used\n"},
        {"a missing folder", "none/r.html",
         "error: report none/r.html cannot be written\n"
         "error: the report's folder none does not exist\n"},
    };
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "r_files");
    write_bytes(dir / "r_files/00000-before.jpg", foreign);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "s_files");
    for (const Case& c : cases) {
        write_bytes(dir / "a.bmp", source);
        write_bytes(dir / "out/a_new.bmp", foreign);
        write_bytes(dir / "notes.html", foreign);
        const RunResult r =
            run_quenfix({"-a", "-o", "out", "--report=" + c.report, "a.bmp"}, dir.path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.message) << c.what;
        EXPECT_EQ(read_bytes(dir / "a.bmp"), source) << c.what;
        EXPECT_EQ(read_bytes(dir / "out/a_new.bmp"), foreign) << c.what; // nothing ran
        EXPECT_EQ(read_bytes(dir / "notes.html"), foreign) << c.what;
        EXPECT_EQ(read_bytes(dir / "r_files/00000-before.jpg"), foreign) << c.what;
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << c.what;
    }
    // A page of ours is written again, with its folder.
    for (int run = 0; run < 2; ++run) {
        const RunResult r = run_quenfix(
            {"-a", "--overwrite", "-o", "out", "--report=mine.html", "a.bmp"}, dir.path);
        EXPECT_EQ(r.status, 0) << run << r.err;
        EXPECT_TRUE(fs::exists(dir / "mine.html")) << run;
    }
}

// Names too long for a buffer fail alone with their message, on the
// command line and inside a folder; before, one on the command line ended
// the run silently and one inside a folder was skipped.
TEST(Hardening, LongNamesFailAloneAndSaySo) {
    TempDir dir;
    std::string deep = "d";
    fs::create_directory(dir / deep);
    while (deep.size() < 900) {
        deep += "/" + std::string(100, 'x');
        fs::create_directory(dir / deep);
    }
    const std::string long_file = deep + "/" + std::string(200, 'y') + ".bmp";
    write_bytes(dir / long_file, small_bmp());
    write_bytes(dir / (deep + "/z.bmp"), small_bmp());
    write_bytes(dir / "a.bmp", small_bmp());
    for (const char* threads : {"-t1", "-t3"}) {
        const RunResult r = run_quenfix({threads, "-a", long_file, deep, "a.bmp"}, dir.path);
        EXPECT_EQ(r.status, 1) << threads;
        const std::string line = "error: file name error at file " + long_file + "\n";
        EXPECT_EQ(r.err, line + line) << threads;
        EXPECT_TRUE(fs::exists(dir / "a_new.bmp")) << threads;
        EXPECT_TRUE(fs::exists(dir / (deep + "/z_new.bmp"))) << threads;
        fs::remove(dir / "a_new.bmp");
        fs::remove(dir / (deep + "/z_new.bmp"));
    }
}

namespace {

// Waits up to `seconds` for the process; its wait status, or -1.
int wait_for(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

} // namespace

// A worker that stops answering (here: stopped by SIGSTOP while loading)
// neither keeps Ctrl-C from ending the batch nor, with the watchdog, the
// batch from finishing the other files.
TEST(Hardening, StoppedWorkerNeitherBlocksInterruptNorBatch) {
    TempDir dir;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        write_bytes(dir / name, small_bmp());
    const std::string stop = "QUENFIX_TEST_STOP=loading:b.bmp";
    {
        const pid_t pid = start_quenfix({"-t3", "-a", "--watchdog=0", "a.bmp", "b.bmp", "c.bmp"},
                                        dir.path, stop, QUENFIX_HOOKS_BINARY);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(pid, SIGINT);
        const int status = wait_for(pid, 10);
        ASSERT_NE(status, -1) << "the batch did not end after SIGINT";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        EXPECT_FALSE(has_temporary_file(dir.path));
    }
    for (const char* name : {"a_new.bmp", "c_new.bmp"})
        fs::remove(dir / name);
    {
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = run_quenfix(
            {"-t3", "-a", "--watchdog=2", "a.bmp", "b.bmp", "c.bmp"}, dir.path,
            [&stop] {
                ::putenv(const_cast<char*>(stop.c_str()));
                ::alarm(60);
            },
            QUENFIX_HOOKS_BINARY);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: file b.bmp cannot be loaded\n"
                         "error: no progress for 2 seconds, the file was stopped\n");
        EXPECT_TRUE(fs::exists(dir / "a_new.bmp"));
        EXPECT_TRUE(fs::exists(dir / "c_new.bmp"));
        EXPECT_FALSE(fs::exists(dir / "b_new.bmp"));
    }
}

// Control bytes in names reach a terminal escaped; UTF-8 names as they are.
TEST(Hardening, ControlBytesReachATerminalEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain.jpg\n", "plain.jpg\n"},
        {"a\x1b[31mred.jpg", "a\\x1b[31mred.jpg"},
        {"bell\a\r\x7f", "bell\\x07\\x0d\\x7f"},
        {"tab\tkept", "tab\tkept"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"}, // CSI as UTF-8
        {"raw c1 \x9b"
         "31m",
         "raw c1 \\x9b31m"},                      // CSI of an 8-bit terminal
        {"latin1 \xe9t\xe9", "latin1 \xe9t\xe9"}, // no control
        {"cut \xe2\x80", "cut \xe2\\x80"},        // no whole sequence: its C1 byte escaped
    };
    for (const auto& c : cases)
        EXPECT_EQ(quenfix::terminal_safe(c.in), c.out) << c.in;

    TempDir dir;
    const std::string name = "a\x1b]0;owned\x07\x1b[31m.bmp";
    write_bytes(dir / name, small_bmp());
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
        ::execl(QUENFIX_BINARY, "quenfix", "-a", "-R", ".", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, std::size_t(n));
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    EXPECT_NE(seen.find("a\\x1b]0;owned\\x07\\x1b[31m.bmp . . . done"), std::string::npos) << seen;
    // Not a terminal: the bytes as they are.
    const RunResult piped = run_quenfix({"-a", "--overwrite", name}, dir.path);
    EXPECT_EQ(piped.out, name + " . . . done\n");
}
