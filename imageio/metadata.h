// The metadata blocks that travel with a picture: which output format holds
// which, their size limits, and the checks a block passes to be carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/image_state.h"

namespace quenfix {

// A block larger than this is not carried (an ICC profile, all extended XMP
// together, a PNG text chunk): no real file needs more.
constexpr std::size_t max_metadata_block = std::size_t(4) << 20;

// The largest XMP packet one JPEG APP1 segment holds after its identifier.
constexpr std::size_t max_jpeg_xmp = 65502;

// The identifiers that begin the JPEG segments.
inline constexpr char xmp_id[] = "http://ns.adobe.com/xap/1.0/";                 // and its NUL
inline constexpr char xmp_extension_id[] = "http://ns.adobe.com/xmp/extension/"; // and its NUL
inline constexpr char iptc_id[] = "Photoshop 3.0";                               // and its NUL
inline constexpr char png_xmp_keyword[] = "XML:com.adobe.xmp";

// true for a whole ICC profile: the header's size field equals the block's
// size, the "acsp" signature is in place, and it is within the limit.
// What is wrong with an ICC profile's structure (its size, signature, tag
// table), or "" when nothing is.
std::string icc_profile_problem(const std::uint8_t* data, std::size_t size);

// Whether a reader takes a profile; when not, the verbose trace says why.
bool icc_profile_usable(const std::uint8_t* data, std::size_t size);

bool icc_profile_valid(const std::uint8_t* data, std::size_t size);

// The colour space an ICC profile describes: "RGB " or "GRAY" (or another
// four-letter code); an empty string when it is not a profile.
std::string_view icc_color_space(const block& icc);

// true for an XMP packet that is whole: its x:xmpmeta (or rdf:RDF) element
// closed, and, where the packet wrapper begins, its end marker there too.
// A packet cut short is not carried: readers report it as malformed.
bool xmp_packet_valid(const block& xmp);

// Whether the ICC profile held can go into a file of format `code` with
// the picture: the format holds one, of the picture's colour family where
// it stores that family (PNG, JPEG 2000, TIFF), and an RGB one where grey
// pictures are stored as RGB (WebP, HEIC, AVIF).
bool icc_travels(int code);

// Forgets every metadata block, in silence.
void metadata_clear();

// Before a writer runs: drops what the format of `code` cannot hold (its
// registry row says) and everything --noexif excludes (all but the ICC
// profile), each with its verbose line, so that a writer writes whatever
// is still held.
void metadata_keep_for(int code);

} // namespace quenfix
