// The batch report: a well-formed page with a row per source in order,
// thumbnails of the stated size, hostile names escaped, a page after an
// interrupt, and a real browser that shows the thumbnails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

namespace {

// Returns a file's bytes as text, unchanged, so that pages can be searched with the string
// functions.
std::string text_of(const std::string& path) {
    const bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// The first cell of every file row, in order.
std::vector<std::string> row_names(const std::string& page) {
    std::vector<std::string> names;
    // The class may have more words after file, so rows of any outcome match. The captured cell is
    // the page's raw text, with names still escaped, and it stops at the first <, so a name
    // written without escaping would not match whole.
    const std::regex row("<tr class=\"file[^\"]*\"><td>([^<]*)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// A picture of one strong colour with a little texture.
bytes coloured(int w, int h, int r, int g, int b) {
    bytes px(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < px.size() / 3; ++i) {
        // Adds -3 to 3 to all three channels alike, so the texture changes brightness but hardly
        // the hue: a red of 200 runs from 197 to 203.
        const int t = int(i % 7) - 3;
        px[3 * i] = std::uint8_t(std::clamp(r + t, 0, 255));
        px[3 * i + 1] = std::uint8_t(std::clamp(g + t, 0, 255));
        px[3 * i + 2] = std::uint8_t(std::clamp(b + t, 0, 255));
    }
    return px;
}

// Takes the path of a page, not its text as row_names does. The linter's messages go to a file
// beside the page.
void expect_well_formed(const std::string& page) {
    // A missing linter is noted and passed over rather than skipped, so the rest of the calling
    // test still runs.
    if (!have_tool("xmllint")) {
        std::printf("note: xmllint is not installed; the page's form is not checked\n");
        return;
    }
    const std::string err = page + ".lint";
    EXPECT_EQ(std::system(("xmllint --html --noout '" + page + "' 2> '" + err + "'").c_str()), 0);
    // The exit status alone could miss mere warnings, so nothing at all may have been printed.
    EXPECT_EQ(text_of(err), "") << page;
}

} // namespace

// One run with a large picture, a small one and a file that does not load, the last two under
// names that mean something in HTML or in a URL. The page is put in a subfolder so that links to
// the outputs have to climb out of it.
TEST(Report, RowsInOrderThumbnailsAndHostileNames) {
    TempDir dir;
    fs::create_directory(dir.path / "in");
    write_bytes(dir / "in/b big.bmp", make_bmp24(700, 350, make_picture(700, 350)));
    write_bytes(dir / "in/a&b \"c\".bmp", make_bmp24(40, 30, make_picture(40, 30)));
    // Two bytes that are no JPEG, under a name that would become a live image element if it
    // reached the page unescaped.
    write_bytes(dir / "in/<img src=x onerror=alert(1)>.jpg", {'n', 'o'});
    fs::create_directory(dir / "rep"); // the page's folder must exist, as -o's
    const RunResult r = run_quenfix({"-a", "--report=rep/page.html", "-o", ".", "in"}, dir.path);
    EXPECT_EQ(r.status, 1); // the broken file
    const std::string page = text_of(dir / "rep/page.html");
    expect_well_formed(dir / "rep/page.html");
    // Folder order (byte-wise), every source once, names as text.
    EXPECT_EQ(row_names(page),
              (std::vector<std::string>{"in/&lt;img src=x onerror=alert(1)&gt;.jpg",
                                        "in/a&amp;b &quot;c&quot;.bmp", "in/b big.bmp"}));
    // Searched over the whole page, since the name appears in the error text as well as in its
    // row.
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("error: file in/&lt;img src=x onerror=alert(1)&gt;.jpg cannot be loaded"),
              std::string::npos);
    // Links percent-encoded and relative to the page.
    EXPECT_NE(page.find("href=\"../a%26b%20%22c%22_new.bmp\""), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"../b%20big_new.bmp\""), std::string::npos);
    EXPECT_NE(page.find("2 done, 1 failed, 0 skipped, 3 in all"), std::string::npos);
    // Thumbnails: two a picture that loaded, JPEG, longest side 320 (or less).
    struct Thumb {
        // The number is the source's place in order, counted from 0, and a failed file keeps its
        // place: the broken one is 00000, so the first thumbnails are 00001. The 700 by 350
        // picture is halved and more to 320 by 160, while the 40 by 30 one is not enlarged.
        const char* name;
        int w, h;
    } thumbs[] = {{"00001-before.jpg", 40, 30},
                  {"00001-after.jpg", 40, 30},
                  {"00002-before.jpg", 320, 160},
                  {"00002-after.jpg", 320, 160}};
    for (const Thumb& t : thumbs) {
        const std::string path = dir / (std::string("rep/page_files/") + t.name);
        // Drops the picture of the previous round, so the sizes checked below belong to this
        // thumbnail.
        image_state.buffer.reset();
        ASSERT_EQ(load_image(path.c_str()), 0) << t.name;
        EXPECT_EQ(image_state.width, t.w) << t.name;
        EXPECT_EQ(image_state.height, t.h) << t.name;
        EXPECT_NE(page.find(std::string("src=\"page_files/") + t.name + "\""), std::string::npos);
    }
    image_state.buffer.reset();
    EXPECT_FALSE(fs::exists(dir / "rep/page_files/00000-before.jpg")); // the broken one
}

// Stops a batch midway and checks that the page is still complete HTML and lists finished files
// only. How many finish depends on timing, so the checks bound the number of rows instead of
// fixing it.
TEST(Report, AnInterruptedRunLeavesThePageOfWhatFinished) {
    TempDir dir;
    fs::create_directory(dir.path / "in");
    JpegSpec spec;
    spec.width = 1600;
    spec.height = 1200;
    // One encoded photo serves all thirty sources. It is large enough to keep the batch busy while
    // the signal is on its way.
    const bytes photo = make_jpeg(spec, make_picture(spec.width, spec.height));
    for (int i = 0; i < 30; ++i)
        write_bytes(dir / ("in/p" + std::to_string(100 + i) + ".jpg"), photo);
    // The program is started without waiting for it, since the test has to signal it while it
    // works.
    const pid_t pid = start_quenfix({"-t4", "-a", "--png", "--report=r.html", "-o", ".", "in"},
                                    dir.path.string());
    // Stop it once a few files are done.
    wait_for_outputs(dir.path, ".png", 3);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(fs::exists(dir / "r.html"));
    const std::string page = text_of(dir / "r.html");
    expect_well_formed(dir / "r.html");
    const std::vector<std::string> rows = row_names(page);
    EXPECT_GE(rows.size(), 1u);
    // A batch that ends before the signal arrives exits normally and may list all 30, so the upper
    // bound applies only when the signal ended it.
    if (WIFSIGNALED(status)) {
        EXPECT_LT(rows.size(), 30u);
    }
    // Only finished files, each written.
    EXPECT_EQ(page.find("not finished"), std::string::npos);
    for (const std::string& name : rows) {
        // Takes off the three characters of the folder and the four of the extension: in/p100.jpg
        // leaves p100.
        const std::string stem = name.substr(3, name.size() - 3 - 4); // "in/" ... ".jpg"
        EXPECT_TRUE(fs::exists(dir / (stem + "_new.png"))) << name;
    }
    EXPECT_FALSE(has_temporary_file(dir.path));
}

TEST(Report, ABrowserShowsTheThumbnails) {
    const char* browser = nullptr;
    for (const char* b : {"chromium", "chromium-browser"})
        if (have_tool(b)) browser = b;
    // Only a browser can show that the thumbnail links resolve and the pictures decode, so without
    // one there is nothing to test here.
    if (!browser) GTEST_SKIP() << "skipped: no chromium to render the page";
    TempDir dir;
    fs::create_directory(dir.path / "in");
    // Two colours far apart, so that pixels near one cannot be counted for the other.
    struct Colour {
        const char* name;
        int r, g, b;
    } colours[] = {{"red", 200, 40, 40}, {"green", 40, 170, 60}};
    for (const Colour& c : colours)
        write_bytes(dir / (std::string("in/") + c.name + ".bmp"),
                    make_bmp24(300, 200, coloured(300, 200, c.r, c.g, c.b)));
    // Turning alone keeps the colours, so the thumbnails before and after both match the source's
    // colour.
    ASSERT_EQ(run_quenfix({"--rotate180", "--report=r.html", "-o", ".", "in"}, dir.path).status, 0);
    const std::string shot = dir / "shot.png";
    // The profile goes into the temporary directory, which keeps the run apart from any profile of
    // the user. The tall window lets the screenshot take in the whole table.
    std::string cmd = std::string(browser) +
                      " --headless --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update "
                      "--disable-sync --user-data-dir='" +
                      dir / "profile" + "' --screenshot='" + shot +
                      "' --window-size=1400,2000 'file://" + dir / "r.html" + "'";
    // Chromium refuses to start as root while its sandbox is on.
    if (::geteuid() == 0) cmd += " --no-sandbox";
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    image_state.buffer.reset();
    ASSERT_EQ(load_image(shot.c_str()), 0);
    const std::size_t n = std::size_t(image_state.width) * image_state.height;
    const std::uint8_t* p = image_state.buffer.get();
    // Not blank, and each thumbnail's colour where pictures are shown.
    std::size_t differing = 0;
    // Compares every pixel with the first. An empty page gives 0, and more than one pixel in 40
    // must differ, which is 70000 at 1400 by 2000.
    for (std::size_t i = 1; i < n; ++i)
        differing += std::memcmp(p, p + 3 * i, 3) != 0;
    EXPECT_GT(differing, n / 40);
    for (const Colour& c : colours) {
        // Counts pixels whose three differences add up to less than 40: (203, 43, 43) is 9 away
        // from red and counts. Two thumbnails shown 200 wide cover about 2 * 200 * 133 = 53200
        // pixels, so the bound of 43200 leaves room for scaling and edges.
        std::size_t near = 0;
        for (std::size_t i = 0; i < n; ++i)
            near += std::abs(p[3 * i] - c.r) + std::abs(p[3 * i + 1] - c.g) +
                        std::abs(p[3 * i + 2] - c.b) <
                    40;
        // Two thumbnails' worth: each shown at most 200 pixels wide.
        EXPECT_GT(near, std::size_t(2 * 180 * 120)) << c.name;
    }
    image_state.buffer.reset();
}

// After an interrupt the console lists every file whose output is on disk
// (in source order, the unfinished passed over), ends its last line and
// says so; the page says how many sources were not done, links only
// thumbnails that exist and leaves none that it does not link. Before, 16
// files were listed for 45 outputs and the page linked missing pictures.
TEST(Report, AnInterruptedRunAccountsForEveryFinishedFile) {
    TempDir dir;
    fs::create_directory(dir.path / "in");
    fs::create_directory(dir.path / "out");
    JpegSpec spec;
    spec.width = 1200;
    spec.height = 900;
    const bytes photo = make_jpeg(spec, make_picture(spec.width, spec.height));
    const int count = 40;
    for (int i = 0; i < count; ++i)
        write_bytes(dir / ("in/p" + std::to_string(100 + i) + ".jpg"), photo);
    // The output goes to files, so what was printed before the interrupt can still be read after
    // the process is gone.
    const std::string out_path = dir / "stdout", err_path = dir / "stderr";
    // The process is forked here because its two output streams have to be redirected separately
    // before the program starts.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // The child leaves by _exit on failure, so it does not run the test program's own exit
        // handlers or carry on as a second copy of the tests.
        if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
        const char* argv[] = {QUENFIX_BINARY, "-t4", "-a", "--png", "--report=r.html",
                              "-o",           "out", "in", nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // Waits for six outputs, so the interrupt falls in the middle of the work and there is
    // something to account for.
    wait_for_outputs(dir.path / "out", ".png", 6);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only death by the signal counts as an interrupt. If the batch won the race, the claims below
    // do not apply.
    if (!WIFSIGNALED(status)) GTEST_SKIP() << "the batch finished before the interrupt";
    std::set<std::string> on_disk, listed;
    // Takes in everything in the folder, so a temporary file left behind would also upset the
    // comparison with the listed names.
    for (const auto& e : fs::directory_iterator(dir.path / "out"))
        on_disk.insert(e.path().filename().string());
    const std::string out = text_of(out_path), err = text_of(err_path);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Every line has the same length, 22 characters, because the names all have three digits.
        // A line cut off by the interrupt, or two run together, fails here.
        ASSERT_EQ(line.size(), std::string("in/p100.jpg . . . done").size()) << line;
        // Characters 3 to 6 are the stem, so in/p100.jpg becomes p100_new.png, the name its output
        // has on disk.
        listed.insert(line.substr(3, 4) + "_new.png");
    }
    EXPECT_EQ(listed, on_disk);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(err, "interrupted\n");
    const std::string page = text_of(dir / "r.html");
    const std::size_t rows = row_names(page).size();
    EXPECT_EQ(rows, on_disk.size());
    // Finished and unfinished must add up to the whole: with 12 rows the page has to say that 28
    // sources were not done.
    EXPECT_NE(page.find("interrupted: " + std::to_string(count - int(rows)) + " sources not done"),
              std::string::npos);
    std::set<std::string> linked;
    const std::regex img("<img src=\"r_files/([^\"]+)\"");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), img);
         it != std::sregex_iterator(); ++it) {
        // Checks both directions. Here each linked thumbnail must exist; the loop below requires
        // each thumbnail in the folder to be linked.
        linked.insert((*it)[1]);
        EXPECT_TRUE(fs::exists(dir / ("r_files/" + std::string((*it)[1])))) << (*it)[1];
    }
    for (const auto& e : fs::directory_iterator(dir.path / "r_files"))
        if (e.path().filename() != ".made-by-quenfix") {
            EXPECT_TRUE(linked.count(e.path().filename().string())) << e.path();
        }
}

