/*
 * Converts colours to hue, saturation and lightness and back. Both forward conversions share one
 * helper for clamping, lightness and saturation, which is why their results agree exactly. The
 * inverse builds the fully saturated colour at the wanted lightness, then blends it with grey.
 */
#include "engine/color_model.h"

namespace quenfix {

namespace {

double clamp01(double v) {
    if (v < 0) return 0;
    if (v > 1) return 1;
    return v;
}

// Clamps the channels and finds lightness, saturation, largest and smallest.
inline void spread_of(double& c0, double& c1, double& c2, double* s, double* l, double* mx_out,
                      double* mn_out) {
    c0 = clamp01(c0);
    c1 = clamp01(c1);
    c2 = clamp01(c2);
    const double light = (c0 + c1 + c2) / 3;
    double mx = c0, mn = c0;
    if (c1 > mx) mx = c1;
    if (c2 > mx) mx = c2;
    if (c1 < mn) mn = c1;
    if (c2 < mn) mn = c2;
    *l = light;
    *mx_out = mx;
    *mn_out = mn;
    // Equal channels must be tested first: black and white would otherwise fall into the next case
    // and get saturation 1.
    if (mx == mn) {
        *s = 0;
    } else if (mx >= 1 || mn <= 0) {
        *s = 1;
    } else {
        // Here 0 < mn < light < mx < 1, so neither divisor is zero. Channels 0.2, 0.4, 0.6 give
        // light 0.4, below 0.5 and above 0.333, hence saturation 0.5.
        const double below = (light - mn) / light;
        const double above = (mx - light) / (1 - light);
        *s = below > above ? below : above;
    }
}

} // namespace

void to_sat_light(double c0, double c1, double c2, double* s, double* l) {
    double mx, mn;
    spread_of(c0, c1, c2, s, l, &mx, &mn);
}

void to_hue_sat_light(double c0, double c1, double c2, double* h, double* s, double* l) {
    double mx, mn;
    // The channels are clamped in place through references, so the hue below comes from the
    // clamped values.
    spread_of(c0, c1, c2, s, l, &mx, &mn);
    if (mx == mn) {
        *h = 0;
        return;
    }

    // Spread-normalised channels: the largest is exactly 1, the smallest 0.
    const double spread = mx - mn;
    const double q0 = (c0 - mn) / spread;
    const double q1 = (c1 - mn) / spread;
    const double q2 = (c2 - mn) / spread;
    // The exact comparisons hold because a nonzero spread divided by itself is 1. Each sector
    // leaves out one end, so a boundary colour fits one branch: yellow (1, 1, 0) takes the second
    // and gives 60/360.
    double hue = 0;
    if (q0 == 1 && q1 >= 0 && q1 < 1 && q2 == 0)
        hue = (q1 * 60 + 0) / 360;
    else if (q1 == 1 && q0 > 0 && q0 <= 1 && q2 == 0)
        hue = ((1 - q0) * 60 + 60) / 360;
    else if (q1 == 1 && q2 >= 0 && q2 < 1 && q0 == 0)
        hue = (q2 * 60 + 120) / 360;
    else if (q2 == 1 && q1 > 0 && q1 <= 1 && q0 == 0)
        hue = ((1 - q1) * 60 + 180) / 360;
    else if (q2 == 1 && q0 >= 0 && q0 < 1 && q1 == 0)
        hue = (q0 * 60 + 240) / 360;
    else if (q0 == 1 && q2 > 0 && q2 <= 1 && q1 == 0)
        hue = ((1 - q2) * 60 + 300) / 360;
    *h = hue == 1 ? 0 : hue;
}

void from_hue_sat_light(double h, double s, double l, double* c0, double* c1, double* c2) {
    h = clamp01(h);
    s = clamp01(s);
    l = clamp01(l);
    if (l == 0) {
        *c0 = *c1 = *c2 = 0;
        return;
    }
    if (l == 1) {
        *c0 = *c1 = *c2 = 1;
        return;
    }
    double p[3] = {1, 0, 0}; // the pure colour of hue 1
    if (h < 1) {
        const double t = 6 * h;
        int k = static_cast<int>(t);
        if (k > 5) k = 5;
        const double f = t - k;
        switch (k) {
        case 0:
            p[0] = 1;
            p[1] = f;
            p[2] = 0;
            break;
        case 1:
            p[0] = 1 - f;
            p[1] = 1;
            p[2] = 0;
            break;
        case 2:
            p[0] = 0;
            p[1] = 1;
            p[2] = f;
            break;
        case 3:
            p[0] = 0;
            p[1] = 1 - f;
            p[2] = 1;
            break;
        case 4:
            p[0] = f;
            p[1] = 0;
            p[2] = 1;
            break;
        default:
            p[0] = 1;
            p[1] = 0;
            p[2] = 1 - f;
            break;
        }
    }
    // A pure colour has a channel at 1 and one at 0, so v lies between 1/3 and 2/3 and neither
    // division below can fail. Scaling towards white or black brings the mean to l; the final
    // blend keeps it there. Hue 0, s 0.5, l 0.5: w is 0.75, p becomes (1, 0.25, 0.25), and the
    // result is (0.75, 0.375, 0.375).
    const double v = (p[0] + p[1] + p[2]) / 3;
    if (l > v) {
        const double w = (1 - l) / (1 - v);
        for (double& pi : p)
            pi = 1 - w * (1 - pi);
    } else {
        const double w = l / v;
        for (double& pi : p)
            pi = w * pi;
    }
    *c0 = l + s * (p[0] - l);
    *c1 = l + s * (p[1] - l);
    *c2 = l + s * (p[2] - l);
}

} // namespace quenfix
