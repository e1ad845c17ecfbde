#include "transform/transforms.h"

namespace quenfix {

int apply_transforms() { return 0; }

} // namespace quenfix
