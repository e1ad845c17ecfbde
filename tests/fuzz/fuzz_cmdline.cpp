// The argument stage: the input is the argument list, one argument a line.
// Nothing is processed, so no file is ever written. Folders named as
// sources are walked while the arguments are read, so sources are taken
// inside an empty folder of the target's own, and those that would leave
// it are dropped ("-R /" walked the whole file system).
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/run_options.h"
#include "frontend/command_line.h"
#include "frontend/pipeline.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    static char folder[] = "/tmp/quenfix-fuzz-cmdline-XXXXXX";
    static const bool made = [] {
        if (!::mkdtemp(folder)) return false;
        std::atexit([] { ::rmdir(folder); });
        return true;
    }();
    if (!made) std::abort();
    std::vector<std::string> args{"quenfix"};
    std::string current;
    // A source is taken inside the empty folder (libFuzzer reads its seed
    // files by relative paths, so the target does not change folder).
    auto take = [&] {
        if (current.empty() || current[0] == '-')
            args.push_back(current);
        else if (current.find('/') == std::string::npos && current.find("..") == std::string::npos)
            args.push_back(std::string(folder) + "/" + current);
        current.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            take();
        else if (data[i] != 0)
            current.push_back(char(data[i]));
    }
    if (!current.empty()) take();
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    const int threads = quenfix::run_options.threads;
    bool process = false;
    quenfix::parse_command_line(int(argv.size()), argv.data(), &process);
    quenfix::source_list.names.clear();
    quenfix::run_options.threads = threads;
    quenfix::run_options.verbose = 1;
    quenfix::run_options.silent = 0;
    return 0;
}
