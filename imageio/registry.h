// The format registry: one table row per format, holding its code, its file
// name extensions, its content signature and its reader and writer. Name
// lookup, content recognition and the load and save dispatch all read it.
//
// Adding a format: write its reader and writer in a file pair of its own
// (name_load/name_save, ending a load with finish_load), give it a code and
// one row in the table of registry.cpp, and a fuzz target under tests/fuzz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenfix {

// The codes of the formats (the numbers of the first eight go back to the
// program's first formats). Recognition tries the rows of registry.cpp in
// their order, not by code: the raw rows come before TIFF, whose header a
// raw file shares, and a format may have several rows (camera raw has three).
enum FormatCode : int {
    format_unknown = -1,
    format_mif = 0,
    format_pnm = 1,
    format_bmp = 2,
    format_ras = 3,
    format_jp2 = 4,
    format_jpc = 5,
    format_jpg = 6,
    format_pgx = 7,
    format_png = 8,
    format_tif = 9,
    format_webp = 10,
    format_heic = 11,
    format_avif = 12,
    format_raw = 13, // camera raw, read only
};

using codec_fn = int (*)(const char* name);

// The metadata blocks a format's files can hold.
enum MetadataHolds : unsigned {
    holds_exif = 1,
    holds_icc = 2,
    holds_xmp = 4,
    holds_jpeg_blocks = 8, // extended XMP, IPTC, comments
};

// The bitmap a file loads into: 3 channels (grey is spread to three), or 4
// with alpha, of 1 or 2 bytes a sample.
struct PixelLayout {
    unsigned channels = 4, sample_bytes = 1;
};

struct FormatRow {
    int code = format_unknown;
    std::string_view extensions[32] = {}; // lower case, dot included; empty ends the list
    std::size_t magic_offset = 0;         // the signatures: any of these at this offset
    std::string_view magics[12] = {};     // ("#" is any digit); empty ends the list
    std::size_t min_size = 0;             // bytes a file must have for the signature to count
    codec_fn load = nullptr;              // 0 loaded, 1 failed
    codec_fn save = nullptr;              // 0 written, 1 failed; null: read only
    bool written_as_recognised = false;   // an output name of this format gets the writer of
                                          // the format the source was recognised as
    // The pixel count that a file's first bytes give, or 0; null for
    // formats whose files are about as large as their pixels.
    std::uint64_t (*pixels_of)(const std::uint8_t* head, std::size_t size) = nullptr;
    unsigned holds = 0;          // MetadataHolds
    unsigned decoder_room = 0;   // bytes a pixel its decoding library holds besides the bitmap
    bool writes_16_bits = false; // its writer takes a 16-bit bitmap (others get its reduction)
    // A closer look at the first bytes (and the name, which may be null)
    // once the signature matched: false passes the file to the next row (a
    // TIFF that is no camera raw).
    bool (*claims)(const char* name, const std::uint8_t* head, std::size_t size) = nullptr;
    // The bitmap that a file's first bytes promise; null: 8 bits, perhaps alpha.
    PixelLayout (*layout_of)(const std::uint8_t* head, std::size_t size) = nullptr;
    bool streams = false;        // its reader never holds the whole file
    unsigned decoder_copies = 0; // bitmaps' worth that its reader holds while it decodes
    // What its writer holds besides the bitmap, measured (bench/memory_bench):
    // writer_room bytes a pixel and writer_copies times the bitmap it writes.
    double writer_room = 0, writer_copies = 1;
};

// What one look at a file tells: its reader, its size and, where its first
// bytes say, its pixel count and bitmap. The file is opened once, as a
// regular file.
struct Probe {
    bool opened = false; // false: it cannot be opened (or is no regular file)
    const FormatRow* row = nullptr;
    std::uint64_t size = 0;
    std::uint64_t pixels = 0;
    PixelLayout layout;
};

Probe probe_file(const char* name);

// What a run does with a file, as far as its memory goes.
struct MemoryPlan {
    int output_format = format_unknown; // the format written (unknown: as read)
    bool depth8 = false;                // --depth8: 16-bit samples reduced for every writer
    bool transformed = false;           // a turn, mirror or resize makes a second bitmap
};

// About how much memory processing a probed file takes at its peak: the
// bitmap, and the most that its reader, a transform or its writer holds
// besides it (and the file itself, for readers that read it whole).
std::uint64_t probe_memory(const Probe& probe, const MemoryPlan& plan);

// The plan of this run's options for a probed file written to output_name
// (null: in its own format).
MemoryPlan memory_plan_for(const char* output_name, const Probe& probe);

// The format an output of that name gets from a source of this format (see
// output_format_of).
int output_format_for(const char* name, int content_format);

// Reads a probed file with its row's reader and records the format as
// content_load does. 0 loaded, 1 failed.
int load_probed(const char* name, const Probe& probe);

// The row of a code, or null.
const FormatRow* format_row(int code);

// The MetadataHolds of a format's files (0 for an unknown code).
unsigned format_holds(int code);

// A short name of a format ("jpg", "png", "pgx"...), or "?".
std::string_view format_label(int code);

// The code that a file name's extension gives, without regard to case, or -1.
int format_from_name(const char* name);

// The code of a file's first bytes, in the table's order, or -1 when none matches.
int content_format_of(const std::uint8_t* head, std::size_t size);

// Reads a file with the reader that its contents name, and records that
// format as the one the content writer encodes with. 0 loaded, 1 failed.
int content_load(const char* name);

// Writes the image with the writer of image_state.content_format.
int content_save(const char* name);

// 0 loaded; 1 the reader failed (or no format knows the file); 2 the file
// cannot be opened.
int load_image(const char* name);

// The format an output of that name is written in: the name's, or the
// source's (image_state.content_format) where the name's format is written
// as the source was recognised or the name has no known extension.
int output_format_of(const char* name);

// Writes the image with the writer for the name's format code, then frees
// the bitmap buffer whatever happened. 0 written, 1 failed. With
// --overwrite a file of that name is replaced when the source can be
// written back, or when the name can only be an output (output_only: a raw
// source's, never the source itself).
int save_image(const char* name, bool output_only = false);

// probe_memory of the file written in its own format, as the run's options
// say; from the first bytes only. 0 when the file cannot be read.
std::uint64_t memory_needed(const char* name);

// Frees the bitmap buffer and the held EXIF segment of a file that failed.
void release_image();

} // namespace quenfix
