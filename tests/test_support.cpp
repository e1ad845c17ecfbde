/*
 * Builds image files in memory or on disk, runs the quenfix program on them and reports what came
 * out. The make_ functions return whole BMP, JPEG or PNG files as bytes, while write_dng writes
 * its raw file straight to a path. A run goes either through a forked child, which yields a
 * RunResult with exit status, texts, time and peak memory, or through run_in_process, which calls
 * the same program code here and so shares its global state with the caller. TempDir gives each
 * user a private folder that disappears with the object, and list_names shows what a run left in
 * such a folder.
 */
#include "tests/test_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "frontend/command_line.h"
#include "frontend/pipeline.h"
#include "imageio/registry.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace qtest {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the finished
    // name is then copied into path. A constructor has no status to return, hence the abort on
    // failure.
    std::string pattern = (fs::temp_directory_path() / "quenfix-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process.
    fs::remove_all(path, ec);
}

bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields no characters, so the result is empty, just as for an
    // empty file.
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to let callers compare
    // against a fixed list. Hidden files are included, which is how a leftover temporary file
    // becomes visible.
    std::sort(names.begin(), names.end());
    return names;
}

static std::string slurp(const std::string& path) {
    const bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Runs the program to its end in a forked child and collects the result. The child exits with 126
// if it cannot enter cwd and 127 if the program cannot be started, so those two codes may come
// from this harness.
RunResult run_quenfix(const std::vector<std::string>& args, const std::string& cwd,
                      const std::function<void()>& in_child, const std::string& program) {
    // The captured output lives in a folder of its own, so it does not turn up when a test lists
    // cwd. Plain files also need no reader while the child runs, whereas a full pipe would block
    // it.
    TempDir io;
    const std::string out_path = io / "out", err_path = io / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(in, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // The hook runs after the redirection and chdir but before execv, so what it changes in
        // the process, such as a resource limit, affects the child alone and carries over into the
        // program.
        if (in_child) in_child();
        // execv takes pointers to non-const char but does not modify the strings, which makes the
        // casts below harmless. A relative program path is resolved after chdir, so it counts from
        // cwd.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    const auto started = std::chrono::steady_clock::now();
    int wstatus = 0;
    // wait4 reports the usage of this one child, where getrusage would mix in earlier children. On
    // Linux ru_maxrss is in kilobytes.
    rusage usage{};
    ::wait4(pid, &wstatus, 0, &usage);
    RunResult r;
    r.peak_kb = usage.ru_maxrss;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A child ended by a signal is reported as a shell would do it: SIGKILL, number 9, gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

// Starts the program and returns at once with its process id, or -1 if fork fails. The caller has
// to wait for the child itself. The output is discarded, and env is either empty or one NAME=value
// entry.
int start_quenfix(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& env, const std::string& program) {
    // The argument strings are copied so that argv can point to writable text. The vector must be
    // complete before pointers are taken, because growing it later could move the strings.
    std::vector<std::string> all{program};
    std::string entry = env;
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // putenv keeps the pointer instead of copying the text, so entry has to stay alive until
        // execv; the child's own copy of this stack frame does that.
        if (!entry.empty()) ::putenv(entry.data());
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Polls until dir holds at least count files with the extension ext, which includes the dot, as in
// ".bmp". It gives up silently after 40000 sleeps of 0.5 ms, about 20 seconds, so a return does
// not prove that the files are there.
void wait_for_outputs(const fs::path& dir, const std::string& ext, int count) {
    for (int i = 0; i < 40000; ++i) {
        int outputs = 0;
        for (const auto& e : fs::directory_iterator(dir))
            outputs += e.path().extension() == ext;
        if (outputs >= count) return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Searches subfolders as well. rfind with start position 0 can match only at the beginning of the
// name, so it acts as a prefix test.
bool has_temporary_file(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind(".quenfix-", 0) == 0) return true;
    return false;
}

// Runs the program once for each file in the given corpus folders and returns one line per
// surprise, so an empty result means that all behaved as expected. Files named in good must load
// and produce exactly one output; the others must fail.
std::vector<std::string> corpus_mismatches(const fs::path& corpus,
                                           const std::vector<std::string>& subs,
                                           const std::vector<std::string>& good) {
    // path -> "WxH" ("?" where unknown) from the manifest
    std::map<std::string, std::string> sizes;
    std::ifstream manifest(corpus / "MANIFEST.tsv");
    for (std::string line; std::getline(manifest, line);) {
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            // With no further tab the length is npos, which makes substr take the rest of the line
            // as the last field.
            fields.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // The first field is the path relative to the corpus and the fifth the size; shorter lines
        // are ignored.
        if (fields.size() > 4) sizes[fields[0]] = fields[4];
    }
    std::vector<std::string> wrong;
    TempDir out;
    for (const std::string& sub : subs)
        for (const auto& e : fs::directory_iterator(corpus / sub)) {
            // This form, folder, slash and file name, has to match the entries in good and the
            // first manifest field exactly.
            const std::string rel = sub + "/" + e.path().filename().string();
            const bool should_load = std::find(good.begin(), good.end(), rel) != good.end();
            const RunResult r =
                run_quenfix({"-s", "-a", "-o", out.path.string(), e.path().string()}, out.path);
            const std::vector<std::string> made = list_names(out.path);
            if (should_load) {
                if (r.status != 0 || made.size() != 1) {
                    wrong.push_back(rel + ": should load, " + r.err);
                } else {
                    // The output is loaded in this process, where options from an earlier
                    // in-process run could still be set, so they go back to their defaults first.
                    quenfix::run_options = quenfix::RunOptions{};
                    const std::string output = (out.path / made[0]).string();
                    // This text stays if the load fails, and then differs from any listed size, so
                    // the failure is reported below.
                    std::string size = "unreadable";
                    if (quenfix::load_image(output.c_str()) == 0)
                        size = std::to_string(quenfix::image_state.width) + "x" +
                               std::to_string(quenfix::image_state.height);
                    quenfix::release_image();
                    // A file absent from the manifest gets an empty entry here. Without an x in
                    // the entry, as with "?", there is no size to compare.
                    const std::string& listed = sizes[rel];
                    if (listed.find('x') != std::string::npos && size != listed)
                        wrong.push_back(rel + ": came out " + size + ", not " + listed);
                }
            } else if (r.status != 1 || !made.empty() ||
                       r.err.find("error: file " + e.path().string() + " cannot be loaded\n") ==
                           std::string::npos) {
                wrong.push_back(rel + ": should fail alone, status " + std::to_string(r.status) +
                                " " + r.err);
            }
            // The outputs are removed after each file, or the next one would find more than one
            // name in the folder and count as wrong.
            for (const std::string& name : made)
                fs::remove(out.path / name);
        }
    return wrong;
}

// Looks for an entry point of the LLVM OpenMP runtime among the symbols loaded in this process, so
// the answer depends on the library actually in use, not on the compiler.
bool llvm_openmp() {
    return dlsym(RTLD_DEFAULT, "__kmpc_fork_call") != nullptr;
}

// Linear RGB values of the eight patches that write_dng paints: four greys of rising brightness,
// then mostly red, green, blue and an orange.
const double dng_scene[8][3] = {
    {0.05, 0.05, 0.05}, {0.18, 0.18, 0.18}, {0.40, 0.40, 0.40}, {0.70, 0.70, 0.70},
    {0.50, 0.04, 0.04}, {0.04, 0.45, 0.04}, {0.04, 0.04, 0.50}, {0.60, 0.30, 0.08},
};

// linear sRGB to XYZ (D65)
namespace {

// The rows give X, Y and Z. Their sums, 0.9505, 1.0 and 1.089, are the XYZ of D65 white, which is
// RGB (1, 1, 1).
constexpr double srgb_to_xyz[3][3] = {
    {0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};

} // namespace

// A DNG whose camera sees linear sRGB scaled by `neutral`; its ColorMatrix1
// (XYZ to camera) says so.
bool write_dng(const std::string& path, const DngSpec& d) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    // The file declares DNG 1.4 and says that readers from version 1.1 on can handle it.
    const std::uint8_t version[4] = {1, 4, 0, 0}, backward[4] = {1, 1, 0, 0};
    if (d.preview) {
        // IFD0: a small 8-bit RGB preview, the raw data in its SubIFD.
        const int pw = 16, ph = 8;
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pw);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, ph);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, ph);
        TIFFSetField(t, TIFFTAG_MAKE, "Quenfix");
        TIFFSetField(t, TIFFTAG_MODEL, "Test Camera");
        TIFFSetField(t, TIFFTAG_DNGVERSION, version);
        TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward);
        TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Quenfix Test Camera");
        // The zero is a placeholder. After this tag libtiff takes the next directory written as
        // the SubIFD and fills in its offset, so the raw image must follow directly.
        std::uint64_t sub[1] = {0};
        TIFFSetField(t, TIFFTAG_SUBIFD, 1, sub);
        const std::vector<std::uint8_t> grey(std::size_t(pw) * ph * 3, 128);
        // TIFFWriteDirectory closes IFD0; the TIFFSetField calls after this block describe a new
        // directory.
        if (TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(grey.data()),
                                  tmsize_t(grey.size())) < 0 ||
            !TIFFWriteDirectory(t)) {
            TIFFClose(t);
            return false;
        }
    }
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, d.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, d.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, d.height);
    TIFFSetField(t, TIFFTAG_ORIENTATION, d.orientation);
    // Camera and version tags belong in IFD0. With a preview they are already there, so the raw
    // directory carries them only when it is IFD0 itself.
    if (!d.preview) {
        TIFFSetField(t, TIFFTAG_MAKE, "Quenfix");
        TIFFSetField(t, TIFFTAG_MODEL, "Test Camera");
        TIFFSetField(t, TIFFTAG_DNGVERSION, version);
        TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward);
        TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Quenfix Test Camera");
    }
    // The filter pattern repeats every 2 by 2 pixels. d.cfa lists its colours row by row with 0
    // for red, 1 for green and 2 for blue, so 0, 1, 1, 2 means red and green above green and blue.
    const std::uint16_t dim[2] = {2, 2};
    TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
    TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, d.cfa);
    // libtiff receives this tag as a count and a pointer, so the variable must have the type it
    // expects: float for the black level, 32-bit unsigned for the white level.
    const float black = float(d.black);
    TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &black);
    const std::uint32_t white = d.white;
    TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
    const float neutral[3] = {float(d.neutral[0]), float(d.neutral[1]), float(d.neutral[2])};
    TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    // XYZ to camera: the inverse of sRGB's matrix, each row scaled by the
    // neutral, rows normalised so that D65 white gives the neutral.
    double inv[3][3];
    {
        // Inverts the matrix as its adjugate divided by the determinant.
        const auto& m = srgb_to_xyz;
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
        inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
        inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
        inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
        inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
        inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
        inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
        inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
        inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    }
    // The inverse takes D65 white to (1, 1, 1), so multiplying row r by neutral[r] already makes
    // white come out as the neutral, with no further normalising.
    float matrix[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix[3 * r + c] = float(inv[r][c] * d.neutral[r]);
    TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21); // D65
    std::vector<std::uint16_t> mosaic(std::size_t(d.width) * std::size_t(d.height));
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            // Patches lie four to a row, and the modulo below repeats the scene after two rows.
            // The third patch of the second row has p = 1 * 4 + 2 = 6, the blue one.
            const int p = (y / dng_patch) * 4 + (x / dng_patch) % 4;
            const int c = d.cfa[(y % 2) * 2 + x % 2];
            // Each pixel keeps only the channel its filter passes. The value is then spread
            // between black and white: with black 100 and white 1100, 0.18 would be stored as 280.
            const double v = dng_scene[p % 8][c] * d.neutral[c];
            mosaic[std::size_t(y) * std::size_t(d.width) + std::size_t(x)] =
                std::uint16_t(d.black + std::lround(v * (d.white - d.black)));
        }
    // The image is a single strip, and its size is given in bytes, two per sample. TIFFClose then
    // writes the pending directory, so no TIFFWriteDirectory is needed here.
    const bool written =
        TIFFWriteEncodedStrip(t, 0, mosaic.data(), tmsize_t(mosaic.size() * 2)) >= 0;
    TIFFClose(t);
    return written;
}

