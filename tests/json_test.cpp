// The record's JSON: names of every kind of byte written so that strict
// readers take them and read back to the same bytes; numbers read back to
// the same doubles; the reader's grammar; an outcome through the worker's
// wire line and back, field for field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "frontend/json.h"
#include "frontend/outcome.h"

using namespace quenfix;

namespace {

bool same(const Decisions& a, const Decisions& b) {
    for (int c = 0; c < 3; ++c)
        if (a.shadow_cast[c] != b.shadow_cast[c] || a.highlight_cast[c] != b.highlight_cast[c] ||
            a.dark_ref[c] != b.dark_ref[c] || a.bright_ref[c] != b.bright_ref[c] ||
            a.balance_gain[c] != b.balance_gain[c])
            return false;
    return a.flags == b.flags && a.shadow_gamma == b.shadow_gamma && a.boosted == b.boosted &&
           a.sat_gamma == b.sat_gamma;
}

} // namespace

TEST(Json, NamesAndNumbersReadBackExactly) {
    const struct {
        std::string bytes;
        const char* written;
    } names[] = {
        {"plain.jpg", "\"plain.jpg\""},
        {"say \"cheese\".jpg", "\"say \\\"cheese\\\".jpg\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\there\nnew", "\"tab\\u0009here\\u000anew\""},
        {"\x1b[31mred", "\"\\u001b[31mred\""},
        {"del\x7f", "\"del\\u007f\""},
        {"caf\xe9", "\"caf\\udce9\""},                        // Latin-1
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},       // UTF-8 as it is
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},        // an encoded surrogate is no UTF-8
        {"\xf0\x9f\x93\xb7 cam", "\"\xf0\x9f\x93\xb7 cam\""}, // four bytes
        {"cut \xe2\x82", "\"cut \\udce2\\udc82\""},           // a sequence cut short
    };
    for (const auto& n : names) {
        std::string out;
        json_put_text(&out, n.bytes);
        EXPECT_EQ(out, n.written) << n.bytes;
        JsonValue v;
        ASSERT_TRUE(json_parse(out, &v)) << out;
        EXPECT_EQ(v.kind, JsonValue::text);
        EXPECT_EQ(v.str, n.bytes) << out;
    }
    for (double x : {0.0, -0.0, 1.0 / 3, 0.6666666666666666, 1e-300, 4096.0, 0.1 + 0.2,
                     std::numeric_limits<double>::denorm_min(), -123456.789e10}) {
        std::string out;
        json_put_number(&out, x);
        JsonValue v;
        ASSERT_TRUE(json_parse(out, &v)) << out;
        EXPECT_EQ(std::memcmp(&v.num, &x, sizeof x), 0) << out;
    }
    std::string out;
    json_put_number(&out, std::nan(""));
    EXPECT_EQ(out, "null");
}

TEST(Json, Grammar) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {" {\"a\" : [1, 2.5e3, -0, true, false, null, \"x\"]} ", true},
        {"{\"a\":{\"b\":{\"c\":[]}}}", true},
        {"\"\\ud83d\\udcf7\"", true}, // a pair of surrogates: one code point
        {"{", false},
        {"{\"a\":1,}", false},
        {"[1 2]", false},
        {"{\"a\":1} x", false},
        {"{a:1}", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"0x10", false},
        {"1e999", false}, // no finite double
        {"NaN", false},
        {"Infinity", false},
        {"\"open", false},
        {"\"\\q\"", false},
        {"\"\\u12\"", false},
        {"tru", false},
        {"[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]", false}, // deeper than 16
    };
    for (const auto& c : cases) {
        JsonValue v;
        EXPECT_EQ(json_parse(c.text, &v), c.ok) << c.text;
    }
    JsonValue v;
    ASSERT_TRUE(json_parse("\"\\ud83d\\udcf7\"", &v));
    EXPECT_EQ(v.str, "\xf0\x9f\x93\xb7");
}