// The page fits a 1280-pixel window (before, it was about 2080 pixels wide):
// a copy of it with a probe script reports its scroll width.
TEST(Report, ThePageFitsAWindowOf1280Pixels) {
    const char* browser = nullptr;
    for (const char* b : {"chromium", "chromium-browser"})
        if (have_tool(b)) browser = b;
    if (!browser) GTEST_SKIP() << "skipped: no chromium to render the page";
    TempDir dir;
    fs::create_directory(dir.path / "in");
    // The 120 letters have no space among them, so the page cannot break the name at one and a
    // table that fits itself to its content would be stretched.
    const std::string long_name = "in/" + std::string(120, 'n') + " holiday photo.bmp";
    write_bytes(dir / long_name, make_bmp24(1600, 1200, coloured(1600, 1200, 90, 120, 160)));
    write_bytes(dir / "in/portrait.bmp", make_bmp24(300, 400, coloured(300, 400, 200, 90, 60)));
    // Adds a row with an error message, which is also why the run must end with status 1.
    write_bytes(dir / "in/broken.jpg", {'n', 'o'});
    ASSERT_EQ(
        run_quenfix({"-a", "--keepcolors", "--report=r.html", "-o", ".", "in"}, dir.path).status,
        1);
    std::string page = text_of(dir / "r.html");
    // Placed at the end of the body, the script runs when the table before it has been parsed, and
    // it leaves the width in the title, where it can be read from the dumped page.
    page.insert(page.rfind("</body>"),
                "<script>document.title='width='+document.documentElement.scrollWidth</script>");
    // The copy lies beside the original, so its relative links to the thumbnails still work and
    // the layout is the real one.
    write_bytes(dir / "probe.html", bytes(page.begin(), page.end()));
    std::string cmd = std::string(browser) +
                      " --headless --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update "
                      "--disable-sync --user-data-dir='" +
                      dir / "profile" + "' --window-size=1280,900 --dump-dom 'file://" +
                      dir / "probe.html" + "'";
    if (::geteuid() == 0) cmd += " --no-sandbox";
    // The dump is the document after its scripts have run, so it holds the title set by the probe.
    ASSERT_EQ(std::system((cmd + " > '" + dir / "dom" + "' 2>/dev/null").c_str()), 0);
    const std::string dom = text_of(dir / "dom");
    const std::size_t at = dom.find("<title>width=");
    ASSERT_NE(at, std::string::npos) << dom.substr(0, 400);
    // Thirteen is the length of the text searched for, so the number starts there, and atoi stops
    // at the tag that follows it.
    EXPECT_LE(std::atoi(dom.c_str() + at + 13), 1280);
}
