// Rotation, mirroring and the box-average resize, with and without alpha.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/bytes.h"
#include "core/image_state.h"
#include "core/messages.h"
#include "core/parallel.h"
#include "core/run_options.h"
#include "frontend/texts.h"
#include "imageio/registry.h"
#include "tests/test_support.h"
#include "transform/transforms.h"

using namespace quenfix;
using namespace qtest;

namespace {

// An image whose pixel i has colour (i, i + 100, i + 200) and, with alpha,
// alpha 255 - i, with `extra` sentinel bytes after everything meaningful.
struct Image {
    // Colour of the whole picture first, three bytes a pixel, then the alpha plane: the layout the
    // transforms work on.
    byte_buffer buffer;
    // Handed to the transforms by reference, so after a quarter turn they hold the exchanged
    // sides, and order_of reads the picture by its new shape.
    int width, height;
    bool alpha;
};

// The number of a pixel is its position in reading order, modulo 256 because it is stored in a
// byte. Tests that compare exact orders therefore use pictures of fewer than 256 pixels. The
// buffer holds 3n bytes, or 4n with alpha, and then the `extra` ones.
Image numbered(int w, int h, bool alpha, std::size_t extra = 0) {
    const std::size_t n = std::size_t(w) * h;
    Image img{alloc_bytes(n * (alpha ? 4 : 3) + extra), w, h, alpha};
    for (std::size_t i = 0; i < n; ++i) {
        img.buffer[3 * i] = std::uint8_t(i);
        img.buffer[3 * i + 1] = std::uint8_t(i + 100);
        img.buffer[3 * i + 2] = std::uint8_t(i + 200);
        if (alpha) img.buffer[3 * n + i] = std::uint8_t(255 - i);
    }
    // The sentinels start right after the last plane in use, so a write one byte too far changes
    // the first of them.
    for (std::size_t k = 0; k < extra; ++k)
        img.buffer[n * (alpha ? 4 : 3) + k] = 0xEE;
    return img;
}

// The source pixel numbers in output order, checking that colour and alpha
// of every pixel stayed together.
std::vector<int> order_of(const Image& img) {
    const std::size_t n = std::size_t(img.width) * img.height;
    std::vector<int> ids;
    for (std::size_t i = 0; i < n; ++i) {
        // The red byte is the number itself, and the other bytes follow from it modulo 256: number
        // 200 needs green 44 (300 - 256) and blue 144. A mismatch is recorded as a failure, but
        // the walk goes on and still returns the full order.
        const int id = img.buffer[3 * i];
        EXPECT_EQ(img.buffer[3 * i + 1], std::uint8_t(id + 100));
        EXPECT_EQ(img.buffer[3 * i + 2], std::uint8_t(id + 200));
        if (img.alpha) {
            EXPECT_EQ(img.buffer[3 * n + i], std::uint8_t(255 - id));
        }
        ids.push_back(id);
    }
    return ids;
}

using transform_fn = int (*)(byte_buffer&, int&, int&, bool);

} // namespace

// Checks the five transforms against orders written out by hand, on a picture whose sides differ,
// so that mixed-up width and height cannot pass. The other tests compare transforms with one
// another and rely on these layouts being right.
TEST(Transforms, ThreeByTwoLayouts) {
    // Source, row by row:  0 1 2
    //                      3 4 5
    struct Case {
        const char* name;
        transform_fn fn;
        // The sides expected after the transform.
        int width, height;
        // Entry k is the source pixel that ends up at output position k. For rotate_90 the first
        // output row is 3 0, the left column read upwards, which is a clockwise quarter turn.
        std::vector<int> order;
    } cases[] = {
        {"rotate_90", rotate_90, 2, 3, {3, 0, 4, 1, 5, 2}},
        {"rotate_180", rotate_180, 3, 2, {5, 4, 3, 2, 1, 0}},
        {"rotate_270", rotate_270, 2, 3, {2, 5, 1, 4, 0, 3}},
        {"flip_x", flip_x, 3, 2, {2, 1, 0, 5, 4, 3}},
        {"flip_y", flip_y, 3, 2, {3, 4, 5, 0, 1, 2}},
    };
    for (bool alpha : {false, true})
        for (int threads : {1, 2, 5}) {
            // Five threads are more than the two or three rows there are, so some threads may find
            // no row to work on.
            run_options.threads = threads;
            for (const Case& c : cases) {
                // Made anew for each case, since the transforms change the buffer and the sides
                // they are given.
                Image img = numbered(3, 2, alpha);
                ASSERT_EQ(c.fn(img.buffer, img.width, img.height, alpha), 0);
                EXPECT_EQ(img.width, c.width) << c.name;
                EXPECT_EQ(img.height, c.height) << c.name;
                EXPECT_EQ(order_of(img), c.order) << c.name << " alpha " << alpha;
            }
        }
}

