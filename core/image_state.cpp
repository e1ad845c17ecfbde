#include "core/image_state.h"

namespace quenfix {

ImageState image_state;

} // namespace quenfix
