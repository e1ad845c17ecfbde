// The formats whose libraries are loaded only when a file needs them. The
// program itself takes HEIF and camera raw from modules of its own
// (quenfix-heif.so, quenfix-raw.so; imageio/format_modules.cpp): mapping
// and setting up libheif with its four codecs, LibRaw and libexiv2 took
// half of every start of the program and of each batch worker, for formats
// most batches never meet. The tests and tools link the formats directly.
// Each module hands over one table of its entry points.
#pragma once

#include <cstdint>

namespace quenfix {

// A module works only with the program of its own version and table layout
// (the number after the slash, raised whenever a table changes).
#define QUENFIX_MODULE_TABLES QUENFIX_MODULE_VERSION "/3"
inline constexpr char format_module_version[] = QUENFIX_MODULE_TABLES;

// The mark a module carries in its bytes, looked for before it is loaded:
// a module of another version is never run at all.
inline constexpr char format_module_mark[] = "quenfix-module:" QUENFIX_MODULE_TABLES;

struct HeifModule {
    const char* version;
    int (*load)(const char* name);
    int (*save_heic)(const char* name);
    int (*save_avif)(const char* name);
    const char* (*libraries)(); // its lines of the version text
};

struct RawModule {
    const char* version;
    int (*load)(const char* name);
    const char* (*libraries)();
};

} // namespace quenfix
