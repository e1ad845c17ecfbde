// The fixture that the codec suites share: a scratch folder, run options
// reset to three worker threads, and a way to put a file into the folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/run_options.h"
#include "tests/test_support.h"

namespace qtest {

class CodecTest : public ::testing::Test {
  protected:
    TempDir dir;
    void SetUp() override {
        quenfix::run_options = quenfix::RunOptions{};
        quenfix::run_options.threads = 3;
    }
    void TearDown() override { quenfix::run_options = quenfix::RunOptions{}; }
    std::string put(const std::string& name, const bytes& data) {
        write_bytes(dir / name, data);
        return dir / name;
    }
};

} // namespace qtest
