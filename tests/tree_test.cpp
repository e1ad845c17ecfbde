// Folder trees with -R: a photo library of three levels with sidecars, a
// video, hidden files, links; mirrored under -o, nothing written outside it,
// reruns with --skipexisting that find only what is new.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_support.h"

using namespace qtest;

namespace {

// Every file below root, as paths relative to it.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        if (!it->is_directory()) out.insert(fs::relative(it->path(), root).string());
    return out;
}

struct Library {
    TempDir dir;
    Library(bool broken) {
        const fs::path in = dir.path / "holiday";
        for (const char* d : {"2026/06-Lisbon/day 1", "2026/07-Porto", ".thumbnails", "-odd"})
            fs::create_directories(in / d);
        const bytes jpeg = make_jpeg(JpegSpec{}, make_picture(8, 8));
        write_bytes((in / "a.jpg").string(), jpeg);
        write_bytes((in / "2026/06-Lisbon/b.bmp").string(), make_bmp24(6, 4, make_picture(6, 4)));
        write_bytes((in / "2026/06-Lisbon/day 1/c é.jpg").string(), jpeg);
        write_bytes((in / "2026/07-Porto/d.png").string(), make_png(PngSpec{}, make_picture(4, 3)));
        write_bytes((in / "-odd/-e.jpg").string(), jpeg);
        write_bytes((in / "2026/06-Lisbon/b.xmp").string(), {'<', 'x', '/', '>'});
        write_bytes((in / "2026/07-Porto/clip.MOV").string(), bytes(64, 0x11));
        write_bytes((in / ".DS_Store").string(), bytes(16, 0));
        write_bytes((in / ".thumbnails/t.jpg").string(), jpeg);
        if (broken) write_bytes((in / "2026/07-Porto/broken.jpg").string(), {0xFF, 0xD8, 0xFF});
        // A loop, and a link to a folder outside the tree; a link to a file.
        fs::create_directory_symlink("..", in / "2026/loop");
        fs::create_directories(dir.path / "elsewhere");
        write_bytes((dir.path / "elsewhere/x.jpg").string(), jpeg);
        fs::create_directory_symlink(dir.path / "elsewhere", in / "outside");
        fs::create_symlink(in / "a.jpg", in / "2026/linked.jpg");
        fs::create_directory(dir.path / "out");
    }
};

const std::set<std::string> mirrored = {"a_new.jpg",
                                        "2026/06-Lisbon/b_new.bmp",
                                        "2026/06-Lisbon/day 1/c é_new.jpg",
                                        "2026/07-Porto/d_new.png",
                                        "-odd/-e_new.jpg",
                                        "2026/linked_new.jpg"};

} // namespace

TEST(Tree, MirroredUnderTheOutputFolderAndNothingElse) {
    for (bool broken : {true, false}) {
        Library lib(broken);
        const RunResult r = run_quenfix({"-R", "-o", "out", "holiday"}, lib.dir.path);
        EXPECT_EQ(r.status, broken ? 1 : 0) << r.err;
        EXPECT_EQ(tree_of(lib.dir.path / "out"), mirrored);
        // Only the broken picture fails; sidecars, videos, hidden files and
        // links to folders are passed over.
        const std::string line = "error: file holiday/2026/07-Porto/broken.jpg cannot be loaded\n";
        const std::size_t first = r.err.find("error: file");
        EXPECT_EQ(first, broken ? r.err.find(line) : std::string::npos) << r.err;
        if (broken) {
            // Every further line is libjpeg's word on that file.
            std::istringstream lines(r.err.substr(first + line.size()));
            for (std::string more; std::getline(lines, more);)
                EXPECT_EQ(more.rfind("error: file holiday/2026/07-Porto/broken.jpg: libjpeg: ", 0),
                          0u)
                    << r.err;
        }
        EXPECT_EQ(tree_of(lib.dir.path / "elsewhere"), std::set<std::string>{"x.jpg"});
        // The same files and console bytes one at a time.
        fs::remove_all(lib.dir.path / "out");
        fs::create_directory(lib.dir.path / "out");
        const RunResult one = run_quenfix({"-R", "-t1", "-o", "out", "holiday"}, lib.dir.path);
        EXPECT_EQ(one.out, r.out);
        EXPECT_EQ(one.err, r.err);
        EXPECT_EQ(tree_of(lib.dir.path / "out"), mirrored);
    }
}

