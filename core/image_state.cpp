#include "core/image_state.h"

#include <cstring>

namespace quenfix {

ImageState image_state;

namespace {

std::size_t samples_of(const ImageState& s) {
    const std::size_t n = std::size_t(s.width) * std::size_t(s.height);
    return n * (has_alpha(s.color_type) ? 4 : 3);
}

} // namespace

byte_buffer reduced_bitmap_copy() {
    const ImageState& s = image_state;
    const std::size_t count = samples_of(s);
    // With alpha, the room of a bitmap buffer (5 bytes a pixel).
    const std::size_t n = std::size_t(s.width) * std::size_t(s.height);
    byte_buffer out = alloc_bytes(has_alpha(s.color_type) ? 5 * n : count);
    if (!out || !s.buffer) return {};
    if (s.sample_depth != 16) {
        std::memcpy(out.get(), s.buffer.get(), count);
        return out;
    }
    const std::uint16_t* in = reinterpret_cast<const std::uint16_t*>(s.buffer.get());
    for (std::size_t i = 0; i < count; ++i)
        out[i] = reduce_sample(in[i]);
    return out;
}

void reduce_bitmap_to_8_bits() {
    ImageState& s = image_state;
    if (s.sample_depth != 16 || !s.buffer) return;
    // Front to back: byte i is written after word i, at or before its start.
    const std::size_t count = samples_of(s);
    std::uint8_t* b = s.buffer.get();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t v;
        std::memcpy(&v, b + 2 * i, 2);
        b[i] = reduce_sample(v);
    }
    s.sample_depth = 8;
}

} // namespace quenfix