// Uses identities that hold for any size instead of listed orders: two mirrorings equal a half
// turn, and a quarter turn followed by its opposite gives the source back. The sizes include a
// single pixel, a single column, a square and odd and even sides.
TEST(Transforms, CompositionsAndFixedPoints) {
    run_options.threads = 3;
    for (bool alpha : {false, true})
        for (auto [w, h] : {std::pair{5, 7}, {1, 1}, {1, 6}, {8, 3}, {4, 4}}) {
            const std::vector<int> original = order_of(numbered(w, h, alpha));
            Image a = numbered(w, h, alpha);
            // The return values are not looked at here; a transform that did nothing would show in
            // the comparison of orders.
            flip_x(a.buffer, a.width, a.height, alpha);
            flip_y(a.buffer, a.width, a.height, alpha);
            Image b = numbered(w, h, alpha);
            rotate_180(b.buffer, b.width, b.height, alpha);
            EXPECT_EQ(order_of(a), order_of(b)) << w << "x" << h;

            Image c = numbered(w, h, alpha);
            rotate_90(c.buffer, c.width, c.height, alpha);
            EXPECT_EQ(c.width, h);
            EXPECT_EQ(c.height, w);
            // Works on the exchanged sides left by rotate_90, so it also checks that the two calls
            // agree on the shape.
            rotate_270(c.buffer, c.width, c.height, alpha);
            EXPECT_EQ(order_of(c), original);

            // With both sides odd there is one middle pixel, which these three transforms must
            // leave in place. For 5 x 7 it is number 3 x 5 + 2 = 17.
            if (w % 2 == 1 && h % 2 == 1) {
                const int centre = (h / 2) * w + w / 2;
                for (transform_fn fn : {rotate_180, flip_x, flip_y}) {
                    Image d = numbered(w, h, alpha);
                    fn(d.buffer, d.width, d.height, alpha);
                    EXPECT_EQ(order_of(d)[std::size_t(centre)], centre) << w << "x" << h;
                }
            }
        }
}

// The split of rows between threads must not show in the result, so one thread serves as the
// reference for seven.
TEST(Transforms, SameResultOnEveryThreadCount) {
    // Tall enough that seven threads each get rows of their own.
    const int w = 37, h = 203;
    for (bool alpha : {false, true})
        for (transform_fn fn : {rotate_90, rotate_180, rotate_270, flip_x, flip_y}) {
            std::vector<bytes> results;
            for (int threads : {1, 7}) {
                // run_options is shared by the whole process and keeps this value after the test,
                // which is why tests that depend on the thread count set it themselves.
                run_options.threads = threads;
                Image img = numbered(w, h, alpha);
                fn(img.buffer, img.width, img.height, alpha);
                // The 7511 pixels repeat their numbers past 255, so the two runs are compared byte
                // for byte with each other and not with a listed order.
                const std::size_t n = std::size_t(w) * h * (alpha ? 4 : 3);
                results.emplace_back(img.buffer.get(), img.buffer.get() + n);
            }
            EXPECT_EQ(results[0], results[1]);
        }
    std::vector<bytes> resized;
    for (int threads : {1, 7}) {
        run_options.threads = threads;
        const bytes rgb = make_picture(w, h, 1);
        byte_buffer buffer = alloc_bytes(rgb.size());
        std::copy(rgb.begin(), rgb.end(), buffer.get());
        int cw = w, ch = h;
        // Neither side divides evenly: 37 columns into 11 and 203 rows into 190 give blocks of
        // differing sizes, where an error at the edge between two threads would show.
        ASSERT_EQ(resize_image(buffer, cw, ch, 11, 190, false), 0);
        resized.emplace_back(buffer.get(), buffer.get() + 11 * 190 * 3);
    }
    EXPECT_EQ(resized[0], resized[1]);
}

