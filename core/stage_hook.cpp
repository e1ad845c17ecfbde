/*
 * Holds the hook pointer, null at start so that at_stage does nothing until one is set, and maps
 * stages to names.
 */
#include "core/stage_hook.h"

namespace quenfix {

void (*stage_hook)(Stage stage, const char* name) = nullptr;

const char* stage_name(Stage stage) {
    switch (stage) {
    case Stage::loading:
        return "loading";
    case Stage::correcting:
        return "correcting";
    case Stage::saving:
        return "saving";
    case Stage::writing:
        return "writing";
    case Stage::none:
        break;
    }
    return "";
}

} // namespace quenfix
