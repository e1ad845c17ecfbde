/*
 * Compresses byte ranges with zlib on several threads, either as one stream joined from pieces or
 * as one stream per range, and filters PNG rows before the joined kind. Buffers are allocated
 * before the parallel loops, and each thread works in its own arena, reset for every stream.
 * Workers only record success per piece or stream; the calling thread checks these marks after the
 * loop. PNG data passes through filter_row row by row, then as a whole through zlib_parallel.
 */
#include "imageio/deflate.h"

#include <cstring>
#include <new>
#include <zlib.h>

#include "core/buffers.h"
#include "core/parallel.h"
#include "core/status.h"

namespace quenfix {

namespace {

// zlib's working memory for one piece, taken from a block of the thread's
// that was allocated before the loop: nothing allocates inside it.
struct Arena {
    std::uint8_t* base;
    std::size_t size;
    std::size_t used;
};

// Hands out the next stretch of the arena, rounded up to 16 bytes to keep blocks aligned: 25 bytes
// take 32. A full arena gives Z_NULL, which zlib reports as a failed deflateInit2.
extern "C" voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
    auto* a = static_cast<Arena*>(opaque);
    const std::size_t want = (std::size_t(items) * size + 15) & ~std::size_t(15);
    if (a->used + want > a->size) return Z_NULL;
    void* p = a->base + a->used;
    a->used += want;
    return p;
}
// Nothing is given back singly; setting used to 0 before the next stream reclaims the whole arena.
extern "C" void arena_free(voidpf, voidpf) {}

// Enough for deflate with a 32 KiB window and memLevel 8 (about 268 KiB).
constexpr std::size_t arena_size = std::size_t(512) << 10;

struct Piece {
    std::size_t begin, end; // of the input
    std::uint8_t* out;      // room for deflateBound of its size
    std::size_t out_size;   // what was written
    uLong adler;
    bool ok;
};

// One piece as raw deflate data, the 32 KiB before it as its dictionary,
// ended on a byte boundary (a sync flush) or, for the last, finished.
void compress_piece(const std::uint8_t* data, Piece& p, bool last, int level, Arena& arena,
                    std::size_t room) {
    arena.used = 0;
    z_stream z{};
    z.zalloc = arena_alloc;
    z.zfree = arena_free;
    z.opaque = &arena;
    p.ok = false;
    // Negative window bits give raw deflate without header or checksum, which zlib_parallel adds
    // once for all pieces. An early return leaves ok false.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return;
    const std::size_t window = std::size_t(1) << 15;
    if (p.begin > 0) {
        // The piece starting at 524288 takes bytes 491520 to 524287. The inflater has just
        // produced these, so matches may reach back into them. They come from the input, not from
        // another piece's result, so pieces can run in any order.
        const std::size_t from = p.begin > window ? p.begin - window : 0;
        deflateSetDictionary(&z, data + from, uInt(p.begin - from));
    }
    z.next_in = const_cast<Bytef*>(data + p.begin);
    z.avail_in = uInt(p.end - p.begin);
    z.next_out = p.out;
    z.avail_out = uInt(room);
    // Only the last piece may set deflate's final-block mark; on an earlier one, a reader would
    // stop there.
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush can return Z_OK with input left over when the output is full, hence the test of
    // avail_in.
    p.ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0;
    p.out_size = room - z.avail_out;
    deflateEnd(&z);
    p.adler = adler32(1L, data + p.begin, uInt(p.end - p.begin));
}

// Predicts from left (a), above (b) and upper left (c), taking the one nearest to a + b - c. For
// 10, 20, 15 the estimate is 15, so c wins. Ties go to a, then b; PNG decoders use the same order,
// so it must not change.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// libpng's choice for a row: the filter whose bytes, read as signed, have
// the smallest sum of magnitudes (the first of equals).
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n, std::size_t bpp,
                std::uint8_t* out, std::uint8_t* scratch) {
    // A byte of 250 stands for -6 and weighs 6.
    auto weight = [](const std::uint8_t* f, std::size_t k) {
        std::uint64_t s = 0;
        for (std::size_t i = 0; i < k; ++i)
            s += f[i] < 128 ? f[i] : 256 - f[i];
        return s;
    };
    // out holds n + 1 bytes: the filter type, then the row. Type 0, the unchanged row, is the
    // first candidate.
    std::uint8_t* best = out + 1;
    std::memcpy(best, row, n);
    out[0] = 0;
    std::uint64_t best_weight = weight(best, n);
    for (int type = 1; type <= 4; ++type) {
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0;
            const int b = prior[i];
            const int c = i >= bpp ? prior[i - bpp] : 0;
            const int x = row[i];
            const int predicted = type == 1   ? a
                                  : type == 2 ? b
                                  : type == 3 ? (a + b) / 2
                                              : paeth(a, b, c);
            // The difference wraps modulo 256 (3 - 5 is stored as 254), which the decoder undoes
            // by adding modulo 256.
            scratch[i] = std::uint8_t(x - predicted);
        }
        const std::uint64_t w = weight(scratch, n);
        if (w < best_weight) {
            best_weight = w;
            out[0] = std::uint8_t(type);
            std::memcpy(best, scratch, n);
        }
    }
}

} // namespace

