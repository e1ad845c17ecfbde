#include "transform/transforms.h"

#include <utility>

#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "core/status.h"

#include "core/image_state.h"

namespace quenfix {

namespace {

struct Pixels {
    std::uint8_t* color;
    std::uint8_t* alpha; // null without alpha
};

Pixels pixels_of(byte_buffer& buffer, int width, int height, bool alpha) {
    std::uint8_t* b = buffer.get();
    return {b, alpha ? b + color_bytes(width, height) : nullptr};
}

void swap_pixels(const Pixels& p, std::size_t a, std::size_t b) {
    std::swap(p.color[3 * a], p.color[3 * b]);
    std::swap(p.color[3 * a + 1], p.color[3 * b + 1]);
    std::swap(p.color[3 * a + 2], p.color[3 * b + 2]);
    if (p.alpha) std::swap(p.alpha[a], p.alpha[b]);
}

// Rotation by a quarter turn into a new buffer; dest(x, y) gives the index
// of source pixel (x, y) in the rotated image.
template <class Dest>
int rotate_quarter(byte_buffer& buffer, int& width, int& height, bool alpha, const char* message,
                   Dest dest) {
    const int w = width, h = height;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    byte_buffer rotated = alloc_bitmap(h, w, alpha);
    if (!rotated) return status_failed;
    msg_verbose(message);
    const Pixels src = pixels_of(buffer, w, h, alpha);
    const Pixels dst = pixels_of(rotated, h, w, alpha);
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
    buffer = std::move(rotated);
    width = h;
    height = w;
    return status_ok;
}

} // namespace

byte_buffer alloc_bitmap(int width, int height, bool alpha) {
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    return alloc_bytes(pixels * (alpha ? 5 : 3));
}

int rotate_90(byte_buffer& buffer, int& width, int& height, bool alpha) {
    const std::size_t h = std::size_t(height);
    return rotate_quarter(buffer, width, height, alpha, "rotating image with 90\n",
                          [h](std::int64_t x, std::int64_t y) {
                              return std::size_t(x) * h + (h - 1 - std::size_t(y));
                          });
}

int rotate_270(byte_buffer& buffer, int& width, int& height, bool alpha) {
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    return rotate_quarter(buffer, width, height, alpha, "rotating image with 270\n",
                          [w, h](std::int64_t x, std::int64_t y) {
                              return (w - 1 - std::size_t(x)) * h + std::size_t(y);
                          });
}

int rotate_180(byte_buffer& buffer, int& width, int& height, bool alpha) {
    msg_verbose("rotating image with 180\n");
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    const Pixels p = pixels_of(buffer, width, height, alpha);
    const std::size_t last = w * h - 1;
    parallel_for(run_options.threads, std::int64_t((h + 1) / 2),
                 [&](std::int64_t begin, std::int64_t end, int) {
                     for (std::int64_t y = begin; y < end; ++y) {
                         // The middle row of an odd height swaps only its first half.
                         const bool middle = h % 2 == 1 && std::size_t(y) == (h - 1) / 2;
                         const std::size_t n = middle ? w / 2 : w;
                         for (std::size_t x = 0; x < n; ++x) {
                             const std::size_t i = std::size_t(y) * w + x;
                             swap_pixels(p, i, last - i);
                         }
                     }
                 });
    return status_ok;
}

int flip_x(byte_buffer& buffer, int& width, int& height, bool alpha) {
    msg_verbose("flipping image horizontally\n");
    const std::size_t w = std::size_t(width);
    const Pixels p = pixels_of(buffer, width, height, alpha);
    parallel_for(run_options.threads, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::size_t row = std::size_t(y) * w;
            for (std::size_t x = 0; x < w / 2; ++x)
                swap_pixels(p, row + x, row + w - 1 - x);
        }
    });
    return status_ok;
}

int flip_y(byte_buffer& buffer, int& width, int& height, bool alpha) {
    msg_verbose("flipping image vertically\n");
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    const Pixels p = pixels_of(buffer, width, height, alpha);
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

int apply_orientation(int orientation) {
    ImageState& s = image_state;
    return orient_bitmap(s.buffer, s.width, s.height, has_alpha(s.color_type), orientation);
}

int orient_bitmap(byte_buffer& buffer, int& width, int& height, bool alpha, int orientation) {
    using step = int (*)(byte_buffer&, int&, int&, bool);
    // The stored picture as the viewer would show it: 2 mirrored, 3 half a
    // turn, 4 upside down, 5 transposed, 6 a quarter turn clockwise to go,
    // 7 transversed, 8 a quarter turn counter-clockwise to go.
    static const step ways[9][2] = {
        {nullptr, nullptr},    {nullptr, nullptr},  {flip_x, nullptr},
        {rotate_180, nullptr}, {flip_y, nullptr},   {rotate_90, flip_x},
        {rotate_90, nullptr},  {rotate_90, flip_y}, {rotate_270, nullptr},
    };
    if (orientation < 2 || orientation > 8) return status_ok;
    for (step st : ways[orientation])
        if (st && st(buffer, width, height, alpha) != 0) return status_failed;
    return status_ok;
}

int apply_transforms() {
    ImageState& s = image_state;
    const bool alpha = has_alpha(s.color_type);
    using step = int (*)(byte_buffer&, int&, int&, bool);
    struct Step {
        int wanted;
        step run;
    };
    const Step steps[] = {
        {run_options.rotate90, rotate_90},   {run_options.rotate180, rotate_180},
        {run_options.rotate270, rotate_270}, {run_options.flipx, flip_x},
        {run_options.flipy, flip_y},
    };
    int rc = 0;
    int w = 0, h = 0;
    if (run_options.resize && resize_target(s.width, s.height, std::uint32_t(run_options.resize),
                                            run_options.resize_percent != 0, &w, &h))
        rc = resize_image(s.buffer, s.width, s.height, w, h, alpha);
    for (const Step& st : steps)
        if (rc == 0 && st.wanted) rc = st.run(s.buffer, s.width, s.height, alpha);
    return rc == 0 ? status_ok : status_failed;
}

} // namespace quenfix
