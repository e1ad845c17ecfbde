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
#include <sys/stat.h>
#include <unistd.h>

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
            // Its worker opens it once for recognition and reading (and a
            // JPEG's EXIF).
            const auto w = opens.worker_opens.find(s);
            EXPECT_EQ(w == opens.worker_opens.end() ? 0 : w->second, 1)
                << c.what << ": the worker opened " << s << " other than once";
        }
        // The raw files went through LibRaw, in a worker.
        EXPECT_EQ(opens.worker_maps.empty(), false) << c.what;
        EXPECT_TRUE(fs::exists(dir.path / "out/camera_dng_new.jpg")) << c.what;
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

namespace {

// The program copied to dir/bin, with `module` (if any) as its HEIF module
// at `where` (relative to dir); runs it on a HEIC file and says whether the
// module's code ran.
struct Planted {
    RunResult run;
    bool ran = false;
};

Planted plant(const std::string& module, const std::string& where, mode_t folder_mode,
              mode_t file_mode, uid_t owner = 0) {
    TempDir dir;
    fs::create_directories(dir.path / "bin");
    fs::copy_file(QUENFIX_BINARY, dir.path / "bin/quenfix");
    write_bytes(dir / "a.bmp", make_bmp24(16, 8, make_picture(16, 8)));
    // A HEIC source, written by the build's own program and module.
    EXPECT_EQ(run_quenfix({"-s", "--heic", "a.bmp"}, dir.path.string()).status, 0);
    if (!module.empty()) {
        const fs::path target = dir.path / where;
        fs::create_directories(target.parent_path());
        fs::copy_file(module, target);
        ::chmod(target.c_str(), file_mode);
        ::chmod(target.parent_path().c_str(), folder_mode);
        if (owner) {
            EXPECT_EQ(::chown(target.c_str(), owner, owner), 0);
        }
    }
    const std::string mark = dir / "module-ran";
    Planted p;
    p.run = run_quenfix(
        {"--png", "a_new.heic"}, dir.path.string(),
        [mark] { ::setenv("QUENFIX_PLANTED_MARK", mark.c_str(), 1); }, dir / "bin/quenfix");
    p.ran = fs::exists(mark);
    return p;
}

} // namespace

// A module is run only from the program's own module folder, only when
// nobody but root or the program's owner could have put it there, and only
// when it names this version: else its code never runs, and the reason is
// said once.
TEST(Isolation, PlantedModulesNeverRun) {
    const struct {
        const char* what;
        std::string module, where;
        mode_t folder_mode, file_mode;
        uid_t owner;
        const char* reason;
    } cases[] = {
        {"beside the program", QUENFIX_PLANTED_THIS, "bin/quenfix-heif.so", 0755, 0755, 0,
         "No such file or directory"},
        {"in a folder others can write", QUENFIX_PLANTED_THIS, "lib/quenfix/quenfix-heif.so", 0777,
         0755, 0, "can be written by others than its owner"},
        {"in a folder its group can write", QUENFIX_PLANTED_THIS, "lib/quenfix/quenfix-heif.so",
         0775, 0755, 0, "can be written by others than its owner"},
        {"a file others can write", QUENFIX_PLANTED_THIS, "lib/quenfix/quenfix-heif.so", 0755, 0757,
         0, "can be written by others than its owner"},
        {"of another version", QUENFIX_PLANTED_OTHER, "lib/quenfix/quenfix-heif.so", 0755, 0755, 0,
         "another version of the program"},
        {"owned by nobody", QUENFIX_PLANTED_THIS, "lib/quenfix/quenfix-heif.so", 0755, 0755, 65534,
         "belongs to neither root nor the program's owner"},
    };
    for (const auto& c : cases) {
        if (c.owner && ::geteuid() != 0) continue; // only root can give a file away
        const Planted p = plant(c.module, c.where, c.folder_mode, c.file_mode, c.owner);
        EXPECT_FALSE(p.ran) << c.what;
        EXPECT_NE(p.run.status, 0) << c.what;
        EXPECT_NE(p.run.err.find(std::string("cannot load quenfix-heif.so: ")), std::string::npos)
            << c.what << ": " << p.run.err;
        EXPECT_NE(p.run.err.find(c.reason), std::string::npos) << c.what << ": " << p.run.err;
    }
    // The same module where the program's own belongs, safely: its code runs.
    const Planted loaded = plant(QUENFIX_PLANTED_THIS, "lib/quenfix/quenfix-heif.so", 0755, 0755);
    EXPECT_TRUE(loaded.ran) << loaded.run.err;
}