int zlib_parallel(const std::uint8_t* data, std::size_t size, int level, int threads,
                  std::vector<std::uint8_t>* out) {
    // Pieces of a fixed size, so that the bytes never depend on the threads.
    const std::size_t pieces_count = size / zlib_piece_size + 1;
    std::vector<Piece> pieces(pieces_count);
    // The slots are equal in size, so each piece's place is known before any is compressed; the 64
    // extra bytes leave room for the flush.
    const std::size_t room = deflateBound(nullptr, uLong(zlib_piece_size)) + 64;
    const int n = loop_threads(threads, std::int64_t(pieces_count), 1);
    byte_buffer output = alloc_bytes(pieces_count * room);
    byte_buffer arenas = alloc_bytes(std::size_t(n) * arena_size);
    if (!output || !arenas) return status_failed;
    for (std::size_t k = 0; k < pieces_count; ++k) {
        pieces[k].begin = k * zlib_piece_size;
        // The last piece takes the remainder, which may be empty: 1048576 bytes make three pieces,
        // the third of length 0. Empty input likewise gives one piece, which still ends the
        // stream.
        pieces[k].end = k + 1 == pieces_count ? size : (k + 1) * zlib_piece_size;
        pieces[k].out = output.get() + k * room;
    }
    parallel_for(
        n, std::int64_t(pieces_count),
        [&](std::int64_t begin, std::int64_t end, int t) {
            Arena arena{arenas.get() + std::size_t(t) * arena_size, arena_size, 0};
            for (std::int64_t k = begin; k < end; ++k)
                compress_piece(data, pieces[std::size_t(k)], std::size_t(k) + 1 == pieces_count,
                               level, arena, room);
        },
        1);
    // The zlib header for this level, the pieces, one Adler-32 over all.
    const int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    // The low five bits are left zero for the check value that makes the header a multiple of 31.
    // Level 6 gives 0x7880, remainder 3, so 28 is put in and the bytes are 78 9C.
    const unsigned header = (0x78u << 8) | unsigned(flevel << 6);
    std::size_t total = 2 + 4;
    uLong adler = 1L;
    for (const Piece& p : pieces) {
        if (!p.ok) return status_failed;
        total += p.out_size;
        // Combining needs the uncompressed length of the piece being appended, and the pieces in
        // input order.
        adler = adler32_combine(adler, p.adler, z_off_t(p.end - p.begin));
    }
    out->resize(total);
    std::uint8_t* o = out->data();
    *o++ = std::uint8_t(header >> 8);
    *o++ = std::uint8_t((header | (31 - header % 31)) & 0xFF);
    for (const Piece& p : pieces) {
        std::memcpy(o, p.out, p.out_size);
        o += p.out_size;
    }
    // The checksum goes out high byte first, as zlib streams require.
    for (int i = 3; i >= 0; --i)
        *o++ = std::uint8_t(adler >> (8 * i));
    return status_ok;
}

