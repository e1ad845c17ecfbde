#include "core/run_options.h"

namespace quenfix {

RunOptions run_options;

} // namespace quenfix
