// The fixture that the codec suites share: a scratch folder, run options
// reset to three worker threads, and a way to put a file into the folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/image_state.h"
#include "core/run_options.h"
#include "imageio/registry.h"
#include "tests/test_support.h"

namespace qtest {

// Holds rgb (w x h triples) as the loaded picture: grey at depth 8, else RGB,
// at 72 dpi.
inline void hold_picture(int w, int h, const bytes& rgb, int depth) {
    using quenfix::image_state;
    image_state.buffer = quenfix::alloc_bytes(rgb.size());
    std::copy(rgb.begin(), rgb.end(), image_state.buffer.get());
    image_state.width = w;
    image_state.height = h;
    image_state.color_depth = image_state.bmp_bit_count = depth;
    image_state.color_type = depth == 8 ? quenfix::color_grey : quenfix::color_rgb;
    image_state.resolution_x = image_state.resolution_y = 2835;
    image_state.resolution_known = 1;
}

class CodecTest : public ::testing::Test {
  protected:
    TempDir dir;
    void SetUp() override {
        quenfix::run_options = quenfix::RunOptions{};
        quenfix::run_options.threads = 3;
    }
    void TearDown() override { quenfix::run_options = quenfix::RunOptions{}; }
    // Loads a file by its contents, dropping what was held.
    int load(const std::string& path) {
        quenfix::image_state.buffer.reset();
        return quenfix::load_image(path.c_str());
    }
    // The held colour bytes, and the alpha plane after them when asked.
    bytes pixels(bool alpha) const {
        const std::size_t n =
            std::size_t(quenfix::image_state.width) * std::size_t(quenfix::image_state.height);
        const std::uint8_t* b = quenfix::image_state.buffer.get();
        return bytes(b, b + (alpha ? 4 : 3) * n);
    }
    std::string put(const std::string& name, const bytes& data) {
        write_bytes(dir / name, data);
        return dir / name;
    }
};

} // namespace qtest
