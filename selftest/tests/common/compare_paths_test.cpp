// The comparisons' verdicts and messages on seeded frames of every kind of linear
// layout, against a model that reads each pixel through the pixel access and applies
// the comparison's rules itself: one colour with a few bytes changed anywhere in any
// plane, odd rectangles, thresholds at the largest difference and one below it.
#include "support/capture_output.h"
#include "pixels_fixture.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_test_common_compare.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;

namespace
{

// Both are even, so the 4:2:0 layouts have whole chroma samples, 19 x 7 of them.
constexpr uint32_t kW = 38, kH = 14;

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct Case {
    const char *name;
    uint32_t format;
};

// GoogleTest finds this by the argument's namespace. Without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Each entry runs both parameterised tests below, 60 rounds apiece.
const Case kCases[] = {
    {"XR24", DRM_FORMAT_XRGB8888}, {"AB24", DRM_FORMAT_ABGR8888}, {"RG24", DRM_FORMAT_RGB888},
    {"BG24", DRM_FORMAT_BGR888},   {"RG16", DRM_FORMAT_RGB565},   {"BG16", DRM_FORMAT_BGR565},
    {"AR30", DRM_FORMAT_ARGB2101010}, {"AB30", DRM_FORMAT_ABGR2101010},
    {"XYUV", DRM_FORMAT_XYUV8888}, {"YUYV", DRM_FORMAT_YUYV},     {"UYVY", DRM_FORMAT_UYVY},
    {"NV12", DRM_FORMAT_NV12},     {"NV21", DRM_FORMAT_NV21},
    {"YU12", DRM_FORMAT_YUV420},   {"YV12", DRM_FORMAT_YVU420},   {"P010", DRM_FORMAT_P010},
};

// Says how many components of a pixel are judged, by its position in the buffer. With NV12, 2 x 2,
// pixel (4, 6) counts all three and (5, 6) luma only.
struct Grid {
    uint32_t hsub, vsub;
    explicit Grid(uint32_t format)
        : hsub(zelvandp_pixel_format_horz_chroma_subsampling(format)),
          vsub(zelvandp_pixel_format_vert_chroma_subsampling(format))
    {
    }
    // Off the chroma grid only luma is judged.
    int judged(uint32_t x, uint32_t y) const { return x % hsub == 0 && y % vsub == 0 ? 3 : 1; }
};

using Diff = std::array<int, 3>;

// The judged differences of the rectangle's pixels, row by row, from what `want(k)` gives
// for pixel k.
template <typename Want>
std::vector<Diff> differences(const Grid &grid, zelvandp_test_rect r,
                              const std::vector<zelvandp_test_pixel> &read, Want want)
{
    // Starts at zero, so a component that is not judged never exceeds a threshold and prints as 0.
    std::vector<Diff> out(read.size(), Diff{});
    for (uint32_t j = 0; j < r.height; ++j)
        for (uint32_t i = 0; i < r.width; ++i) {
            // The index counts within the rectangle, but the grid is asked with buffer
            // coordinates: a rectangle starting at an odd column has its first pixel off the
            // chroma grid.
            const size_t k = size_t(j) * r.width + i;
            for (int c = 0; c < grid.judged(r.left + i, r.top + j); ++c)
                out[k][c] = std::abs(read[k].comp[c] - want(k).comp[c]);
        }
    return out;
}

// The largest difference, one below it (where there is one) and 0.
std::vector<int> thresholds_at_the_edge(const std::vector<Diff> &diffs)
{
    // With a largest difference of 12 the thresholds are 12, which must pass, and 0 and 11, which
    // must fail.
    int largest = 0;
    for (const Diff &d : diffs)
        for (int v : d)
            largest = std::max(largest, v);
    std::vector<int> out{largest, 0};
    // For equal areas the largest is 0, and -1 would turn into 65535 when passed as uint16_t.
    if (largest > 0)
        out.push_back(largest - 1);
    return out;
}

// Strictly greater: a difference equal to the threshold passes.
bool exceeds(const Diff &d, int threshold)
{
    return d[0] > threshold || d[1] > threshold || d[2] > threshold;
}

// Builds the text the library must print, character for character. Scale 4 brings ten bits down to
// eight by integer division, so a difference of 3 prints as 0.
std::string error_point(uint32_t x, uint32_t y, const Diff &d, int scale)
{
    char line[96];
    std::snprintf(line, sizeof line, "Error point (%u,%u), difference( %d, %d, %d )\n", x, y,
                  d[0] / scale, d[1] / scale, d[2] / scale);
    return line;
}

// The draws sit in a braced list, which is evaluated left to right, so a seed gives the same
// colours everywhere.
zelvandp_test_pixel random_colour(std::mt19937 &rng)
{
    return {{uint16_t(rng() % 1024), uint16_t(rng() % 1024), uint16_t(rng() % 1024), 1023}};
}

// Each round fills a frame, changes a few bytes, reads it back with pixels() and lets the model
// predict verdict and text. The library is then run on the same buffer with its output captured.
class ComparePaths : public PixelsTest, public testing::WithParamInterface<Case>
{
  protected:
    // The fill is mapped and unmapped here, so disturb() and the comparison each start from an
    // unmapped buffer.
    zelvandp_buffer &frame(const zelvandp_test_pixel &colour)
    {
        zelvandp_buffer &b = make_buffer(kW, kH, GetParam().format);
        zelvandp_test_buffer *t = zelvandp_test_common_map(kfix.alloc, &b);
        EXPECT_NE(t, nullptr);
        zelvandp_test_rect all{};
        test_rect_set(&all, 0, 0, kW, kH);
        zelvandp_pixel_access_fillrect(t, all, colour);
        zelvandp_test_common_unmap(kfix.alloc, t);
        return b;
    }

