/*
 * Reads and writes a picture as a text header followed by one P5 image per component. For loading,
 * content_read is given the local read function, which parses the header, locates each embedded P5
 * image, describes the picture to the ContentReader and fills the bitmap that begin returns.
 * Samples are fetched straight from the file buffer, so the headers and offsets must be checked
 * before any pixel is copied. Saving goes the other way: the bitmap is split into planes, each
 * plane becomes a P5 image in memory, and header and body are written together.
 */
#include "imageio/mif.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/decimal.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/content.h"
#include "imageio/pnm.h"

namespace quenfix {

namespace {

constexpr std::size_t max_line = 4096;

// A whole word as a signed decimal.
bool parse_value(std::string_view text, long long* value) {
    // The number must use up the word: for "8x" the scan stops at 1 while the size is 2, so it is
    // refused.
    std::size_t pos = 0;
    return read_decimal(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &pos,
                        value, true) &&
           pos == text.size();
}

// One "component" record: key=value words; unknown keys are ignored.
bool parse_component(std::string_view line, MifComponent* c) {
    // Only the two sampling steps are mandatory. Other fields left out stay 0, which the callers
    // take as not stated for width, height and prec.
    bool have_x = false, have_y = false;
    while (!line.empty()) {
        const std::size_t space = line.find_first_of(" \t");
        const std::string_view word = line.substr(0, space);
        // Cuts at a single blank, so two blanks in a row give an empty word, which is skipped
        // below.
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const std::size_t eq = word.find('=');
        if (word.empty() || eq == std::string_view::npos) continue;
        const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "data") {
            c->has_data_reference = true;
            continue;
        }
        // A key given twice keeps its last value, since each parse writes to the same field.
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
    // Points into the file buffer and owns nothing, so it must not outlive that buffer.
    const std::uint8_t* samples;
};

// Walks the component images after the header; false when one is missing,
// is not a raw PGM or does not match its record.
bool find_components(const std::uint8_t* file, std::size_t size, const MifHeader& h, Embedded* out,
                     int count) {
    // Nothing in the header gives the offset of a later image. Each start follows from the end of
    // the one before, so the images are walked in order.
    std::size_t at = h.data_offset;
    for (int k = 0; k < count; ++k) {
        PnmHeader p;
        if (at >= size || pnm_check_header(file + at, size - at, &p) != 0 || p.type != 5)
            return false;
        const MifComponent& c = h.component[k];
        if ((c.width && c.width != p.width) || (c.height && c.height != p.height)) return false;
        out[k] = {p, file + at + p.data_offset};
        // Steps over the P5 header and its samples, two bytes each above 8 bits: 640 by 480 takes
        // 307200 bytes at 8 bits and 614400 at 16.
        at += p.data_offset +
              std::size_t(p.width) * std::size_t(p.height) * (p.precision > 8 ? 2 : 1);
    }
    return true;
}

int read(const std::uint8_t* file, std::size_t size, ContentReader& reader) {
    MifHeader h;
    if (mif_check_header(file, size, &h) != 0) return status_failed;
    for (int k = 0; k < h.components && k < 3; ++k)
        if (h.component[k].has_data_reference) return status_failed;
    // With 2 or 4 components only the first image is located. It supplies the size for the
    // description, whose family is then family_other.
    const int count = h.components == 3 ? 3 : 1;
    Embedded e[3];
    if (h.components < 1 || !find_components(file, size, h, e, count)) return status_failed;
    ContentImage image;
    image.width = e[0].pnm.width;
    image.height = e[0].pnm.height;
    image.family = h.components == 1 ? family_grey : h.components == 3 ? family_rgb : family_other;
    const MifComponent& c0 = h.component[0];
    // A precision stated in the record wins; 0 means none was given, and the P5 header's own value
    // is used.
    image.precision = c0.prec ? int(c0.prec) : e[0].pnm.precision;
    for (int k = 0; k < count; ++k) {
        const MifComponent& c = h.component[k];
        const int prec = c.prec ? int(c.prec) : e[k].pnm.precision;
        // Regular means that every component starts at the origin, has step 1, is unsigned and
        // shares one size and precision of at most 8 bits. The copy below relies on that layout:
        // one index i serves all components, and each sample is one byte.
        if (c.tlx || c.tly || c.sampperx != 1 || c.samppery != 1 || c.sgnd ||
            e[k].pnm.width != image.width || e[k].pnm.height != image.height ||
            prec != image.precision || e[k].pnm.precision > 8)
            image.regular = false;
    }
    // begin comes after the description is complete, and a null result ends the load before any
    // sample is touched.
    std::uint8_t* bitmap = reader.begin(image);
    if (!bitmap) return status_failed;
    planes_to_bitmap(bitmap, image.width, image.height, count, reader.threads,
                     [&e](int k, std::size_t i) { return e[k].samples[i]; });
    return status_ok;
}

} // namespace

int mif_check_header(const std::uint8_t* file, std::size_t size, MifHeader* header) {
    if (size < 4 || std::memcmp(file, "MIF\n", 4) != 0) return status_failed;
    MifHeader h;
    std::size_t pos = 4;
    for (;;) {
        // One line, with "#" comments cut off at the end of their line.
        const std::size_t start = pos;
        while (pos < size && file[pos] != '\n')
            ++pos;
        // A line needs its newline, even "end", and may have up to 4096 bytes before it. The
        // length is measured before the comment is cut off, so comments count towards it.
        if (pos >= size || pos - start > max_line) return status_failed;
        std::string_view line(reinterpret_cast<const char*>(file + start), pos - start);
        ++pos;
        line = line.substr(0, line.find('#'));
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        // Trims both ends, so "  end \r" becomes "end". A non-blank character is known to exist
        // here, so the last position is valid too.
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        const std::size_t space = line.find_first_of(" \t\r");
        const std::string_view word = line.substr(0, space);
        const std::string_view rest =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (word == "end") break;
        if (word != "component") continue;
        // The array has four places; a fifth record is refused before it could be stored past the
        // end.
        if (h.components == 4) return status_failed;
        if (!parse_component(rest, &h.component[h.components])) return status_failed;
        ++h.components;
    }
    if (h.components == 0) return status_failed;
    // pos already stands after the newline of the "end" line, where the first P5 image must begin.
    h.data_offset = pos;
    *header = h;
    return status_ok;
}

int mif_load(const char* name) {
    return content_read(name, read);
}

int mif_save(const char* name) {
    const int w = image_state.width, h = image_state.height;
    const int count = image_state.color_depth == 8 ? 1 : 3;
    content_write_begin();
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
    // Each component is a P5 image of its own samples.
    const std::size_t n = std::size_t(w) * std::size_t(h);
    std::vector<std::uint8_t> body;
    try {
        // Planes lie one after another, n samples each: in a 4 by 2 RGB picture n is 8, and sample
        // 3 of component 2 goes to index 19.
        std::vector<std::uint8_t> planes(n * std::size_t(count));
        std::uint8_t* p = planes.data();
        bitmap_to_planes(count, run_options.threads, [p, n](int k, std::size_t i, std::uint8_t v) {
            p[std::size_t(k) * n + i] = v;
        });
        // Room for all samples plus 32 bytes per component for its P5 header, to spare the body
        // repeated growth.
        body.reserve(planes.size() + 32 * std::size_t(count));
        for (int k = 0; k < count; ++k)
            append_p5(&body, w, h, p + std::size_t(k) * n);
    } catch (const std::bad_alloc&) {
        // Running out of memory ends the save before content_write is called.
        return status_failed;
    }
    return content_write(name, [&](std::FILE* file) {
        return write_head_and_body(file, reinterpret_cast<const std::uint8_t*>(head.data()),
                                   head.size(), body.data(), body.size());
    });
}

} // namespace quenfix
