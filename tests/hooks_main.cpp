// The program with two controls that only tests have, read from the
// environment: QUENFIX_TEST_CRASH="stage:text" makes the process die
// (abort) when a file whose name holds text reaches the stage ("loading",
// "correcting", "saving", or "writing" once its temporary file exists);
// QUENFIX_TEST_STOP="stage:text" stops it there instead (SIGSTOP), as a
// hung library or a stopped worker would;
// QUENFIX_TEST_SWAP="stage:folder:target" moves the folder aside (to
// folder.moved) and puts a link to target in its place when the first file
// reaches the stage, as a tree changing while it is walked;
// QUENFIX_TEST_THREADS="log:text:n" appends "file stage threads" to log at
// every stage of every file, and holds a file whose name holds text at its
// loading stage until the batch grants it n threads, every other file at
// its loading until that file's loading is logged (20 s at most each);
// QUENFIX_TEST_SEQUENTIAL=1 processes the files one at a time in the one
// process, with no workers: the batch's reference.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/run_options.h"
#include "core/stage_hook.h"
#include "frontend/command_line.h"
#include "frontend/worker.h"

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

std::string swap_stage, swap_folder, swap_target;
void (*next_hook)(quenfix::Stage, const char*) = nullptr;

void swap_at(quenfix::Stage stage, const char* name) {
    if (!swap_stage.empty() && swap_stage == quenfix::stage_name(stage)) {
        swap_stage.clear(); // once
        if (std::rename(swap_folder.c_str(), (swap_folder + ".moved").c_str()) != 0 ||
            ::symlink(swap_target.c_str(), swap_folder.c_str()) != 0)
            std::abort();
    }
    if (next_hook) next_hook(stage, name);
}

std::string threads_log, held_text;
int held_until = 0;
void (*hook_before_threads)(quenfix::Stage, const char*) = nullptr;

void log_threads(quenfix::Stage stage, const char* name) {
    if (hook_before_threads) hook_before_threads(stage, name);
    const char* slash = std::strrchr(name, '/');
    if (std::FILE* log = std::fopen(threads_log.c_str(), "a")) {
        std::fprintf(log, "%s %s %d\n", slash ? slash + 1 : name, quenfix::stage_name(stage),
                     quenfix::run_options.threads);
        std::fclose(log);
    }
    if (stage != quenfix::Stage::loading) return;
    const bool held = std::strstr(name, held_text.c_str()) != nullptr;
    auto logged = [] {
        bool seen = false;
        if (std::FILE* log = std::fopen(threads_log.c_str(), "r")) {
            char line[512];
            while (!seen && std::fgets(line, sizeof line, log))
                seen = std::strstr(line, held_text.c_str()) && std::strstr(line, " loading ");
            std::fclose(log);
        }
        return seen;
    };
    for (int waited = 0; waited < 4000; ++waited) {
        if (held ? quenfix::worker_thread_grant() >= held_until : logged()) break;
        ::usleep(5000);
    }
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
    if (const char* swap = std::getenv("QUENFIX_TEST_SWAP")) {
        const std::string spec(swap);
        const std::size_t a = spec.find(':'), b = spec.find(':', a + 1);
        swap_stage = spec.substr(0, a);
        swap_folder = spec.substr(a + 1, b - a - 1);
        swap_target = spec.substr(b + 1);
        next_hook = quenfix::stage_hook;
        quenfix::stage_hook = swap_at;
    }
    if (const char* threads = std::getenv("QUENFIX_TEST_THREADS")) {
        const std::string spec(threads);
        const std::size_t a = spec.find(':'), b = spec.find(':', a + 1);
        threads_log = spec.substr(0, a);
        held_text = spec.substr(a + 1, b - a - 1);
        held_until = std::atoi(spec.c_str() + b + 1);
        hook_before_threads = quenfix::stage_hook;
        quenfix::stage_hook = log_threads;
    }
    const bool sequential = std::getenv("QUENFIX_TEST_SEQUENTIAL") != nullptr;
    return quenfix::quenfix_main(argc, argv, !sequential);
}
