// Writing never destroys data: outputs appear whole or not at all, with the
// permissions a file created in place would get, and interrupted runs leave
// no temporary file behind.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "imageio/safe_write.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// A failed stat reads as mode 0, so a missing file shows up as a mismatch in the expectation. The
// mask 07777 keeps the set-id and sticky bits as well as the nine permission bits.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(SafeWrite, NewFileGetsUmaskPermissions) {
    TempDir dir;
    write_bytes(dir / "a.bmp", make_bmp24(3, 3, make_picture(3, 3)));
    // The forked program inherits this umask: 0666 with 027 masked off gives the 0640 expected
    // below. The old mask is put back before the first ASSERT, which can leave the test early.
    const mode_t old = ::umask(027);
    const RunResult r = run_quenfix({"a.bmp"}, dir.path);
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(dir / "a_new.bmp"), 0640u);
    EXPECT_EQ(list_names(dir.path), (std::vector<std::string>{"a.bmp", "a_new.bmp"}));
}

TEST(SafeWrite, OverwriteKeepsThePermissionsOfTheReplacedFile) {
    TempDir dir;
    write_bytes(dir / "a.bmp", make_bmp24(3, 3, make_picture(3, 3)));
    ::chmod((dir / "a.bmp").c_str(), 0604);
    // Only the length is compared, since the run may change pixels. A 3 by 3 file is 54 header
    // bytes plus three rows padded to 12, so 90 in both cases.
    const bytes before = read_bytes(dir / "a.bmp");
    const RunResult r = run_quenfix({"--overwrite", "-a", "a.bmp"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(dir / "a.bmp"), 0604u);
    EXPECT_EQ(read_bytes(dir / "a.bmp").size(), before.size());
    EXPECT_EQ(list_names(dir.path), std::vector<std::string>{"a.bmp"});
}

TEST(SafeWrite, FailedWriteLeavesNothing) {
    TempDir dir;
    write_bytes(dir / "a.bmp", make_bmp24(3, 3, make_picture(3, 3)));
    // An output directory that does not exist once the run has started.
    fs::create_directory(dir / "out");
    // The global image is filled by hand, as a loader would leave it: 3 x 3 pixels of 3 bytes make
    // 27.
    image_state.buffer = alloc_bytes(27);
    image_state.width = image_state.height = 3;
    image_state.bmp_bit_count = 24;
    fs::remove(dir / "out");
    EXPECT_EQ(save_image((dir / "out/a_new.bmp").c_str()), 1);
    // A failed save gives up the buffer too, which is why the next case has to allocate a new one.
    EXPECT_EQ(image_state.buffer, nullptr);

    // A writer that fails leaves neither the output nor its temporary file.
    image_state.buffer = alloc_bytes(27);
    image_state.width = image_state.height = 3;
    image_state.bmp_bit_count = 24;
    // One row would need 6442450941 bytes, more than 32 bits hold. The buffer still has only 27,
    // so the size must be refused before pixels are read.
    image_state.width = 0x7FFFFFFF; // too large for the 32-bit size fields
    EXPECT_EQ(save_image((dir / "big.bmp").c_str()), 1);
    EXPECT_EQ(list_names(dir.path), std::vector<std::string>{"a.bmp"});
}

TEST(SafeWrite, WithoutOverwriteAnExistingFileIsNeverReplaced) {
    TempDir dir;
    write_bytes(dir / "taken.bmp", {42});
    std::string temp;
    ASSERT_EQ(begin_output((dir / "taken.bmp").c_str(), &temp), 0);
    write_bytes(temp, {1, 2, 3});
    // With false the commit must refuse and also delete the temporary file, hence the second
    // begin_output further down.
    EXPECT_EQ(commit_output(temp, (dir / "taken.bmp").c_str(), false), 1);
    EXPECT_EQ(read_bytes(dir / "taken.bmp"), bytes{42});
    EXPECT_EQ(list_names(dir.path), std::vector<std::string>{"taken.bmp"});

    ASSERT_EQ(begin_output((dir / "taken.bmp").c_str(), &temp), 0);
    write_bytes(temp, {1, 2, 3});
    EXPECT_EQ(commit_output(temp, (dir / "taken.bmp").c_str(), true), 0);
    EXPECT_EQ(read_bytes(dir / "taken.bmp"), (bytes{1, 2, 3}));
    EXPECT_EQ(list_names(dir.path), std::vector<std::string>{"taken.bmp"});
}

TEST(SafeWrite, InterruptRemovesTheTemporaryFile) {
    TempDir dir;
    for (int sig : {SIGINT, SIGTERM}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The guard goes into the child alone, so the test runner keeps its own signal
            // handling.
            install_write_guard();
            std::string temp;
            // Codes 3 and 4 mark a child that did not die of the signal. _exit skips the
            // destructors and stdio buffers copied from the parent.
            if (begin_output((dir / "x.bmp").c_str(), &temp) != 0) ::_exit(3);
            ::raise(sig);
            ::_exit(4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The child must end by the same signal after cleaning up, not by an ordinary exit, so
        // that its parent can tell it was interrupted.
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(list_names(dir.path).empty());
    }
}

// Temporary files of a run that was killed (SIGKILL gives it no time to
// remove them) are removed by the next run that writes in their folder;
// those of a live process, or touched within the last ten minutes (a
// shared folder may hold another machine's), stay.
TEST(SafeWrite, StaleTemporaryFilesOfDeadRunsAreSwept) {
    TempDir dir;
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string old_dead = ".quenfix-" + std::to_string(dead) + "-Ab3dEf";
    const std::string new_dead = ".quenfix-" + std::to_string(dead) + "-Zz9yXw";
    const std::string old_live = ".quenfix-" + std::to_string(::getpid()) + "-Qq1wEr";
    const std::string other = ".quenfix-notes.txt";
    for (const std::string& name : {old_dead, new_dead, old_live, other})
        write_bytes(dir / name, {1, 2, 3});
    const struct timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0},
                                         {std::time(nullptr) - 3600, 0}};
    for (const std::string& name : {old_dead, old_live, other})
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), hour_ago, 0), 0);
    write_bytes(dir / "a.bmp", make_bmp24(4, 4, make_picture(4, 4)));
    ASSERT_EQ(run_quenfix({"-a", "a.bmp"}, dir.path.string()).status, 0);
    EXPECT_FALSE(fs::exists(dir / old_dead));
    for (const std::string& name : {new_dead, old_live, other})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
}
