/*
 * Rotates and mirrors a bitmap whose buffer holds interleaved colour, three samples a pixel,
 * followed by a separate alpha plane. Quarter turns copy into a new buffer that replaces the old
 * one and exchange width and height; the half turn and the mirrors swap pixels in place. The
 * operations are templates over the sample type, gathered in a table per type, and the sample
 * depth picks the table. Orientation and the requested transforms run entries of it one after
 * another, each reading the buffer and sizes the one before left. Rows are shared out among
 * threads so that no two write the same pixel.
 */
#include "transform/transforms.h"

#include <utility>

#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "core/status.h"

#include "core/image_state.h"

namespace quenfix {

namespace {

// T: one sample, a byte or a 16-bit word.
template <class T> struct Pixels {
    // Points into a buffer owned elsewhere, so a Pixels value is of no use once that buffer has
    // been replaced.
    T* color;
    T* alpha; // null without alpha
};

// b is already a T pointer, so the offset to the alpha plane counts samples, not bytes. Width and
// height must be those the buffer was laid out with, or alpha is read from the wrong place.
template <class T> Pixels<T> pixels_of(byte_buffer& buffer, int width, int height, bool alpha) {
    T* b = reinterpret_cast<T*>(buffer.get());
    return {b, alpha ? b + color_bytes(width, height) : nullptr};
}

// a and b are pixel numbers, not sample offsets: the colour lies at three times the number, the
// alpha at the number itself.
template <class T> void swap_pixels(const Pixels<T>& p, std::size_t a, std::size_t b) {
    std::swap(p.color[3 * a], p.color[3 * b]);
    std::swap(p.color[3 * a + 1], p.color[3 * b + 1]);
    std::swap(p.color[3 * a + 2], p.color[3 * b + 2]);
    if (p.alpha) std::swap(p.alpha[a], p.alpha[b]);
}

// Rotation by a quarter turn into a new buffer; dest(x, y) gives the index
// of source pixel (x, y) in the rotated image.
template <class T, class Dest>
int rotate_quarter(byte_buffer& buffer, int& width, int& height, bool alpha, const char* message,
                   Dest dest) {
    const int w = width, h = height;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    byte_buffer rotated = alloc_bitmap(h, w, alpha, int(sizeof(T)) * 8);
    // Nothing has been changed yet, so after a failure the caller still has its picture and its
    // sizes.
    if (!rotated) return status_failed;
    msg_verbose(message);
    const Pixels<T> src = pixels_of<T>(buffer, w, h, alpha);
    // The rotated picture is h wide and w high, hence the exchanged arguments.
    const Pixels<T> dst = pixels_of<T>(rotated, h, w, alpha);
    // The threads split the source rows. This is free of clashes only because dest sends each
    // source pixel to a different place, as both callers' formulas do.
    parallel_for(run_options.threads, h, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y)
            for (std::int64_t x = 0; x < w; ++x) {
                const std::size_t s = std::size_t(y) * std::size_t(w) + std::size_t(x);
                const std::size_t d = dest(x, y);
                dst.color[3 * d] = src.color[3 * s];
                dst.color[3 * d + 1] = src.color[3 * s + 1];
                dst.color[3 * d + 2] = src.color[3 * s + 2];
                if (alpha) dst.alpha[d] = src.alpha[s];
            }
    });
    msg_verbose("freeing uncompressed bitmap buffer\n");
    // Has to wait until the loop is done, since src points into the buffer given up here. Both
    // pictures are in memory until then.
    buffer = std::move(rotated);
    width = h;
    height = w;
    return status_ok;
}

// Clockwise: source (x, y) lands in row x, column h - 1 - y of a picture h wide. In a 3 x 2
// picture, pixel (0, 0) goes to 0 * 2 + 1 = 1, the top right corner.
template <class T> int rotate_90_of(byte_buffer& buffer, int& width, int& height, bool alpha) {
    const std::size_t h = std::size_t(height);
    return rotate_quarter<T>(buffer, width, height, alpha, "rotating image with 90\n",
                             [h](std::int64_t x, std::int64_t y) {
                                 return std::size_t(x) * h + (h - 1 - std::size_t(y));
                             });
}

