#include "imageio/exif.h"

#include "core/buffers.h"
#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/tiff_structure.h"

#include <cstring>
#include <utility>

namespace quenfix {

namespace {

constexpr std::uint8_t exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};

// Reads n bytes at offset; false when the file does not hold them all.
bool read_exactly(std::FILE* f, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    return read_at(::fileno(f), out, n, offset) == n;
}

// With --noexif the segment is held in silence: nothing of it is carried,
// but its orientation still turns the picture upright.
void say(const char* line) {
    if (!run_options.noexif) msg_verbose(line);
}

} // namespace

int exif_read(const char* name, block* segment_out) {
    block& exif = *segment_out;
    exif.clear();
    say("checking exif info\n");
    file_ptr file = open_file(name, "rb");
    if (!file) return status_failed;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return status_failed;
    const long end = std::ftell(file.get());
    if (end < 4) return status_failed;

    // Walk marker to marker, reading only each segment's first bytes; every
    // marker is stepped over by its length field.
    std::uint8_t s[10];
    if (!read_exactly(file.get(), 0, s, 2) || s[0] != 0xFF || s[1] != 0xD8) return status_failed;
    const std::uint64_t size = std::uint64_t(end);
    std::uint64_t p = 2;
    for (;;) {
        if (p + 4 > size || !read_exactly(file.get(), p, s, 4) || s[0] != 0xFF)
            return status_failed;
        if (s[1] == 0xE1) break; // only the first APP1 segment is looked at
        p += get_be16(s + 2) + 2;
        if (p >= size) return status_failed;
    }
    const std::uint32_t length = get_be16(s + 2) + 2u;
    // The segment must hold the whole identifier and lie inside the file:
    // nothing is carried from bytes that were never read.
    if (length < 10 || p + length > size || !read_exactly(file.get(), p + 4, s + 4, 6))
        return status_failed;
    for (int i = 0; i < 6; ++i)
        if (s[4 + i] != exif_id[i]) return status_failed;
    const std::uint64_t offset = p;

    say("allocating memory for exif buffer\n");
    block segment(length);
    say("reading exif info\n");
    if (!read_exactly(file.get(), offset, segment.data(), length)) return status_failed;
    exif = std::move(segment);
    return status_ok;
}

int exif_segment_of_tiff(const std::uint8_t* tiff, std::size_t size, block* out) {
    const std::size_t length = size + 8; // the length field, the identifier, the TIFF
    if (size < 8 || length > 0xFFFF) return status_failed;
    block segment(length + 2);
    std::uint8_t* s = segment.data();
    s[0] = 0xFF;
    s[1] = 0xE1;
    s[2] = std::uint8_t(length >> 8);
    s[3] = std::uint8_t(length);
    std::memcpy(s + 4, exif_id, 6);
    std::memcpy(s + 10, tiff, size);
    *out = std::move(segment);
    return status_ok;
}

int exif_hold_tiff(const std::uint8_t* tiff, std::size_t size) {
    return exif_segment_of_tiff(tiff, size, &image_state.metadata.exif);
}