    // Changes a few bytes of any plane: by one (a difference some threshold admits)
    // or to anything.
    void disturb(zelvandp_buffer &b, std::mt19937 &rng)
    {
        Mapping m(kfix.alloc, b);
        // Between 0 and 3 changes, so some rounds keep an untouched frame and test the pass.
        const int changes = int(rng() % 4);
        for (int i = 0; i < changes; ++i) {
            const uint32_t plane = rng() % b.n_planes;
            // plane_size counts the plane's offset in; taking it off leaves the bytes that can be
            // indexed from m.plane().
            const size_t bytes = zelvandp_test_common_plane_size(&b, int(plane)) - b.planes[plane].offset;
            uint8_t &byte = m.plane(int(plane))[rng() % bytes];
            // Adding one to 255 wraps to 0, which makes a large difference instead of a small one.
            byte = rng() % 2 ? uint8_t(byte + 1) : uint8_t(rng());
        }
    }

    // Row by row, the order in which differences() indexes its input.
    std::vector<zelvandp_test_pixel> pixels(zelvandp_buffer &b, zelvandp_test_rect r)
    {
        std::vector<zelvandp_test_pixel> out(size_t(r.width) * r.height);
        EXPECT_EQ(zelvandp_test_common_get_buf_pixels(&kfix, &b, r, out.data(), out.size()), 0);
        return out;
    }