// Without its raw module the program still converts a TIFF; a raw file
// fails alone, the reason said once, by the worker that tried.
TEST(Isolation, MissingRawModuleSaidOnceAndOnlyForRawFiles) {
    TempDir dir;
    make_card(dir);
    fs::remove(dir.path / "card/renamed.tif");
    fs::create_directories(dir.path / "alone");
    fs::copy_file(QUENFIX_BINARY, dir.path / "alone/quenfix");
    const RunResult r =
        run_quenfix({"-t2", "--png", "-R", "card"}, dir.path.string(), {}, dir / "alone/quenfix");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(dir.path / "card/plain_new.png"));
    EXPECT_TRUE(fs::exists(dir.path / "card/photo_new.png"));
    EXPECT_FALSE(fs::exists(dir.path / "card/camera_dng_new.png"));
    std::size_t said = 0;
    for (std::size_t at = 0;
         (at = r.err.find("cannot load quenfix-raw.so", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 1u) << r.err;
    EXPECT_NE(r.err.find("error: file card/camera.dng cannot be loaded"), std::string::npos);
}

// An applied record is read once, by the batch: each worker gets its file's
// decisions with the file, and the outputs are those of a one-process run.
TEST(Isolation, AppliedRecordIsReadByTheBatchAlone) {
    TempDir dir;
    fs::create_directories(dir.path / "in");
    for (int k = 0; k < 4; ++k)
        write_bytes(dir / ("in/" + std::to_string(k) + ".bmp"),
                    make_bmp24(24, 16, make_picture(24, 16, unsigned(k + 1))));
    ASSERT_EQ(run_quenfix({"-a", "--record=r.jsonl", "-o", ".", "in"}, dir.path.string()).status,
              0);
    fs::create_directories(dir.path / "t4");
    fs::create_directories(dir.path / "t1");
    const std::string log = dir / "opens.log";
    ASSERT_EQ(run_counted({"-t4", "--apply=r.jsonl", "-o", "t4", "in"}, dir, log).status, 0);
    ASSERT_EQ(run_quenfix(
                  {"-t1", "--apply=r.jsonl", "-o", "t1", "in"}, dir.path.string(),
                  [] { ::setenv("QUENFIX_TEST_SEQUENTIAL", "1", 1); }, QUENFIX_HOOKS_BINARY)
                  .status,
              0);
    const OpenLog opens = read_log(log);
    EXPECT_EQ(opens.batch_opens.count("r.jsonl"), 1u);
    EXPECT_EQ(opens.worker_opens.count("r.jsonl"), 0u);
    for (int k = 0; k < 4; ++k) {
        const std::string name = std::to_string(k) + "_new.bmp";
        EXPECT_EQ(read_bytes(dir / ("t4/" + name)), read_bytes(dir / ("t1/" + name))) << name;
        EXPECT_EQ(read_bytes(dir / ("t4/" + name)), read_bytes(dir / name)) << name;
    }
}

// A folder of the tree swapped for a link to a folder outside it, at each
// step of a file's trip (after the listing, before reading; before the
// output is made; while its temporary file is written): nothing outside is
// read, written or left, in place or into an output folder.
TEST(Isolation, TreeThatMovesWhileWalkedLeadsNowhereOutside) {
    const struct {
        const char* what;
        const char* stage;
        std::vector<std::string> args;
        const char* swapped;
    } cases[] = {
        {"before reading", "loading", {"-a", "-R", "tree"}, "tree/sub"},
        {"before reading, in place", "loading", {"-a", "--overwrite", "-R", "tree"}, "tree/sub"},
        {"before saving, in place", "saving", {"-a", "--overwrite", "-R", "tree"}, "tree/sub"},
        {"while writing", "writing", {"-a", "-R", "tree"}, "tree/sub"},
        {"while writing, in place", "writing", {"-a", "--overwrite", "-R", "tree"}, "tree/sub"},
        {"output folder, before saving", "saving", {"-a", "-R", "-o", "out", "tree"}, "out/sub"},
        {"output folder, while writing", "writing", {"-a", "-R", "-o", "out", "tree"}, "out/sub"},
    };
    for (const auto& c : cases) {
        for (const char* threads : {"-t1", "-t2"}) {
            TempDir dir;
            fs::create_directories(dir.path / "tree/sub");
            fs::create_directories(dir.path / "outside");
            fs::create_directories(dir.path / "out");
            JpegSpec spec;
            spec.width = spec.height = 16;
            const bytes jpeg = make_jpeg(spec, make_picture(16, 16));
            write_bytes(dir / "tree/sub/in.jpg", jpeg);
            write_bytes(dir / "outside/in.jpg", jpeg);
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), threads);
            const std::string swap = std::string(c.stage) + ":" + c.swapped + ":../outside";
            const RunResult r = run_quenfix(
                args, dir.path.string(), [swap] { ::setenv("QUENFIX_TEST_SWAP", swap.c_str(), 1); },
                QUENFIX_HOOKS_BINARY);
            const std::string what = std::string(c.what) + " " + threads;
            EXPECT_TRUE(fs::is_symlink(dir.path / c.swapped)) << what << ": never swapped";
            EXPECT_EQ(list_names(dir.path / "outside"), std::vector<std::string>{"in.jpg"})
                << what << "\n"
                << r.err;
            EXPECT_EQ(read_bytes(dir / "outside/in.jpg"), jpeg) << what;
            EXPECT_FALSE(has_temporary_file(dir.path)) << what;
        }
    }
}

