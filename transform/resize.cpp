// Box-average resize: every output pixel is the floor of the mean of the
// block of source pixels it covers, and every source pixel lies in exactly
// one block. Bounds and sums are 64-bit, so no side length or block size
// that fits in memory overflows them.
#include <vector>

#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "core/status.h"
#include "transform/transforms.h"

namespace quenfix {

bool resize_target(int width, int height, std::uint32_t value, bool percent, int* target_width,
                   int* target_height) {
    const std::uint64_t w = std::uint64_t(width), h = std::uint64_t(height);
    const std::uint64_t longer = w > h ? w : h;
    const std::uint64_t target = percent ? std::uint64_t(value) * longer / 100 : value;
    if (target > longer) return false;
    std::uint64_t tw, th;
    if (w > h) {
        tw = target;
        th = h * target / w;
    } else {
        th = target;
        tw = w * target / h;
    }
    *target_width = int(tw == 0 ? 1 : tw);
    *target_height = int(th == 0 ? 1 : th);
    return true;
}

namespace {

// floor(sum / count) for the block sums of one output pixel. The estimate
// from a reciprocal is within one of the quotient (which is below 256), and
// the integer checks then make it exact.
inline std::uint64_t block_mean(std::uint64_t sum, std::uint64_t count, double reciprocal) {
    if (count == 0) return 0; // an empty block, which the target rule never makes
    // Sums stay far below 2^63, so the signed conversion (one instruction) is exact.
    std::int64_t q = std::int64_t(double(std::int64_t(sum)) * reciprocal);
    const std::int64_t s = std::int64_t(sum), n = std::int64_t(count);
    while (q * n > s)
        --q;
    while ((q + 1) * n <= s)
        ++q;
    return std::uint64_t(q);
}

// S: one sample, a byte or a 16-bit word.
template <class S> struct ResizeJob {
    const S* src;
    const S* src_alpha; // null without alpha
    S* dst;
    S* dst_alpha;
    std::size_t sw, sh, tw, th;
    const std::size_t* column_start; // tw + 1 block bounds
    const double* column_reciprocal; // 1 / block width, per output column
};

// Output rows [begin, end): the block's source rows are first summed column
// by column (a plain, vectorisable pass over each source row), then each
// block's columns. Acc holds the column sums of one block's rows, in the
// thread's own scratch space of accumulator_count(job) values.
template <class S> std::size_t accumulator_count(const ResizeJob<S>& job) {
    return (job.src_alpha ? 4 : 3) * job.sw;
}

template <class S, class Acc>
void resize_rows(const ResizeJob<S>& job, std::int64_t begin, std::int64_t end, Acc* scratch) {
    Acc* const acc = scratch;
    Acc* const acc_alpha = scratch + 3 * job.sw;
    for (std::int64_t i = begin; i < end; ++i) {
        const std::size_t y0 = std::size_t(std::uint64_t(i) * job.sh / job.th);
        const std::size_t y1 = std::size_t(std::uint64_t(i + 1) * job.sh / job.th);
        std::fill(scratch, scratch + accumulator_count(job), Acc(0));
        for (std::size_t y = y0; y < y1; ++y) {
            const S* row = job.src + 3 * job.sw * y;
            Acc* a = acc;
            for (std::size_t k = 0; k < 3 * job.sw; ++k)
                a[k] = Acc(a[k] + row[k]);
            if (job.src_alpha) {
                const S* arow = job.src_alpha + job.sw * y;
                Acc* aa = acc_alpha;
                for (std::size_t x = 0; x < job.sw; ++x)
                    aa[x] = Acc(aa[x] + arow[x]);
            }
        }
        const std::uint64_t rows = y1 - y0;
        const double row_reciprocal = rows ? 1.0 / double(rows) : 0;
        for (std::size_t j = 0; j < job.tw; ++j) {
            const std::size_t x0 = job.column_start[j], x1 = job.column_start[j + 1];
            std::uint64_t s0 = 0, s1 = 0, s2 = 0, sa = 0;
            for (std::size_t x = x0; x < x1; ++x) {
                s0 += acc[3 * x];
                s1 += acc[3 * x + 1];
                s2 += acc[3 * x + 2];
            }
            const std::uint64_t n = (x1 - x0) * rows;
            const double r = job.column_reciprocal[j] * row_reciprocal;
            // Blocks of a power-of-two size (every block of a 50 % resize)
            // divide by shifting.
            const int shift = n && (n & (n - 1)) == 0 ? __builtin_ctzll(n) : -1;
            auto mean = [n, r, shift](std::uint64_t sum) {
                return S(shift >= 0 ? sum >> shift : block_mean(sum, n, r));
            };
            const std::size_t o = std::size_t(i) * job.tw + j;
            job.dst[3 * o] = mean(s0);
            job.dst[3 * o + 1] = mean(s1);
            job.dst[3 * o + 2] = mean(s2);
            if (job.src_alpha) {
                for (std::size_t x = x0; x < x1; ++x)
                    sa += acc_alpha[x];
                job.dst_alpha[o] = mean(sa);
            }
        }
    }
}

// Every output row, each thread with its own accumulators, allocated before
// the loop starts. 0, or 1 when they cannot be had.
template <class S, class Acc> int resize_all(const ResizeJob<S>& job) {
    const int threads = loop_threads(run_options.threads, std::int64_t(job.th));
    const std::size_t per_thread = accumulator_count(job);
    byte_buffer scratch = alloc_bytes(std::size_t(threads) * per_thread * sizeof(Acc));
    if (!scratch) return status_failed;
    Acc* const base = reinterpret_cast<Acc*>(scratch.get());
    parallel_for(threads, std::int64_t(job.th), [&](std::int64_t begin, std::int64_t end, int t) {
        resize_rows<S, Acc>(job, begin, end, base + std::size_t(t) * per_thread);
    });
    return status_ok;
}

template <class S>
byte_buffer resize_samples(const S* src, int width, int height, int target_width, int target_height,
                           bool alpha) {
    const std::size_t sw = std::size_t(width), sh = std::size_t(height);
    const std::size_t tw = std::size_t(target_width), th = std::size_t(target_height);
    msg_verbose("allocating memory for uncompressed bitmap image\n");
    byte_buffer out = alloc_bitmap(target_width, target_height, alpha, int(sizeof(S)) * 8);
    if (!out) return out;
    std::vector<std::size_t> column_start;
    std::vector<double> column_reciprocal;
    try {
        column_start.resize(tw + 1);
        column_reciprocal.resize(tw);
    } catch (const std::bad_alloc&) {
        return {};
    }
    for (std::size_t j = 0; j <= tw; ++j)
        column_start[j] = std::size_t(std::uint64_t(j) * sw / tw);
    for (std::size_t j = 0; j < tw; ++j) {
        const std::size_t cw = column_start[j + 1] - column_start[j];
        column_reciprocal[j] = cw ? 1.0 / double(cw) : 0;
    }
    msg_verbose("resizing image\n");

    ResizeJob<S> job;
    job.src = src;
    job.src_alpha = alpha ? job.src + color_bytes(width, height) : nullptr;
    job.dst = reinterpret_cast<S*>(out.get());
    job.dst_alpha = alpha ? job.dst + 3 * tw * th : nullptr;
    job.sw = sw;
    job.sh = sh;
    job.tw = tw;
    job.th = th;
    job.column_start = column_start.data();
    job.column_reciprocal = column_reciprocal.data();
    // The narrowest column sums that hold a block's rows of the largest
    // sample: for bytes 16 bits up to 257 rows (they add the most at a
    // time), 32 bits up to 16,843,009; for words 32 bits up to 65,537.
    const std::size_t block_rows = (sh + th - 1) / th;
    const std::uint64_t top = sizeof(S) == 1 ? 255 : 65535;
    int rc;
    if (sizeof(S) == 1 && block_rows <= 0xFFFFu / top)
        rc = resize_all<S, std::uint16_t>(job);
    else if (block_rows <= 0xFFFFFFFFu / top)
        rc = resize_all<S, std::uint32_t>(job);
    else
        rc = resize_all<S, std::uint64_t>(job);
    if (rc != 0) return {};
    msg_verbose("freeing uncompressed bitmap buffer\n");
    return out;
}

} // namespace

byte_buffer resize_copy(const std::uint8_t* src, int width, int height, int target_width,
                        int target_height, bool alpha, int depth) {
    if (depth == 16)
        return resize_samples(reinterpret_cast<const std::uint16_t*>(src), width, height,
                              target_width, target_height, alpha);
    return resize_samples(src, width, height, target_width, target_height, alpha);
}

int resize_image(byte_buffer& buffer, int& width, int& height, int target_width, int target_height,
                 bool alpha, int depth) {
    byte_buffer out =
        resize_copy(buffer.get(), width, height, target_width, target_height, alpha, depth);
    if (!out) return status_failed;
    buffer = std::move(out);
    width = target_width;
    height = target_height;
    return status_ok;
}

} // namespace quenfix
