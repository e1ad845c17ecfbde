#include "imageio/content.h"

#include "frontend/status.h"

namespace quenfix {

// No content-recognised codec is built in yet: such files fail cleanly.
int content_load(const char*) { return status_failed; }
int content_save(const char*) { return status_failed; }

} // namespace quenfix