// offsets needs count + 1 ascending entries: 0, 100, 250 describe two inputs of 100 and 150 bytes.
// After a failure out may hold partial results and must not be used.
int zlib_each(const std::uint8_t* data, const std::size_t* offsets, std::size_t count, int level,
              int threads, std::vector<std::vector<std::uint8_t>>* out) {
    const int n = loop_threads(threads, std::int64_t(count), 1);
    byte_buffer arenas = alloc_bytes(std::size_t(n) * arena_size);
    if (!arenas) return status_failed;
    out->assign(count, {});
    // char rather than bool, because vector<bool> packs its flags into shared words and threads
    // setting neighbours would race.
    std::vector<char> ok(count, 0);
    try {
        // Sized here for the worst case, so that running out of memory is caught on the calling
        // thread and not inside a worker.
        for (std::size_t k = 0; k < count; ++k)
            (*out)[k].resize(deflateBound(nullptr, uLong(offsets[k + 1] - offsets[k])) + 64);
    } catch (const std::bad_alloc&) {
        return status_failed;
    }
    parallel_for(
        n, std::int64_t(count),
        [&](std::int64_t begin, std::int64_t end, int t) {
            Arena arena{arenas.get() + std::size_t(t) * arena_size, arena_size, 0};
            for (std::int64_t k = begin; k < end; ++k) {
                std::vector<std::uint8_t>& o = (*out)[std::size_t(k)];
                arena.used = 0;
                z_stream z{};
                z.zalloc = arena_alloc;
                z.zfree = arena_free;
                z.opaque = &arena;
                // Positive window bits give each stream its own zlib header and checksum. Skipping
                // leaves ok at 0, which becomes a failure after the loop.
                if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                    continue;
                z.next_in = const_cast<Bytef*>(data + offsets[k]);
                z.avail_in = uInt(offsets[k + 1] - offsets[k]);
                z.next_out = o.data();
                z.avail_out = uInt(o.size());
                ok[std::size_t(k)] = deflate(&z, Z_FINISH) == Z_STREAM_END;
                const std::size_t written = o.size() - z.avail_out;
                deflateEnd(&z);
                o.resize(written); // smaller: no allocation
            }
        },
        1);
    for (char k : ok)
        if (!k) return status_failed;
    return status_ok;
}

// bpp must be at least 1; with 0 a byte would count as its own left neighbour.
int png_image_data(const std::uint8_t* rows, std::size_t row_bytes, std::size_t height,
                   std::size_t bpp, int level, int threads, std::vector<std::uint8_t>* out) {
    // One more byte per row for the filter type.
    const std::size_t stride = row_bytes + 1;
    byte_buffer filtered = alloc_bytes(stride * height);
    const int n = loop_threads(threads, std::int64_t(height));
    byte_buffer scratch = alloc_bytes(std::size_t(n) * row_bytes);
    byte_buffer zeros = alloc_zeroed_bytes(row_bytes);
    if (!filtered || !scratch || !zeros) return status_failed;
    parallel_for(n, std::int64_t(height), [&](std::int64_t begin, std::int64_t end, int t) {
        for (std::int64_t y = begin; y < end; ++y) {
            const std::uint8_t* row = rows + std::size_t(y) * row_bytes;
            // The prior row is read unfiltered from the source, so rows do not wait for each
            // other. The first row is predicted from zeros, as PNG defines.
            const std::uint8_t* prior = y > 0 ? row - row_bytes : zeros.get();
            filter_row(row, prior, row_bytes, bpp, filtered.get() + std::size_t(y) * stride,
                       scratch.get() + std::size_t(t) * row_bytes);
        }
    });
    return zlib_parallel(filtered.get(), stride * height, level, threads, out);
}

} // namespace quenfix
