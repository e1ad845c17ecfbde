#include "engine/engine.h"

namespace quenfix {

// The test overlay is not drawn yet.
void draw_overlay(EngineRecord&) {}

} // namespace quenfix
