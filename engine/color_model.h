// The engine's hue-saturation-lightness model. Lightness is the mean of the
// three channels; saturation is the channels' spread around that mean
// relative to the largest spread the range 0..1 allows at that mean.
#pragma once

namespace quenfix {

// Channels in 0..1 (clamped first) to hue (0..1, 1 excluded), saturation and
// lightness.
void to_hue_sat_light(double c0, double c1, double c2, double* h, double* s, double* l);

// Saturation and lightness exactly as to_hue_sat_light gives them, for
// callers that do not need the hue.
void to_sat_light(double c0, double c1, double c2, double* s, double* l);

// The inverse: hue, saturation and lightness (each clamped to 0..1) to channels.
void from_hue_sat_light(double h, double s, double l, double* c0, double* c1, double* c2);

} // namespace quenfix
