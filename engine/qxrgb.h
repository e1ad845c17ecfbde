// qxRGB: automatic colour correction of an 8-bit three-channel image in place.
//
// The three bytes of a pixel are channels c0, c1, c2 in memory order; every
// formula treats them alike, so RGB and BGR data are both fine. layout 0 is
// top-down without row padding; 1 and 2 are bottom-up with rows padded to a
// multiple of 4 bytes (BMP pixel data); other values are read as 0 but never
// get the test overlay. Nothing outside the rows of the layout is touched.
#pragma once

#include <cstdint>

#include "core/levels.h"
#include "core/picture.h"

namespace quenfix {

void correct_colors(std::uint8_t* pixels, int width, int height, int left, int top, int right,
                    int bottom, int layout, int region_only, int test);

// Choices beyond the default algorithm, for correct_colors_flags.
enum EngineFlags : unsigned {
    // An end (highlights or shadows) whose reference colour is strongly
    // saturated keeps its cast as it was before the weakening of casts that
    // agree, so a colourful scene keeps its colours.
    engine_keep_colors = 1,
    // Before the engine measures the picture, each channel is scaled in
    // linear light to the brightest channel's white point, the rotation held
    // to 6 degrees; the ends then keep their casts above a colourfulness of
    // 0.2 (it decides over engine_keep_colors).
    engine_balance = 2,
    // The levels and gamma held back on scenes without whites or blacks:
    // the white cut clips at most 5 pixels in 10,000 (and so the black
    // cut), a black cut needs a matching white cut, and a picture the
    // levels had to brighten (white below 240) gets no gamma lift.
    engine_keep_tones = 4,
};

// correct_colors with a set of EngineFlags; flags 0 is correct_colors.
void correct_colors_flags(std::uint8_t* pixels, int width, int height, int left, int top, int right,
                          int bottom, int layout, int region_only, int test, unsigned flags);
void correct_image(std::uint8_t* pixels, int width, int height);
void correct_image_region(std::uint8_t* pixels, int width, int height, int left, int top, int right,
                          int bottom, int region_only);
void correct_image_bottom_up(std::uint8_t* pixels, int width, int height);
void correct_image_bottom_up_region(std::uint8_t* pixels, int width, int height, int left, int top,
                                    int right, int bottom, int region_only);
// A whole 24-bit uncompressed BMP file held in memory; anything else is left alone.
void correct_bmp(std::uint8_t* bmp);
void correct_bmp_region(std::uint8_t* bmp, int left, int top, int right, int bottom,
                        int region_only);

// What the engine decides for a picture, apart from what it measured: with
// these the correction can run on a picture it did not measure (a
// reference shot's decisions, an edited record's).
struct Decisions {
    unsigned flags = 0; // the EngineFlags of the run that decided (engine_balance: the gains apply)
    double shadow_cast[3] = {0, 0, 0}, highlight_cast[3] = {1, 1, 1};
    double dark_ref[3] = {0, 0, 0}, bright_ref[3] = {1, 1, 1};
    double shadow_gamma = 1;
    bool boosted = false; // the saturation is raised, by sat_gamma
    double sat_gamma = 1;
    double balance_gain[3] = {1, 1, 1};
};

// The rectangle the engine measures for these bounds of a width x height
// picture: each clamped to the picture, each pair put in order.
struct Region {
    int left = 0, top = 0, right = 0, bottom = 0;
};
Region normalised_region(int width, int height, int left, int top, int right, int bottom);

// What the pipeline's correction measured and chose, beyond its decisions.
struct AdjustSummary {
    int black_level = 0, white_level = 255;
    bool kept_highlight = false, kept_shadow = false; // with engine_keep_colors
    bool measured = false; // the engine measured the picture (not applied decisions)
    Region region;         // where it measured, normalised
    Decisions decisions;
};

// sRGB's transfer function and its inverse (the balance works in linear
// light, and so do a series' gains); gamma_encoded clamps to 0..1 first.
double linear(double x);
double gamma_encoded(double y);

// How the pipeline's correction is to run: the EngineFlags, --strength
// (100 is the full correction), the thread count (the result is the same
// for every count), the --test overlay, and the part of the picture every
// measurement is taken in (region_set; else the whole picture), every
// pixel being corrected either way.
struct CorrectionOptions {
    unsigned flags = 0;
    int strength = 100;
    int threads = 1;
    bool test = false;
    bool region_set = false;
    Region region;
};

// The pipeline's entry: the whole picture (8 or 16-bit samples), in place;
// its choices go to the verbose trace, and to `outcome` when one is given.
// `tapped`: the level counts a reader took of the picture as it is, in
// place of the engine's own first pass (8-bit pictures only). With
// `apply`, nothing is measured: the picture is corrected with those
// decisions. Below strength 100 each corrected sample is moved back towards
// its source. On a 16-bit picture the test overlay leaves the picture's
// 8-bit reduction. 0, or 1 when memory for a working copy runs out.
int correct_picture(Picture& picture, const CorrectionOptions& options, const LevelCounts* tapped,
                    const Decisions* apply, AdjustSummary* outcome);

} // namespace quenfix