TEST(Tree, RerunsBesideTheSourcesFindOnlyWhatIsNew) {
    Library lib(false);
    const std::set<std::string> before = tree_of(lib.dir.path / "holiday");
    const RunResult first = run_quenfix({"-a", "-R", "--skipexisting", "holiday"}, lib.dir.path);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::set<std::string> after = tree_of(lib.dir.path / "holiday");
    EXPECT_EQ(after.size(), before.size() + 6);
    const RunResult second = run_quenfix({"-a", "-R", "--skipexisting", "holiday"}, lib.dir.path);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(tree_of(lib.dir.path / "holiday"), after);
    for (const std::string& f : after)
        EXPECT_EQ(f.find("_new_new"), std::string::npos) << f;
    // The same without -R, in a folder's own listing.
    // (its hidden file still fails there, as it always did).
    const RunResult flat = run_quenfix({"-a", "--skipexisting", "holiday"}, lib.dir.path);
    EXPECT_EQ(flat.err, "error: file holiday/.DS_Store cannot be loaded\n");
    EXPECT_FALSE(fs::exists(lib.dir.path / "holiday/a_new_new.jpg"));
}

TEST(Tree, AFolderWithoutTheOptionIsAsBefore) {
    Library lib(true);
    const RunResult r = run_quenfix({"-a", "-o", "out", "holiday"}, lib.dir.path);
    // Its direct files only: the picture, and the hidden file failing as before.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree_of(lib.dir.path / "out"), std::set<std::string>{"a_new.jpg"});
    EXPECT_NE(r.err.find("error: file holiday/.DS_Store cannot be loaded\n"), std::string::npos)
        << r.err;
}

// A subfolder of the output folder that is a link leads nowhere: the files
// that would go through it fail, and nothing is written where it points.
TEST(Tree, NoOutputThroughALinkInTheOutputFolder) {
    Library lib(false);
    fs::create_directory_symlink(lib.dir.path / "elsewhere", lib.dir.path / "out/2026");
    const RunResult r = run_quenfix({"-R", "-o", "out", "holiday"}, lib.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: file holiday/2026/06-Lisbon/b.bmp cannot be saved\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree_of(lib.dir.path / "elsewhere"), std::set<std::string>{"x.jpg"});
    EXPECT_TRUE(fs::exists(lib.dir.path / "out/a_new.jpg"));
}