// Counter-clockwise: source (x, y) lands in row w - 1 - x, column y. In a 3 x 2 picture, pixel (0,
// 0) goes to 2 * 2 + 0 = 4, the bottom left corner.
template <class T> int rotate_270_of(byte_buffer& buffer, int& width, int& height, bool alpha) {
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    return rotate_quarter<T>(buffer, width, height, alpha, "rotating image with 270\n",
                             [w, h](std::int64_t x, std::int64_t y) {
                                 return (w - 1 - std::size_t(x)) * h + std::size_t(y);
                             });
}

// Half a turn reverses the pixel order, so pixel i trades places with last - i. For 3 x 3, last is
// 8: row 0 swaps 0-8, 1-7 and 2-6, the middle row swaps 3-5, and pixel 4 stays.
template <class T> int rotate_180_of(byte_buffer& buffer, int& width, int& height, bool alpha) {
    msg_verbose("rotating image with 180\n");
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    const Pixels<T> p = pixels_of<T>(buffer, width, height, alpha);
    const std::size_t last = w * h - 1;
    // Rounded up so that the middle row of an odd height is visited too.
    parallel_for(run_options.threads, std::int64_t((h + 1) / 2),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t y = begin; y < end; ++y) {
                         // The middle row of an odd height swaps only its first half.
                         const bool middle = h % 2 == 1 && std::size_t(y) == (h - 1) / 2;
                         // Going over the full middle row would swap each of its pairs twice and
                         // leave it as it was.
                         const std::size_t n = middle ? w / 2 : w;
                         for (std::size_t x = 0; x < n; ++x) {
                             const std::size_t i = std::size_t(y) * w + x;
                             swap_pixels(p, i, last - i);
                         }
                     }
                 });
    return status_ok;
}

// The size stays as it is; width and height are references just to fit the step signature. Of an
// odd width the middle column stays: for 5, columns 0 and 1 swap with 4 and 3.
template <class T> int flip_x_of(byte_buffer& buffer, int& width, int& height, bool alpha) {
    msg_verbose("flipping image horizontally\n");
    const std::size_t w = std::size_t(width);
    const Pixels<T> p = pixels_of<T>(buffer, width, height, alpha);
    parallel_for(run_options.threads, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::size_t row = std::size_t(y) * w;
            for (std::size_t x = 0; x < w / 2; ++x)
                swap_pixels(p, row + x, row + w - 1 - x);
        }
    });
    return status_ok;
}

// Rounding h / 2 down leaves the middle row of an odd height in place: for 5, rows 0 and 1 swap
// with 4 and 3.
template <class T> int flip_y_of(byte_buffer& buffer, int& width, int& height, bool alpha) {
    msg_verbose("flipping image vertically\n");
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    const Pixels<T> p = pixels_of<T>(buffer, width, height, alpha);
    parallel_for(run_options.threads, std::int64_t(h / 2),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t y = begin; y < end; ++y) {
                         const std::size_t top = std::size_t(y) * w;
                         const std::size_t bottom = (h - 1 - std::size_t(y)) * w;
                         for (std::size_t x = 0; x < w; ++x)
                             swap_pixels(p, top + x, bottom + x);
                     }
                 });
    return status_ok;
}

using step = int (*)(byte_buffer&, int&, int&, bool);

// The steps for samples of type T.
struct Steps {
    // steps_of fills these by position, so its initialiser has to keep this order.
    step rotate_90, rotate_180, rotate_270, flip_x, flip_y;
};
template <class T>
constexpr Steps steps_of = {rotate_90_of<T>, rotate_180_of<T>, rotate_270_of<T>, flip_x_of<T>,
                            flip_y_of<T>};

// A depth other than 16 is handled as bytes.
const Steps& steps_for(int depth) {
    return depth == 16 ? steps_of<std::uint16_t> : steps_of<std::uint8_t>;
}