namespace {

// The TIFF structure of a held segment: every read and write is checked
// against its end.
struct Tiff {
    std::uint8_t* p;
    std::size_t n;
    bool big_endian;
    bool has(std::uint64_t at, std::uint64_t bytes) const { return at + bytes <= n; }
    TiffStructure view() const { return TiffStructure{p, n}; }
    std::uint32_t u16(std::size_t at) const { return std::uint32_t(view().u16(at)); }
    std::uint32_t u32(std::size_t at) const { return std::uint32_t(view().u32(at)); }
    void put16(std::size_t at, std::uint32_t v) const {
        if (has(at, 2)) tiff_put16(p + at, !big_endian, v);
    }
    void put32(std::size_t at, std::uint32_t v) const {
        if (has(at, 4)) tiff_put32(p + at, !big_endian, v);
    }
    // The 12-byte entry of tag in the IFD at offset ifd, or 0.
    std::size_t find(std::uint64_t ifd, std::uint32_t tag) const {
        return view().find(ifd, std::uint16_t(tag));
    }
};

constexpr std::uint32_t type_short = 3, type_long = 4;

bool tiff_of(std::uint8_t* segment, std::size_t size, Tiff* t) {
    if (size < 10 + 8 || std::memcmp(segment + 4, exif_id, 6) != 0) return false;
    t->p = segment + 10;
    t->n = size - 10;
    if (t->p[0] == 'M' && t->p[1] == 'M')
        t->big_endian = true;
    else if (t->p[0] == 'I' && t->p[1] == 'I')
        t->big_endian = false;
    else
        return false;
    return t->u16(2) == 42;
}

// IFD0's orientation entry when it is one SHORT, or 0.
std::size_t orientation_entry(const Tiff& t) {
    const std::size_t e = t.find(t.u32(4), 0x0112);
    return e && t.u16(e + 2) == type_short && t.u32(e + 4) == 1 ? e : 0;
}

} // namespace

int exif_orientation(const std::uint8_t* segment, std::size_t size) {
    Tiff t;
    if (!tiff_of(const_cast<std::uint8_t*>(segment), size, &t)) return 0;
    const std::size_t e = orientation_entry(t);
    const std::uint32_t v = e ? t.u16(e + 8) : 0;
    return v >= 1 && v <= 8 ? int(v) : 0;
}

bool exif_mark_upright(std::uint8_t* segment, std::size_t size, std::uint32_t width,
                       std::uint32_t height) {
    Tiff t;
    if (!tiff_of(segment, size, &t)) return false;
    const std::size_t e = orientation_entry(t);
    if (!e) return false;
    t.put16(e + 8, 1);
    exif_set_dimensions(segment, size, width, height);
    return true;
}

void exif_set_dimensions(std::uint8_t* segment, std::size_t size, std::uint32_t width,
                         std::uint32_t height) {
    Tiff t;
    if (!tiff_of(segment, size, &t)) return;
    const std::size_t exif_ifd_entry = t.find(t.u32(4), 0x8769);
    if (!exif_ifd_entry) return;
    const std::uint32_t exif_ifd = t.u32(exif_ifd_entry + 8);
    // A crafted file may lay the Exif IFD over the header or IFD0: a value
    // written there would change IFD0's entry count or its orientation.
    const std::uint64_t ifd0 = t.u32(4);
    const std::uint64_t ifd0_end = ifd0 + 2 + 12 * std::uint64_t(t.u16(std::size_t(ifd0))) + 4;
    auto harmless = [&](std::uint64_t at, std::uint64_t bytes) {
        return at >= 8 && (at + bytes <= ifd0 || at >= ifd0_end);
    };
    for (auto [tag, value] : {std::pair{0xA002u, width}, std::pair{0xA003u, height}}) {
        const std::size_t d = t.find(exif_ifd, tag);
        if (!d || t.u32(d + 4) != 1) continue;
        if (t.u16(d + 2) == type_short && value <= 0xFFFF && harmless(d + 8, 2))
            t.put16(d + 8, value);
        if (t.u16(d + 2) == type_long && harmless(d + 8, 4)) t.put32(d + 8, value);
    }
}

void exif_mark_srgb(std::uint8_t* segment, std::size_t size) {
    Tiff t;
    if (!tiff_of(segment, size, &t)) return;
    const std::size_t exif_ifd_entry = t.find(t.u32(4), 0x8769);
    if (!exif_ifd_entry) return;
    const std::size_t d = t.find(t.u32(exif_ifd_entry + 8), 0xA001);
    // The value sits inside the entry: nothing else can be overwritten.
    if (d && t.u16(d + 2) == type_short && t.u32(d + 4) == 1 && t.u16(d + 8) == 0xFFFF)
        t.put16(d + 8, 1);
}

