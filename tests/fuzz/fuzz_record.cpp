// The --apply record reader: the input is a record file. Whatever it holds,
// the reader takes it or says at which line it is malformed; the decisions
// it takes are looked up as a run would.
#include "frontend/record.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qfuzz::setup();
    const std::string& input = qfuzz::input_file(data, size, ".jsonl");
    if (quenfix::apply_load(input.c_str()) == 0)
        for (const char* source : {"a.jpg", "in/a.bmp", ""})
            quenfix::apply_decisions_for(source);
    return 0;
}
