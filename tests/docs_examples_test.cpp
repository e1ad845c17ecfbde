// The examples of the README and the man page run as written, each in a
// fresh folder that holds the pictures they name and the output folder out/:
// every command of a block on its own, but for one that takes what the
// commands before it made (a record, a shard), which follows them; and each
// command quoted in the text. Only the places that stand for the reader's
// own (/photos, a second host, /out) are pointed here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/test_support.h"

using namespace qtest;

namespace {

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A command and what it says after its '#', if anything.
std::string without_comment(const std::string& line) {
    const std::size_t hash = line.find("  #");
    std::string command = hash == std::string::npos ? line : line.substr(0, hash);
    while (!command.empty() && command.back() == ' ')
        command.pop_back();
    return command;
}

// The README's blocks of commands that use the program (its set-up
// commands are run by the fresh-machine check), and its quoted commands.
std::vector<std::string> readme_examples() {
    std::vector<std::string> blocks;
    std::string block;
    bool uses_program = false;
    for (const std::string& line : lines_of(QUENFIX_SOURCE_DIR "/README.md")) {
        if (line.rfind("    ", 0) == 0) {
            const std::string command = without_comment(line.substr(4));
            uses_program |=
                command.find("quenfix ") == 0 || command.find(" quenfix ") != std::string::npos;
            block += command + "\n";
            continue;
        }
        if (uses_program) blocks.push_back(block);
        block.clear();
        uses_program = false;
        const std::regex quoted("`(quenfix [^`]*)`");
        for (std::sregex_iterator m(line.begin(), line.end(), quoted), end; m != end; ++m)
            blocks.push_back((*m)[1].str() + "\n");
    }
    return blocks;
}

// The text a groff line shows: \- a minus, \(aq a quote, \e a backslash.
std::string unescaped(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\-") == 0) {
            out += '-', ++i;
        } else if (line.compare(i, 2, "\\e") == 0) {
            out += '\\', ++i;
        } else if (line.compare(i, 4, "\\(aq") == 0) {
            out += '\'', i += 3;
        } else {
            out += line[i];
        }
    }
    return out;
}

// The man page's EXAMPLES: each .nf block, its comment lines left out.
std::vector<std::string> man_examples() {
    std::vector<std::string> blocks;
    bool in_section = false, in_block = false;
    std::string block;
    for (const std::string& line : lines_of(QUENFIX_SOURCE_DIR "/packaging/quenfix.1")) {
        if (line.rfind(".SH", 0) == 0) in_section = line == ".SH EXAMPLES";
        if (!in_section) continue;
        if (line == ".nf") {
            in_block = true, block.clear();
        } else if (line == ".fi") {
            in_block = false, blocks.push_back(block);
        } else if (in_block && line.rfind("#", 0) != 0) {
            block += unescaped(line) + "\n";
        }
    }
    return blocks;
}

// What the examples name: pictures here and in holiday/ (a tree), phone/,
// shoot/ (a series), photos/ (folders for GNU parallel), scans/, timelapse/, a camera's
// raw file, and files.txt (a list of pictures for the shard).
void make_sources(const TempDir& dir) {
    const bytes jpeg = make_jpeg(JpegSpec{}, make_picture(JpegSpec{}.width, JpegSpec{}.height));
    const bytes bmp = make_bmp24(24, 16, make_picture(24, 16));
    for (const char* folder : {"holiday/2026", "phone", "shoot", "photos/a", "photos/b", "list",
                               "out", "scans", "timelapse"})
        fs::create_directories(dir.path / folder);
    for (const char* name :
         {"photo.jpg", "beach.jpg", "holiday/day1.jpg", "holiday/2026/sea.jpg", "phone/p.jpg",
          "shoot/IMG_0001.jpg", "shoot/IMG_0002.jpg", "shoot/IMG_0003.jpg", "photos/a/x.jpg",
          "photos/b/y.jpg", "scans/slide1.jpg", "scans/slide2.jpg", "timelapse/t1.jpg",
          "timelapse/t2.jpg", "timelapse/t3.jpg"})
        write_bytes(dir / name, jpeg);
    for (const char* name : {"photo.bmp", "holiday/town.bmp"})
        write_bytes(dir / name, bmp);
    ASSERT_TRUE(write_dng(dir / "photo.NEF", DngSpec{}));
    std::ofstream list(dir / "files.txt");
    for (int i = 0; i < 16; ++i) {
        const std::string name = dir / ("list/p" + std::to_string(i) + ".bmp");
        write_bytes(name, bmp);
        list << name << "\n";
    }
}

