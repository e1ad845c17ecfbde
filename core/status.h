// Status codes shared by every operation: 0 is success, callers pass any
// other value on and only the caller that reports it turns it into a message.
#pragma once

namespace quenfix {

constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_cannot_open = 2; // load_image: the file cannot be opened
constexpr int status_name_too_long = 255;

// Fixed text buffers hold at most this many characters plus the terminator.
constexpr int text_capacity = 1024;
constexpr int max_text_length = text_capacity - 1;

} // namespace quenfix
