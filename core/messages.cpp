/*
 * Passes each text to the sink if one is set, or else to the current output or error stream. The
 * public functions pick the stream and apply the silent and verbose options, which errors and
 * library text ignore. They all end in write_text, so a new sink or stream holds from the next
 * text on. Library text waits in a string until it is flushed.
 */
#include "core/messages.h"

#include <ctime>
#include <string>

#include "core/run_options.h"

namespace quenfix {

namespace {

MessageStreams streams{stdout, stderr};
MessageSink sink = nullptr;
std::string held_library_text;

bool verbose_on() {
    return run_options.verbose && !run_options.silent;
}

void write_text(std::FILE* stream, const char* text) {
    if (sink) {
        sink(stream == streams.err ? message_error : message_out, text);
        return;
    }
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

void msg_library(const char* text) {
    held_library_text += text;
    held_library_text += '\n';
}

void msg_library_flush() {
    if (held_library_text.empty()) return;
    // Everything held goes out as one text, so a sink receives it in a single call.
    write_text(streams.err, held_library_text.c_str());
    held_library_text.clear();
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
