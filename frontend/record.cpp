#include "frontend/record.h"

#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/buffers.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"
#include "frontend/output_name.h"
#include "imageio/safe_write.h"

namespace quenfix {

namespace {

// ---- writing

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = at(i);
    std::size_t n = 0;
    unsigned low = 0x80, high = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    if (n == 0 || i + n > s.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

// A name as JSON text: UTF-8 as it is, and each byte that is no part of
// well-formed UTF-8 as \udcXX (as Python's os.fsdecode), so that every
// line is JSON and the bytes read back.
void put_text(std::string* out, std::string_view s) {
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
            std::snprintf(hex, sizeof hex, "\\udc%02x", c);
            out->append(hex);
        } else {
            out->push_back(char(c));
        }
        ++i;
    }
    out->push_back('"');
}

void put_number(std::string* out, double v) {
    if (!std::isfinite(v)) { // JSON has no such number
        out->append("null");
        return;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v); // reads back to the same double
    out->append(text);
}

void put_triple(std::string* out, const double v[3]) {
    out->push_back('[');
    for (int c = 0; c < 3; ++c) {
        if (c) out->push_back(',');
        put_number(out, v[c]);
    }
    out->push_back(']');
}

const char* status_word(int status) {
    switch (status) {
    case 0:
        return "written";
    case 1:
        return "failed";
    case 2:
        return "skipped";
    default:
        return "not done";
    }
}

// ---- reading: the JSON of a record's lines (objects, arrays, strings,
// numbers, true, false, null)

struct Value {
    enum Kind { none, boolean, number, text, array, object } kind = none;
    bool flag = false;
    double num = 0;
    std::string str;
    std::vector<Value> items;
    std::map<std::string, Value> fields;
};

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
        return std::isfinite(*out);
    }
    bool literal(std::string_view word) {
        if (s.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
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
    bool value(Value* v) {
        if (++depth > 16) return false;
        space();
        bool ok = false;
        if (at >= s.size()) {
            ok = false;
        } else if (s[at] == '{') {
            v->kind = Value::object;
            ++at;
            space();
            ok = true;
            if (at < s.size() && s[at] == '}') {
                ++at;
            } else {
                for (;;) {
                    space();
                    std::string key;
                    Value item;
                    space();
                    if (!string(&key)) return false;
                    space();
                    if (at >= s.size() || s[at++] != ':' || !value(&item)) return false;
                    v->fields[key] = std::move(item);
                    space();
                    if (at < s.size() && s[at] == ',') {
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
            v->kind = Value::array;
            ++at;
            space();
            ok = true;
            if (at < s.size() && s[at] == ']') {
                ++at;
            } else {
                for (;;) {
                    Value item;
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
            v->kind = Value::text;
            ok = string(&v->str);
        } else if (literal("true") || literal("false")) {
            v->kind = Value::boolean;
            v->flag = s[at - 2] == 'u'; // "true", not "false"
            ok = true;
        } else if (literal("null")) {
            ok = true;
        } else {
            ok = number(&v->num);
            v->kind = Value::number;
        }
        --depth;
        return ok;
    }
};

bool triple(const Value& v, double out[3]) {
    if (v.kind != Value::array || v.items.size() != 3) return false;
    for (int c = 0; c < 3; ++c) {
        if (v.items[std::size_t(c)].kind != Value::number) return false;
        out[c] = v.items[std::size_t(c)].num;
    }
    return true;
}

// A line's decisions; false when the line is no record's line. has is set
// when the line holds decisions (the engine ran for its source).
bool read_line(std::string_view line, std::string* source, std::string* path, Decisions* d,
               bool* has) {
    Parser p{line};
    Value v;
    if (!p.value(&v) || v.kind != Value::object) return false;
    p.space();
    if (p.at != line.size()) return false;
    const auto src = v.fields.find("source");
    if (src == v.fields.end() || src->second.kind != Value::text) return false;
    *source = src->second.str;
    // The resolved path, which records of earlier versions lack.
    const auto resolved = v.fields.find("path");
    if (resolved != v.fields.end() && resolved->second.kind != Value::text) return false;
    path->clear();
    if (resolved != v.fields.end()) *path = resolved->second.str;
    const auto dec = v.fields.find("decisions");
    *has = dec != v.fields.end() && dec->second.kind == Value::object;
    if (!*has) return dec == v.fields.end() || dec->second.kind == Value::none;
    const auto& f = dec->second.fields;
    auto number = [&f](const char* key, double* out) {
        const auto it = f.find(key);
        if (it == f.end() || it->second.kind != Value::number) return false;
        *out = it->second.num;
        return true;
    };
    auto three = [&f](const char* key, double* out) {
        const auto it = f.find(key);
        return it != f.end() && triple(it->second, out);
    };
    const auto boost = f.find("saturation_boost");
    if (!three("shadow_cast", d->shadow_cast) || !three("highlight_cast", d->highlight_cast) ||
        !three("dark_ref", d->dark_ref) || !three("bright_ref", d->bright_ref) ||
        !three("balance_gains", d->balance_gain) || !number("shadow_gamma", &d->shadow_gamma) ||
        !number("saturation_gamma", &d->sat_gamma) || boost == f.end() ||
        boost->second.kind != Value::boolean)
        return false;
    // Each decision within what the engine can decide: anything else is no
    // record of this program's (or a damaged one).
    auto within = [](const double* v, int n, double low, double high) {
        for (int k = 0; k < n; ++k)
            if (!(v[k] >= low && v[k] <= high)) return false;
        return true;
    };
    if (!within(d->shadow_cast, 3, 0, 1) || !within(d->highlight_cast, 3, 0, 1) ||
        !within(d->dark_ref, 3, 0, 1) || !within(d->bright_ref, 3, 0, 1) ||
        !within(&d->shadow_gamma, 1, 0.6666666666666666, 1.5) ||
        !(d->sat_gamma > 0 && d->sat_gamma <= 1) ||
        // the brightest channel's white over the darkest's, at most 1 over
        // linear(1/255)
        !within(d->balance_gain, 3, 1, 4096))
        return false;
    d->boosted = boost->second.flag;
    d->flags = 0;
    const auto modes = v.fields.find("modes");
    if (modes != v.fields.end() && modes->second.kind == Value::array)
        for (const Value& m : modes->second.items)
            if (m.kind == Value::text && m.str == "balance") d->flags |= engine_balance;
    return true;
}

// source -> its line's decisions, none where the engine did not run for it
std::map<std::string, std::optional<Decisions>> applied;
// The lines by their resolved path, and their sources as recorded.
std::map<std::string, std::string> applied_paths;
std::vector<std::string> applied_sources;
bool one_line = false; // the record is a reference shot's: applied to every source
// In a worker: the decisions the batch sent with the file (the record itself
// is read only by the batch).
bool job_given = false;
std::optional<Decisions> job_decisions;
// A line longer than this is no record's line (one holds a name and some
// twenty numbers).
constexpr std::size_t max_record_line = std::size_t(1) << 20;

} // namespace

bool record_wanted() {
    return run_options.record[0] != '\0';
}

std::string record_line(const ReportEntry& e) {
    std::string out = "{\"source\":";
    put_text(&out, e.name);
    out += ",\"path\":";
    put_text(&out, path_key(e.name));
    out += ",\"output\":";
    put_text(&out, e.output);
    out += ",\"status\":";
    put_text(&out, status_word(e.status));
    out += ",\"error\":";
    put_text(&out, e.error);
    out += ",\"format_in\":";
    put_text(&out, e.format_in);
    out += ",\"format_out\":";
    put_text(&out, e.format_out);
    out += ",\"width\":" + std::to_string(e.width) + ",\"height\":" + std::to_string(e.height) +
           ",\"bits\":" + std::to_string(e.bits);
    out += ",\"modes\":[";
    bool first = true;
    for (const auto& [on, word] : {std::pair{run_options.autoadjust != 0, "autoadjust"},
                                   std::pair{run_options.keepcolors != 0, "keepcolors"},
                                   std::pair{run_options.balance != 0, "balance"},
                                   std::pair{run_options.keeptones != 0, "keeptones"},
                                   std::pair{run_options.apply[0] != '\0', "applied"}}) {
        if (!on) continue;
        if (!first) out.push_back(',');
        put_text(&out, word);
        first = false;
    }
    out +=
        "],\"strength\":" + std::to_string(run_options.strength < 0 ? 100 : run_options.strength);
    if (!e.engine) return out + ",\"decisions\":null}";
    out += ",\"black_level\":" + std::to_string(e.black) +
           ",\"white_level\":" + std::to_string(e.white);
    const Decisions& d = e.decisions;
    out += ",\"decisions\":{\"shadow_cast\":";
    put_triple(&out, d.shadow_cast);
    out += ",\"highlight_cast\":";
    put_triple(&out, d.highlight_cast);
    out += ",\"dark_ref\":";
    put_triple(&out, d.dark_ref);
    out += ",\"bright_ref\":";
    put_triple(&out, d.bright_ref);
    out += ",\"shadow_gamma\":";
    put_number(&out, d.shadow_gamma);
    out += std::string(",\"saturation_boost\":") + (d.boosted ? "true" : "false");
    out += ",\"saturation_gamma\":";
    put_number(&out, d.sat_gamma);
    out += ",\"balance_gains\":";
    put_triple(&out, d.balance_gain);
    return out + "}}";
}

namespace {
void unlock_record();
}

int record_write(const std::vector<ReportEntry>& entries) {
    std::string text;
    for (const ReportEntry& e : entries)
        text += record_line(e) + "\n";
    const int rc = write_whole_file(
        run_options.record, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    unlock_record();
    return rc;
}

namespace {

// The lock beside the record, held (flock) from the start of the run until
// the record is written, then removed.
int lock_fd = -1;
std::string lock_path;

bool lock_record(const std::string& record) {
    const std::string path = record + ".lock";
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return true; // a folder that takes no lock: the run goes on as before
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        // The lock counts only while its name is still this file: a run
        // that ended has removed it, and a third may have made a new one.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock_fd = fd;
            lock_path = path;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void unlock_record() {
    if (lock_fd < 0) return;
    ::unlink(lock_path.c_str());
    ::close(lock_fd);
    lock_fd = -1;
}

} // namespace

int record_prepare(const std::vector<std::string>& sources) {
    if (!record_wanted()) return status_ok;
    const std::string record = run_options.record;
    auto refuse = [&record](const char* why) {
        msg_error("error: record ");
        msg_error(record.c_str());
        msg_error(why);
        return status_failed;
    };
    const std::string key = path_key(record);
    for (const std::string& source : sources) {
        char output[text_capacity];
        if (path_key(source) == key ||
            (build_output_name(source.c_str(), output) == status_ok && path_key(output) == key))
            return refuse(" is a source or an output of the run\n");
    }
    // It replaces only a record: an empty file or one whose first line is one.
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0) {
        char head[12] = {};
        file_ptr f = S_ISREG(st.st_mode) ? open_file(record.c_str(), "rb") : nullptr;
        const std::size_t got = f ? std::fread(head, 1, 11, f.get()) : 0;
        if (!S_ISREG(st.st_mode) || (got > 0 && std::strncmp(head, "{\"source\":", 10) != 0))
            return refuse(" is not a record of quenfix, not replaced\n");
    }
    // Its folder must take it, as an output folder must: a run that could
    // not write its record at the end would have processed every file.
    const std::size_t slash = record.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : record.substr(0, slash);
    struct stat fst {};
    const char* why = ::stat(folder.c_str(), &fst) != 0       ? " does not exist\n"
                      : !S_ISDIR(fst.st_mode)                 ? " is not a folder\n"
                      : ::access(folder.c_str(), W_OK | X_OK) ? " cannot be written\n"
                                                              : nullptr;
    if (why) {
        refuse(" cannot be written\n");
        msg_error(("error: the record's folder " + folder + why).c_str());
        return status_failed;
    }
    // One run at a time writes a record: a second would lose the first's
    // lines when it replaces the file.
    if (!lock_record(record)) return refuse(" is in use by another run\n");
    return status_ok;
}

int apply_load(const char* path) {
    applied.clear();
    applied_paths.clear();
    applied_sources.clear();
    one_line = false;
    byte_buffer data;
    std::size_t size = 0;
    if (read_file_bytes(path, &data, &size) != 0) {
        msg_error("error: the record ");
        msg_error(path);
        msg_error(" cannot be read\n");
        return status_failed;
    }
    const std::string_view all(reinterpret_cast<const char*>(data.get()), size);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        ++lines;
        std::string source, resolved;
        Decisions d;
        bool has = false;
        if (line.size() > max_record_line || !read_line(line, &source, &resolved, &d, &has)) {
            msg_error("error: the record ");
            msg_error(path);
            msg_error(" is malformed at line ");
            msg_error_number(int(lines));
            msg_error("\n");
            return status_failed;
        }
        applied[source] = has ? std::optional<Decisions>(d) : std::nullopt;
        if (!resolved.empty()) applied_paths[resolved] = source;
        applied_sources.push_back(source);
    }
    if (lines == 0) {
        msg_error("error: the record ");
        msg_error(path);
        msg_error(" holds no line\n");
        return status_failed;
    }
    one_line = lines == 1;
    return status_ok;
}

bool apply_wanted() {
    return run_options.apply[0] != '\0';
}

const Decisions* apply_decisions_for(const std::string& source) {
    if (job_given) return job_decisions ? &*job_decisions : nullptr;
    auto decisions = [](std::map<std::string, std::optional<Decisions>>::const_iterator it) {
        return it != applied.end() && it->second ? &*it->second : nullptr;
    };
    // A one-line record is applied to every source.
    if (one_line) return decisions(applied.begin());
    // The name as given; else the same file, however it is named now.
    auto it = applied.find(source);
    if (it != applied.end()) return decisions(it);
    const auto same = applied_paths.find(path_key(source));
    if (same != applied_paths.end()) return decisions(applied.find(same->second));
    // A file of a named folder: its path below the folder, when exactly one
    // line's source ends so (the folder moved, or was recorded by another
    // name).
    const std::size_t offset = tree_offset(source);
    if (offset == 0 || offset >= source.size()) return nullptr;
    std::string below(1, '/');
    below.append(source, offset, std::string::npos);
    const std::string* found = nullptr;
    for (const std::string& s : applied_sources)
        if (s.size() >= below.size() &&
            s.compare(s.size() - below.size(), below.size(), below) == 0) {
            if (found && *found != s) return nullptr; // more than one: none is taken
            found = &s;
        }
    return found ? decisions(applied.find(*found)) : nullptr;
}

void apply_take_job(const Decisions* decisions) {
    job_given = true;
    job_decisions = decisions ? std::optional<Decisions>(*decisions) : std::nullopt;
}

} // namespace quenfix