// Leaves out the quarter turns, which put their result into a new copy. The others keep the sides
// and work within the given buffer, so the sentinels behind it must survive.
TEST(Transforms, InPlaceTransformsTouchNothingBeyondThePixels) {
    for (bool alpha : {false, true})
        for (transform_fn fn : {rotate_180, flip_x, flip_y}) {
            Image img = numbered(5, 3, alpha, 16);
            fn(img.buffer, img.width, img.height, alpha);
            // Fifteen pixels take 45 bytes, or 60 with alpha; the sentinels begin there.
            const std::size_t end = 15 * (alpha ? 4 : 3);
            for (std::size_t k = 0; k < 16; ++k)
                EXPECT_EQ(img.buffer[end + k], 0xEE);
        }
}

// The value is the wanted longer side, or a percentage when `percent` is set. Results are floored
// but kept at 1 or more: 1000 x 3 to 10 gives a height of 0.03, raised to 1. A longer side above
// the present one is refused, while an equal one is accepted with the sides unchanged.
TEST(Resize, TargetSizes) {
    struct Case {
        int w, h;
        std::uint32_t value;
        bool percent;
        bool resized;
        int tw, th;
    } cases[] = {
        {4000, 3000, 1000, false, true, 1000, 750},
        {3000, 4000, 1000, false, true, 750, 1000},
        {640, 480, 70, true, true, 448, 336},
        {1000, 1000, 50, true, true, 500, 500},
        {1600, 1200, 2000, false, false, 0, 0},
        {1600, 1200, 1600, false, true, 1600, 1200},
        {1600, 1200, 100, true, true, 1600, 1200},
        {1000, 3, 10, false, true, 10, 1},
        {4000, 3000, 1, false, true, 1, 1},
        {3, 1000, 1, true, true, 1, 10},
        // Sides whose products pass 32 bits.
        {100000, 70000, 99999, false, true, 99999, 69999},
        {2000000000, 3, 50, true, true, 1000000000, 1},
    };
    for (const Case& c : cases) {
        int tw = 0, th = 0;
        EXPECT_EQ(resize_target(c.w, c.h, c.value, c.percent, &tw, &th), c.resized) << c.w;
        // For a refused size the table's zeros are mere fillers and are not compared.
        if (c.resized) {
            EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h << " " << c.value;
            EXPECT_EQ(th, c.th) << c.w << "x" << c.h << " " << c.value;
        }
    }
}

