// The stages of a file's processing. A batch worker sets the hook to tell
// the batch each one before it runs, so that a worker that dies fails its
// file with the message of its stage; a test build chains a hook of its
// own there that can make the process die at one. Outside a worker the
// hook is unset.
#pragma once

namespace quenfix {

enum class Stage : unsigned char {
    none,       // no file begun yet
    loading,    // reading the source
    correcting, // the engine and the transforms
    saving,     // choosing the output and its metadata
    writing,    // the output's temporary file exists
};

// The stage's name as the test controls spell it ("loading", ...).
const char* stage_name(Stage stage);

extern void (*stage_hook)(Stage stage, const char* name);

inline void at_stage(Stage stage, const char* name) {
    if (stage_hook) stage_hook(stage, name);
}

} // namespace quenfix
