// Decimal numbers in text: the one reader that the command line and the
// text headers of the formats share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenfix {

// The largest value read; a longer number is refused, never wrapped, so no
// product of two values read can overflow 64 bits.
constexpr long long max_decimal = 2147483647;

// Reads an optional sign (when sign_allowed) and then decimal digits from
// text[*pos, size), moving *pos past them. false when no digit follows or
// the value passes max_decimal.
bool read_decimal(const std::uint8_t* text, std::size_t size, std::size_t* pos, long long* value,
                  bool sign_allowed);

// An unsigned decimal of 1 to 7 digits making up the whole text; 0 and the
// value, or 1 and nothing.
int parse_decimal(const char* text, int* value);

} // namespace quenfix