// Works out each target pixel again by the plain definition, summing its block of source pixels
// one by one, and demands equality to the byte. The case 6 x 4 to 6 x 4 has blocks of one pixel,
// so there the output must equal the source.
TEST(Resize, EveryByteIsTheFloorOfItsBlockMean) {
    struct Case {
        int w, h, tw, th;
    } cases[] = {{5, 5, 2, 2}, {1000, 7, 3, 2}, {9, 1000, 4, 3}, {6, 4, 6, 4}, {7, 3, 1, 1}};
    for (bool alpha : {false, true})
        for (int threads : {1, 4})
            for (const Case& c : cases) {
                run_options.threads = threads;
                const bytes rgb = make_picture(c.w, c.h, unsigned(c.w + c.h));
                const std::size_t n = std::size_t(c.w) * c.h;
                byte_buffer buffer = alloc_bytes(n * (alpha ? 5 : 3));
                std::copy(rgb.begin(), rgb.end(), buffer.get());
                // Without alpha the condition ends the loop at once; there is no fourth plane to
                // write to.
                for (std::size_t i = 0; i < n && alpha; ++i)
                    buffer[3 * n + i] = std::uint8_t(i * 29);
                // Kept before the call, because resize_image puts its result into the same buffer.
                bytes source(buffer.get(), buffer.get() + n * (alpha ? 4 : 3));
                int w = c.w, h = c.h;
                ASSERT_EQ(resize_image(buffer, w, h, c.tw, c.th, alpha), 0);
                ASSERT_EQ(w, c.tw);
                ASSERT_EQ(h, c.th);
                // The alpha plane moves with the size: it starts at 3n before the call and at 3m
                // after it.
                const std::size_t m = std::size_t(c.tw) * c.th;
                for (int i = 0; i < c.th; ++i)
                    for (int j = 0; j < c.tw; ++j) {
                        // Blocks share their bounds, so no source pixel is skipped or counted
                        // twice: 5 rows into 2 give rows 0 to 1 and 2 to 4. As the target is no
                        // larger than the source, a block holds at least one pixel and the
                        // division by count is defined.
                        const long y0 = long(i) * c.h / c.th, y1 = long(i + 1) * c.h / c.th;
                        const long x0 = long(j) * c.w / c.tw, x1 = long(j + 1) * c.w / c.tw;
                        long sum[4] = {0, 0, 0, 0};
                        for (long y = y0; y < y1; ++y)
                            for (long x = x0; x < x1; ++x) {
                                const std::size_t s = std::size_t(y * c.w + x);
                                for (int k = 0; k < 3; ++k)
                                    sum[k] += source[3 * s + std::size_t(k)];
                                if (alpha) sum[3] += source[3 * n + s];
                            }
                        const long count = (x1 - x0) * (y1 - y0);
                        const std::size_t o = std::size_t(i) * c.tw + std::size_t(j);
                        // Integer division of these non-negative sums is the floor the test's name
                        // speaks of.
                        for (int k = 0; k < 3; ++k)
                            ASSERT_EQ(buffer[3 * o + std::size_t(k)], sum[k] / count)
                                << c.w << " " << i << "," << j;
                        if (alpha) {
                            ASSERT_EQ(buffer[3 * m + o], sum[3] / count);
                        }
                    }
            }
}

// Two pixels become one: 255 / 2 = 127, 21 / 2 = 10, and the same 127 for blue and alpha. Were
// colour weighted by alpha, the first pixel would drop out and the result would be 255, 11, 0.
TEST(Resize, MeansAreFlooredAndAlphaIsNotAWeight) {
    byte_buffer buffer = alloc_bytes(2 * 5);
    const std::uint8_t px[10] = {0, 10, 255, 255, 11, 0, /* alpha */ 0, 255};
    std::copy(px, px + 8, buffer.get());
    int w = 2, h = 1;
    ASSERT_EQ(resize_image(buffer, w, h, 1, 1, true), 0);
    EXPECT_EQ(buffer[0], 127);
    EXPECT_EQ(buffer[1], 10);
    EXPECT_EQ(buffer[2], 127);
    EXPECT_EQ(buffer[3], 127);
}

TEST(Resize, OnePixelFromManyMegapixels) {
    // 20 megapixels of 255: one channel's sum passes 2^32.
    const int w = 5000, h = 4000;
    byte_buffer buffer = alloc_bytes(std::size_t(w) * h * 3);
    std::fill(buffer.get(), buffer.get() + std::size_t(w) * h * 3, std::uint8_t(255));
    // One dark sample takes the red mean just below 255, so rounding to nearest would give 255 and
    // fail below.
    buffer[0] = 0;
    int tw = 0, th = 0;
    ASSERT_TRUE(resize_target(w, h, 1, false, &tw, &th));
    int cw = w, ch = h;
    run_options.threads = 4;
    ASSERT_EQ(resize_image(buffer, cw, ch, tw, th, false), 0);
    EXPECT_EQ(cw, 1);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(buffer[0], 254); // floor of (20e6 - 1) * 255 / 20e6
    // The sum is 5.1e9; kept in 32 bits it would wrap to 805032704 and give 40.
    EXPECT_EQ(buffer[1], 255);
}

