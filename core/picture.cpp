/*
 * Makes a separate 8-bit copy of a picture, whatever its sample depth.
 */
#include "core/picture.h"

#include <cstring>

namespace quenfix {

byte_buffer reduced_copy(const Picture& p) {
    // Each factor is widened before multiplying, so the product is not limited to int.
    const std::size_t n = std::size_t(p.width) * std::size_t(p.height);
    const std::size_t count = n * (has_alpha(p.color_type) ? 4 : 3);
    // With alpha, the room of a bitmap buffer (5 bytes a pixel).
    byte_buffer out = alloc_bytes(has_alpha(p.color_type) ? 5 * n : count);
    if (!out || !p.buffer) return {};
    if (p.sample_depth != 16) {
        std::memcpy(out.get(), p.buffer.get(), count);
        return out;
    }
    const std::uint16_t* in = reinterpret_cast<const std::uint16_t*>(p.buffer.get());
    // The alpha plane directly follows the colours, so one loop reduces both; 32768 becomes 128.
    for (std::size_t i = 0; i < count; ++i)
        out[i] = reduce_sample(in[i]);
    return out;
}

} // namespace quenfix
