#include "tests/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend/messages.h"
#include "frontend/pipeline.h"
#include "frontend/run_options.h"
#include "imageio/bytes.h"

namespace qtest {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quenfix-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

static std::string slurp(const std::string& path) {
    const bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

RunResult run_quenfix(const std::vector<std::string>& args, const std::string& cwd) {
    TempDir io;
    const std::string out_path = io / "out", err_path = io / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(in, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        static char program[] = QUENFIX_BINARY;
        argv.push_back(program);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

RunResult run_in_process(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const auto previous = quenfix::set_message_streams({out, err});
    std::vector<const char*> argv{"quenfix"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    quenfix::init_run_settings();
    RunResult r;
    r.status = quenfix::run_command_line(int(argv.size()), argv.data());
    quenfix::source_list.names.clear();
    quenfix::set_message_streams(previous);
    auto read_all = [](std::FILE* f) {
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
        std::fclose(f);
        return s;
    };
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

static bytes bmp_headers(int width, int height, int bits, std::size_t data_size,
                         std::uint32_t res_x, std::uint32_t res_y) {
    const std::size_t offset = bits == 8 ? 1078 : 54;
    bytes b(offset, 0);
    b[0] = 'B';
    b[1] = 'M';
    quenfix::put_le32(&b[2], std::uint32_t(offset + data_size));
    quenfix::put_le32(&b[10], std::uint32_t(offset));
    quenfix::put_le32(&b[14], 40);
    quenfix::put_le32(&b[18], std::uint32_t(width));
    quenfix::put_le32(&b[22], std::uint32_t(height));
    quenfix::put_le16(&b[26], 1);
    quenfix::put_le16(&b[28], std::uint16_t(bits));
    quenfix::put_le32(&b[34], std::uint32_t(data_size));
    quenfix::put_le32(&b[38], res_x);
    quenfix::put_le32(&b[42], res_y);
    return b;
}

bytes make_bmp24(int width, int height, const bytes& rgb, std::uint32_t res_x,
                 std::uint32_t res_y) {
    const std::size_t stride = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
    bytes b = bmp_headers(width, height, 24, stride * height, res_x, res_y);
    for (int i = 0; i < height; ++i) {
        const int y = height - 1 - i;
        bytes row(stride, 0);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) row[3 * x + c] = rgb[3 * (y * width + x) + 2 - c];
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

bytes make_bmp8(int width, int height, const bytes& grey, const bytes* palette) {
    const std::size_t stride = (std::size_t(width) + 3) & ~std::size_t(3);
    bytes b = bmp_headers(width, height, 8, stride * height, 2835, 2835);
    for (int k = 0; k < 256; ++k)
        for (int c = 0; c < 4; ++c)
            b[54 + 4 * k + c] = palette ? (*palette)[4 * k + c] : (c < 3 ? std::uint8_t(k) : 0);
    for (int i = 0; i < height; ++i) {
        const int y = height - 1 - i;
        bytes row(stride, 0);
        for (int x = 0; x < width; ++x) row[x] = grey[y * width + x];
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

bytes make_picture(int width, int height, unsigned seed) {
    bytes rgb(std::size_t(width) * height * 3);
    unsigned s = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            s = s * 1103515245u + 12345u;
            const int noise = int((s >> 16) % 17) - 8;
            const int base = 40 + (150 * y) / (height > 1 ? height - 1 : 1);
            const int r = base + 25 + (60 * x) / (width > 1 ? width - 1 : 1) + noise;
            const int g = base + 10 + noise;
            const int b = base - 15 + noise / 2;
            const std::size_t i = 3 * (std::size_t(y) * width + x);
            rgb[i] = std::uint8_t(std::clamp(r, 0, 255));
            rgb[i + 1] = std::uint8_t(std::clamp(g, 0, 255));
            rgb[i + 2] = std::uint8_t(std::clamp(b, 0, 255));
        }
    return rgb;
}

} // namespace qtest
