// All console output. Normal and verbose text goes to standard output, errors
// to standard error; every write is flushed at once.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quenfix {

void msg_normal(const char* text);
void msg_error(const char* text);
void msg_error_number(int number);
void msg_verbose(const char* text); // with the elapsed-seconds prefix
void msg_verbose_more(const char* text);
void msg_verbose_number(int number);

// A codec library's own diagnostic (a warning or an error), held until the
// file it concerns is done, so that nothing a library says reaches a stream
// bare, without the file's name, or in the middle of a progress line.
void msg_library(const char* text);
// Writes what is held and forgets it: after a failed file's error line as
// its own "error: file NAME: TEXT" lines, else as "file NAME: TEXT" lines
// of the verbose trace.
void msg_library_flush(const char* name, bool failed);

// Why a reader failed, in a few words ("damaged or cut file"): held until
// the file's error line, which it follows as "error: file NAME: REASON".
void msg_reason(const char* text);
std::string msg_take_reason(); // the held reason, or "", and forgets it

// The streams behind the operations; tests point them at files.
struct MessageStreams {
    std::FILE* out;
    std::FILE* err;
};
MessageStreams set_message_streams(MessageStreams streams);

// Where every text goes instead of the streams while a sink is set (a batch
// worker sends each one to the process that prints them in order).
enum MessageStream { message_out = 1, message_error = 2 };
using MessageSink = void (*)(MessageStream stream, const char* text);
MessageSink set_message_sink(MessageSink sink);

// Writes a text that a sink received, to its stream as it stands.
void msg_replay(MessageStream stream, const char* text);

// The text as it is written to a terminal: control bytes (C0 but newline
// and tab, DEL, C1 alone or in UTF-8) as \xHH, so that a file name cannot
// move the cursor, change colours or set the window title; the rest of
// UTF-8 as it is. Streams that are no terminal get the bytes unchanged.
std::string terminal_safe(std::string_view text);

} // namespace quenfix
