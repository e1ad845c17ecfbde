/*
 * Runs the steps that the content codecs share around their own parsing and encoding. To read,
 * content_read loads the whole file and calls the codec, which gets its bitmap from
 * ContentReader::begin and fills it; the pixels and metadata then move on to finish_load. To
 * write, content_write_file opens the output, hands it to the codec's callback and closes it.
 */
#include "imageio/content.h"

#include "core/messages.h"
#include "core/run_options.h"
#include "core/status.h"
#include "imageio/codec.h"
#include "imageio/metadata.h"

namespace quenfix {

// The size is checked before it is used to compute the allocation. A refusal over family,
// precision or regularity comes after the allocation and leaves pixels set, so a codec that gets
// null must itself return nonzero.
std::uint8_t* ContentReader::begin(const ContentImage& found) {
    image = found;
    if (!dimensions_valid(image.width, image.height)) return nullptr;
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    // A deep image takes two bytes a sample, so its block is twice as large.
    pixels = alloc_bytes(color_bytes(image.width, image.height) * (image.deep ? 2 : 1));
    if (!pixels) return nullptr;
    verbose_pair("dimension is ", image.width, image.height, " pixels\n");
    verbose_bit_depth(image.family == family_other ? 0 : image.family == family_grey ? 8 : 24);
    // Grey and RGB only, 8-bit, every component the full picture.
    if (image.family == family_other || image.precision != 8 || !image.regular) return nullptr;
    msg_verbose("copying colors from jasper object to bitmap buffer\n");
    return pixels.get();
}

int content_read(const char* name, content_read_fn read) {
    msg_verbose("jasper initializations\n");
    msg_verbose("opening file for reading\n");
    byte_buffer file;
    std::size_t size = 0;
    if (read_file_bytes(name, &file, &size) != 0) return status_failed;
    msg_verbose("decoding jasper image\n");
    ContentReader reader;
    reader.threads = run_options.threads;
    // The test of pixels also catches a codec that returns 0 without having obtained a bitmap.
    if (read(file.get(), size, reader) != 0 || !reader.pixels) return status_failed;
    msg_verbose("freeing jasper object\n");
    LoadedImage image;
    image.width = reader.image.width;
    image.height = reader.image.height;
    image.color_type = reader.image.family == family_grey ? color_grey : color_rgb;
    image.sample_depth = reader.image.deep ? 16 : 8;
    return finish_load(std::move(reader.pixels), image, std::move(reader.metadata));
}

void content_write_begin() {
    msg_verbose("jasper initializations\n");
    msg_verbose("copying colors from bitmap buffer to jasper object\n");
}

int content_write_file(const char* name, int (*encode)(std::FILE* file, void* data), void* data) {
    msg_verbose("opening file for writing\n");
    file_ptr file = open_file(name, "wb");
    if (!file) return status_failed;
    msg_verbose("encoding jasper image\n");
    const int rc = encode(file.get(), data);
    msg_verbose("writing image file\n");
    // The file is closed before rc is tested, so a failed encode closes it too. Buffered bytes may
    // be written only at the close, so its failure fails the whole write.
    const bool closed = close_written(file);
    if (rc != 0 || !closed) return status_failed;
    msg_verbose("freeing jasper object\n");
    return status_ok;
}

int write_head_and_body(std::FILE* file, const std::uint8_t* head, std::size_t head_size,
                        const std::uint8_t* body, std::size_t body_size) {
    // An empty part is skipped, so its pointer is never used.
    if (head_size && std::fwrite(head, 1, head_size, file) != head_size) return status_failed;
    if (body_size && std::fwrite(body, 1, body_size, file) != body_size) return status_failed;
    return status_ok;
}

byte_buffer grey_plane(int threads) {
    byte_buffer plane =
        alloc_bytes(std::size_t(image_state.width) * std::size_t(image_state.height));
    if (!plane) return plane;
    std::uint8_t* p = plane.get();
    // Each pixel index i writes its own byte, so the threads need no lock.
    bitmap_to_planes(1, threads, [p](int, std::size_t i, std::uint8_t v) { p[i] = v; });
    return plane;
}

} // namespace quenfix
