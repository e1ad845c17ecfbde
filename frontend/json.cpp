/*
 * Turns strings and doubles into JSON text appended to a caller's string, and reads a whole text
 * back into a tree of JsonValue by recursive descent. The parser keeps one cursor that moves only
 * forward, and value() calls itself for the members of arrays and objects. The escapes written for
 * bytes outside UTF-8 are undone by the string reader, so the two sides must change together. A
 * failed parse may leave its output partly filled.
 */
#include "frontend/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quenfix {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = at(i);
    std::size_t n = 0;
    // The narrowed ranges keep out what a plain continuation test would let through: E0 80 and F0
    // 80 begin overlong forms, ED A0 begins a surrogate, and F4 90 lies above U+10FFFF. C0, C1 and
    // F5 upwards leave n at 0.
    unsigned low = 0x80, high = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    // The length test stands before the reads of the second byte, so a sequence cut off by the end
    // of s gives 0 and reads nothing past it.
    if (n == 0 || i + n > s.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

// A cursor over s: each method starts at `at` and, on success, leaves it just past what it read.
// After a failure the position means nothing, except that literal() does not move.
struct Parser {
    std::string_view s;
    std::size_t at = 0;
    int depth = 0;

    void space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n'))
            ++at;
    }
    // A JSON number (no hex, no infinity, no NaN) that is a finite double.
    bool number(double* out) {
        const std::size_t start = at;
        auto digits = [this] {
            const std::size_t from = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9')
                ++at;
            return at > from;
        };
        if (at < s.size() && s[at] == '-') ++at;
        // A leading 0 ends the integer part, so of "01" only the 0 is taken and the left-over 1
        // makes the caller fail.
        if (at < s.size() && s[at] == '0')
            ++at;
        else if (!digits())
            return false;
        if (at < s.size() && s[at] == '.' && (++at, !digits())) return false;
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            if (!digits()) return false;
        }
        if (at - start > 64) return false; // no record writes such a number
        const std::string text(s.substr(start, at - start));
        *out = std::strtod(text.c_str(), nullptr);
        // "1e999" is good grammar but overflows to infinity, and is refused here.
        return std::isfinite(*out);
    }
    // Moves only on a full match, so value() can try one word after another from the same place.
    bool literal(std::string_view word) {
        if (s.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    // Appends the decoded text to *out without clearing it, and needs the cursor on the opening
    // quote.
    bool string(std::string* out) {
        if (at >= s.size() || s[at] != '"') return false;
        ++at;
        while (at < s.size() && s[at] != '"') {
            char c = s[at++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at >= s.size()) return false;
            c = s[at++];
            switch (c) {
            case '"':
            case '\\':
            case '/':
                out->push_back(c);
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'u': {
                if (at + 4 > s.size()) return false;
                const std::string hex(s.substr(at, 4));
                char* end = nullptr;
                const long code = std::strtol(hex.c_str(), &end, 16);
                if (end != hex.c_str() + 4) return false;
                at += 4;
                long unit = code;
                if (code >= 0xDC80 && code <= 0xDCFF) { // a byte of no UTF-8, as written
                    out->push_back(char(code & 0xFF));
                    break;
                }
                if (code >= 0xD800 && code < 0xDC00 && s.substr(at, 2) == "\\u" &&
                    at + 6 <= s.size()) {
                    const std::string next(s.substr(at + 2, 4));
                    const long low = std::strtol(next.c_str(), &end, 16);
                    if (end == next.c_str() + 4 && low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        at += 6;
                    }
                }
                // Only a joined pair reaches 0x10000, as four hex digits end at 0xFFFF: 0x1F600
                // becomes F0 9F 98 80.
                if (unit >= 0x10000) {
                    out->push_back(char(0xF0 | (unit >> 18)));
                    out->push_back(char(0x80 | ((unit >> 12) & 0x3F)));
                    out->push_back(char(0x80 | ((unit >> 6) & 0x3F)));
                    out->push_back(char(0x80 | (unit & 0x3F)));
                } else if (code < 0x80) {
                    out->push_back(char(code));
                } else if (code < 0x800) {
                    out->push_back(char(0xC0 | (code >> 6)));
                    out->push_back(char(0x80 | (code & 0x3F)));
                } else {
                    out->push_back(char(0xE0 | (code >> 12)));
                    out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
                    out->push_back(char(0x80 | (code & 0x3F)));
                }
                break;
            }
            default:
                return false;
            }
        }
        if (at >= s.size()) return false;
        ++at;
        return true;
    }
    bool value(JsonValue* v) {
        // Every value counts, scalars included, so fifteen nested arrays may hold a number and
        // sixteen may not. The early returns leave depth raised, which does not matter because
        // each failure ends the whole parse.
        if (++depth > 16) return false;
        space();
        bool ok = false;
        if (at >= s.size()) {
            ok = false;
        } else if (s[at] == '{') {
            v->kind = JsonValue::object;
            ++at;
            space();
            ok = true;
            if (at < s.size() && s[at] == '}') {
                ++at;
            } else {
                for (;;) {
                    space();
                    std::string key;
                    JsonValue item;
                    space();
                    if (!string(&key)) return false;
                    space();
                    if (at >= s.size() || s[at++] != ':' || !value(&item)) return false;
                    // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
                    v->fields[key] = std::move(item);
                    space();
                    if (at < s.size() && s[at] == ',') {
                        // After a comma the loop demands another member, so a trailing comma
                        // fails.
                        ++at;
                        continue;
                    }
                    if (at < s.size() && s[at] == '}') {
                        ++at;
                        break;
                    }
                    return false;
                }
            }
        } else if (s[at] == '[') {
            v->kind = JsonValue::array;
            ++at;
            space();
            ok = true;
            if (at < s.size() && s[at] == ']') {
                ++at;
            } else {
                for (;;) {
                    JsonValue item;
                    if (!value(&item)) return false;
                    v->items.push_back(std::move(item));
                    space();
                    if (at < s.size() && s[at] == ',') {
                        ++at;
                        continue;
                    }
                    if (at < s.size() && s[at] == ']') {
                        ++at;
                        break;
                    }
                    return false;
                }
            }
        } else if (s[at] == '"') {
            v->kind = JsonValue::text;
            ok = string(&v->str);
        } else if (literal("true") || literal("false")) {
            v->kind = JsonValue::boolean;
            v->flag = s[at - 2] == 'u'; // "true", not "false"
            ok = true;
        } else if (literal("null")) {
            // null sets nothing: it reads as none because a new JsonValue starts so.
            ok = true;
        } else {
            ok = number(&v->num);
            v->kind = JsonValue::number;
        }
        --depth;
        return ok;
    }
};

} // namespace

