// Faults on the write path: a full disk, a read-only output folder and a
// process stopped while it writes. The source always stays byte for byte, no
// file appears under the output name, and no temporary file is left behind
// (except after SIGKILL, which no program can catch).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/test_support.h"

using namespace qtest;

namespace {

bytes noisy_bmp(int w, int h) {
    bytes px(std::size_t(w) * h * 3);
    unsigned s = 99;
    for (auto& b : px)
        b = std::uint8_t((s = s * 1103515245u + 12345u) >> 24);
    return make_bmp24(w, h, px);
}

// A tmpfs of the given size mounted for the test; unmounted afterwards.
struct SmallDisk {
    TempDir dir;
    bool mounted = false;
    explicit SmallDisk(const char* size) {
        const std::string options = std::string("size=") + size;
        mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount(dir.path.c_str());
    }
};

} // namespace

TEST(Faults, FullDiskKeepsTheSourceAndLeavesNothing) {
    SmallDisk disk("256k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const bytes source = noisy_bmp(100, 100); // 30 KB
    write_bytes(disk.dir / "a.bmp", source);
    // Leave about 16 KB free: too little for the corrected copy.
    {
        const int fd = ::open((disk.dir / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        const bytes block(4096, 0);
        while (::write(fd, block.data(), block.size()) == ssize_t(block.size())) {
        }
        ::close(fd);
        fs::resize_file(disk.dir.path / "filler", fs::file_size(disk.dir.path / "filler") - 16384);
    }
    for (bool overwrite : {false, true}) {
        std::vector<std::string> args = {"-a"};
        if (overwrite) args.push_back("--overwrite");
        args.push_back("a.bmp");
        const RunResult r = run_quenfix(args, disk.dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: file a.bmp cannot be saved\n");
        EXPECT_EQ(read_bytes(disk.dir / "a.bmp"), source);
        EXPECT_FALSE(fs::exists(disk.dir / "a_new.bmp"));
        EXPECT_FALSE(has_temporary_file(disk.dir.path));
    }
}

TEST(Faults, FileSizeLimitActsAsAFullDisk) {
    TempDir dir;
    const bytes source = noisy_bmp(100, 100);
    write_bytes(dir / "a.bmp", source);
    for (const char* format : {"--bmp", "--png", "--jpg", "--jp2"})
        for (bool overwrite : {false, true}) {
            std::vector<std::string> args = {format};
            if (overwrite) args.push_back("--overwrite");
            args.push_back("a.bmp");
            const RunResult r = run_quenfix(args, dir.path, [] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{4096, 4096};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
            EXPECT_EQ(r.status, 1) << format;
            EXPECT_NE(r.err.find("error: file a.bmp cannot be saved\n"), std::string::npos)
                << format << r.err;
            EXPECT_EQ(read_bytes(dir / "a.bmp"), source) << format;
            EXPECT_EQ(list_names(dir.path), std::vector<std::string>{"a.bmp"}) << format;
        }
}

TEST(Faults, ReadOnlyOutputFolder) {
    if (llvm_openmp()) GTEST_SKIP() << "skipped: LLVM's OpenMP run time, not libgomp";
    TempDir dir;
    const bytes source = noisy_bmp(20, 20);
    write_bytes(dir / "a.bmp", source);
    fs::create_directory(dir / "out");
    ::chmod(dir.path.c_str(), 0755);
    ::chmod((dir / "a.bmp").c_str(), 0644);
    ::chmod((dir / "out").c_str(), 0555);
    // Root writes anywhere: run the program as an ordinary user then, from a
    // copy that user can reach wherever the build lives.
    const bool root = ::geteuid() == 0;
    const std::string program = dir / "quenfix";
    fs::copy_file(QUENFIX_BINARY, program);
    ::chmod(program.c_str(), 0755);
    const RunResult r = run_quenfix(
        {"-a", "-o", "out", "a.bmp"}, dir.path,
        [root] {
            if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        },
        program);
    // Refused before anything is read, naming the folder.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: bad directory parameter\n"
                     "error: the output folder out cannot be written\n");
    EXPECT_TRUE(fs::is_empty(dir.path / "out"));
    EXPECT_EQ(read_bytes(dir / "a.bmp"), source);
}

TEST(Faults, StoppedWhileWriting) {
    TempDir dir;
    // Large enough that writing the PNG takes a while; written over itself.
    PngSpec spec;
    spec.width = 2400;
    spec.height = 1800;
    const bytes bmp = noisy_bmp(2400, 1800);
    bytes rgb(bmp.begin() + 54, bmp.end()); // any noise will do
    const bytes source = make_png(spec, rgb);
    int stopped = 0;
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        write_bytes(dir / "a.png", source);
        const pid_t pid = start_quenfix({"-a", "--overwrite", "a.png"}, dir.path);
        // Wait for the temporary file, then stop the program.
        bool seen = false;
        for (int i = 0; i < 4000 && !seen; ++i) {
            seen = has_temporary_file(dir.path);
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(seen) << "no temporary file appeared";
        if (WIFSIGNALED(status)) {
            ++stopped;
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(read_bytes(dir / "a.png"), source) << sig;
            if (sig != SIGKILL) {
                EXPECT_FALSE(has_temporary_file(dir.path)) << sig;
            }
        } else {
            // It finished first: then the output is whole.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_NE(read_bytes(dir / "a.png"), source);
        }
        for (const auto& e : fs::directory_iterator(dir.path))
            fs::remove(e.path());
    }
    EXPECT_GT(stopped, 0);
}

#if !defined(__SANITIZE_ADDRESS__) // the sanitizer's shadow memory passes any such cap
TEST(Faults, MemoryCapFailsOnlyTheLargeFile) {
    // A large and a small file under caps of the writable memory from
    // starvation to plenty, on several threads: whatever stage runs out (the
    // thread team, loading, the engine, the resize, the rotation, saving),
    // only the large file may fail, with its stage's message, and the small
    // one is always written. No cap may end the process.
    if (llvm_openmp()) GTEST_SKIP() << "skipped: LLVM's OpenMP run time, not libgomp";
    TempDir dir;
    // 9 MB of pixels from a small file: the rotation needs more than loading.
    JpegSpec spec;
    spec.width = 2000;
    spec.height = 1500;
    write_bytes(dir / "big.jpg", make_jpeg(spec, make_picture(spec.width, spec.height)));
    write_bytes(dir / "small.bmp", noisy_bmp(40, 30));
    const std::set<std::string> failures = {"error: file big.jpg cannot be loaded\n",
                                            "error: memory allocation error\n",
                                            "error: file big.jpg cannot be saved\n"};
    std::set<std::string> seen;
    int big_failed = 0, big_written = 0;
    for (const char* threads : {"-t4", "-t15"})
        for (rlim_t mb = 10; mb <= 240; mb += 5) {
            for (const char* name : {"big_new.jpg", "small_new.bmp"})
                fs::remove(dir / name);
            const RunResult r =
                run_quenfix({threads, "-a", "--rotate90", "big.jpg", "small.bmp"}, dir.path, [mb] {
                    const rlimit cap{mb << 20, mb << 20};
                    ::setrlimit(RLIMIT_DATA, &cap);
                });
            const std::string what = std::string(threads) + " " + std::to_string(mb) + " MB";
            ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": " << r.err;
            EXPECT_TRUE(fs::exists(dir / "small_new.bmp")) << what;
            if (fs::exists(dir / "big_new.jpg")) {
                ++big_written;
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(r.err, "") << what;
            } else {
                ++big_failed;
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(failures.count(r.err), 1u) << what << ": " << r.err;
                seen.insert(r.err);
            }
            EXPECT_FALSE(has_temporary_file(dir.path)) << what;
        }
    // The caps cover both outcomes.
    EXPECT_GT(big_failed, 0);
    EXPECT_GT(big_written, 0);
    // ... and the stages: loading, and the rotation after a successful load.
    EXPECT_EQ(seen.count("error: file big.jpg cannot be loaded\n"), 1u);
    EXPECT_EQ(seen.count("error: memory allocation error\n"), 1u);
}
#endif
