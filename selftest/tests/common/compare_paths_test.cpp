// The comparisons' verdicts and messages on seeded frames of every kind of linear
// layout, against a model that reads each pixel through the pixel access and applies
// the comparison's rules itself: one colour with a few bytes changed anywhere in any
// plane, odd rectangles, thresholds at the largest difference and one below it.
#include "support/capture_output.h"
#include "pixels_fixture.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_test_common_compare.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;

namespace
{

constexpr uint32_t kW = 38, kH = 14;

struct Case {
    const char *name;
    uint32_t format;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

const Case kCases[] = {
    {"XR24", DRM_FORMAT_XRGB8888}, {"AB24", DRM_FORMAT_ABGR8888}, {"RG24", DRM_FORMAT_RGB888},
    {"BG24", DRM_FORMAT_BGR888},   {"RG16", DRM_FORMAT_RGB565},   {"BG16", DRM_FORMAT_BGR565},
    {"AR30", DRM_FORMAT_ARGB2101010}, {"AB30", DRM_FORMAT_ABGR2101010},
    {"XYUV", DRM_FORMAT_XYUV8888}, {"YUYV", DRM_FORMAT_YUYV},     {"UYVY", DRM_FORMAT_UYVY},
    {"NV12", DRM_FORMAT_NV12},     {"NV21", DRM_FORMAT_NV21},
    {"YU12", DRM_FORMAT_YUV420},   {"YV12", DRM_FORMAT_YVU420},   {"P010", DRM_FORMAT_P010},
};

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

std::string error_point(uint32_t x, uint32_t y, const int d[3], int scale)
{
    char line[96];
    std::snprintf(line, sizeof line, "Error point (%u,%u), difference( %d, %d, %d )\n", x, y,
                  d[0] / scale, d[1] / scale, d[2] / scale);
    return line;
}

class ComparePaths : public PixelsTest, public testing::WithParamInterface<Case>
{
  protected:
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
        const int changes = int(rng() % 4);
        for (int i = 0; i < changes; ++i) {
            const uint32_t plane = rng() % b.n_planes;
            const size_t bytes = zelvandp_test_common_plane_size(&b, int(plane)) - b.planes[plane].offset;
            uint8_t &byte = m.plane(int(plane))[rng() % bytes];
            byte = rng() % 2 ? uint8_t(byte + 1) : uint8_t(rng());
        }
    }

    std::vector<zelvandp_test_pixel> pixels(zelvandp_buffer &b, zelvandp_test_rect r)
    {
        std::vector<zelvandp_test_pixel> out(size_t(r.width) * r.height);
        EXPECT_EQ(zelvandp_test_common_get_buf_pixels(&kfix, &b, r, out.data(), out.size()), 0);
        return out;
    }

    static zelvandp_test_rect odd_rect(std::mt19937 &rng)
    {
        const uint32_t w = 1 + rng() % kW, h = 1 + rng() % kH;
        zelvandp_test_rect r{};
        test_rect_set(&r, rng() % (kH - h + 1), rng() % (kW - w + 1), w, h);
        return r;
    }
};

TEST_P(ComparePaths, AreaVerdictAndFirstPointMatchTheModel)
{
    const Grid grid(GetParam().format);
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        const zelvandp_test_pixel colour = {
            {uint16_t(rng() % 1024), uint16_t(rng() % 1024), uint16_t(rng() % 1024), 1023}};
        zelvandp_buffer &b = frame(colour);
        disturb(b, rng);
        const zelvandp_test_rect r = odd_rect(rng);
        // The value the area is checked against: what the first pixel reads, nudged.
        zelvandp_test_pixel value = pixels(b, r)[0];
        for (int c = 0; c < 3; ++c)
            value.comp[c] = uint16_t(std::clamp(int(value.comp[c]) + int(rng() % 5) - 2, 0, 1023));
        const std::vector<zelvandp_test_pixel> read = pixels(b, r);
        int largest = 0;
        for (uint32_t j = 0; j < r.height; ++j)
            for (uint32_t i = 0; i < r.width; ++i)
                for (int c = 0; c < grid.judged(r.left + i, r.top + j); ++c)
                    largest = std::max(largest, std::abs(read[j * r.width + i].comp[c] - value.comp[c]));
        for (const int threshold : {largest, largest - 1, 0}) {
            if (threshold < 0)
                continue;
            bool want = true;
            std::string message;
            for (uint32_t i = 0; i < r.width && want; ++i)
                for (uint32_t j = 0; j < r.height && want; ++j) {
                    const uint32_t x = r.left + i, y = r.top + j;
                    int d[3] = {0, 0, 0};
                    for (int c = 0; c < grid.judged(x, y); ++c)
                        d[c] = std::abs(read[j * r.width + i].comp[c] - value.comp[c]);
                    if (d[0] > threshold || d[1] > threshold || d[2] > threshold) {
                        want = false;
                        message = error_point(x, y, d, 1);
                    }
                }
            bool got = false;
            const std::string out = captured([&] {
                got = zelvandp_test_common_compare_pixel_area(&kfix, &b, r, value, uint16_t(threshold));
            });
            EXPECT_EQ(got, want) << "round " << round << " threshold " << threshold;
            EXPECT_EQ(out, message) << "round " << round << " threshold " << threshold;
        }
    }
}

TEST_P(ComparePaths, GoldenVerdictAndEveryPointMatchTheModel)
{
    const Grid grid(GetParam().format);
    std::mt19937 rng(23);
    for (int round = 0; round < 60; ++round) {
        const zelvandp_test_pixel colour = {
            {uint16_t(rng() % 1024), uint16_t(rng() % 1024), uint16_t(rng() % 1024), 1023}};
        zelvandp_buffer &a = frame(colour);
        zelvandp_buffer &golden = frame(colour);
        disturb(a, rng);
        if (rng() % 3 == 0)
            disturb(golden, rng);
        // The golden rectangle sits elsewhere in its image, in the same chroma phase or not.
        const zelvandp_test_rect r1 = odd_rect(rng);
        zelvandp_test_rect r2 = r1;
        r2.left = rng() % (kW - r1.width + 1);
        r2.top = rng() % (kH - r1.height + 1);
        const std::vector<zelvandp_test_pixel> p1 = pixels(a, r1), p2 = pixels(golden, r2);
        int largest = 0;
        for (uint32_t j = 0; j < r1.height; ++j)
            for (uint32_t i = 0; i < r1.width; ++i)
                for (int c = 0; c < grid.judged(r1.left + i, r1.top + j); ++c)
                    largest = std::max(largest, std::abs(p1[j * r1.width + i].comp[c] -
                                                         p2[j * r1.width + i].comp[c]));
        for (const int threshold : {largest, largest - 1, 0}) {
            if (threshold < 0)
                continue;
            std::string messages;
            for (uint32_t j = 0; j < r1.height; ++j)
                for (uint32_t i = 0; i < r1.width; ++i) {
                    const uint32_t x = r1.left + i, y = r1.top + j;
                    int d[3] = {0, 0, 0};
                    for (int c = 0; c < grid.judged(x, y); ++c)
                        d[c] = std::abs(p1[j * r1.width + i].comp[c] - p2[j * r1.width + i].comp[c]);
                    if (d[0] > threshold || d[1] > threshold || d[2] > threshold)
                        messages += error_point(x, y, d, 4);
                }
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
