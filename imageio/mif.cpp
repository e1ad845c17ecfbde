#include "imageio/mif.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/parallel.h"
#include "imageio/image_state.h"
#include "imageio/pnm.h"

namespace quenfix {

namespace {

constexpr std::size_t max_line = 4096;

bool parse_value(std::string_view text, long long* value) {
    if (text.empty()) return false;
    long long v = 0;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '-' || text[0] == '+') negative = text[i++] == '-';
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || v > 1'000'000'000'000LL) return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = negative ? -v : v;
    return true;
}

// One "component" record: key=value words; unknown keys are ignored.
bool parse_component(std::string_view line, MifComponent* c) {
    bool have_x = false, have_y = false;
    while (!line.empty()) {
        const std::size_t space = line.find_first_of(" \t");
        const std::string_view word = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const std::size_t eq = word.find('=');
        if (word.empty() || eq == std::string_view::npos) continue;
        const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "data") {
            c->has_data_reference = true;
            continue;
        }
        long long* field = key == "tlx"        ? &c->tlx
                           : key == "tly"      ? &c->tly
                           : key == "width"    ? &c->width
                           : key == "height"   ? &c->height
                           : key == "sampperx" ? &c->sampperx
                           : key == "samppery" ? &c->samppery
                           : key == "prec"     ? &c->prec
                           : key == "sgnd"     ? &c->sgnd
                                               : nullptr;
        if (!field) continue;
        if (!parse_value(value, field)) return false;
        have_x |= key == "sampperx";
        have_y |= key == "samppery";
    }
    return have_x && have_y && c->sampperx != 0 && c->samppery != 0;
}

// The P5 image of component k, with its header checked.
struct Embedded {
    PnmHeader pnm;
    const std::uint8_t* samples;
};

// Walks the component images after the header; false when one is missing,
// is not a raw PGM or does not match its record.
bool find_components(const std::uint8_t* file, std::size_t size, const MifHeader& h, Embedded* out,
                     int count) {
    std::size_t at = h.data_offset;
    for (int k = 0; k < count; ++k) {
        PnmHeader p;
        if (at >= size || pnm_check_header(file + at, size - at, &p) != 0 || p.type != 5)
            return false;
        const MifComponent& c = h.component[k];
        if ((c.width && c.width != p.width) || (c.height && c.height != p.height)) return false;
        out[k] = {p, file + at + p.data_offset};
        at += p.data_offset +
              std::size_t(p.width) * std::size_t(p.height) * (p.precision > 8 ? 2 : 1);
    }
    return true;
}

int decode(const std::uint8_t* file, std::size_t size, ContentImage* image) {
    MifHeader h;
    if (mif_check_header(file, size, &h) != 0) return 1;
    for (int k = 0; k < h.components && k < 3; ++k)
        if (h.component[k].has_data_reference) return 1;
    const int count = h.components == 3 ? 3 : 1;
    Embedded e[3];
    if (h.components < 1 || !find_components(file, size, h, e, count)) return 1;
    image->width = e[0].pnm.width;
    image->height = e[0].pnm.height;
    image->family = h.components == 1 ? family_grey : h.components == 3 ? family_rgb : family_other;
    const MifComponent& c0 = h.component[0];
    image->precision = c0.prec ? int(c0.prec) : e[0].pnm.precision;
    for (int k = 0; k < count; ++k) {
        const MifComponent& c = h.component[k];
        const int prec = c.prec ? int(c.prec) : e[k].pnm.precision;
        if (c.tlx || c.tly || c.sampperx != 1 || c.samppery != 1 || c.sgnd ||
            e[k].pnm.width != image->width || e[k].pnm.height != image->height ||
            prec != image->precision || e[k].pnm.precision > 8)
            image->regular = false;
    }
    return 0;
}

int copy(const std::uint8_t* file, std::size_t size, const ContentImage& image,
         std::uint8_t* bitmap, int threads) {
    MifHeader h;
    Embedded e[3];
    const int count = image.family == family_rgb ? 3 : 1;
    if (mif_check_header(file, size, &h) != 0 || !find_components(file, size, h, e, count))
        return 1;
    const std::uint8_t mask = std::uint8_t((1u << image.precision) - 1);
    planes_to_bitmap(
        bitmap, image.width, image.height, count, threads,
        [&e, mask](int k, std::size_t i) { return std::uint8_t(e[k].samples[i] & mask); });
    return 0;
}

int prepare(ContentOutput* out, int threads) {
    const int w = image_state.width, h = image_state.height;
    const int count = image_state.color_depth == 8 ? 1 : 3;
    std::string head = "MIF\n";
    char line[200];
    for (int k = 0; k < count; ++k) {
        std::snprintf(line, sizeof line,
                      "component tlx=0 tly=0 sampperx=1 samppery=1 width=%d height=%d prec=8 "
                      "sgnd=0\n",
                      w, h);
        head += line;
    }
    head += "end\n";
    out->head.assign(head.begin(), head.end());
    // Each component is a P5 image of its own samples.
    const std::size_t n = std::size_t(w) * std::size_t(h);
    std::vector<std::uint8_t> body;
    try {
        std::vector<std::uint8_t> planes(n * std::size_t(count));
        std::uint8_t* p = planes.data();
        bitmap_to_planes(count, threads, [p, n](int k, std::size_t i, std::uint8_t v) {
            p[std::size_t(k) * n + i] = v;
        });
        body.reserve(planes.size() + 32 * std::size_t(count));
        for (int k = 0; k < count; ++k)
            append_p5(&body, w, h, p + std::size_t(k) * n);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    out->head.insert(out->head.end(), body.begin(), body.end());
    return 0;
}

} // namespace

int mif_check_header(const std::uint8_t* file, std::size_t size, MifHeader* header) {
    if (size < 4 || std::memcmp(file, "MIF\n", 4) != 0) return 1;
    MifHeader h;
    std::size_t pos = 4;
    for (;;) {
        // One line, with "#" comments cut off at the end of their line.
        const std::size_t start = pos;
        while (pos < size && file[pos] != '\n')
            ++pos;
        if (pos >= size || pos - start > max_line) return 1;
        std::string_view line(reinterpret_cast<const char*>(file + start), pos - start);
        ++pos;
        line = line.substr(0, line.find('#'));
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        const std::size_t space = line.find_first_of(" \t\r");
        const std::string_view word = line.substr(0, space);
        const std::string_view rest =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (word == "end") break;
        if (word != "component") continue;
        if (h.components == 4) return 1;
        if (!parse_component(rest, &h.component[h.components])) return 1;
        ++h.components;
    }
    if (h.components == 0) return 1;
    h.data_offset = pos;
    *header = h;
    return 0;
}

const ContentCodec mif_codec = {decode, copy, prepare, write_head_and_body};

} // namespace quenfix