// What a worker sends reads back as it was, and a record line without the
// report's fields is one --apply takes; a decision out of its range, or a
// field of the wrong kind, makes the line no record's.
TEST(Json, OutcomeLinesReadBack) {
    FileOutcome o;
    o.name = "in/caf\xe9 \"1\".jpg";
    o.output = "out/caf\xe9 \"1\"_new.jpg";
    o.status = 0;
    o.error = "error: line one\nerror: line two";
    o.format_in = "cr2";
    o.format_out = "jpg";
    o.width = 6000, o.height = 4000, o.bits = 16;
    o.modes = mode_autoadjust | mode_balance | mode_keeptones;
    o.strength = 60;
    o.engine = true;
    o.adjust.black_level = 3, o.adjust.white_level = 251;
    o.adjust.kept_highlight = true;
    Decisions& d = o.adjust.decisions;
    d.flags = engine_balance;
    for (int c = 0; c < 3; ++c) {
        d.shadow_cast[c] = 0.1 * c + 1.0 / 3;
        d.highlight_cast[c] = 0.9 - 0.01 * c;
        d.dark_ref[c] = 0.05 + 0.001 * c;
        d.bright_ref[c] = 0.95 - 0.002 * c;
        d.balance_gain[c] = 1 + 0.3 * c;
    }
    d.shadow_gamma = 1.2345678901234567;
    d.boosted = true;
    d.sat_gamma = 0.8765432109876543;
    o.thumbnails = true;
    o.moved = 12.5;

    FileOutcome back;
    std::string path;
    ASSERT_TRUE(outcome_read(outcome_line(o, true), &back, &path));
    EXPECT_EQ(back.name, o.name);
    EXPECT_EQ(back.output, o.output);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.error, o.error);
    EXPECT_EQ(back.format_in, "cr2");
    EXPECT_EQ(back.width, 6000);
    EXPECT_EQ(back.bits, 16);
    EXPECT_EQ(back.modes, o.modes);
    EXPECT_EQ(back.strength, 60);
    EXPECT_TRUE(back.engine);
    EXPECT_EQ(back.adjust.black_level, 3);
    EXPECT_EQ(back.adjust.white_level, 251);
    EXPECT_TRUE(back.adjust.kept_highlight);
    EXPECT_FALSE(back.adjust.kept_shadow);
    EXPECT_TRUE(same(back.adjust.decisions, d));
    EXPECT_TRUE(back.thumbnails);
    EXPECT_EQ(back.moved, 12.5);
    EXPECT_FALSE(path.empty());

    // The record's line leaves the report's fields out.
    const std::string line = outcome_line(o);
    EXPECT_EQ(line.find("thumbnails"), std::string::npos);
    EXPECT_EQ(line.find("kept_"), std::string::npos);
    FileOutcome applied;
    ASSERT_TRUE(outcome_read(line, &applied));
    EXPECT_TRUE(same(applied.adjust.decisions, d));
    o.engine = false;
    const std::string none = outcome_line(o);
    EXPECT_NE(none.find("\"decisions\":null}"), std::string::npos) << none;
    EXPECT_EQ(none.find("black_level"), std::string::npos);
    ASSERT_TRUE(outcome_read(none, &applied));
    EXPECT_FALSE(applied.engine);

    for (auto [from, to] :
         {std::pair<const char*, const char*>{"\"shadow_gamma\":1.2", "\"shadow_gamma\":2.2"},
          {"\"saturation_gamma\":0.8", "\"saturation_gamma\":-0.8"},
          {"\"balance_gains\":[1,", "\"balance_gains\":[0.5,"},
          {"\"saturation_boost\":true", "\"saturation_boost\":1"},
          {"\"width\":6000", "\"width\":\"6000\""},
          {"\"source\":", "\"sources\":"}}) {
        std::string bad = line;
        const std::size_t at = bad.find(from);
        ASSERT_NE(at, std::string::npos) << from << "\n" << line;
        bad.replace(at, std::strlen(from), to);
        EXPECT_FALSE(outcome_read(bad, &applied)) << bad;
    }
}
