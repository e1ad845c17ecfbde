/*
 * Moves a decoded picture and its metadata into the shared image state, and builds the verbose
 * lines that carry numbers.
 */
#include "imageio/codec.h"

#include "core/image_state.h"
#include "core/messages.h"
#include "core/status.h"

namespace quenfix {

int finish_load(byte_buffer pixels, const LoadedImage& image, Metadata&& metadata) {
    image_state.metadata = std::move(metadata);
    const bool grey = image.color_type == color_grey || image.color_type == color_grey_alpha;
    image_state.buffer = std::move(pixels);
    image_state.width = image.width;
    image_state.height = image.height;
    image_state.color_type = image.color_type;
    // Both depths follow the colour type alone: 8 for grey, 24 for RGB, with or without alpha.
    // 16-bit RGB samples still give 24 here; sample_depth below tells them apart.
    image_state.color_depth = image_state.bmp_bit_count = grey ? 8 : 24;
    image_state.resolution_x = image.resolution_x;
    image_state.resolution_y = image.resolution_y;
    image_state.resolution_known = image.resolution_known;
    image_state.resolution_metric = image.resolution_metric;
    // Any value other than 16 is stored as 8.
    image_state.sample_depth = image.sample_depth == 16 ? 16 : 8;
    return status_ok;
}

void verbose_pair(const char* first, int a, int b, const char* last) {
    msg_verbose(first);
    msg_verbose_number(a);
    msg_verbose_more(" x ");
    msg_verbose_number(b);
    msg_verbose_more(last);
}

void verbose_bit_depth(int bits) {
    msg_verbose("colors have ");
    msg_verbose_number(bits);
    msg_verbose_more(" bit depth\n");
}

} // namespace quenfix
