#include "core/run_options.h"
#include "core/stage_hook.h"

namespace quenfix {

RunOptions run_options;
void (*stage_hook)(const char* stage, const char* name) = nullptr;

} // namespace quenfix
