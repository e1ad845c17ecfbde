/*
 * Holds the process-wide picture and moves its buffer out and back without copying pixels. After
 * lend_picture the state keeps its sizes but no buffer, so return_picture must follow before the
 * pixels are used through the state again.
 */
#include "core/image_state.h"

#include <cstring>

namespace quenfix {

ImageState image_state;

namespace {

std::size_t samples_of(const ImageState& s) {
    const std::size_t n = std::size_t(s.width) * std::size_t(s.height);
    // The product is taken in size_t, since samples can outnumber an int.
    return n * (has_alpha(s.color_type) ? 4 : 3);
}

} // namespace

Picture lend_picture() {
    ImageState& s = image_state;
    return Picture{std::move(s.buffer), s.width, s.height, s.color_type, s.sample_depth};
}

void return_picture(Picture&& picture) {
    ImageState& s = image_state;
    s.buffer = std::move(picture.buffer);
    s.width = picture.width;
    s.height = picture.height;
    s.color_type = picture.color_type;
    s.sample_depth = picture.sample_depth;
}

byte_buffer reduced_bitmap_copy() {
    Picture p = lend_picture();
    byte_buffer out = reduced_copy(p);
    return_picture(std::move(p));
    return out;
}

void reduce_bitmap_to_8_bits() {
    ImageState& s = image_state;
    if (s.sample_depth != 16 || !s.buffer) return;
    // Front to back: byte i is written after word i, at or before its start.
    const std::size_t count = samples_of(s);
    std::uint8_t* b = s.buffer.get();
    // Sample 3 is read from bytes 6 and 7 and written to byte 3, so no unread sample is
    // overwritten.
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t v;
        std::memcpy(&v, b + 2 * i, 2);
        b[i] = reduce_sample(v);
    }
    // With the depth now 8, a second call returns at once.
    s.sample_depth = 8;
}

} // namespace quenfix