// A folder of the tree that cannot be read fails the run with its reason
// (the rest is still done); a tree deeper than any path buffer is walked.
TEST(Tree, UnreadableFolderFailsAndDepthDoesNotLimitTheWalk) {
    TempDir dir;
    const bytes jpeg = make_jpeg(JpegSpec{}, make_picture(8, 8));
    // As another user; LLVM's OpenMP run time (a clang build) ends the
    // program there when it cannot open its shared memory.
    if (!llvm_openmp()) {
        fs::create_directories(dir.path / "tree/locked");
        write_bytes(dir / "tree/a.jpg", jpeg);
        write_bytes(dir / "tree/locked/b.jpg", jpeg);
        ::chmod((dir.path / "tree/locked").c_str(), 0);
        ::chmod(dir.path.c_str(), 0755); // the user below may enter the rest
        // Run as an ordinary user, from a copy that user can reach wherever the
        // build lives.
        const std::string program = dir / "quenfix";
        fs::copy_file(QUENFIX_BINARY, program);
        ::chmod(program.c_str(), 0755);
        const RunResult r = run_quenfix(
            {"-a", "-R", "tree"}, dir.path.string(),
            [] {
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(125);
            },
            program);
        ::chmod((dir.path / "tree/locked").c_str(), 0755);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("error: folder tree/locked cannot be read: Permission denied\n"),
                  std::string::npos)
            << r.err;
    }
    // 300 levels of 20-letter names: a path of some 6,300 bytes, past PATH_MAX.
    fs::path deep = dir.path / "deep";
    fs::create_directories(deep);
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 300 && fd >= 0; ++level) {
        ASSERT_EQ(::mkdirat(fd, "aaaaaaaaaaaaaaaaaaaa", 0755), 0);
        const int next = ::openat(fd, "aaaaaaaaaaaaaaaaaaaa", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    const int file = ::openat(fd, "x.jpg", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(file, jpeg.data(), jpeg.size()), ssize_t(jpeg.size()));
    ::close(file);
    ::close(fd);
    write_bytes(dir / "deep/top.jpg", jpeg);
    const RunResult d = run_quenfix({"-a", "-R", "deep"}, dir.path.string());
    // The deep file is listed, and fails alone for its name's length.
    EXPECT_EQ(d.status, 1);
    EXPECT_TRUE(fs::exists(dir.path / "deep/top_new.jpg"));
    EXPECT_NE(d.err.find("x.jpg"), std::string::npos) << d.err;
    fs::remove_all(dir.path / "deep");
}

// An output folder inside the walked tree is not walked: reruns write
// nothing new.
TEST(Tree, OutputFolderInsideTheTreeIsPassedOver) {
    TempDir dir;
    const bytes jpeg = make_jpeg(JpegSpec{}, make_picture(8, 8));
    fs::create_directories(dir.path / "shoot/out");
    fs::create_directories(dir.path / "shoot/day");
    write_bytes(dir / "shoot/a.jpg", jpeg);
    write_bytes(dir / "shoot/day/b.jpg", jpeg);
    for (int run = 0; run < 3; ++run) {
        const RunResult r = run_quenfix({"-a", "-R", "--skipexisting", "-o", "out", "."},
                                        (dir.path / "shoot").string());
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(tree_of(dir.path / "shoot/out"),
              (std::set<std::string>{"a_new.jpg", "day/b_new.jpg"}));
}

// A camera card: its .THM thumbnails are sidecars in a tree's listing (but
// processed when named), an unfinished 0-byte JPEG fails, a headerless file
// named as raw goes to LibRaw.
TEST(Tree, CardThumbnailsUnfinishedFilesAndHeaderlessRaw) {
    TempDir dir;
    const bytes jpeg = make_jpeg(JpegSpec{}, make_picture(8, 8));
    fs::create_directories(dir.path / "card/DCIM");
    write_bytes(dir / "card/DCIM/IMG_0001.JPG", jpeg);
    write_bytes(dir / "card/DCIM/IMG_0001.THM", jpeg);
    write_bytes(dir / "card/DCIM/IMG_0007.JPG", {});
    write_bytes(dir / "card/DCIM/notes.txt", {'h', 'i'});
    write_bytes(dir / "card/DCIM/C330.raw", bytes(4000, 0x55));
    const RunResult r = run_quenfix({"-V", "-a", "-R", "card"}, dir.path.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("passing over card/DCIM/IMG_0001.THM, a camera's thumbnail\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("passing over card/DCIM/notes.txt, not a picture\n"), std::string::npos);
    EXPECT_NE(r.err.find("error: file card/DCIM/IMG_0007.JPG cannot be loaded\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("error: file card/DCIM/C330.raw: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: file card/DCIM/C330.raw cannot be loaded\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.path / "card/DCIM/IMG_0001_new.JPG"));
    EXPECT_FALSE(fs::exists(dir.path / "card/DCIM/IMG_0001_new.THM"));
    // Named on the command line, a thumbnail is a picture like any other.
    EXPECT_EQ(run_quenfix({"-a", "card/DCIM/IMG_0001.THM"}, dir.path.string()).status, 0);
    EXPECT_TRUE(fs::exists(dir.path / "card/DCIM/IMG_0001_new.THM"));
}