// Runs the real program and reads the order of the steps from the lines it prints with -V, then
// confirms the result by the sides in the output file.
TEST(Transforms, PipelineOrderAndOptions) {
    TempDir dir;
    write_bytes(dir / "a.bmp", make_bmp24(40, 30, make_picture(40, 30)));
    const RunResult r = run_quenfix({"-V", "-r50%", "--rotate90", "--flipx", "a.bmp"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t resize = r.out.find("resizing image\n");
    const std::size_t rotate = r.out.find("rotating image with 90\n");
    const std::size_t flip = r.out.find("flipping image horizontally\n");
    ASSERT_NE(resize, std::string::npos);
    EXPECT_LT(resize, rotate);
    EXPECT_LT(rotate, flip);
    const bytes out = read_bytes(dir / "a_new.bmp");
    // A BMP header holds the width at byte 18 and the height at byte 22, both little-endian.
    EXPECT_EQ(get_le32(&out[18]), 15u); // 40 x 30 halved, then turned
    EXPECT_EQ(get_le32(&out[22]), 20u);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Transforms, AllocationFailureStopsTheSequence) {
    // In this process, on four threads of a team that already runs, with the
    // writable memory capped just above what the process holds: the rotated
    // copy cannot be had. (The cap is the soft limit, raised again after.)
    ASSERT_GE(start_thread_team(4), 1);
    // Clears what earlier tests set, so that the rotation is followed by the mirroring and nothing
    // else is asked for.
    run_options = RunOptions{};
    run_options.threads = 4;
    run_options.rotate90 = 1;
    run_options.flipx = 1;
    // The rotated copy must need more than the heap holds free from earlier
    // tests, so that only the system could provide it.
    ::malloc_trim(0);
    const std::size_t spare = ::mallinfo2().fordblks;
    // At least 33 + 16 = 49 MiB, and 16 MiB more than the heap has free. The height is rounded up
    // to reach it: 51380224 / 12000 gives 4281, plus 1.
    const std::size_t wanted = std::max<std::size_t>(spare, 33u << 20) + (16u << 20);
    const int w = 4000, h = int(wanted / (3 * 4000) + 1);
    // Must be allocated before the limit is lowered, as it is as large as the copy that has to
    // fail.
    image_state.buffer = alloc_bytes(std::size_t(w) * h * 3);
    ASSERT_TRUE(image_state.buffer);
    for (std::size_t i = 0; i < std::size_t(w) * h * 3; ++i)
        image_state.buffer[i] = std::uint8_t(i);
    image_state.width = w;
    image_state.height = h;
    image_state.color_type = color_rgb;
    long pages = 0, data = 0, skip = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    ASSERT_TRUE(statm);
    // The sixth number counts the pages of data and stack; the four between are read into skip to
    // get past them.
    ASSERT_EQ(
        std::fscanf(statm, "%ld %ld %ld %ld %ld %ld", &pages, &skip, &skip, &skip, &skip, &data),
        6);
    std::fclose(statm);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_DATA, &before), 0);
    // Eight MiB of headroom let small allocations succeed while the copy of 49 MiB or more cannot.
    const rlim_t cap = rlim_t(data) * rlim_t(::sysconf(_SC_PAGESIZE)) + (8u << 20);
    // The hard limit stays as it was, since an ordinary process could not raise it again.
    const rlimit limit{cap, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_DATA, &limit), 0);
    int rc = -1;
    // The old limit comes back right after this call, before the checks, which may need memory
    // themselves.
    const RunResult r = capture_messages([&] { rc = apply_transforms(); });
    ::setrlimit(RLIMIT_DATA, &before);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ""); // the pipeline reports it
    // The sides must still be the old ones: a failed rotation may not leave them exchanged while
    // the buffer is unturned.
    EXPECT_EQ(image_state.width, w);
    EXPECT_EQ(image_state.height, h);
    // Byte i was set to i modulo 256. Had the mirroring run after the failed rotation, pixel 3998
    // of the row would be here, with 11994 modulo 256 = 218.
    EXPECT_EQ(image_state.buffer[3], 3); // not rotated, not mirrored
    // Picture and options are shared by the process, so both are cleared for the tests that
    // follow.
    image_state.buffer.reset();
    run_options = RunOptions{};
}
#endif
