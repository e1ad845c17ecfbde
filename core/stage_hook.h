// Points in a file's processing where a test build can make the process die
// (to show that a batch survives a worker that dies there). The program
// itself never sets the hook.
#pragma once

namespace quenfix {

extern void (*stage_hook)(const char* stage, const char* name);

inline void at_stage(const char* stage, const char* name) {
    if (stage_hook) stage_hook(stage, name);
}

} // namespace quenfix
