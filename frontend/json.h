// The JSON of the record's lines: names written as their bytes (UTF-8 as it
// is, each byte of no well-formed UTF-8 as \udcXX, the convention of
// Python's os.fsdecode), numbers that read back to the same doubles, and a
// strict reader of objects, arrays, strings, numbers, true, false, null.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenfix {

void json_put_text(std::string* out, std::string_view s);
// 17 significant digits; null for a number JSON has not (inf, NaN).
void json_put_number(std::string* out, double v);
void json_put_triple(std::string* out, const double v[3]);

struct JsonValue {
    enum Kind { none, boolean, number, text, array, object } kind = none; // none: null
    bool flag = false;
    double num = 0;
    std::string str;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;
};

// The value that is the whole text (white space around it aside); false
// when the text is not JSON, nests deeper than 16 or holds a number that is
// no finite double.
bool json_parse(std::string_view text, JsonValue* v);

} // namespace quenfix
