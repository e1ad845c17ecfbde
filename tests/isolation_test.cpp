// What the batch process itself does with the sources: it looks at each
// once, as a regular file, and leaves every library parse (LibRaw above
// all) to the workers, where a crash or a hang fails one file alone. The
// program runs with tests/tools/open_counter.c preloaded, which logs each
// process's opens by name and the format libraries it mapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/test_support.h"

using namespace qtest;

namespace {

struct OpenLog {
    std::map<std::string, int> batch_opens, worker_opens;
    std::vector<std::string> batch_maps, worker_maps;
};

OpenLog read_log(const std::string& path) {
    OpenLog log;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string role, what, rest;
        words >> role >> what;
        std::getline(words >> std::ws, rest);
        const bool batch = role == "batch";
        if (what == "open") ++(batch ? log.batch_opens : log.worker_opens)[rest];
        if (what == "map") (batch ? log.batch_maps : log.worker_maps).push_back(rest);
    }
    return log;
}

RunResult run_counted(const std::vector<std::string>& args, const TempDir& dir,
                      const std::string& log) {
    return run_quenfix(args, dir.path.string(), [log] {
        ::setenv("QUENFIX_OPEN_LOG", log.c_str(), 1);
        ::setenv("LD_PRELOAD", QUENFIX_OPEN_COUNTER, 1);
        // A sanitized program wants its run time first; the counter is plain C.
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    });
}

// A TIFF, a DNG, a DNG named .tif and a JPEG in card/.
void make_card(const TempDir& dir) {
    fs::create_directories(dir.path / "card");
    write_bytes(dir / "card/plain.bmp", make_bmp24(32, 24, make_picture(32, 24)));
    ASSERT_EQ(run_quenfix({"--tif", "card/plain.bmp"}, dir.path.string()).status, 0);
    fs::rename(dir.path / "card/plain_new.tif", dir.path / "card/plain.tif");
    fs::remove(dir.path / "card/plain.bmp");
    ASSERT_TRUE(write_dng(dir / "card/camera.dng", DngSpec{}));
    fs::copy_file(dir.path / "card/camera.dng", dir.path / "card/renamed.tif");
    write_bytes(dir / "card/photo.jpg", make_jpeg(JpegSpec{}, make_picture(8, 8)));
}

} // namespace

TEST(Isolation, BatchOpensEachSourceOnceAndNeverMapsLibRaw) {
    const std::vector<std::string> sources = {"card/plain.tif", "card/camera.dng",
                                              "card/renamed.tif", "card/photo.jpg"};
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"files",
         {"-t2", "-a", "-o", "out", "card/plain.tif", "card/camera.dng", "card/renamed.tif",
          "card/photo.jpg"}},
        {"-R", {"-t2", "-a", "-o", "out", "-R", "card"}},
        {"-R on one thread", {"-t1", "-a", "-o", "out", "-R", "card"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_card(dir);
        fs::create_directories(dir.path / "out");
        const std::string log = dir / "opens.log";
        const RunResult r = run_counted(c.args, dir, log);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        const OpenLog opens = read_log(log);
        EXPECT_TRUE(opens.batch_maps.empty())
            << c.what << ": the batch mapped " << opens.batch_maps.front();
        for (const std::string& s : sources) {
            const auto n = opens.batch_opens.find(s);
            EXPECT_LE(n == opens.batch_opens.end() ? 0 : n->second, 1)
                << c.what << ": the batch opened " << s << " more than once";
        }
        // The raw files went through LibRaw, in a worker.
        EXPECT_EQ(opens.worker_maps.empty(), false) << c.what;
        EXPECT_TRUE(fs::exists(dir.path / "out/camera_new.jpg")) << c.what;
        EXPECT_TRUE(fs::exists(dir.path / "out/renamed_new.tif")) << c.what;
        EXPECT_TRUE(fs::exists(dir.path / "out/plain_new.tif")) << c.what;
    }
}

// An ordinary TIFF needs neither LibRaw nor the raw module, in any process.
TEST(Isolation, OrdinaryTiffMapsNoRawLibrary) {
    TempDir dir;
    make_card(dir);
    const std::string log = dir / "opens.log";
    ASSERT_EQ(run_counted({"-a", "card/plain.tif"}, dir, log).status, 0);
    const OpenLog opens = read_log(log);
    EXPECT_TRUE(opens.batch_maps.empty());
    EXPECT_TRUE(opens.worker_maps.empty()) << opens.worker_maps.front();
}