bytes jpeg_without_width(bytes jpeg) {
    const std::size_t sof = find_marker(jpeg, 0xC0);
    // From the marker on, the segment holds two marker bytes, two length bytes, one precision
    // byte, two for the height and then the width at offsets 7 and 8. Only a baseline frame (0xC0)
    // is found; other files come back unchanged.
    if (sof != std::string::npos && sof + 9 <= jpeg.size()) jpeg[sof + 7] = jpeg[sof + 8] = 0;
    return jpeg;
}

bool have_tool(const char* tool) {
    // The shell's own lookup tells whether the tool exists without running it.
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs fn with the program's message streams pointed at two temporary files and returns what was
// written there. The status is left for the caller to fill in.
RunResult capture_messages(const std::function<void()>& fn) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The earlier streams are put back before the files are read and closed, so that no later
    // message goes to a closed file.
    const auto previous = quenfix::set_message_streams({out, err});
    fn();
    quenfix::set_message_streams(previous);
    auto read_all = [](std::FILE* f) {
        std::string s;
        // A stream last used for writing must be repositioned before it is read; rewind does that
        // and also flushes it. The int c keeps a 0xFF byte distinct from EOF.
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;)
            s.push_back(char(c));
        std::fclose(f);
        return s;
    };
    RunResult r;
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

