/*
 * Walks the TIFF directories found in a file's first bytes and gathers two facts: whether anything
 * marks it as raw, and the largest picture area. raw_peek checks the header, then follows the main
 * chain and hands each directory to Walk, which descends into SubIFDs itself. The result builds up
 * in one shared RawPeek, so findings add up over all directories visited.
 */
#include "imageio/raw_peek.h"

#include "imageio/tiff_structure.h"

namespace quenfix {

namespace {

constexpr std::uint16_t tag_width = 256, tag_height = 257, tag_compression = 259,
                        tag_photometric = 262, tag_sub_ifds = 330, tag_cfa_repeat = 33421,
                        tag_cfa_pattern = 33422, tag_dng_version = 50706, tag_dng_private = 50740;

// Photometric interpretations of sensor data: CFA, LinearRaw.
bool raw_photometric(std::uint64_t p) {
    return p == 32803 || p == 34892;
}

// Compressions only camera makers' raw data use: Kodak (99, 262, 65000),
// Sony (32767), Epson and Nikon packed (32769), Samsung (32770), Nikon NEF
// (34713), Pentax (65535).
bool raw_compression(std::uint64_t c) {
    switch (c) {
    case 99:
    case 262:
    case 32767:
    case 32769:
    case 32770:
    case 34713:
    case 65000:
    case 65535:
        return true;
    default:
        return false;
    }
}

// Directories looked at, at most: real files have a handful.
constexpr int max_directories = 64;

struct Walk {
    const TiffStructure& t;
    RawPeek peek;
    // Counts chain directories and SubIFDs together, so the limit of 64 holds for the whole walk,
    // not for each level.
    int visited = 0;

    void directory(std::uint64_t ifd, int depth) {
        if (++visited > max_directories) return;
        std::uint64_t width = 0, height = 0;
        const std::uint64_t n = t.entries(ifd);
        for (std::uint64_t k = 0; k < n; ++k) {
            const TiffEntry e = t.entry(ifd, k);
            switch (e.tag) {
            case tag_width:
                width = t.value(e);
                break;
            case tag_height:
                height = t.value(e);
                break;
            case tag_compression:
                // Or-ed in, so a preview with ordinary compression cannot undo an earlier
                // directory's raw mark.
                peek.raw |= raw_compression(t.value(e));
                break;
            case tag_photometric:
                peek.raw |= raw_photometric(t.value(e));
                break;
            case tag_cfa_repeat:
            case tag_cfa_pattern:
            case tag_dng_private:
                peek.raw = true;
                break;
            case tag_dng_version:
                if (depth == 0) peek.raw = true;
                break;
            case tag_sub_ifds:
                // Chain directories are depth 0, so SubIFDs are followed to depth 2 and no
                // further.
                if (depth < 2)
                    for (std::uint64_t i = 0; i < e.count && i < max_directories; ++i)
                        if (const std::uint64_t sub = t.value(e, i)) directory(sub, depth + 1);
                break;
            default:
                break;
            }
        }
        // Compared only after all entries are read, since both sides are needed: a 160 x 120
        // thumbnail (19200) gives way to a 6000 x 4000 SubIFD (24000000).
        if (width && height && width * height > peek.pixels) peek.pixels = width * height;
    }
};

} // namespace

RawPeek raw_peek(const std::uint8_t* head, std::size_t size) {
    const TiffStructure t{head, size};
    Walk walk{t, {}};
    if (!t.valid()) return walk.peek;
    // Canon's CR2: "CR", version 2, after the classic header.
    walk.peek.raw = size >= 11 && head[8] == 'C' && head[9] == 'R' && head[10] == 2;
    std::uint64_t ifd = t.first_directory();
    // The bounds also end a chain that links back to itself.
    for (int k = 0; ifd && k < max_directories && walk.visited < max_directories; ++k) {
        walk.directory(ifd, 0);
        ifd = t.next_directory(ifd);
    }
    return walk.peek;
}

} // namespace quenfix
