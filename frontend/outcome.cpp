/*
 * Writes a file's outcome as one line of JSON and reads such a line back, both driven by the same
 * two tables of keys and member pointers. outcome_line() walks the fields in table order and
 * leaves out those that do not apply; outcome_read() looks up each key of the table, so the order
 * within a line does not matter and unknown keys are ignored. The nested objects and arrays have
 * put and read functions that must agree with each other. A field of the wrong kind fails the
 * whole line, perhaps after some members were already set.
 */
#include "frontend/outcome.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "frontend/json.h"
#include "frontend/output_name.h"

namespace quenfix {

namespace {

// The engine's decisions, in the order of the record's "decisions" object.
// A new decision is a member of Decisions and one row here: the record's
// writer and reader and the batch's wire all follow this table. Each value
// must lie in [low, high] to be read (what the engine can decide).
struct DecisionField {
    // Exactly one of the three member pointers is set in each row, and it decides both how the
    // value is written and what kind is expected.
    const char* key;
    double (Decisions::*triple)[3];
    double Decisions::*number;
    bool Decisions::*flag;
    double low, high;
};
// The least positive double as an inclusive lower end, so that a saturation_gamma of 0 is refused
// and a number above it, up to 1, passes.
constexpr double above_zero = std::numeric_limits<double>::denorm_min();
// The order here is the order in the record. read_decisions() demands every row, so a row added
// here makes a record unreadable if its decisions object lacks that key.
constexpr DecisionField decision_fields[] = {
    {"shadow_cast", &Decisions::shadow_cast, nullptr, nullptr, 0, 1},
    {"highlight_cast", &Decisions::highlight_cast, nullptr, nullptr, 0, 1},
    {"dark_ref", &Decisions::dark_ref, nullptr, nullptr, 0, 1},
    {"bright_ref", &Decisions::bright_ref, nullptr, nullptr, 0, 1},
    {"shadow_gamma", nullptr, &Decisions::shadow_gamma, nullptr, 0.6666666666666666, 1.5},
    {"saturation_boost", nullptr, nullptr, &Decisions::boosted, 0, 1},
    {"saturation_gamma", nullptr, &Decisions::sat_gamma, nullptr, above_zero, 1},
    // the brightest channel's white over the darkest's, at most 1 over
    // linear(1/255)
    {"balance_gains", &Decisions::balance_gain, nullptr, nullptr, 1, 4096},
};

// The outcome's own fields, in the order of the record's line; the wire
// ones follow a record's fields only on the way from a worker to the batch.
enum class Kind {
    text,        // a string member
    integer,     // an int member
    status,      // the status as a word
    path,        // the source's resolved path (written, read apart)
    modes,       // the modes as an array of words
    level,       // an int of the engine's summary, where the engine ran
    region,      // where the engine measured, where it did (not with --apply)
    decisions,   // the decisions object, or null
    wire_flag,   // a bool member, for the report
    wire_end,    // a bool of the engine's summary, for the report
    wire_number, // a double member, for the report
    deflicker,   // the file's place in a --deflicker series and its gains
    series       // what --deflicker's first pass measured, for the batch
};
// Only the pointer that belongs to the kind is set, and the switches in outcome_line() and
// outcome_read() follow it without a test, so kind and pointer must match. Kinds such as path or
// region have no pointer and are handled by name.
struct OutcomeField {
    const char* key;
    Kind kind;
    std::string FileOutcome::*text = nullptr;
    int FileOutcome::*integer = nullptr;
    int AdjustSummary::*level = nullptr;
    bool FileOutcome::*flag = nullptr;
    bool AdjustSummary::*end = nullptr;
    double FileOutcome::*number = nullptr;
};
// The pointers are filled by position, so the nullptr entries are needed to reach the right one:
// level is the fifth item of a row, number the eighth.
const OutcomeField outcome_fields[] = {
    {"source", Kind::text, &FileOutcome::name},
    {"path", Kind::path},
    {"output", Kind::text, &FileOutcome::output},
    {"status", Kind::status},
    {"error", Kind::text, &FileOutcome::error},
    {"format_in", Kind::text, &FileOutcome::format_in},
    {"format_out", Kind::text, &FileOutcome::format_out},
    {"width", Kind::integer, nullptr, &FileOutcome::width},
    {"height", Kind::integer, nullptr, &FileOutcome::height},
    {"bits", Kind::integer, nullptr, &FileOutcome::bits},
    {"modes", Kind::modes},
    {"strength", Kind::integer, nullptr, &FileOutcome::strength},
    {"black_level", Kind::level, nullptr, nullptr, &AdjustSummary::black_level},
    {"white_level", Kind::level, nullptr, nullptr, &AdjustSummary::white_level},
    {"region", Kind::region},
    {"decisions", Kind::decisions},
    {"deflicker", Kind::deflicker},
    {"kept_highlight", Kind::wire_end, nullptr, nullptr, nullptr, nullptr,
     &AdjustSummary::kept_highlight},
    {"kept_shadow", Kind::wire_end, nullptr, nullptr, nullptr, nullptr,
     &AdjustSummary::kept_shadow},
    {"thumbnails", Kind::wire_flag, nullptr, nullptr, nullptr, &FileOutcome::thumbnails},
    {"moved", Kind::wire_number, nullptr, nullptr, nullptr, nullptr, nullptr, &FileOutcome::moved},
    {"series", Kind::series},
};

// A new wire kind must be added here, or it would appear in the written record as well.
bool wire_only(Kind k) {
    return k == Kind::wire_flag || k == Kind::wire_end || k == Kind::wire_number ||
           k == Kind::series;
}

void put_deflicker(std::string* out, const SeriesGain& g) {
    out->append("{\"window\":");
    out->append(std::to_string(g.window));
    out->append(",\"scene\":");
    out->append(std::to_string(g.scene));
    out->append(g.cut ? ",\"cut\":true" : ",\"cut\":false");
    out->append(",\"log_mean\":");
    json_put_triple(out, g.log_mean);
    out->append(",\"target\":");
    json_put_triple(out, g.target);
    out->append(",\"ln_gain\":");
    json_put_triple(out, g.ln_gain);
    out->push_back('}');
}

bool read_triple(const JsonValue& v, const char* key, double out[3]) {
    const auto it = v.fields.find(key);
    if (it == v.fields.end() || it->second.kind != JsonValue::array || it->second.items.size() != 3)
        return false;
    for (std::size_t c = 0; c < 3; ++c) {
        if (it->second.items[c].kind != JsonValue::number) return false;
        out[c] = it->second.items[c].num;
    }
    return true;
}

bool read_deflicker(const JsonValue& v, SeriesGain* g) {
    if (v.kind != JsonValue::object) return false;
    const auto window = v.fields.find("window"), scene = v.fields.find("scene"),
               cut = v.fields.find("cut");
    // All six members are required; a missing one fails the object, unlike most of the outcome's
    // own fields.
    if (window == v.fields.end() || window->second.kind != JsonValue::number ||
        scene == v.fields.end() || scene->second.kind != JsonValue::number ||
        cut == v.fields.end() || cut->second.kind != JsonValue::boolean ||
        !read_triple(v, "log_mean", g->log_mean) || !read_triple(v, "target", g->target) ||
        !read_triple(v, "ln_gain", g->ln_gain))
        return false;
    // A gain of at most a stop either way, as a series' are.
    const double stop = std::log(2.0) * (1 + 1e-12);
    // The small slack in stop, a factor of 1 + 1e-12 on about 0.693, lets a gain that sits at the
    // limit pass in spite of rounding.
    for (double a : g->ln_gain)
        if (!(a >= -stop && a <= stop)) return false;
    g->window = int(window->second.num);
    g->scene = int(scene->second.num);
    g->cut = cut->second.flag;
    return true;
}

// The series statistics as integers (every one below 2^53, so the wire's
// doubles carry them exactly): the channel sums, the pixels, the cells.
void put_series(std::string* out, const SeriesStats& s) {
    // Each number brings its own comma, so the array must begin with one written without it, the
    // kept mark.
    auto put = [out](std::uint64_t v) {
        out->push_back(',');
        out->append(std::to_string(v));
    };
    out->append(s.kept ? "[1" : "[0");
    for (std::uint64_t v : s.sum)
        put(v);
    put(s.pixels);
    for (const auto& cell : s.cells)
        for (std::uint64_t v : cell)
            put(v);
    out->push_back(']');
}

bool read_series(const JsonValue& v, SeriesStats* s) {
    // Five leading numbers (kept, three sums, pixels) and four for each of 64 cells make 261; any
    // other length is refused, which also keeps next() within the array.
    if (v.kind != JsonValue::array || v.items.size() != 5 + 4 * deflicker_cells) return false;
    std::size_t k = 0;
    auto next = [&](std::uint64_t* out) {
        const JsonValue& x = v.items[k++];
        // 9007199254740992 is 2^53, up to which a double holds every integer; the bound also keeps
        // the cast in range.
        if (x.kind != JsonValue::number || !(x.num >= 0 && x.num < 9007199254740992.0))
            return false;
        *out = std::uint64_t(x.num);
        return true;
    };
    std::uint64_t kept = 0;
    bool ok =
        next(&kept) && next(&s->sum[0]) && next(&s->sum[1]) && next(&s->sum[2]) && next(&s->pixels);
    // Must run in the order put_series() wrote: cell by cell, four numbers each. After a failure
    // ok stays false and nothing more is read.
    for (auto& cell : s->cells)
        for (std::uint64_t& c : cell)
            ok = ok && next(&c);
    s->kept = kept != 0;
    return ok;
}

const struct {
    OutcomeMode mode;
    const char* word;
} mode_words[] = {{mode_autoadjust, "autoadjust"},
                  {mode_keepcolors, "keepcolors"},
                  {mode_balance, "balance"},
                  {mode_keeptones, "keeptones"},
                  {mode_applied, "applied"}};

// Indexed by status + 1, so -1 is "not done" and 0 is "written".
const char* const status_words[] = {"not done", "written", "failed", "skipped"};

const char* status_word(int status) {
    // Any status outside 0 to 2 is written as "not done", so it reads back as -1.
    return status >= 0 && status <= 2 ? status_words[status + 1] : status_words[0];
}

void put_decisions(std::string* out, const Decisions& d) {
    char sep = '{';
    for (const DecisionField& f : decision_fields) {
        out->push_back(sep);
        sep = ',';
        json_put_text(out, f.key);
        out->push_back(':');
        if (f.triple)
            json_put_triple(out, d.*f.triple);
        else if (f.number)
            json_put_number(out, d.*f.number);
        else
            out->append(d.*f.flag ? "true" : "false");
    }
    out->push_back('}');
}

bool within(const double* v, int n, double low, double high) {
    // Written as a negated test so that a NaN, which fails both comparisons, is refused.
    for (int k = 0; k < n; ++k)
        if (!(v[k] >= low && v[k] <= high)) return false;
    return true;
}

bool read_decisions(const JsonValue& v, Decisions* d) {
    for (const DecisionField& f : decision_fields) {
        const auto it = v.fields.find(f.key);
        if (it == v.fields.end()) return false;
        const JsonValue& x = it->second;
        if (f.triple) {
            if (x.kind != JsonValue::array || x.items.size() != 3) return false;
            for (std::size_t c = 0; c < 3; ++c) {
                if (x.items[c].kind != JsonValue::number) return false;
                (d->*f.triple)[c] = x.items[c].num;
            }
            // Checked after storing, so a false return can leave refused values in *d.
            if (!within(d->*f.triple, 3, f.low, f.high)) return false;
        } else if (f.number) {
            if (x.kind != JsonValue::number || !within(&x.num, 1, f.low, f.high)) return false;
            d->*f.number = x.num;
        } else {
            if (x.kind != JsonValue::boolean) return false;
            d->*f.flag = x.flag;
        }
    }
    return true;
}

} // namespace

std::string outcome_line(const FileOutcome& o, bool wire) {
    std::string out;
    char sep = '{';
    for (const OutcomeField& f : outcome_fields) {
        if (wire_only(f.kind) && !wire) continue;
        // This test and the three after it leave the key out altogether; decisions differ, being
        // written as null when the engine did not run.
        if (f.kind == Kind::level && !o.engine) continue;
        if (f.kind == Kind::region && !(o.engine && o.adjust.measured)) continue;
        if (f.kind == Kind::deflicker && !o.in_series) continue;
        if (f.kind == Kind::series && !o.series.kept) continue;
        out.push_back(sep);
        sep = ',';
        json_put_text(&out, f.key);
        out.push_back(':');
        switch (f.kind) {
        case Kind::text:
            json_put_text(&out, o.*f.text);
            break;
        case Kind::integer:
            out += std::to_string(o.*f.integer);
            break;
        case Kind::status:
            json_put_text(&out, status_word(o.status));
            break;
        case Kind::path:
            // Derived from the name when the line is written; outcome_read() hands it back through
            // its own argument and does not store it in the outcome.
            json_put_text(&out, path_key(o.name));
            break;
        case Kind::modes: {
            // open turns into a comma after the first word, so it is still a bracket only when no
            // listed mode is set; then the bracket is written below and the result is [].
            char open = '[';
            for (const auto& m : mode_words)
                if (o.modes & m.mode) {
                    out.push_back(open);
                    open = ',';
                    json_put_text(&out, m.word);
                }
            if (open == '[') out.push_back('[');
            out.push_back(']');
            break;
        }
        case Kind::level:
            out += std::to_string(o.adjust.*f.level);
            break;
        case Kind::region: {
            const Region& r = o.adjust.region;
            // Four ints of at most 11 characters, three commas and two brackets make 49, plus the
            // terminating zero.
            char text[64];
            std::snprintf(text, sizeof text, "[%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
            out += text;
            break;
        }
        case Kind::decisions:
            if (o.engine)
                put_decisions(&out, o.adjust.decisions);
            else
                out += "null";
            break;
        case Kind::wire_flag:
            out += o.*f.flag ? "true" : "false";
            break;
        case Kind::wire_end:
            out += o.adjust.*f.end ? "true" : "false";
            break;
        case Kind::wire_number:
            json_put_number(&out, o.*f.number);
            break;
        case Kind::deflicker:
            put_deflicker(&out, o.gain);
            break;
        case Kind::series:
            put_series(&out, o.series);
            break;
        }
    }
    return out + "}";
}

// path may be null when the caller does not want it. Text and number members whose keys are absent
// keep what *o held before the call, so old values in a reused outcome survive.
bool outcome_read(std::string_view line, FileOutcome* o, std::string* path) {
    JsonValue v;
    if (!json_parse(line, &v) || v.kind != JsonValue::object) return false;
    const auto& all = v.fields;
    if (path) path->clear();
    o->engine = false;
    // Only the source is required, and the decisions where the engine ran:
    // records of earlier versions lack fields, and --apply needs no more.
    for (const OutcomeField& f : outcome_fields) {
        const auto it = all.find(f.key);
        if (it == all.end()) {
            if (f.kind == Kind::text && f.text == &FileOutcome::name) return false;
            continue;
        }
        const JsonValue& x = it->second;
        switch (f.kind) {
        case Kind::text:
        case Kind::path:
            if (x.kind != JsonValue::text) return false;
            if (f.kind == Kind::path) {
                if (path) *path = x.str;
            } else {
                o->*f.text = x.str;
            }
            break;
        case Kind::integer:
        case Kind::level:
            // The range is tested before the cast, because converting a double that an int cannot
            // hold is undefined. A fraction is cut off: 90.5 gives 90.
            if (x.kind != JsonValue::number || !within(&x.num, 1, -2147483648.0, 2147483647.0))
                return false;
            (f.kind == Kind::level ? o->adjust.*f.level : o->*f.integer) = int(x.num);
            break;
        case Kind::region: { // read back, not used: an applied record measures nothing
            if (x.kind != JsonValue::array || x.items.size() != 4) return false;
            int ends[4];
            for (std::size_t c = 0; c < 4; ++c) {
                // Whole numbers only: 12.5 differs from its floor of 12 and fails the line.
                if (x.items[c].kind != JsonValue::number ||
                    !within(&x.items[c].num, 1, 0, 2147483647.0) ||
                    x.items[c].num != std::floor(x.items[c].num))
                    return false;
                ends[c] = int(x.items[c].num);
            }
            o->adjust.region = Region{ends[0], ends[1], ends[2], ends[3]};
            // The line has no mark of its own for this: a region is written only where measured
            // was set, so its presence stands for it.
            o->adjust.measured = true;
            break;
        }
        case Kind::status:
            if (x.kind != JsonValue::text) return false;
            // A word that matches none of the three, such as "not done", leaves -1 and is no
            // failure.
            o->status = -1;
            for (int s = 0; s <= 2; ++s)
                if (x.str == status_word(s)) o->status = s;
            break;
        case Kind::modes:
            if (x.kind != JsonValue::array) return false;
            // Unknown words, and items that are not text, are passed over, so a line with a mode
            // not in mode_words still reads.
            o->modes = 0;
            for (const JsonValue& m : x.items)
                for (const auto& w : mode_words)
                    if (m.kind == JsonValue::text && m.str == w.word) o->modes |= w.mode;
            break;
        case Kind::decisions:
            // null leaves engine false, as set at the start, and the decision values as they were.
            if (x.kind == JsonValue::none) break;
            if (x.kind != JsonValue::object || !read_decisions(x, &o->adjust.decisions))
                return false;
            o->engine = true;
            break;
        case Kind::wire_flag:
        case Kind::wire_end:
            if (x.kind != JsonValue::boolean) return false;
            (f.kind == Kind::wire_flag ? o->*f.flag : o->adjust.*f.end) = x.flag;
            break;
        case Kind::deflicker:
            if (!read_deflicker(x, &o->gain)) return false;
            o->in_series = true;
            break;
        case Kind::series:
            if (!read_series(x, &o->series)) return false;
            break;
        case Kind::wire_number: // null: a number JSON has not
            if (x.kind != JsonValue::number && x.kind != JsonValue::none) return false;
            // An infinite or NaN double was written as null and comes back as 0.
            o->*f.number = x.kind == JsonValue::number ? x.num : 0;
            break;
        }
    }
    // The gains apply with the balance mode of the run that decided.
    o->adjust.decisions.flags = (o->modes & mode_balance) ? engine_balance : 0u;
    return true;
}

} // namespace quenfix