// One worker that meets a HEIC and a raw file loads both modules (the
// loader once took the second, opened by the same /proc/self/fd number,
// for the first); -v lists every library with the version it runs with.
TEST(Isolation, BothModulesInOneProcessAndTheirVersions) {
    TempDir dir;
    make_card(dir);
    ASSERT_EQ(run_quenfix({"-s", "--heic", "card/photo.jpg"}, dir.path.string()).status, 0);
    const RunResult r =
        run_quenfix({"-t1", "--png", "card/photo_new.heic", "card/camera.dng"}, dir.path.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.path / "card/photo_new_new.png"));
    EXPECT_TRUE(fs::exists(dir.path / "card/camera_dng_new.png"));

    const RunResult v = run_quenfix({"-v"}, dir.path.string());
    const struct {
        const char* line;
        const char* package; // its pkg-config name, or null
    } libraries[] = {
        {"libjpeg-turbo - JPEG software ", "libjpeg"},
        {"libpng - PNG software ", "libpng"},
        {"zlib - Compression library ", "zlib"},
        {"OpenJPEG - JPEG 2000 software ", "libopenjp2"},
        {"libtiff - TIFF software ", "libtiff-4"},
        {"libwebp - WebP software ", "libwebp"},
        {"libheif - HEIF and AVIF software (decoders ", "libheif"},
        {"LibRaw - camera raw software ", "libraw"},
        {"libexiv2 - metadata software ", "exiv2"},
        {"lcms2 - colour management ", "lcms2"},
        {"libgomp - OpenMP ", nullptr},
    };
    for (const auto& l : libraries) {
        const std::size_t at = v.out.find(std::string("\n") + l.line);
        ASSERT_NE(at, std::string::npos) << l.line << "\n" << v.out;
        if (!l.package || !have_tool("pkg-config")) continue;
        std::string version;
        if (std::FILE* p =
                ::popen(("pkg-config --modversion " + std::string(l.package)).c_str(), "r")) {
            for (int c; (c = std::fgetc(p)) != EOF && c != '\n';)
                version.push_back(char(c));
            ::pclose(p);
        }
        const std::string line = v.out.substr(at + 1, v.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(" " + version), std::string::npos) << line << " against " << version;
    }
}
