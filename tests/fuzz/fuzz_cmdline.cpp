// The argument stage: the input is the argument list, one argument a line.
// Nothing is processed, so no file is ever written.
#include <string>
#include <vector>

#include "core/run_options.h"
#include "frontend/command_line.h"
#include "frontend/pipeline.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    std::vector<std::string> args{"quenfix"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else if (data[i] != 0) {
            current.push_back(char(data[i]));
        }
    }
    if (!current.empty()) args.push_back(current);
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
