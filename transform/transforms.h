// Geometric transforms of the bitmap buffer: resize, rotation, mirroring.
// Each moves a pixel's alpha sample (when the image has alpha) with its
// colour. The pipeline's steps (apply_transforms, apply_orientation) work
// on the image state's samples of 8 or 16 bits; the single steps below
// take 8-bit bitmaps (thumbnails), unless a depth is given.
#pragma once

#include <cstdint>

#include "core/buffers.h"

namespace quenfix {

// Runs the requested transforms in their fixed order: resize, rotate 90,
// 180, 270, mirror left-right, mirror top-bottom. 0, or 1 when no memory
// could be had for a new buffer: the image is then as the last step that
// succeeded left it, and the caller reports the failure.
int apply_transforms();

// Turns the image of the image state upright from an EXIF orientation (2 to
// 8; others leave it) with the rotations and mirrors below. 0, or 1 when no
// memory could be had.
int apply_orientation(int orientation);

// The same for any bitmap buffer (a thumbnail).
int orient_bitmap(byte_buffer& buffer, int& width, int& height, bool alpha, int orientation);

int rotate_90(byte_buffer& buffer, int& width, int& height, bool alpha);
int rotate_180(byte_buffer& buffer, int& width, int& height, bool alpha);
int rotate_270(byte_buffer& buffer, int& width, int& height, bool alpha);
int flip_x(byte_buffer& buffer, int& width, int& height, bool alpha);
int flip_y(byte_buffer& buffer, int& width, int& height, bool alpha);

// The size the resize value asks for, or false when the image stays as it is
// (a target longer than its longer side).
bool resize_target(int width, int height, std::uint32_t value, bool percent, int* target_width,
                   int* target_height);

// Box average to target_width x target_height (each at most the source's):
// every output sample is the floor of the mean of its block.
int resize_image(byte_buffer& buffer, int& width, int& height, int target_width, int target_height,
                 bool alpha, int depth = 8);

// The same box average from a picture that stays as it is, into a new
// bitmap buffer (with the alpha plane when alpha is set); empty when memory
// runs out. Writes resize_image's verbose lines, so a caller's trace reads
// the same whichever it calls.
byte_buffer resize_copy(const std::uint8_t* src, int width, int height, int target_width,
                        int target_height, bool alpha, int depth = 8);

// A new bitmap buffer for width x height, with room for alpha (5 samples a
// pixel, the PNG writer's working room) when alpha is set, of 8 or 16-bit
// samples.
byte_buffer alloc_bitmap(int width, int height, bool alpha, int depth = 8);

} // namespace quenfix
