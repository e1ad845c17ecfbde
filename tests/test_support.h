// Helpers shared by the tests: scratch folders, running the program, files
// as bytes, and small BMP fixtures built in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qtest {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary directory, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peak_kb = 0; // the largest resident size of the program or its workers
    double seconds = 0;
};

// Runs the real program with the arguments, in the folder cwd; in_child runs
// in the child just before the program starts (limits, another user).
RunResult run_quenfix(const std::vector<std::string>& args, const std::string& cwd,
                      const std::function<void()>& in_child = {},
                      const std::string& program = QUENFIX_BINARY);

// Starts the program in the background in the folder cwd, its output
// discarded, with one extra environment entry ("NAME=value") when env is
// given; returns its process id.
int start_quenfix(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& env = {}, const std::string& program = QUENFIX_BINARY);

// Waits (up to 20 s) until dir holds at least `count` files ending in ext.
void wait_for_outputs(const fs::path& dir, const std::string& ext, int count);

// true when a temporary output file (".quenfix-...") lies in dir or below.
bool has_temporary_file(const fs::path& dir);

// Runs run_command_line in this process with its streams captured.
RunResult run_in_process(const std::vector<std::string>& args);

// Runs fn in this process with the message streams captured.
RunResult capture_messages(const std::function<void()>& fn);

// Whether a program of that name is on the PATH.
bool have_tool(const char* tool);

// Whether this build runs on LLVM's OpenMP run time (a clang build) rather
// than libgomp, which the program ships with: LLVM's ends the process when
// it cannot start a thread or, as another user, open its shared memory.
bool llvm_openmp();

// Runs every file of the corpus folders `subs` through the program
// (-s -a -o) and returns what differs from the expected outcome, one line
// each: the files of `good` load and come out at the size MANIFEST.tsv
// gives; every other one fails alone with "cannot be loaded" and leaves
// no output.
std::vector<std::string> corpus_mismatches(const fs::path& corpus,
                                           const std::vector<std::string>& subs,
                                           const std::vector<std::string>& good);

bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const bytes& data);
std::vector<std::string> list_names(const fs::path& dir);

// A 24-bit BMP file of rgb pixels (top row first, 3 bytes each).
bytes make_bmp24(int width, int height, const bytes& rgb, std::uint32_t res_x = 2835,
                 std::uint32_t res_y = 2835);
// An 8-bit BMP with a grey palette (entry k = k unless palette is given).
bytes make_bmp8(int width, int height, const bytes& grey, const bytes* palette = nullptr);

// A JPEG file made with libjpeg directly: components 1 (grey), 3 (RGB) or
// 4 (CMYK); pixels hold `components` bytes each. With jfif false no APP0.
struct JpegSpec {
    int width = 8, height = 8, components = 3;
    int unit = 1, x_density = 72, y_density = 72, quality = 90;
    bool jfif = true;
    bool adobe = true; // CMYK: the Adobe marker (readers then take the samples as inverted)
    bool ycck = false; // CMYK: coded as YCCK
    bytes icc;         // an ICC profile in APP2 segments
    int h_samp = 2, v_samp = 2; // colour: the luma's sampling factors (2 x 2 is 4:2:0)
    bool progressive = false;
};
bytes make_jpeg(const JpegSpec& spec, const bytes& pixels);

// An APP1 segment: marker, big-endian length, then the payload.
bytes app1_segment(const bytes& payload);
// An EXIF APP1 segment with a tiny TIFF structure padded to payload_size.
bytes exif_segment(std::size_t payload_size, std::uint8_t last_byte = 0x5A);
// The file with segment inserted right after its start of image.
bytes insert_after_soi(const bytes& jpeg, const bytes& segment);
// The offset of the first segment with this marker byte, or npos.
std::size_t find_marker(const bytes& jpeg, std::uint8_t marker);
// The JPEG with its frame header saying width 0: a header no reader takes.
bytes jpeg_without_width(bytes jpeg);

// A PNG file made with libpng directly: rows of packed samples.
struct PngSpec {
    int width = 4, height = 3, color_type = 2, bit_depth = 8;
    bool phys = false;
    unsigned res_x = 0, res_y = 0;
    int unit = 1;
    // tRNS: for a palette, alpha 0, 64, 128, 200 for its first four entries;
    // for grey or RGB, the sample value (all channels) that is transparent.
    int trns = -1;
};
bytes make_png(const PngSpec& spec, const bytes& samples);

// A small DNG of a known scene (grey patches in the top row; red, green,
// blue and orange below, each dng_patch pixels square): a 16-bit Bayer
// mosaic of a camera that sees linear sRGB scaled by `neutral`, with the
// DNG tags that say so (CFAPattern, levels, AsShotNeutral, ColorMatrix1).
constexpr int dng_patch = 16;
extern const double dng_scene[8][3];
struct DngSpec {
    int width = 4 * dng_patch, height = 2 * dng_patch;
    std::uint8_t cfa[4] = {0, 1, 1, 2}; // RGGB
    int orientation = 1;
    double neutral[3] = {0.55, 1.0, 0.75}; // the camera's response to white
    std::uint32_t black = 256, white = 16383;
    bool preview = false; // IFD0 a 16 x 8 RGB preview, the raw data in its SubIFD
};
bool write_dng(const std::string& path, const DngSpec& spec);

// A deterministic test picture with a colour cast.
bytes make_picture(int width, int height, unsigned seed = 1);

// RGB pixels with each channel's distance from the pixel's grey mean
// scaled by factor (small factors give a dull picture, one the engine's
// saturation boost raises).
bytes scaled_chroma(bytes px, double factor);

} // namespace qtest