// Runs the command line without a new process, so global settings and image state are shared with
// the calling test. The status is kept outside the lambda because the RunResult is created only
// after the lambda has returned.
RunResult run_in_process(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"quenfix"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    int status = -1;
    RunResult r = capture_messages([&] {
        quenfix::init_run_settings();
        status = quenfix::run_command_line(int(argv.size()), argv.data());
        // The list of names is global, so without clearing it the next run would begin with these
        // files still in it.
        quenfix::source_list.names.clear();
    });
    r.status = status;
    return r;
}

static bytes bmp_headers(int width, int height, int bits, std::size_t data_size,
                         std::uint32_t res_x, std::uint32_t res_y) {
    // The file header has 14 bytes and the info header 40, together 54. An 8-bit file adds 256
    // palette entries of 4 bytes, which gives 1078.
    const std::size_t offset = bits == 8 ? 1078 : 54;
    // Fields not set below stay zero. For the compression field that means uncompressed, and for
    // the colour count the full palette.
    bytes b(offset, 0);
    b[0] = 'B';
    b[1] = 'M';
    quenfix::put_le32(&b[2], std::uint32_t(offset + data_size));
    quenfix::put_le32(&b[10], std::uint32_t(offset));
    quenfix::put_le32(&b[14], 40);
    quenfix::put_le32(&b[18], std::uint32_t(width));
    quenfix::put_le32(&b[22], std::uint32_t(height));
    quenfix::put_le16(&b[26], 1);
    quenfix::put_le16(&b[28], std::uint16_t(bits));
    quenfix::put_le32(&b[34], std::uint32_t(data_size));
    quenfix::put_le32(&b[38], res_x);
    quenfix::put_le32(&b[42], res_y);
    return b;
}

