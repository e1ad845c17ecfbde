// The program with two controls that only tests have, read from the
// environment: QUENFIX_TEST_CRASH="stage:text" makes the process die
// (abort) when a file whose name holds text reaches the stage ("loading",
// "correcting", "saving", or "writing" once its temporary file exists);
// QUENFIX_TEST_SEQUENTIAL=1 processes the files one at a time in the one
// process, with no workers: the batch's reference.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/stage_hook.h"
#include "frontend/command_line.h"

namespace {

std::string crash_stage, crash_text;

void crash_at(const char* stage, const char* name) {
    if (crash_stage == stage && std::strstr(name, crash_text.c_str())) std::abort();
}

} // namespace

int main(int argc, char** argv) {
    if (const char* crash = std::getenv("QUENFIX_TEST_CRASH")) {
        const std::string spec(crash);
        const std::size_t colon = spec.find(':');
        crash_stage = spec.substr(0, colon);
        crash_text = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
        quenfix::stage_hook = crash_at;
    }
    const bool sequential = std::getenv("QUENFIX_TEST_SEQUENTIAL") != nullptr;
    return quenfix::quenfix_main(argc, argv, !sequential);
}
