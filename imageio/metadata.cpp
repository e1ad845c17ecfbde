/*
 * Checks the ICC profile and XMP packet of an image and decides which metadata goes along to an
 * output format. One structural check of a profile yields a problem text, and the validity,
 * usability and colour space functions all build on that text being empty. The format-dependent
 * functions work on the shared image_state, and metadata_keep_for clears blocks there in place, so
 * what it drops is gone for later callers.
 */
#include "imageio/metadata.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/registry.h"

namespace quenfix {

std::string icc_profile_problem(const std::uint8_t* data, std::size_t size) {
    // A 128-byte header and the 4-byte tag count make 132; the fixed-offset reads below rely on
    // this check coming first.
    if (size < 132) return "truncated (" + std::to_string(size) + " bytes, less than a header)";
    if (size > max_metadata_block)
        return "larger than any profile (" + std::to_string(size) + " bytes)";
    if (get_be32(data) != size)
        return "truncated or padded (its header says " + std::to_string(get_be32(data)) +
               " bytes, " + std::to_string(size) + " held)";
    if (std::memcmp(data + 36, "acsp", 4) != 0) return "no profile signature";
    const std::uint64_t tags = get_be32(data + 128);
    // Each tag entry takes 12 bytes, so a 156-byte profile can list at most (156 - 132) / 12 = 2;
    // this bound keeps the loop's reads inside the data.
    if (tags > (size - 132) / 12) return "an impossible tag count (" + std::to_string(tags) + ")";
    for (std::uint64_t k = 0; k < tags; ++k) {
        const std::uint8_t* tag = data + 132 + 12 * k;
        const std::uint64_t offset = get_be32(tag + 4), length = get_be32(tag + 8);
        // Testing the offset first keeps size - offset from wrapping: with size 1000 and offset
        // 990, a length of 20 fails against the 10 bytes left.
        if (offset > size || length > size - offset)
            return "a tag past its end (" + std::string(reinterpret_cast<const char*>(tag), 4) +
                   ")";
    }
    return "";
}

bool icc_profile_valid(const std::uint8_t* data, std::size_t size) {
    return icc_profile_problem(data, size).empty();
}

bool icc_profile_usable(const std::uint8_t* data, std::size_t size) {
    const std::string problem = icc_profile_problem(data, size);
    if (problem.empty()) return true;
    msg_verbose(("icc profile not usable, treated as none: " + problem + "\n").c_str());
    return false;
}

std::string_view icc_color_space(const block& icc) {
    if (!icc_profile_valid(icc.data(), icc.size())) return {};
    // The view points into the block's own bytes, so it must not outlive them or a change to them.
    return std::string_view(reinterpret_cast<const char*>(icc.data()) + 16, 4);
}

bool xmp_packet_valid(const block& xmp) {
    const std::string_view text(reinterpret_cast<const char*>(xmp.data()), xmp.size());
    auto closed = [&text](std::string_view open, std::string_view close) {
        const std::size_t at = text.find(open);
        return at != std::string_view::npos && text.find(close, at) != std::string_view::npos;
    };
    const bool element = closed("<x:xmpmeta", "</x:xmpmeta>") || closed("<rdf:RDF", "</rdf:RDF>");
    // The wrapper is optional, but one that begins must also end.
    const bool wrapper = text.find("<?xpacket begin") == std::string_view::npos ||
                         closed("<?xpacket begin", "<?xpacket end");
    return element && wrapper;
}

bool icc_travels(int code) {
    // Empty for a missing or invalid profile, which therefore fails every comparison below but not
    // the default case.
    const std::string_view space = icc_color_space(image_state.metadata.icc);
    if (!(format_holds(code) & holds_icc)) return false;
    switch (code) {
    case format_webp:
    case format_heic:
    case format_avif:
        return space == "RGB ";
    case format_png:
    case format_jp2:
    case format_tif:
        return space == (image_state.color_depth == 8 ? "GRAY" : "RGB ");
    default:
        return true;
    }
}

void metadata_clear() {
    image_state.metadata = Metadata{};
}

void metadata_keep_for(int code) {
    Metadata& m = image_state.metadata;
    const unsigned holds = format_holds(code);
    const bool private_data = run_options.noexif != 0;
    auto drop = [](auto& what, const char* line) {
        if (what.empty()) return;
        msg_verbose(line);
        what.clear();
    };
    if (!(holds & holds_exif) || private_data) exif_free(); // silent with --noexif
    if (!(holds & holds_icc)) drop(m.icc, "icc profile not carried\n");
    // A malformed packet goes even where the format holds XMP; once cleared, the next line stays
    // silent about it.
    if (!m.xmp.empty() && !xmp_packet_valid(m.xmp)) drop(m.xmp, "xmp data not carried\n");
    if (!(holds & holds_xmp) || private_data) drop(m.xmp, "xmp data not carried\n");
    if (!(holds & holds_jpeg_blocks) || private_data) {
        drop(m.xmp_extended, "extended xmp data not carried\n");
        drop(m.iptc, "iptc data not carried\n");
        drop(m.comments, "comments not carried\n");
    }
}

} // namespace quenfix
