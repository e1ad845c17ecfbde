/*
 * Keeps, replaces and drops the metadata blocks held in the shared image_state. A reader hands its
 * blocks to metadata_hold, which replaces the held set. Before a writer runs, metadata_keep_for
 * empties what the target format or --noexif rules out, and the block checks here decide whether
 * an ICC profile or XMP packet is whole enough to use.
 */
#include "imageio/metadata.h"

#include <cstring>
#include <string_view>

#include "core/bytes.h"
#include "core/messages.h"
#include "core/run_options.h"
#include "imageio/exif.h"
#include "imageio/registry.h"

namespace quenfix {

bool icc_profile_valid(const std::uint8_t* data, std::size_t size) {
    // The size test must come first: the size field at byte 0 and the signature at byte 36 are
    // then read only from a block that reaches them.
    return size >= 132 && size <= max_metadata_block && get_be32(data) == size &&
           std::memcmp(data + 36, "acsp", 4) == 0;
}

std::string_view icc_colour_space(const block& icc) {
    if (!icc_profile_valid(icc.data(), icc.size())) return {};
    // The view points into the block itself, so it lasts only as long as those bytes stay
    // unchanged.
    return std::string_view(reinterpret_cast<const char*>(icc.data()) + 16, 4);
}

bool xmp_packet_valid(const block& xmp) {
    const std::string_view text(reinterpret_cast<const char*>(xmp.data()), xmp.size());
    auto closed = [&text](std::string_view open, std::string_view close) {
        const std::size_t at = text.find(open);
        // The end is searched from the opening's position, so a closing tag that stands before it
        // does not count.
        return at != std::string_view::npos && text.find(close, at) != std::string_view::npos;
    };
    const bool element = closed("<x:xmpmeta", "</x:xmpmeta>") || closed("<rdf:RDF", "</rdf:RDF>");
    const bool wrapper = text.find("<?xpacket begin") == std::string_view::npos ||
                         closed("<?xpacket begin", "<?xpacket end");
    return element && wrapper;
}

bool icc_travels(int code) {
    const std::string_view space = icc_colour_space(image_state.metadata.icc);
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

void metadata_hold(Metadata&& found) {
    // Taken out first, because the next assignment overwrites the whole structure, EXIF included.
    block exif = std::move(image_state.metadata.exif);
    image_state.metadata = std::move(found);
    if (image_state.metadata.exif.empty()) image_state.metadata.exif = std::move(exif);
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
    // A malformed packet goes first; the next line then finds it empty and drop prints nothing, so
    // its message appears once.
    if (!m.xmp.empty() && !xmp_packet_valid(m.xmp)) drop(m.xmp, "xmp data not carried\n");
    if (!(holds & holds_xmp) || private_data) drop(m.xmp, "xmp data not carried\n");
    if (!(holds & holds_jpeg_blocks) || private_data) {
        drop(m.xmp_extended, "extended xmp data not carried\n");
        drop(m.iptc, "iptc data not carried\n");
        drop(m.comments, "comments not carried\n");
    }
}

} // namespace quenfix