// The examples of a block: its commands (a line ending in a backslash goes
// on), each a script, but for one that takes a record or a shard, which
// follows the command that made it.
std::vector<std::string> examples_of(const std::string& block) {
    std::vector<std::string> commands, scripts;
    std::istringstream in(block);
    bool goes_on = false;
    for (std::string line; std::getline(in, line);) {
        if (goes_on)
            commands.back() += "\n" + line;
        else
            commands.push_back(line);
        goes_on = !line.empty() && line.back() == '\\';
    }
    for (std::size_t k = 0; k < commands.size(); ++k) {
        const bool follows = k > 0 && (commands[k].find("--apply=") != std::string::npos ||
                                       commands[k].find("< shard.") != std::string::npos);
        scripts.push_back((follows ? commands[k - 1] + "\n" : std::string()) + commands[k] + "\n");
    }
    return scripts;
}

// Runs a script as bash would from the page, stopping at its first failure.
RunResult run_block(const std::string& block) {
    TempDir dir;
    make_sources(dir);
    std::string script = block;
    // The reader's own places and hosts, pointed at this folder.
    const std::string photos = (dir.path / "photos").string() + "/";
    script = std::regex_replace(script, std::regex("/photos/"), photos);
    script = std::regex_replace(script, std::regex(":,host2"), ":");
    script = std::regex_replace(script, std::regex("-o /out "), "-o out-shard ");
    const std::string program_dir = fs::path(QUENFIX_BINARY).parent_path().string();
    std::string preamble = "set -eo pipefail\nexport PATH='";
    preamble += program_dir;
    preamble += "':\"$PATH\" SLURM_ARRAY_TASK_ID=3\nmkdir -p out-shard\n";
    RunResult r = run_quenfix({"-c", preamble + script}, dir.path.string(), {}, "/bin/bash");
    // What the examples promise beyond their exit status.
    auto count = [&](const char* folder, const char* ending) {
        int n = 0;
        if (fs::exists(dir.path / folder))
            for (const auto& e : fs::recursive_directory_iterator(dir.path / folder))
                n += e.path().string().find(ending) != std::string::npos;
        return n;
    };
    if (block.find("-o out/ holiday/") != std::string::npos && count("out", "_new.") != 2)
        r.err += "holiday/ did not give out/ its two outputs\n";
    if (block.find("parallel") != std::string::npos && count("photos", "/fixed/") != 2)
        r.err += "parallel did not fill each folder's fixed/\n";
    if (block.find("shard.0$SLURM") != std::string::npos && count("out-shard", "_new.") != 2)
        r.err += "the shard did not give its two outputs\n";
    if (block.find("--apply=") != std::string::npos && count("out", "_new.") != 3)
        r.err += "the series did not give three outputs\n";
    if (block == "quenfix --tif photo.NEF\n" && count(".", "photo_nef_new.tif") != 1)
        r.err += "the raw file gave no TIFF\n";
    return r;
}

} // namespace

TEST(Docs, ExamplesRunAsWritten) {
    if (!have_tool("parallel")) GTEST_SKIP() << "skipped: no GNU parallel";
    const std::vector<std::string> readme = readme_examples(), man = man_examples();
    ASSERT_GE(readme.size(), 5u);
    ASSERT_GE(man.size(), 2u);
    for (const auto& blocks : {readme, man})
        for (const std::string& block : blocks)
            for (const std::string& script : examples_of(block)) {
                const RunResult r = run_block(script);
                EXPECT_EQ(r.status, 0) << script << r.err;
                EXPECT_EQ(r.err, "") << script;
            }
    // Twice in a row, the second run writes nothing.
    const std::string twice = "quenfix -a -R --skipexisting holiday\n";
    const RunResult again = run_block(twice + "before=$(find holiday | sort)\n" + twice +
                                      "[ \"$(find holiday | sort)\" = \"$before\" ]\n");
    EXPECT_EQ(again.status, 0) << again.err;
}