namespace {

// Bytes of one value of each TIFF type (0 for unknown types).
std::uint32_t type_size(std::uint32_t type) {
    static constexpr std::uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < sizeof sizes ? sizes[type] : 0;
}

constexpr std::uint32_t exif_ifd_tag = 0x8769, gps_ifd_tag = 0x8825;
constexpr std::uint32_t maker_note_tag = 0x927C, interop_ifd_tag = 0xA005;

} // namespace

bool exif_for_tiff(const std::uint8_t* segment, std::size_t size, ExifForTiff* out) {
    Tiff t;
    if (!tiff_of(const_cast<std::uint8_t*>(segment), size, &t)) return false;
    out->big_endian = t.big_endian;
    const std::uint32_t ifd0 = t.u32(4);
    out->has_exif = t.find(ifd0, exif_ifd_tag) != 0;
    out->has_gps = t.find(ifd0, gps_ifd_tag) != 0;
    for (std::uint32_t tag : {270u, 271u, 272u, 305u, 306u, 315u, 33432u}) {
        const std::size_t e = t.find(ifd0, tag);
        if (!e || t.u16(e + 2) != 2) continue; // ASCII
        const std::uint32_t count = t.u32(e + 4);
        const std::uint64_t at = count <= 4 ? e + 8 : t.u32(e + 8);
        if (count == 0 || !t.has(at, count)) continue;
        std::string text(reinterpret_cast<const char*>(t.p + at), count);
        text.resize(std::strlen(text.c_str())); // up to its NUL
        if (!text.empty()) out->texts.emplace_back(tag, std::move(text));
    }
    return true;
}

std::vector<std::uint8_t> exif_ifd_moved(const std::uint8_t* segment, std::size_t size, bool gps,
                                         std::uint32_t at) {
    Tiff t;
    std::vector<std::uint8_t> out;
    if (!tiff_of(const_cast<std::uint8_t*>(segment), size, &t)) return out;
    const std::size_t pointer = t.find(t.u32(4), gps ? gps_ifd_tag : exif_ifd_tag);
    if (!pointer) return out;
    const std::uint64_t ifd = t.u32(pointer + 8);
    if (!t.has(ifd, 2)) return out;
    // The entries that can move: their values inside the segment.
    std::vector<std::size_t> entries;
    for (std::uint32_t i = 0, n = t.u16(std::size_t(ifd)); i < n; ++i) {
        const std::uint64_t e = ifd + 2 + 12 * std::uint64_t(i);
        if (!t.has(e, 12)) break;
        const std::uint32_t tag = t.u16(std::size_t(e)),
                            unit = type_size(t.u16(std::size_t(e) + 2));
        const std::uint64_t bytes = std::uint64_t(unit) * t.u32(std::size_t(e) + 4);
        if (unit == 0 || tag == maker_note_tag || tag == interop_ifd_tag) continue;
        if (bytes > 4 && !t.has(t.u32(std::size_t(e) + 8), bytes)) continue;
        entries.push_back(std::size_t(e));
    }
    if (entries.empty()) return out;
    const std::size_t head = 2 + 12 * entries.size() + 4;
    out.resize(head);
    Tiff o{out.data(), out.size(), t.big_endian};
    o.put16(0, std::uint32_t(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::size_t e = entries[k], to = 2 + 12 * k;
        std::memcpy(out.data() + to, t.p + e, 12);
        const std::uint64_t bytes = std::uint64_t(type_size(t.u16(e + 2))) * t.u32(e + 4);
        if (bytes <= 4) continue;
        const std::size_t from = t.u32(e + 8);
        const std::size_t value = out.size();
        out.insert(out.end(), t.p + from, t.p + from + bytes);
        if (out.size() % 2) out.push_back(0); // values start on a word boundary
        Tiff o2{out.data(), out.size(), t.big_endian};
        o2.put32(to + 8, std::uint32_t(at + value));
    }
    Tiff o3{out.data(), out.size(), t.big_endian};
    o3.put32(2 + 12 * entries.size(), 0); // no next IFD
    return out;
}

void exif_free() {
    block& exif = image_state.metadata.exif;
    if (!exif.empty()) say("freeing exif buffer\n");
    exif = block{};
}

} // namespace quenfix