    // The size is drawn first and the position from what is left: a width of 38 allows only left
    // 0. The rectangle is never empty and never leaves the frame.
    static zelvandp_test_rect odd_rect(std::mt19937 &rng)
    {
        const uint32_t w = 1 + rng() % kW, h = 1 + rng() % kH;
        zelvandp_test_rect r{};
        test_rect_set(&r, rng() % (kH - h + 1), rng() % (kW - w + 1), w, h);
        return r;
    }
};

// The area check stops at its first mismatch, so one line at most is expected. The seed is fixed,
// and the round number in a failure message finds the same frame again.
TEST_P(ComparePaths, AreaVerdictAndFirstPointMatchTheModel)
{
    const Grid grid(GetParam().format);
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        zelvandp_buffer &b = frame(random_colour(rng));
        disturb(b, rng);
        const zelvandp_test_rect r = odd_rect(rng);
        const std::vector<zelvandp_test_pixel> read = pixels(b, r);
        // The value the area is checked against: what the first pixel reads, nudged.
        zelvandp_test_pixel value = read[0];
        // Moves each component by -2 to 2. The clamp keeps it in ten bits; a negative sum would
        // wrap in uint16_t.
        for (int c = 0; c < 3; ++c)
            value.comp[c] = uint16_t(std::clamp(int(value.comp[c]) + int(rng() % 5) - 2, 0, 1023));
        const std::vector<Diff> diffs = differences(grid, r, read, [&](size_t) { return value; });
        for (const int threshold : thresholds_at_the_edge(diffs)) {
            // The first mismatch, columns first.
            std::string message;
            // The outer loop goes over columns. With mismatches at (5, 0) and (0, 3) the line must
            // name (0, 3), where a scan by rows would name (5, 0).
            for (uint32_t i = 0; i < r.width && message.empty(); ++i)
                for (uint32_t j = 0; j < r.height && message.empty(); ++j)
                    if (const Diff &d = diffs[size_t(j) * r.width + i]; exceeds(d, threshold))
                        message = error_point(r.left + i, r.top + j, d, 1);
            bool got = false;
            const std::string out = captured([&] {
                got = zelvandp_test_common_compare_pixel_area(&kfix, &b, r, value, uint16_t(threshold));
            });
            EXPECT_EQ(got, message.empty()) << "round " << round << " threshold " << threshold;
            EXPECT_EQ(out, message) << "round " << round << " threshold " << threshold;
        }
    }
}

// The golden check goes on after a mismatch and prints a line for each. Both frames start from one
// colour, so the differences come from the changed bytes alone.
TEST_P(ComparePaths, GoldenVerdictAndEveryPointMatchTheModel)
{
    const Grid grid(GetParam().format);
    std::mt19937 rng(23);
    for (int round = 0; round < 60; ++round) {
        const zelvandp_test_pixel colour = random_colour(rng);
        zelvandp_buffer &a = frame(colour);
        zelvandp_buffer &golden = frame(colour);
        disturb(a, rng);
        if (rng() % 3 == 0)
            disturb(golden, rng);
        // The golden rectangle sits elsewhere in its image, in the same chroma phase or not.
        const zelvandp_test_rect r1 = odd_rect(rng);
        // Same size, new position: with all steps 1, pixel k of one rectangle is compared with
        // pixel k of the other. Which components count is decided by the position in the first
        // image only.
        zelvandp_test_rect r2 = r1;
        r2.left = rng() % (kW - r1.width + 1);
        r2.top = rng() % (kH - r1.height + 1);
        const std::vector<zelvandp_test_pixel> p2 = pixels(golden, r2);
        const std::vector<Diff> diffs =
            differences(grid, r1, pixels(a, r1), [&](size_t k) { return p2[k]; });
        for (const int threshold : thresholds_at_the_edge(diffs)) {
            // Every mismatch, rows first, in eight bits.
            std::string messages;
            // The index gives the point back: with a width of 5, k = 12 is column 2 of row 2. The
            // verdict is taken on the ten-bit differences; only the printed numbers are divided by
            // 4.
            for (size_t k = 0; k < diffs.size(); ++k)
                if (exceeds(diffs[k], threshold))
                    messages += error_point(r1.left + uint32_t(k % r1.width),
                                            r1.top + uint32_t(k / r1.width), diffs[k], 4);
            bool got = false;
            const std::string out = captured([&] {
                got = zelvandp_test_common_compare_buf_with_golden_img_buf(
                    &kfix, &a, r1, &golden, r2, 1, 1, 1, 1, false, uint16_t(threshold));
            });
            EXPECT_EQ(got, messages.empty()) << "round " << round << " threshold " << threshold;
            EXPECT_EQ(out, messages) << "round " << round << " threshold " << threshold;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ComparePaths, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
