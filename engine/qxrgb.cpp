#include "engine/qxrgb.h"

#include "frontend/run_options.h"
#include "imageio/image_state.h"

namespace quenfix {

void correct_colors(std::uint8_t*, int, int, int, int, int, int, int, int, int) {}

void auto_adjust_image() {
    correct_colors(image_state.buffer.get(), image_state.width, image_state.height, 0, 0,
                   image_state.width - 1, image_state.height - 1, 0, 0, run_options.test);
}

} // namespace quenfix
