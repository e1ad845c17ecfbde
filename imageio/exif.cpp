#include "imageio/exif.h"

#include "frontend/messages.h"
#include "imageio/image_state.h"

namespace quenfix {

void exif_free() {
    if (image_state.exif_present || image_state.exif_block) {
        if (image_state.exif_present) msg_verbose("freeing exif buffer\n");
        image_state.exif_block.reset();
        image_state.exif_length = 0;
        image_state.exif_present = 0;
    }
}

} // namespace quenfix