bytes make_bmp24(int width, int height, const bytes& rgb, std::uint32_t res_x,
                 std::uint32_t res_y) {
    // BMP rows are padded to a multiple of four bytes: a width of 3 needs 9 bytes and gets 12.
    const std::size_t stride = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
    bytes b = bmp_headers(width, height, 24, stride * height, res_x, res_y);
    for (int i = 0; i < height; ++i) {
        // A positive height in the header means that the bottom row is stored first, so row 0 of
        // the file is the last row of the picture. The index 2 - c below turns RGB into the BGR
        // order of the format.
        const int y = height - 1 - i;
        bytes row(stride, 0);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = rgb[3 * (y * width + x) + 2 - c];
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

bytes make_bmp8(int width, int height, const bytes& grey, const bytes* palette) {
    const std::size_t stride = (std::size_t(width) + 3) & ~std::size_t(3);
    bytes b = bmp_headers(width, height, 8, stride * height, 2835, 2835);
    // Palette entries are blue, green, red and a reserved byte. A given palette must hold all 1024
    // bytes; without one, entry k is the grey level k.
    for (int k = 0; k < 256; ++k)
        for (int c = 0; c < 4; ++c)
            b[54 + 4 * k + c] = palette ? (*palette)[4 * k + c] : (c < 3 ? std::uint8_t(k) : 0);
    for (int i = 0; i < height; ++i) {
        const int y = height - 1 - i;
        bytes row(stride, 0);
        for (int x = 0; x < width; ++x)
            row[x] = grey[y * width + x];
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// Compresses pixels, given as interleaved rows without padding, into a JPEG file in memory. The
// order of the libjpeg calls matters, since several of them overwrite settings made before.
bytes make_jpeg(const JpegSpec& spec, const bytes& pixels) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // As out is null, libjpeg allocates the buffer and enlarges it when needed. Pointer and size
    // are final only after jpeg_finish_compress, and the buffer has to be freed here.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(spec.width);
    c.image_height = JDIMENSION(spec.height);
    c.input_components = spec.components;
    c.in_color_space = spec.components == 1   ? JCS_GRAYSCALE
                       : spec.components == 3 ? JCS_RGB
                                              : JCS_CMYK;
    // The defaults depend on the input colour space, so it is set before, and they reset the other
    // parameters, so the choices from the spec come after.
    jpeg_set_defaults(&c);
    c.write_JFIF_header = spec.jfif ? TRUE : FALSE;
    c.density_unit = UINT8(spec.unit);
    c.X_density = UINT16(spec.x_density);
    c.Y_density = UINT16(spec.y_density);
    jpeg_set_quality(&c, spec.quality, TRUE);
    // Only the first component is changed; the two chroma components keep the default factor of 1.
    // Factors of 2 by 2 therefore give 4:2:0, and 1 by 1 gives 4:4:4.
    if (spec.components == 3) {
        c.comp_info[0].h_samp_factor = spec.h_samp;
        c.comp_info[0].v_samp_factor = spec.v_samp;
    }
    if (spec.progressive) jpeg_simple_progression(&c);
    if (spec.components == 4) {
        // Choosing YCCK switches the Adobe marker on, so the spec's own choice must be applied
        // after it.
        if (spec.ycck) jpeg_set_colorspace(&c, JCS_YCCK);
        c.write_Adobe_marker = spec.adobe ? TRUE : FALSE;
    }
    jpeg_start_compress(&c, TRUE);
    // libjpeg accepts a profile only between the start of compression and the first scanline.
    if (!spec.icc.empty()) jpeg_write_icc_profile(&c, spec.icc.data(), unsigned(spec.icc.size()));
    const std::size_t stride = std::size_t(spec.width) * spec.components;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&pixels[c.next_scanline * stride]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes file(out, out + size);
    std::free(out);
    return file;
}

bytes app1_segment(const bytes& payload) {
    bytes s(4 + payload.size());
    s[0] = 0xFF;
    s[1] = 0xE1;
    // The length is big-endian and counts its own two bytes but not the marker: a payload of 300
    // bytes gives 302, stored as 0x01 0x2E. The 16 bits limit the payload to 65533 bytes.
    s[2] = std::uint8_t((payload.size() + 2) >> 8);
    s[3] = std::uint8_t((payload.size() + 2) & 0xFF);
    std::copy(payload.begin(), payload.end(), s.begin() + 4);
    return s;
}

bytes exif_segment(std::size_t payload_size, std::uint8_t last_byte) {
    // These 16 bytes are the Exif signature, a big-endian TIFF header that points to offset 8, and
    // a directory with zero entries there.
    bytes payload = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    for (std::size_t i = payload.size(); i < payload_size; ++i)
        payload.push_back(std::uint8_t(i * 7));
    // This only has an effect for sizes below 16, where it cuts the header short. The size must be
    // at least 1 for back() to be valid.
    payload.resize(payload_size);
    payload.back() = last_byte;
    return app1_segment(payload);
}

// Places the segment right behind the two-byte start marker, ahead of any segment the file already
// has. The input must hold at least those two bytes.
bytes insert_after_soi(const bytes& jpeg, const bytes& segment) {
    bytes out(jpeg.size() + segment.size());
    std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());
    std::copy(segment.begin(), segment.end(), out.begin() + 2);
    std::copy(jpeg.begin() + 2, jpeg.end(), out.begin() + 2 + std::ptrdiff_t(segment.size()));
    return out;
}

// Walks from segment to segment and returns the offset of the marker's 0xFF byte, or npos. A
// segment at 2 with length 16 leads to the next one at 2 + 2 + 16 = 20.
std::size_t find_marker(const bytes& jpeg, std::uint8_t marker) {
    std::size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        if (jpeg[p + 1] == marker) return p;
        // Compressed data follows the start of scan, where lengths no longer lead from marker to
        // marker. The test above comes first, so 0xDA itself can still be found.
        if (jpeg[p + 1] == 0xDA) break;
        p += 2 + ((jpeg[p + 2] << 8) | jpeg[p + 3]);
    }
    return std::string::npos;
}

bytes make_png(const PngSpec& spec, const bytes& samples) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bytes out;
    // libpng hands over its output in pieces, and the callback appends each one to out, so no file
    // is involved.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_color palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i / 2)};
    png_set_IHDR(png, info, png_uint_32(spec.width), png_uint_32(spec.height), spec.bit_depth,
                 spec.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (spec.color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 256);
    if (spec.phys) png_set_pHYs(png, info, spec.res_x, spec.res_y, spec.unit);
    // A negative trns means no transparency chunk. For a palette image any other value just turns
    // it on, with alpha for the first four entries and the rest opaque; otherwise it is the sample
    // value, the same in each channel, that counts as transparent.
    if (spec.trns >= 0) {
        png_byte alpha[4] = {0, 64, 128, 200};
        png_color_16 colour{};
        colour.gray = colour.red = colour.green = colour.blue = png_uint_16(spec.trns);
        if (spec.color_type == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, alpha, 4, nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    // The row size follows from the header, so samples must be packed accordingly: 10 pixels of
    // 1-bit grey take 2 bytes.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    for (int y = 0; y < spec.height; ++y)
        png_write_row(png, const_cast<png_bytep>(&samples[std::size_t(y) * row_bytes]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Makes a repeatable RGB picture, brighter towards the bottom and redder towards the right, with a
// little noise. The same size and seed give the same bytes, since unsigned arithmetic wraps in a
// defined way.
bytes make_picture(int width, int height, unsigned seed) {
    bytes rgb(std::size_t(width) * height * 3);
    unsigned s = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            s = s * 1103515245u + 12345u;
            // Uses the upper bits, as the low bits of such a generator repeat quickly. The result
            // lies between -8 and 8.
            const int noise = int((s >> 16) % 17) - 8;
            // Runs from 40 in the top row to 190 in the bottom row; a height of 1 would otherwise
            // divide by zero. With no noise the top left pixel is (65, 50, 25).
            const int base = 40 + (150 * y) / (height > 1 ? height - 1 : 1);
            const int r = base + 25 + (60 * x) / (width > 1 ? width - 1 : 1) + noise;
            const int g = base + 10 + noise;
            const int b = base - 15 + noise / 2;
            const std::size_t i = 3 * (std::size_t(y) * width + x);
            // Red can reach 190 + 25 + 60 + 8 = 283, so it must be clamped before it is narrowed
            // to a byte.
            rgb[i] = std::uint8_t(std::clamp(r, 0, 255));
            rgb[i + 1] = std::uint8_t(std::clamp(g, 0, 255));
            rgb[i + 2] = std::uint8_t(std::clamp(b, 0, 255));
        }
    return rgb;
}

// Moves each channel towards or away from the pixel's mean. With factor 0.5, (90, 60, 30) has the
// mean 60 and becomes (75, 60, 45); factor 0 gives grey and factor 1 changes nothing.
bytes scaled_chroma(bytes px, double factor) {
    for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
        const int m = (px[i] + px[i + 1] + px[i + 2]) / 3;
        for (int c = 0; c < 3; ++c)
            px[i + c] = std::uint8_t(std::clamp(int(m + (px[i + c] - m) * factor), 0, 255));
    }
    return px;
}

} // namespace qtest