int orient(byte_buffer& buffer, int& width, int& height, bool alpha, int orientation,
           const Steps& k) {
    // The stored picture as the viewer would show it: 2 mirrored, 3 half a
    // turn, 4 upside down, 5 transposed, 6 a quarter turn clockwise to go,
    // 7 transversed, 8 a quarter turn counter-clockwise to go.
    const step ways[9][2] = {
        {nullptr, nullptr},      {nullptr, nullptr},      {k.flip_x, nullptr},
        {k.rotate_180, nullptr}, {k.flip_y, nullptr},     {k.rotate_90, k.flip_x},
        {k.rotate_90, nullptr},  {k.rotate_90, k.flip_y}, {k.rotate_270, nullptr},
    };
    // Keeps the index inside the table; its first two rows are there so that an orientation is its
    // own index.
    if (orientation < 2 || orientation > 8) return status_ok;
    // Where a way has two steps the rotation comes first, and it alone can fail, so a failure
    // leaves the picture unturned. The mirror then works on the exchanged sizes.
    for (step st : ways[orientation])
        if (st && st(buffer, width, height, alpha) != 0) return status_failed;
    return status_ok;
}

} // namespace

byte_buffer alloc_bitmap(int width, int height, bool alpha, int depth) {
    // Widened before multiplying: 50000 x 50000 pixels would overflow an int.
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    // For 10 x 10 with alpha at 16 bits this is 100 * 5 * 2 = 1000 bytes, of which the colour and
    // alpha planes fill the first 800.
    return alloc_bytes(pixels * (alpha ? 5 : 3) * (depth == 16 ? 2 : 1));
}

// This and the four functions below treat the buffer as bytes; 16-bit samples have to go through
// steps_for instead.
int rotate_90(byte_buffer& buffer, int& width, int& height, bool alpha) {
    return rotate_90_of<std::uint8_t>(buffer, width, height, alpha);
}
int rotate_180(byte_buffer& buffer, int& width, int& height, bool alpha) {
    return rotate_180_of<std::uint8_t>(buffer, width, height, alpha);
}
int rotate_270(byte_buffer& buffer, int& width, int& height, bool alpha) {
    return rotate_270_of<std::uint8_t>(buffer, width, height, alpha);
}
int flip_x(byte_buffer& buffer, int& width, int& height, bool alpha) {
    return flip_x_of<std::uint8_t>(buffer, width, height, alpha);
}
int flip_y(byte_buffer& buffer, int& width, int& height, bool alpha) {
    return flip_y_of<std::uint8_t>(buffer, width, height, alpha);
}

// The state's own buffer and sizes are passed by reference, so a quarter turn updates them
// directly.
int apply_orientation(int orientation) {
    ImageState& s = image_state;
    return orient(s.buffer, s.width, s.height, has_alpha(s.color_type), orientation,
                  steps_for(s.sample_depth));
}

int orient_bitmap(byte_buffer& buffer, int& width, int& height, bool alpha, int orientation) {
    return orient(buffer, width, height, alpha, orientation, steps_of<std::uint8_t>);
}

int apply_transforms() {
    ImageState& s = image_state;
    const bool alpha = has_alpha(s.color_type);
    const Steps& k = steps_for(s.sample_depth);
    struct Step {
        int wanted;
        step run;
    };
    // The order here is the order of running, and wanted steps add up: rotate90 with rotate180
    // gives three quarter turns clockwise.
    const Step steps[] = {
        {run_options.rotate90, k.rotate_90},   {run_options.rotate180, k.rotate_180},
        {run_options.rotate270, k.rotate_270}, {run_options.flipx, k.flip_x},
        {run_options.flipy, k.flip_y},
    };
    int rc = 0;
    int w = 0, h = 0;
    // A resize value of 0 means none was asked for. For 800 x 600 at 50 percent the target is 400
    // x 300; when resize_target refuses, the picture keeps its size and the other steps still run.
    if (run_options.resize && resize_target(s.width, s.height, std::uint32_t(run_options.resize),
                                            run_options.resize_percent != 0, &w, &h))
        rc = resize_image(s.buffer, s.width, s.height, w, h, alpha, s.sample_depth);
    // After a failure the remaining steps are skipped, while the work of those already done stays
    // in the image state.
    for (const Step& st : steps)
        if (rc == 0 && st.wanted) rc = st.run(s.buffer, s.width, s.height, alpha);
    return rc == 0 ? status_ok : status_failed;
}

} // namespace quenfix
