// --deflicker: a series' colours steadied from file to file. Pass 1 keeps,
// for each file, each channel's sum of linear light over the corrected
// picture and an 8 x 8 grid of the source's linear light (to find cuts);
// between the passes each file gets a gain a channel, from the least-squares
// line of its neighbours' log means within its scene; pass 2 maps each
// corrected channel through its gain in linear light.
#pragma once

#include <cstdint>
#include <vector>

#include "core/picture.h"

namespace quenfix {

constexpr int deflicker_cells = 64; // an 8 x 8 grid

// What pass 1 keeps of a file (about 2 KB; no pixels).
struct SeriesStats {
    bool kept = false;      // the file was measured (it stays in the series)
    std::uint64_t sum[3]{}; // each channel's sum of LIN16 over the corrected picture
    std::uint64_t pixels = 0;
    std::uint64_t cells[deflicker_cells][4]{}; // per cell: three channels' LIN16 sums, pixels
};

// A file's place in the series and its gains.
struct SeriesGain {
    int window = 0; // the --deflicker N it was computed with
    int scene = 0;
    bool cut = false; // the file starts a new scene
    double log_mean[3]{}, target[3]{}, ln_gain[3]{};
};

// floor(65535 x linear(v / 255) + 0.5): an 8-bit sRGB level in linear light.
std::uint16_t lin16(int v);

// The grid of a picture as the engine sees it (its 8-bit reduction), and
// the channel sums of a corrected one, into *s. The grid: false when memory
// runs out.
bool series_grid(const Picture& source, SeriesStats* s);
void series_sums(const Picture& corrected, SeriesStats* s);

// The gains of a series of measured files, in order, with N files in the
// window (h = (N - 1) / 2 either side).
std::vector<SeriesGain> series_gains(const std::vector<SeriesStats>& files, int window);

// Maps each colour channel whose gain is not 0 through the gain in linear
// light (8 or 16 bits; alpha untouched). 0, or 1 when memory runs out.
int apply_series_gain(Picture& picture, const double ln_gain[3], int threads);

} // namespace quenfix
