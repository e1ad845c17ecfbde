/*
 * Reads decimal digits with a bound checked at each step; parse_decimal builds on read_decimal and
 * also demands that the digits fill the whole text.
 */
#include "core/decimal.h"

#include <cstring>

#include "core/status.h"

namespace quenfix {

bool read_decimal(const std::uint8_t* text, std::size_t size, std::size_t* pos, long long* value,
                  bool sign_allowed) {
    std::size_t p = *pos;
    bool negative = false;
    if (sign_allowed && p < size && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
    const std::size_t start = p;
    long long v = 0;
    for (; p < size && text[p] >= '0' && text[p] <= '9'; ++p) {
        v = v * 10 + (text[p] - '0');
        // Checked after each digit, so v * 10 + 9 cannot overflow. A refusal leaves *pos and
        // *value as they were.
        if (v > max_decimal) return false;
    }
    if (p == start) return false;
    *pos = p;
    *value = negative ? -v : v;
    return true;
}

int parse_decimal(const char* text, int* value) {
    const std::size_t n = std::strlen(text);
    if (n < 1 || n > 7) return status_failed;
    std::size_t pos = 0;
    long long v = 0;
    // Trailing text is refused here: "12x" stops at pos 2 while n is 3.
    if (!read_decimal(reinterpret_cast<const std::uint8_t*>(text), n, &pos, &v, false) || pos != n)
        return status_failed;
    *value = int(v);
    return status_ok;
}

} // namespace quenfix
