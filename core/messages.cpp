#include "core/messages.h"

#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/run_options.h"

namespace quenfix {

namespace {

MessageStreams streams{stdout, stderr};
MessageSink sink = nullptr;
std::vector<std::string> held_library_lines;
std::size_t library_lines_left_out = 0;
std::string held_reason;

bool verbose_on() {
    return run_options.verbose && !run_options.silent;
}

void write_text(std::FILE* stream, const char* text) {
    if (sink) {
        sink(stream == streams.err ? message_error : message_out, text);
        return;
    }
    // File names may hold control bytes that a terminal would obey.
    if (::isatty(::fileno(stream)) == 1)
        std::fputs(terminal_safe(text).c_str(), stream);
    else
        std::fputs(text, stream);
    std::fflush(stream);
}

void write_number(std::FILE* stream, int number) {
    // The longest int, -2147483648, takes 11 characters and the closing zero, so 16 are enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    write_text(stream, text);
}

} // namespace

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            if (c == '\n' || c == '\t')
                out += char(c);
            else
                escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence passes whole, but for the C1 controls (U+0080 to
        // U+009F); a byte of no sequence is escaped when it is a C1 control
        // of an 8-bit terminal.
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool valid = length > 0 && c < 0xF5 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            escape(c);
            escape(static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            if (c < 0xA0)
                escape(c);
            else
                out += char(c);
            ++i;
        }
    }
    return out;
}

// Returns the sink it replaces so that the caller can put it back; null returns to the streams.
MessageSink set_message_sink(MessageSink next) {
    const MessageSink previous = sink;
    sink = next;
    return previous;
}

// The silent and verbose options are not looked at here, so the text must have passed them before
// it was sent.
void msg_replay(MessageStream stream, const char* text) {
    write_text(stream == message_error ? streams.err : streams.out, text);
}

MessageStreams set_message_streams(MessageStreams next) {
    MessageStreams previous = streams;
    streams = next;
    return previous;
}

void msg_normal(const char* text) {
    if (!run_options.silent) write_text(streams.out, text);
}

// A few lines tell what went wrong; a file of a thousand broken tags should
// not bury the rest of the batch.
constexpr std::size_t most_library_lines = 12;

void msg_library(const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    // A damaged file can make a library say the same thing for every row.
    for (const std::string& held : held_library_lines)
        if (held == line) return;
    if (held_library_lines.size() < most_library_lines)
        held_library_lines.push_back(std::move(line));
    else
        ++library_lines_left_out;
}

void msg_library_flush(const char* name, bool failed) {
    const std::string head = (failed ? "error: file " : "file ") + std::string(name) + ": ";
    auto say = [&](const std::string& line) {
        if (failed)
            write_text(streams.err, (head + line + "\n").c_str());
        else
            msg_verbose((head + line + "\n").c_str());
    };
    for (const std::string& line : held_library_lines)
        say(line);
    if (library_lines_left_out > 0)
        say(std::to_string(library_lines_left_out) + " more messages of the libraries");
    held_library_lines.clear();
    library_lines_left_out = 0;
}

void msg_reason(const char* text) {
    held_reason = text;
}

std::string msg_take_reason() {
    std::string reason = std::move(held_reason);
    held_reason.clear();
    return reason;
}

void msg_error(const char* text) {
    write_text(streams.err, text);
}

void msg_error_number(int number) {
    write_number(streams.err, number);
}

void msg_verbose(const char* text) {
    if (!verbose_on()) return;
    // The first second of a file is not worth a prefix; from two seconds on
    // the prefix shows the elapsed time less one.
    const long elapsed = static_cast<long>(std::time(nullptr) - run_options.start_time);
    // After 1 second there is no prefix; after 5 seconds the text is preceded by "(4) ".
    if (elapsed >= 2) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "(%d) ", static_cast<int>(elapsed - 1));
        write_text(streams.out, prefix);
    }
    write_text(streams.out, text);
}

void msg_verbose_more(const char* text) {
    if (verbose_on()) write_text(streams.out, text);
}

void msg_verbose_number(int number) {
    if (verbose_on()) write_number(streams.out, number);
}

} // namespace quenfix
