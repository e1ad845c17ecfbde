// The program with two controls that only tests have, read from the
// environment: QUENFIX_TEST_CRASH="stage:text" makes the process die
// (abort) when a file whose name holds text reaches the stage ("loading",
// "correcting", "saving", or "writing" once its temporary file exists);
// QUENFIX_TEST_STOP="stage:text" stops it there instead (SIGSTOP), as a
// hung library or a stopped worker would;
// QUENFIX_TEST_SEQUENTIAL=1 processes the files one at a time in the one
// process, with no workers: the batch's reference.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/stage_hook.h"
#include "frontend/command_line.h"

namespace {

std::string crash_stage, crash_text;
bool stop_instead = false;

void crash_at(quenfix::Stage stage, const char* name) {
    if (crash_stage != quenfix::stage_name(stage) || !std::strstr(name, crash_text.c_str())) return;
    if (stop_instead)
        std::raise(SIGSTOP);
    else
        std::abort();
}

} // namespace

int main(int argc, char** argv) {
    const char* crash = std::getenv("QUENFIX_TEST_CRASH");
    if (const char* stop = std::getenv("QUENFIX_TEST_STOP")) crash = stop, stop_instead = true;
    if (crash) {
        const std::string spec(crash);
        const std::size_t colon = spec.find(':');
        crash_stage = spec.substr(0, colon);
        crash_text = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
        quenfix::stage_hook = crash_at;
    }
    const bool sequential = std::getenv("QUENFIX_TEST_SEQUENTIAL") != nullptr;
    return quenfix::quenfix_main(argc, argv, !sequential);
}
