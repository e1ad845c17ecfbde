// All console output. Normal and verbose text goes to standard output, errors
// to standard error; every write is flushed at once.
#pragma once

#include <cstdio>

namespace quenfix {

void msg_normal(const char* text);
void msg_error(const char* text);
void msg_error_number(int number);
void msg_verbose(const char* text); // with the elapsed-seconds prefix
void msg_verbose_more(const char* text);
void msg_verbose_number(int number);

// The streams behind the operations; tests point them at files.
struct MessageStreams {
    std::FILE* out;
    std::FILE* err;
};
MessageStreams set_message_streams(MessageStreams streams);

} // namespace quenfix
