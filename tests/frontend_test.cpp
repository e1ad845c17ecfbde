// The command line, output naming, path pieces, messages, help texts and the
// per-file pipeline as a user sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <sys/stat.h>

#include "core/decimal.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/run_options.h"
#include "frontend/output_name.h"
#include "frontend/pipeline.h"
#include "frontend/texts.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

using namespace quenfix;
using namespace qtest;

// Leading zeros count as digits: "0000001" has seven and gives 1, while "12345678" has eight and
// is refused. Signs and leading blanks are refused too, so a negative number can't get through as
// a value.
TEST(ParseDecimal, AcceptsOneToSevenDigitsOnly) {
    struct Case {
        const char* text;
        int rc;
        int value;
    } cases[] = {
        {"0", 0, 0},   {"100", 0, 100},     {"0000001", 0, 1}, {"9999999", 0, 9999999},
        {"", 1, -1},   {"12345678", 1, -1}, {"8a", 1, -1},     {"-1", 1, -1},
        {"+1", 1, -1}, {" 1", 1, -1},
    };
    for (const Case& c : cases) {
        // The -1 set here is also the value expected for refused text, so a partial result such as
        // the 8 of "8a" would show up as a failure.
        int v = -1;
        EXPECT_EQ(parse_decimal(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// Arguments checked without any file to process: accepted values end at the
// "file name missing" decision, refused ones earlier with their own message.
TEST(CommandLine, ChecksAndMessages) {
    // The general messages come from the program's own text constants, so rewording one of them
    // leaves the table valid. The detail line that names the option and its value is spelled out
    // in each row.
    const std::string missing = text::file_name_missing;
    const std::string bad = text::bad_parameters;
    // This text belongs to whole numbers outside the range, such as 0 and 1025. "1a" isn't a
    // number and gets the "-t takes 1 to 1024" line instead.
    const std::string threads = std::string(text::bad_threads) + "1024\n";
    // An option still waiting for its value takes the next argument, so "-q image.jpg" complains
    // about the value image.jpg, while "image.jpg -q" has nothing left to take. With just -s, -t4
    // or -h beside the file name the expected result is status 0 and an empty error stream, but -V
    // in that position is refused.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 0, text::no_parameters},
        {{"-q", "image.jpg"}, 1, bad + "error: -q takes 1 to 100, not image.jpg\n"},
        {{"image.jpg", "-q"}, 1, bad + "error: -q needs a value\n"},
        {{"-q0"}, 1, bad + "error: -q takes 1 to 100, not 0\n"},
        {{"-q101"}, 1, bad + "error: -q takes 1 to 100, not 101\n"},
        {{"--quality=150"}, 1, bad + "error: --quality takes 1 to 100, not 150\n"},
        {{"-q12345678"}, 1, bad + "error: -q takes 1 to 100, not 12345678\n"},
        {{"-q8a"}, 1, bad + "error: -q takes 1 to 100, not 8a\n"},
        {{"-q100"}, 1, missing},
        {{"-q", "0000001"}, 1, missing},
        {{"--quality60"}, 1, missing},
        {{"--quality=60"}, 1, missing},
        {{"--quality", "=60"}, 1, bad + "error: --quality takes 1 to 100, not =60\n"},
        {{"-t0"}, 1, threads},
        {{"-t1025", "-s"}, 1, threads},
        {{"-t1a"}, 1, bad + "error: -t takes 1 to 1024, not 1a\n"},
        {{"-a", "-t1024"}, 1, missing},
        {{"-a", "--threads=2"}, 1, missing},
        {{"-r100000"}, 1, missing},
        {{"-r100%"}, 1, missing},
        {{"--resize=50%"}, 1, missing},
        {{"-r100001"}, 1, bad + "error: -r takes 1 to 100000 pixels or 1 to 100%, not 100001\n"},
        {{"-r101%"}, 1, bad + "error: -r takes 1 to 100000 pixels or 1 to 100%, not 101%\n"},
        {{"-r%"}, 1, bad + "error: -r takes 1 to 100000 pixels or 1 to 100%, not %\n"},
        {{"--resize"}, 1, bad + "error: --resize needs a value\n"},
        {{"--strength=50"}, 1, missing},
        {{"--strength=abc"}, 1, bad + "error: --strength takes 0 to 100%, not abc\n"},
        {{"--report="}, 1, bad + "error: --report needs a value\n"},
        {{"--jpg", "--png"}, 1, text::one_output_format},
        {{"--jpg", "--jpg"}, 1, missing},
        {{"-V", "image.jpg"}, 1, text::verbose_needs_more},
        {{"-V", "-s", "-t2", "image.jpg"}, 1, text::verbose_needs_more},
        {{"-x"}, 1, bad + "error: unknown option -x\n"},
        {{"--frobnicate"}, 1, bad + "error: unknown option --frobnicate\n"},
        {{"-"}, 1, bad + "error: unknown option -\n"},
        {{"--OUTPUT", "/tmp"}, 1, bad + "error: unknown option --OUTPUT\n"},
        {{"-H"}, 1, bad + "error: unknown option -H\n"},
        {{"-as", "image.jpg"}, 1, bad + "error: unknown option -as\n"},
        {{"--help=yes"}, 1, bad + "error: --help takes no value\n"},
        {{"--keeptones=1"}, 1, bad + "error: --keeptones takes no value\n"},
        {{"-o", "/no/such/directory", "image.jpg"},
         1,
         std::string(text::bad_directory) +
             "error: the output folder /no/such/directory does not exist\n"},
        {{"-o", "/etc/hostname", "image.jpg"},
         1,
         std::string(text::bad_directory) +
             "error: the output folder /etc/hostname is not a folder\n"},
        {{"-o" + std::string(1100, 'd')},
         1,
         std::string(text::bad_directory) + "error: the output folder's name is too long\n"},
        {{"-s", "image.jpg"}, 0, ""},
        {{"-t4", "image.jpg"}, 0, ""},
        {{"-h", "image.jpg"}, 0, ""},
    };
    for (const Case& c : cases) {
        const RunResult r = run_in_process(c.args);
        std::string joined;
        // Arguments are cut to 40 characters, otherwise the 1100-character folder name would fill
        // the failure message.
        for (const auto& a : c.args)
            joined += a.substr(0, 40) + " ";
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
    }
}

// These runs name no source, so they end in an error, and the status is left unchecked. What
// counts is what parsing left in the global run_options, which is read after the run returns.
TEST(CommandLine, ValuesTakenAttachedOrNext) {
    struct Case {
        std::vector<std::string> args;
        // A -1 in a column means the field isn't compared. The threads column needs this because
        // the default follows the number of processors, which differs between machines; an unset
        // quality or resize is expected to be 0. In "-r50%xyz" reading stops at the percent sign,
        // so the row gives 50 and percent 1.
        int quality, threads, resize, percent;
    } cases[] = {
        {{"-q85"}, 85, -1, 0, 0},
        {{"-q", "85"}, 85, -1, 0, 0},
        {{"--quality", "60"}, 60, -1, 0, 0},
        {{"-t", "3"}, 0, 3, 0, 0},
        {{"--threads7"}, 0, 7, 0, 0},
        {{"-r50%xyz"}, 0, -1, 50, 1},
        {{"--resize70%"}, 0, -1, 70, 1},
        {{"-r600"}, 0, -1, 600, 0},
        // After "=", as --report= takes its value.
        {{"--quality=85"}, 85, -1, 0, 0},
        {{"--threads=2"}, 0, 2, 0, 0},
        {{"--resize=50%"}, 0, -1, 50, 1},
        {{"--resize=640"}, 0, -1, 640, 0},
        // A percentage, once given, stays: the later value is read as one too.
        {{"-r50%", "-r60"}, 0, -1, 60, 1},
        // A pending value takes the next argument whatever it looks like.
        {{"-r", "-5"}, 0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        // Options must not carry over from one run to the next: the "-t 3" row expects quality 0
        // right after a row that set 60, and "-r600" expects percent 0 right after "--resize70%".
        // A percentage stays only within one command line.
        run_in_process(c.args);
        if (c.quality >= 0) {
            EXPECT_EQ(run_options.quality, c.quality) << c.args[0];
        }
        if (c.threads >= 0) {
            EXPECT_EQ(run_options.threads, c.threads) << c.args[0];
        }
        if (c.resize >= 0) {
            EXPECT_EQ(run_options.resize, c.resize) << c.args[0];
        }
        if (c.percent >= 0) {
            EXPECT_EQ(run_options.resize_percent, c.percent) << c.args[0];
        }
    }
}

TEST(CommandLine, OutputDirectoryAlwaysEndsInSlash) {
    TempDir dir;
    // The folder is given without and with its final slash. One is added in the first case and
    // none in the second, so a file name can be appended directly to output_dir in both.
    for (const std::string& v : {dir.path.string(), dir.path.string() + "/"}) {
        run_in_process({"-o" + v});
        EXPECT_EQ(std::string(run_options.output_dir), dir.path.string() + "/");
        EXPECT_EQ(run_options.output_dir_set, 1);
    }
}

// Neither "--" nor --test switches the default adjustment off, but -q85 and --png do, and an
// explicit -a brings it back beside them. The source is missing on purpose: the run fails with
// status 1 only after the options have settled, and no picture is needed.
TEST(CommandLine, DefaultAutoAdjustOnlyWithoutOtherOptions) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int autoadjust;
    } cases[] = {
        {{dir / "none.bmp"}, 1},           {{"--", dir / "none.bmp"}, 1},
        {{"-q85", dir / "none.bmp"}, 0},   {{"-a", "-q85", dir / "none.bmp"}, 1},
        {{"--test", dir / "none.bmp"}, 1}, {{"--png", dir / "none.bmp"}, 0},
    };
    for (const Case& c : cases) {
        const RunResult r = run_in_process(c.args);
        EXPECT_EQ(run_options.autoadjust, c.autoadjust) << c.args[0];
        EXPECT_EQ(r.status, 1) << "the file does not exist";
    }
}

TEST(CommandLine, EndOfOptionsMakesEverythingASource) {
    TempDir dir;
    // The name starts with a dash, so only the "--" before it keeps it from being read as an
    // option. For the same reason the program runs inside the folder: a full path would hide the
    // dash.
    write_bytes(dir / "-a.bmp", make_bmp24(2, 2, make_picture(2, 2)));
    const RunResult r = run_quenfix({"--", "-a.bmp", "--"}, dir.path);
    EXPECT_EQ(r.status, 1); // the second "--" is a file name that does not exist
    // A finished source has " . . . done" after its name. A failed one leaves its bare name here,
    // and the reason goes to the error stream.
    EXPECT_EQ(r.out, "-a.bmp . . . done\n--\n");
    EXPECT_EQ(r.err, "error: file -- does not exist\n");
    EXPECT_TRUE(fs::exists(dir / "-a_new.bmp"));
}

// An empty folder still counts as a source that was named, so the run succeeds silently instead of
// ending with the "file name missing" message.
TEST(CommandLine, EmptyDirectoryAloneDoesNothing) {
    TempDir dir;
    fs::create_directory(dir / "empty");
    const RunResult r = run_quenfix({"empty"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(PathPieces, SplitAtTheLastSlashAndDot) {
    // The directory keeps its final slash and the extension keeps its dot. The dot is searched for
    // in the whole path: in "holiday.2010/img" the last one lies in the folder's name, which gives
    // the extension ".2010/img" and an empty base. Code that builds names from these pieces has to
    // handle that case itself, as the "holiday.2010/img_new" row of the next test requires.
    struct Case {
        const char *path, *directory, *base, *extension;
    } cases[] = {
        {"photos/holiday.final.JPG", "photos/", "holiday.final", ".JPG"},
        {"img.jpg", "", "img", ".jpg"},
        {".hidden", "", "", ".hidden"},
        {"photo.", "", "photo", "."},
        {"dir/", "dir/", "", ""},
        {"holiday.2010/img", "holiday.2010/", "", ".2010/img"},
    };
    for (const Case& c : cases) {
        char d[text_capacity], b[text_capacity], e[text_capacity];
        path_directory(c.path, d);
        path_base_name(c.path, b);
        path_extension(c.path, e);
        EXPECT_STREQ(d, c.directory) << c.path;
        EXPECT_STREQ(b, c.base) << c.path;
        EXPECT_STREQ(e, c.extension) << c.path;
    }
    char lower[text_capacity];
    // The byte 0xC4 lies outside ASCII and must come through unchanged. In Latin-1 it is a capital
    // letter, so lowering that follows the locale could alter it.
    lower_copy(".JpEg\xC4", lower);
    EXPECT_STREQ(lower, ".jpeg\xC4");
}

TEST(OutputName, FromSourceAndOptions) {
    TempDir out;
    const std::string o = out.path.string();
    // Without a format option the extension is kept with its case, so "photo.JPG" gives
    // "photo_new.JPG"; with one it is replaced by the option's lower-case form. An output folder
    // replaces the source's whole directory, so "/in/sub/x.png" lands directly in that folder with
    // no "sub" below it.
    struct Case {
        std::vector<std::string> options;
        const char* source;
        std::string expected;
    } cases[] = {
        {{}, "photos/img.jpg", "photos/img_new.jpg"},
        {{"--overwrite"}, "photos/img.jpg", "photos/img.jpg"},
        {{"--png"}, "photos/img.jpg", "photos/img_new.png"},
        {{"--png", "--overwrite"}, "photos/img.jpg", "photos/img.png"},
        {{"-o" + o}, "photos/img.jpg", o + "/img_new.jpg"},
        {{"-o" + o, "--overwrite"}, "photos/img.jpg", o + "/img.jpg"},
        {{"-o" + o, "--bmp"}, "photos/img.jpg", o + "/img_new.bmp"},
        {{"-o" + o}, "/in/sub/x.png", o + "/x_new.png"},
        {{}, "./a/b.c.png", "./a/b.c_new.png"},
        {{}, "photo.JPG", "photo_new.JPG"},
        {{"--jpg"}, "photo.JPG", "photo_new.jpg"},
        {{"--png"}, "photo.jpeg", "photo_new.png"},
        {{}, ".hidden", "_new.hidden"},
        {{}, "photo.", "photo_new."},
        {{"--png"}, "photo.", "photo_new.png"},
        // No dot in the file name: the whole name is the base.
        {{}, "holiday.2010/img", "holiday.2010/img_new"},
        {{"--jp2"}, "scan", "scan_new.jp2"},
    };
    for (const Case& c : cases) {
        // This run only fills run_options, which make_output_name then follows; its own result
        // doesn't matter here.
        run_in_process(c.options);
        char name[text_capacity];
        // The result is 0 for a name that can be used. The tests below expect 1 for a path that is
        // taken and 255 for a name that is too long.
        EXPECT_EQ(make_output_name(c.source, name), 0) << c.source;
        EXPECT_EQ(std::string(name), c.expected) << c.source;
    }
}

// A format option decides the output's contents, not only its name: the
// file written begins with that format's signature, whatever the source.
TEST(OutputName, ForcedFormatWritesThatFormat) {
    TempDir dir;
    write_bytes(dir / "a.png", make_png(PngSpec{}, make_picture(4, 3)));
    write_bytes(dir / "b.bmp", make_bmp24(4, 3, make_picture(4, 3)));
    // The JP2 and TIFF signatures contain zero bytes, so they are built with an explicit length. A
    // plain literal would end at the first zero: the JP2 signature would become empty, and an
    // empty signature matches whatever file is written.
    const struct {
        const char* option;
        const char* source;
        const char* output;
        std::string signature;
    } rows[] = {
        {"--jp2", "a.png", "a_new.jp2", std::string("\0\0\0\x0cjP  ", 8)},
        {"--jpg", "a.png", "a_new.jpg", "\xff\xd8\xff"},
        {"--bmp", "a.png", "a_new.bmp", "BM"},
        {"--png", "b.bmp", "b_new.png", "\x89PNG"},
        {"--tif", "b.bmp", "b_new.tif", std::string("II*\0", 4)},
        {"--webp", "b.bmp", "b_new.webp", "RIFF"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(run_quenfix({r.option, r.source}, dir.path.string()).status, 0) << r.option;
        const bytes out = read_bytes(dir / r.output);
        // The size is asserted first because the next check builds a string from that many bytes
        // and would run past the end of a shorter file.
        ASSERT_GE(out.size(), r.signature.size()) << r.option;
        EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(r.signature.size())),
                  r.signature)
            << r.option << " " << r.source;
    }
}

TEST(OutputName, LengthLimit) {
    // A run without arguments clears options left by an earlier test. An output folder or
    // --overwrite still in force would change the length of the name.
    run_in_process({});
    char name[text_capacity];
    const std::string fits = std::string(1023 - 8, 'a') + ".jpg"; // + "_new" = 1023
    EXPECT_EQ(make_output_name(fits.c_str(), name), 0);
    EXPECT_EQ(std::strlen(name), 1023u);
    // One more letter than above: 1016 letters, "_new" and ".jpg" make 1024 characters, one over
    // the longest name accepted.
    const std::string too_long = std::string(1023 - 7, 'a') + ".jpg";
    EXPECT_EQ(make_output_name(too_long.c_str(), name), 255);
}

TEST(OutputName, AnyExistingPathIsTaken) {
    TempDir dir;
    run_in_process({});
    char name[text_capacity];
    write_bytes(dir / "plain_new.bmp", {1});
    // The link's target doesn't exist, so a test that follows links would call the name free. The
    // link itself has to count as taken.
    fs::create_symlink(dir / "nowhere", dir / "dangling_new.bmp");
    // With mode 0 an ordinary user can't open this file, so existence must not be judged by
    // whether opening it works.
    write_bytes(dir / "locked_new.bmp", {1});
    ::chmod((dir / "locked_new.bmp").c_str(), 0);
    for (const char* base : {"plain", "dangling", "locked"}) {
        EXPECT_EQ(make_output_name((dir / (std::string(base) + ".bmp")).c_str(), name), 1) << base;
    }
    EXPECT_EQ(make_output_name((dir / "free.bmp").c_str(), name), 0);
    run_in_process({"--overwrite"});
    // Under --overwrite the output name is the source's own name, which exists here, and it is
    // accepted all the same.
    EXPECT_EQ(make_output_name((dir / "plain_new.bmp").c_str(), name), 0);
}

TEST(FormatFromName, ExtensionTable) {
    // Code 0 is a real format, that of "a.mif"; only -1 means that the name decides nothing. Case
    // is ignored and the last extension counts, so "archive.jpg.bak" gives -1. A dot in a folder's
    // name doesn't count as the start of an extension.
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"photo.JPG", 6},
        {"photo.Jpeg", 6},
        {"photo.jpe", 6},
        {"scan.PGM", 1},
        {"scan.ppm", 1},
        {"scan.pnm", 1},
        {"a.jp2", 4},
        {"a.jpc", 5},
        {"a.png", 8},
        {"a.bmp", 2},
        {"a.mif", 0},
        {"a.ras", 3},
        {"picture.tif", format_tif},
        {"scan.TIFF", format_tif},
        {"picture.tga", -1},
        {"photo.WebP", format_webp},
        {"phone.HEIC", format_heic},
        {"phone.heif", format_heic},
        {"web.avif", format_avif},
        {"picture.pgx", -1},
        {"picture", -1},
        {"picture.", -1},
        {"archive.jpg.bak", -1},
        {"holiday.2010/img", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_from_name(c.name), c.code) << c.name;
}

TEST(Messages, ModesAndPrefix) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The message functions write to the streams set here and take their mode from the global
    // run_options. Both are put back before the test ends, so that later tests don't inherit them.
    const auto previous = set_message_streams({out, err});
    run_options = RunOptions{};
    run_options.start_time = std::time(nullptr);
    msg_verbose("hidden\n"); // verbose is off
    run_options.verbose = 1;
    msg_verbose("a\n");
    // Moving the start back by 4 seconds imitates a long run without waiting. The next verbose
    // message is then expected to begin with "(3) ", whereas the one sent at the start has no
    // prefix. The number and the text that continue the line get no prefix of their own.
    run_options.start_time -= 4;
    msg_verbose("b ");
    msg_verbose_number(-7);
    msg_verbose_more("\n");
    // Verbose is still on at this point, so the next lines show that silent wins over it. Errors
    // are written even then.
    run_options.silent = 1;
    msg_verbose("silent\n");
    msg_normal("silent\n");
    msg_error("error: x ");
    msg_error_number(1024);
    // The old streams must be back before read_all closes the temporary files, or a later message
    // would go to a closed stream.
    set_message_streams(previous);
    // Writing leaves the position at the end of the file, so the file is rewound before it is
    // read. C also requires a repositioning or flush between writing and reading the same stream.
    // Closing a tmpfile deletes it.
    auto read_all = [](std::FILE* f) {
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;)
            s.push_back(char(c));
        std::fclose(f);
        return s;
    };
    EXPECT_EQ(read_all(out), "a\n(3) b -7\n");
    EXPECT_EQ(read_all(err), "error: x 1024");
    run_options = RunOptions{};
}

TEST(HelpTexts, LayoutAndOrder) {
    const RunResult help = run_in_process({"-h"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very beginning, so comparing its result with 0
    // is a test for a prefix. The same form is used in later tests.
    EXPECT_EQ(help.out.rfind("[DESCRIPTION]\nLumacorr is a tiny", 0), 0u);
    const std::string tail =
        "- number of threads is set to the number of online processors by default\n\n";
    EXPECT_EQ(help.out.substr(help.out.size() - tail.size()), tail);
    EXPECT_NE(help.out.find("(thanks to OpenJPEG, JPEG, PNG, TIFF, WebP, HEIF and LibRaw)"),
              std::string::npos);

    // Every option line: long option at column 10, description at column 26.
    std::istringstream lines(help.out.substr(help.out.find("supported:\n") + 11));
    int option_lines = 0;
    // The list begins after "supported:\n", which is 11 characters long, and ends at the first
    // blank line. That line fails the loop condition, so it isn't counted.
    for (std::string line; std::getline(lines, line) && !line.empty(); ++option_lines) {
        // The length is asserted first because the checks below index up to position 25. Positions
        // count from 0 here: the short option sits at 4 and 5, the long one starts at 9, and the
        // description starts at 25. Position 24 must stay blank, so a long option that runs into
        // the description fails.
        ASSERT_GE(line.size(), 27u) << line;
        EXPECT_EQ(line.substr(0, 4), "    ") << line;
        EXPECT_EQ(line.substr(6, 3), "   ") << line;
        EXPECT_EQ(line.substr(9, 2), "--") << line;
        EXPECT_NE(line[25], ' ') << line;
        EXPECT_EQ(line[24], ' ') << line;
    }
    // Adding or removing an option line in the help means changing this count as well.
    EXPECT_EQ(option_lines, 41);

    const RunResult version = run_in_process({"-v"});
    EXPECT_EQ(version.out.rfind("Lumacorr\n", 0), 0u);
    EXPECT_NE(version.out.find("\n\n[LICENSE]\nMIT License\n"), std::string::npos);
    EXPECT_NE(version.out.find("libopenjp2 - OpenJPEG software\n"), std::string::npos);
    EXPECT_EQ(version.out.find("jasper"), std::string::npos);

    const RunResult both = run_in_process({"-h", "-v"});
    // The version text comes before the help whichever option is given first.
    EXPECT_EQ(both.out, version.out + help.out);
    EXPECT_EQ(run_in_process({"-s", "-h"}).out, "");
    EXPECT_EQ(run_in_process({"-V", "-h"}).status, 0);
}

// The pipeline end to end through the real program.
class Pipeline : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so every test starts in its own empty
    // folder.
    TempDir dir;
    // At the default width of 5 a 24-bit row takes 15 bytes, which BMP pads to 16, so these
    // pictures also exercise row padding.
    void add_bmp(const std::string& name, int w = 5, int h = 3) {
        write_bytes(dir / name, make_bmp24(w, h, make_picture(w, h)));
    }
};

TEST_F(Pipeline, DirectoryIsListedOneLevelDeep) {
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "in/sub");
    add_bmp("in/a.bmp");
    add_bmp("in/b.bmp");
    add_bmp("in/sub/c.bmp");
    write_bytes(dir / "in/notes.txt", {'h', 'i'});
    // The doubled slash is reduced to one in the names expected below, as in "in/a.bmp".
    const RunResult r = run_quenfix({"in//"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // Every file directly in the folder is tried, whatever its extension. The text file fails and
    // sets the status to 1, but both pictures are still written.
    EXPECT_EQ(r.err, "error: file in/notes.txt cannot be loaded\n");
    // Each line is searched for on its own because a folder's entries come in no fixed order.
    EXPECT_NE(r.out.find("in/a.bmp . . . done\n"), std::string::npos);
    EXPECT_NE(r.out.find("in/b.bmp . . . done\n"), std::string::npos);
    EXPECT_NE(r.out.find("in/notes.txt\n"), std::string::npos);
    // No "a_new_new.bmp" may appear: outputs written during the run must not be picked up as
    // sources.
    EXPECT_EQ(list_names(dir / "in"), (std::vector<std::string>{"a.bmp", "a_new.bmp", "b.bmp",
                                                                "b_new.bmp", "notes.txt", "sub"}));
    EXPECT_EQ(list_names(dir / "in/sub"), std::vector<std::string>{"c.bmp"});
}

TEST_F(Pipeline, SecondPassOverTheSameNameFindsItsOutput) {
    add_bmp("a.bmp");
    // Whether an output exists is checked when each source's turn comes, not once at the start:
    // the first a.bmp creates a_new.bmp, and the last one then finds it. The missing file between
    // them doesn't stop the run.
    const RunResult r = run_quenfix({"a.bmp", "missing.bmp", "a.bmp"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a.bmp . . . done\nmissing.bmp\na.bmp\n");
    EXPECT_EQ(r.err, "error: file missing.bmp does not exist\n"
                     "error: file already exists with the new name a_new.bmp\n");
}

TEST_F(Pipeline, SilentAndVerbose) {
    add_bmp("a.bmp");
    RunResult r = run_quenfix({"-s", "-a", "a.bmp", "gone.bmp"}, dir.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: file gone.bmp does not exist\n");
    EXPECT_EQ(r.status, 1);

    // The silent run has already written a_new.bmp, so without --overwrite this one would stop at
    // the existing output.
    r = run_quenfix({"-V", "--overwrite", "a.bmp"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("verbose mode on\navailable processors ", 0), 0u);
    EXPECT_NE(r.out.find("\nrequested threads "), std::string::npos);
    EXPECT_NE(r.out.find("\na.bmp\nloading\nfile exists\nbmp initializations\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("saving\n"), std::string::npos);
    EXPECT_NE(r.out.find("freeing uncompressed bitmap buffer\ndone\n"), std::string::npos);
    EXPECT_EQ(r.out.find(" ."), std::string::npos);
    // find returns the first "done\n", and the text has 5 characters, so this demands that it
    // occur exactly once, at the very end of the output.
    EXPECT_EQ(r.out.find("done\n"), r.out.size() - 5);
}

TEST_F(Pipeline, TooLongOutputNameIsANameError) {
    // Names this long exceed the file system's limit, so build them as paths.
    fs::create_directories(dir.path / std::string(200, 'd') / std::string(200, 'd') /
                           std::string(200, 'd') / std::string(200, 'd'));
    // Four folder names of 200 letters with their slashes make 804 characters, which leaves 212
    // for the x's before ".bmp". The last part, 216 characters or 220 with "_new", stays below the
    // usual limit of 255 for one name, so it is the length of the whole path that is refused.
    const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                             std::string(200, 'd') + "/" + std::string(200, 'd') + "/";
    // 1020 characters: the output name would have 1024.
    const std::string src = deep + std::string(1020 - deep.size() - 4, 'x') + ".bmp";
    add_bmp(src);
    // The source is passed relative to the test folder, so the length of that folder's own path
    // doesn't enter the count.
    const RunResult r = run_quenfix({src}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: file name error at file " + src + "\n");
}

TEST_F(Pipeline, ContentsChooseTheReaderTheNameChoosesTheWriter) {
    const bytes picture = make_picture(6, 4);
    PngSpec png;
    png.width = 6;
    png.height = 4;
    JpegSpec jpeg;
    jpeg.width = 6;
    jpeg.height = 4;
    // Three of the names contradict their contents: "png.jpg" holds PNG data, must be read as PNG
    // and written as JPEG. Choosing the reader by name would make those sources fail to load.
    struct Case {
        const char* source;
        bytes data;
        const char* output;
        bytes output_magic;
    } cases[] = {
        {"png.jpg", make_png(png, picture), "png_new.jpg", {0xFF, 0xD8}},
        {"jpeg.bmp", make_jpeg(jpeg, picture), "jpeg_new.bmp", {'B', 'M'}},
        {"bmp.png", make_bmp24(6, 4, picture), "bmp_new.png", {0x89, 'P', 'N', 'G'}},
        // No extension of its own: written in the format it was read as.
        {"noextension", make_png(png, picture), "noextension_new", {0x89, 'P', 'N', 'G'}},
    };
    for (const Case& c : cases) {
        write_bytes(dir / c.source, c.data);
        const RunResult r = run_quenfix({c.source}, dir.path);
        EXPECT_EQ(r.status, 0) << c.source << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.source) + " . . . done\n");
        const bytes out = read_bytes(dir / c.output);
        // std::equal reads as many bytes from the output as the signature has, so the length must
        // be assured first.
        ASSERT_GE(out.size(), c.output_magic.size()) << c.source;
        EXPECT_TRUE(std::equal(c.output_magic.begin(), c.output_magic.end(), out.begin()))
            << c.source;
    }
}

TEST_F(Pipeline, KeepColorsImpliesAutoAdjustAndSaysWhatItKept) {
    // Brown shadows under an orange highlight: hues that agree, ends that are
    // strongly coloured.
    bytes px(16 * 16 * 3);
    const std::uint8_t dark[3] = {70, 30, 5}, bright[3] = {255, 140, 10};
    // The first and last 64 of the 256 pixels are flat dark and bright colour, with a linear ramp
    // between them. At i = 128 the red value is 70 + 185 * 64 / 128 = 162 in integer arithmetic;
    // at i = 191 it reaches 253, just short of the bright end.
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            px[3 * i + c] = i < 64 ? dark[c]
                            : i >= 192
                                ? bright[c]
                                : std::uint8_t(dark[c] + (bright[c] - dark[c]) * (i - 64) / 128);
    write_bytes(dir / "a.bmp", make_bmp24(16, 16, px));
    // The hook creates the output folder before the program starts, because a folder that doesn't
    // exist is refused. Each run gets its own folder, so all of them can write a_new.bmp and still
    // read the same unchanged source.
    RunResult r = run_quenfix({"-V", "--keepcolors", "-o", "k", "a.bmp"}, dir.path,
                              [] { ::mkdir("k", 0755); });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find("auto adjusting colors\nkeeping highlight colour\nkeeping shadow colour\n"),
        std::string::npos)
        << r.out;
    r = run_quenfix({"-a", "--keepcolors", "-o", "ka", "a.bmp"}, dir.path,
                    [] { ::mkdir("ka", 0755); });
    r = run_quenfix({"-a", "-o", "plain", "a.bmp"}, dir.path, [] { ::mkdir("plain", 0755); });
    const bytes kept = read_bytes(dir / "k/a_new.bmp");
    // Equal bytes with and without -a show that --keepcolors turns the adjustment on by itself.
    // The next two checks show that it changes the plain adjustment's result and that the picture
    // was in fact adjusted.
    EXPECT_EQ(kept, read_bytes(dir / "ka/a_new.bmp"));
    EXPECT_NE(kept, read_bytes(dir / "plain/a_new.bmp"));
    // This comparison has to come before the --overwrite run below, which writes over a.bmp.
    EXPECT_NE(kept, read_bytes(dir / "a.bmp"));
    // Without the option the trace says nothing of it.
    r = run_quenfix({"-V", "--overwrite", "a.bmp"}, dir.path);
    EXPECT_EQ(r.out.find("keeping"), std::string::npos);
}

TEST_F(Pipeline, SkipExistingMakesAReRunDoOnlyWhatIsLeft) {
    add_bmp("a.bmp");
    add_bmp("b.bmp");
    ASSERT_EQ(run_quenfix({"a.bmp"}, dir.path).status, 0);
    const bytes first = read_bytes(dir / "a_new.bmp");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        // Without the option a rerun reports the finished file and fails.
        {{"a.bmp"}, 1, "a.bmp\n", "error: file already exists with the new name a_new.bmp\n"},
        // Normal mode: nothing at all for the finished file.
        {{"--skipexisting", "-a", "a.bmp", "b.bmp"}, 0, "b.bmp . . . done\n", ""},
        {{"-s", "--skipexisting", "a.bmp", "b.bmp"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        // b.bmp has to be unfinished at the start of each case, while a_new.bmp stays from the
        // first run. Removing a file that isn't there is no error, so the first case needs no
        // special treatment.
        fs::remove(dir / "b_new.bmp");
        const RunResult r = run_quenfix(c.args, dir.path);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_bytes(dir / "a_new.bmp"), first); // never touched again
    // Verbose: one line says so.
    const RunResult v = run_quenfix({"-V", "--skipexisting", "a.bmp"}, dir.path);
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("skipping a.bmp, its output exists\n"), std::string::npos) << v.out;
    // No "loading" in the trace means that the skip is decided before the source is read.
    EXPECT_EQ(v.out.find("loading"), std::string::npos);
    // With --overwrite there is no other output to find: no effect.
    const RunResult o = run_quenfix({"--skipexisting", "--overwrite", "-a", "a.bmp"}, dir.path);
    // The output name is a.bmp itself here, and it exists whenever there is something to do. If
    // skipping applied, no source would ever be processed in this mode.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "a.bmp . . . done\n");
}
