// Geometric transforms of the bitmap buffer: resize, rotation, mirroring.
#pragma once

namespace quenfix {

// Runs the requested transforms in their fixed order; 0, or 1 after its own
// error message when no memory could be had for a new buffer.
int apply_transforms();

} // namespace quenfix