// A name as JSON text: UTF-8 as it is, and each byte that is no part of
// well-formed UTF-8 as \udcXX (as Python's os.fsdecode), so that every
// line is JSON and the bytes read back.
void json_put_text(std::string* out, std::string_view s) {
    out->push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char hex[8];
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(char(c));
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out->append(hex);
        } else if (c >= 0x80) {
            const std::size_t n = utf8_length(s, i);
            if (n > 0) {
                out->append(s.substr(i, n));
                i += n;
                continue;
            }
            // c is at least 0x80 here, so the escape falls in dc80 to dcff, the range that
            // string() maps back to a byte.
            std::snprintf(hex, sizeof hex, "\\udc%02x", c);
            out->append(hex);
        } else {
            out->push_back(char(c));
        }
        ++i;
    }
    out->push_back('"');
}

void json_put_number(std::string* out, double v) {
    if (!std::isfinite(v)) { // JSON has no such number
        out->append("null");
        return;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v); // reads back to the same double
    out->append(text);
}

void json_put_triple(std::string* out, const double v[3]) {
    out->push_back('[');
    for (int c = 0; c < 3; ++c) {
        if (c) out->push_back(',');
        json_put_number(out, v[c]);
    }
    out->push_back(']');
}

bool json_parse(std::string_view text, JsonValue* v) {
    Parser p{text};
    if (!p.value(v)) return false;
    p.space();
    // Text left after the value, as in "1 2", makes the parse fail.
    return p.at == text.size();
}

} // namespace quenfix
