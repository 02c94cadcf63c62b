// Comparisons: thresholds at their boundary, the chroma grid, the first failure's
// report, corners at the buffer's edges, colour bars and golden images. Buffers are
// written as raw DRM bytes here, and the expected verdicts are worked out by an
// independent per-byte model, for the formats with the word fast path and without.
#include "pixels_fixture.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_scene_alloc.h"
#include "zelvandp_test_common_scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

using testing::HasSubstr;
using testing::Not;
using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;
using zdp_selftest::px;

namespace
{

// Fixture that writes pixels as raw bytes, so the library's reading is not checked against its own
// writing. xrgb() makes a plain frame, set_xrgb() changes single pixels and rect() builds the area
// a check is given. Eight-bit values read back times 4.
class Compare : public PixelsTest
{
  protected:
    // An XRGB8888 buffer ([31:0] x:R:G:B) of one 8-bit colour.
    zelvandp_buffer &xrgb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b)
    {
        zelvandp_buffer &buf = make_buffer(w, h, DRM_FORMAT_XRGB8888);
        // One mapping covers the whole fill and ends on return, so the library finds the buffer
        // unmapped.
        Mapping m(kfix.alloc, buf);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                put_xrgb(m, buf, x, y, r, g, b);
        return buf;
    }

    // Works inside a mapping the caller holds, for loops over many pixels. set_xrgb() maps for one
    // pixel.
    static void put_xrgb(Mapping &m, zelvandp_buffer &buf, uint32_t x, uint32_t y, uint8_t r,
                         uint8_t g, uint8_t b)
    {
        uint8_t *p = m.plane(0) + size_t(buf.planes[0].pitch) * y + 4 * x;
        p[0] = b;
        p[1] = g;
        p[2] = r;
        // The unused byte is deliberately not zero: the comparisons must ignore it, and the pixel
        // reader reports alpha 0 for it.
        p[3] = 0x77;
    }

    void set_xrgb(zelvandp_buffer &buf, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b)
    {
        Mapping m(kfix.alloc, buf);
        put_xrgb(m, buf, x, y, r, g, b);
    }

    // Top comes before left: rect(1, 2, 4, 3) is columns 2 to 5 of rows 1 to 3.
    static zelvandp_test_rect rect(uint32_t t, uint32_t l, uint32_t w, uint32_t h)
    {
        zelvandp_test_rect r{};
        test_rect_set(&r, t, l, w, h);
        return r;
    }
};

// The same limits are tried on a format with the word fast path and on one without, with values
// chosen so that both read 512.
TEST_F(Compare, AreaThresholdIsInclusive)
{
    // 8-bit 128 reads as 512; RGB565 ([15:0] R:G:B 5:6:5) 16 as 512 too, without the
    // fast path.
    zelvandp_buffer &fast = xrgb(16, 8, 128, 128, 128);
    zelvandp_buffer &slow = make_buffer(16, 8, DRM_FORMAT_RGB565);
    {
        Mapping m(kfix.alloc, slow);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // Red and blue have 5 bits, where 16 is half the range; green has 6 bits, so its
                // half is 32.
                const uint16_t v = 16 << 11 | 32 << 5 | 16;
                std::memcpy(m.plane(0) + size_t(slow.planes[0].pitch) * y + 2 * x, &v, 2);
            }
    }
    for (zelvandp_buffer *b : {&fast, &slow}) {
        const zelvandp_test_rect all = rect(0, 0, 16, 8);
        // 520 and 504 are both 8 away from 512, on either side, and pass at 8. The next two calls
        // are 9 away, one above and one below, and fail.
        EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, b, all, px(520, 504, 512, 0), 8));
        EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, b, all, px(521, 512, 512, 0), 8));
        EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, b, all, px(512, 503, 512, 0), 8));
        // Blue is off by the full 512: 511 refuses it and 512 admits it.
        EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, b, all, px(512, 512, 0, 0), 511));
        EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, b, all, px(512, 512, 0, 0), 512));
        // Alpha is never compared by the area check.
        EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, b, all, px(512, 512, 512, 1023), 0));
    }
    // A mismatch only returns false. It is not recorded as a test failure, unlike bad arguments.
    EXPECT_TRUE(failures().empty());
}

TEST_F(Compare, OnlyMismatchesInsideTheRectangleCount)
{
    zelvandp_buffer &b = xrgb(16, 8, 0, 0, 0);
    // In ten bits (9, 1) is off by 40 in red, and (4, 6) by 12 in green and 8 in blue, all above
    // the threshold of 4.
    set_xrgb(b, 9, 1, 10, 0, 0);
    set_xrgb(b, 4, 6, 0, 3, 2);
    EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(0, 0, 16, 8),
                                                         px(0, 0, 0, 0), 4));
    // Outside the rectangle the bad pixels do not count.
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(2, 0, 16, 4),
                                                        px(0, 0, 0, 0), 4));
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(2, 10, 6, 6),
                                                        px(0, 0, 0, 0), 0));
}

// The fast path and the per-pixel path agree with a per-byte model on random frames.
TEST_F(Compare, AreaVerdictMatchesAnIndependentModel)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const uint8_t base[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        zelvandp_buffer &b = xrgb(24, 6, base[0], base[1], base[2]);
        const int spots = int(rng() % 3);
        // Changed together with the buffer below. A spot drawn twice builds on its first change,
        // since the colour is taken from here.
        std::vector<std::array<uint8_t, 3>> px8(24 * 6, {base[0], base[1], base[2]});
        for (int s = 0; s < spots; ++s) {
            const uint32_t x = rng() % 24, y = rng() % 6;
            std::array<uint8_t, 3> c = px8[y * 24 + x];
            // The channel read and the channel written are drawn separately, so one may take a
            // value near another's. That mixes large differences with small ones, and the cast
            // wraps sums outside 0 to 255.
            c[rng() % 3] = uint8_t(c[rng() % 3] + int(rng() % 9) - 4);
            px8[y * 24 + x] = c;
            set_xrgb(b, x, y, c[0], c[1], c[2]);
        }
        const int jitter0 = int(rng() % 9) - 4, jitter1 = int(rng() % 5);
        // Keeps red from going below 0 and green from going above 1023: 255 x 4 + 4 = 1024 becomes
        // 1023.
        const zelvandp_test_pixel v = px(std::max(0, base[0] * 4 + jitter0),
                                         std::min(1023, base[1] * 4 + jitter1), base[2] * 4, 0);
        const uint16_t t = uint16_t(rng() % 20);
        bool want = true;
        for (const auto &c : px8)
            for (int i = 0; i < 3; ++i)
                want &= std::abs(c[i] * 4 - v.comp[i]) <= t;
        EXPECT_EQ(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(0, 0, 24, 6), v, t), want)
            << "round " << round;
    }
}

// Chroma is stored once per 2 x 2 pixels and compared only at the pixel with even x and y.
// Elsewhere its difference is reported as 0.
TEST_F(Compare, OffTheChromaGridOnlyLumaCounts)
{
    // NV12: Y plane, [15:0] Cr:Cb plane; Y 128 -> 512, chroma 0 -> 0.
    zelvandp_buffer &b = make_buffer(4, 4, DRM_FORMAT_NV12);
    {
        Mapping m(kfix.alloc, b);
        // Only luma is written; the chroma plane keeps the zeros of a new buffer.
        std::memset(m.plane(0), 128, b.planes[0].size);
    }
    zelvandp_test_pixel diff{};
    // Column 1 is off the grid: luma gives 512 - 500 = 12 and the expected chroma of 900 is
    // ignored. At (2, 2) the same colour gives 900 for both.
    ASSERT_EQ(zelvandp_test_common_compare_pixel(&kfix, &b, 1, 0, px(500, 900, 900, 900), &diff), 0);
    EXPECT_EQ(diff, px(12, 0, 0, 0));
    ASSERT_EQ(zelvandp_test_common_compare_pixel(&kfix, &b, 2, 2, px(500, 900, 900, 900), &diff), 0);
    EXPECT_EQ(diff, px(12, 900, 900, 0)); // no alpha: three components
    // One pixel at (1, 1), off the grid: an expected chroma of 1023 against 0 passes even with a
    // threshold of 0.
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(1, 1, 1, 1),
                                                        px(512, 1023, 1023, 0), 0));
    // On ARGB8888 the alpha difference is computed but not judged.
    zelvandp_buffer &a = make_buffer(2, 2, DRM_FORMAT_ARGB8888);
    ASSERT_EQ(zelvandp_test_common_compare_pixel(&kfix, &a, 1, 1, px(4, 0, 0, 1023), &diff), 0);
    EXPECT_EQ(diff, px(4, 0, 0, 1023));
}

// Bad arguments give an error and one recorded failure each, in call order. Nothing may stay
// mapped after a refusal.
TEST_F(Compare, BadCoordinatesFailTheTest)
{
    zelvandp_buffer &b = xrgb(8, 8, 0, 0, 0);
    zelvandp_test_pixel diff{};
    EXPECT_EQ(zelvandp_test_common_compare_pixel(&kfix, &b, 8, 0, px(0, 0, 0, 0), &diff), -1);
    EXPECT_EQ(zelvandp_test_common_compare_pixel(&kfix, &b, 0, 8, px(0, 0, 0, 0), &diff), -1);
    EXPECT_EQ(zelvandp_test_common_compare_pixel(&kfix, &b, 0, 0, px(0, 0, 0, 0), nullptr), -1);
    // Left 0xFFFFFFFF plus width 2 wraps to 1 in 32 bits, so the bounds check must not rely on a
    // plain sum.
    EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(0, 0xFFFFFFFFu, 2, 1),
                                                         px(0, 0, 0, 0), 0));
    // Top 4 + height 5 = 9, one row past the buffer.
    EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(4, 0, 1, 5), px(0, 0, 0, 0), 0));
    const auto f = failures();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_THAT(f[0], HasSubstr("X coordinate out of bounds"));
    EXPECT_THAT(f[1], HasSubstr("Y coordinate out of bounds"));
    EXPECT_THAT(f[2], HasSubstr("Difference pointer is NULL"));
    EXPECT_THAT(f[3], HasSubstr("X coordinate out of bounds"));
    EXPECT_THAT(f[4], HasSubstr("Y coordinate out of bounds"));
    EXPECT_EQ(memfd.live_maps(), 0);
}

// With the last argument false the four corner pixels themselves are read. With true one neighbour
// of each is read: left of the top-left, above the top-right, below the bottom-left and right of
// the bottom-right.
TEST_F(Compare, CornersInsideAndJustOutside)
{
    zelvandp_buffer &b = xrgb(8, 8, 0, 0, 0);
    // A 4x3 rectangle at (2, 1) of white, black around it.
    for (uint32_t y = 1; y < 4; ++y)
        for (uint32_t x = 2; x < 6; ++x)
            set_xrgb(b, x, y, 255, 255, 255);
    const zelvandp_test_pixel white = px(1020, 1020, 1020, 0), black = px(0, 0, 0, 0);
    // The inner corners are (2, 1), (5, 1), (2, 3) and (5, 3). The outer points of the next call
    // are (1, 1), (5, 0), (2, 4) and (6, 3).
    EXPECT_TRUE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(1, 2, 4, 3), white, 0, false));
    EXPECT_TRUE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(1, 2, 4, 3), black, 0, true));
    // One pixel bigger: its inner corners are black.
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(1, 2, 5, 3), white, 0, false));
    // A point just outside turned white fails the outer check: right of the bottom-right.
    set_xrgb(b, 6, 3, 255, 255, 255);
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(1, 2, 4, 3), black, 0, true));
    // 1x1 rectangle: its four corners are the one pixel.
    EXPECT_TRUE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(3, 5, 1, 1), white, 0, false));
    EXPECT_TRUE(failures().empty());
}

// A written-back composition at half size is checked 4 source pixels inside each
// region, where the scaler blends no neighbour in: region (1, 1, 20, 20) is read at
// output (3, 3) to (8, 8); 3 pixels in would start at (2, 2).
TEST_F(Compare, ScaledCompositionRegionsAreCheckedFourSourcePixelsIn)
{
    zelvandp_buffer &b = xrgb(12, 12, 0, 0, 0);
    // The white square covers just the pixels that are read, 3 to 8 both ways, with black around
    // it. Reading one pixel further out would fail the check.
    for (uint32_t y = 3; y < 9; ++y)
        for (uint32_t x = 3; x < 9; ++x)
            set_xrgb(b, x, y, 255, 255, 255);
    multi_layer_scene ml{};
    ml.comp_scale_factor = 0.5f;
    ml.n_check_regions = 1;
    ml.check_regions[0].region = rect(1, 1, 20, 20);
    ml.check_regions[0].color = px(1020, 1020, 1020, 0);
    EXPECT_TRUE(zelvandp_test_common_check_composition_output(&kfix, &ml, &b));
    // (8, 8) is the region's last corner read.
    set_xrgb(b, 8, 8, 0, 0, 0);
    EXPECT_FALSE(zelvandp_test_common_check_composition_output(&kfix, &ml, &b));
}

// An outer point that falls off the buffer is left out, neither failing the check nor recording a
// failure. The points that remain still decide.
TEST_F(Compare, OuterCornersAtTheBufferEdgeAreSkipped)
{
    zelvandp_buffer &b = xrgb(8, 8, 255, 255, 255);
    // The 2x2 rectangle at the top-left: (-1, 0) and (1, -1) lie outside; (0, 2) and (2, 1)
    // are checked.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
            set_xrgb(b, x, y, 0, 0, 0);
    EXPECT_TRUE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(0, 0, 2, 2),
                                                             px(1020, 1020, 1020, 0), 0, true));
    // (0, 2) lies below the bottom-left corner, one of the two points still checked.
    set_xrgb(b, 0, 2, 0, 0, 0);
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(0, 0, 2, 2),
                                                              px(1020, 1020, 1020, 0), 0, true));
}

// A corner check needs a rectangle with at least one pixel that lies fully in the buffer. Each of
// the four calls breaks this in its own way and records one failure.
TEST_F(Compare, CornersOfARectangleOutsideTheBufferAreRefused)
{
    zelvandp_buffer &b = xrgb(8, 8, 0, 0, 0);
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(0, 0, 9, 1), px(0, 0, 0, 0), 0, false));
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(0, 0, 1, 9), px(0, 0, 0, 0), 0, false));
    // Small enough, but reaching past the edge: the inner corner would be read outside.
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(6, 6, 4, 4), px(0, 0, 0, 0), 0, false));
    // A width of 0 has no corner pixel; its right-hand corner would be at column -1.
    EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(0, 0, 0, 4), px(0, 0, 0, 0), 0, false));
    const auto f = failures();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_THAT(f[0], HasSubstr("Rect wider than buffer"));
    EXPECT_THAT(f[1], HasSubstr("Rect taller than buffer"));
}

// Fills bars with the library and compares them with its own table, so the fill and the comparison
// must agree on bar width and on the flip.
TEST_F(Compare, ColourBarsOfAFilledLayer)
{
    zelvandp_layer l{};
    l.acquire_fence = l.release_fence = -1;
    layer_fast_config(&l, 100, 8, DRM_FORMAT_XRGB8888, 0);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, ZELVANDP_TEST_PATTERN_COLOR_BARS, 1), 0);
    // 8-bit bars read back within 3 of the 10-bit table (1023 -> 1020).
    EXPECT_TRUE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr, ZELVANDP_TEST_PATTERN_COLOR_BARS, 1, 3));
    // White is stored as 255 and reads 1020 where the table has 1023, so a threshold of 2 is one
    // too small.
    EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr, ZELVANDP_TEST_PATTERN_COLOR_BARS, 1, 2));
    EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr, ZELVANDP_TEST_PATTERN_DEFAULT, 0, 3));
    // A region of 100 columns checks bars of 12: columns 96 to 99 are not looked at.
    set_xrgb(l.buffer, 97, 3, 1, 2, 3);
    EXPECT_TRUE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr, ZELVANDP_TEST_PATTERN_COLOR_BARS, 1, 3));
    // Starts at row 2 and is 96 wide, so its bars are again 96 / 8 = 12 columns and line up with
    // those of the full 100.
    const zelvandp_test_rect half = rect(2, 0, 96, 4);
    EXPECT_TRUE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, &half, ZELVANDP_TEST_PATTERN_COLOR_BARS, 1, 3));
    // Top 6 + height 4 = 10 reaches past the 8 rows.
    const zelvandp_test_rect past = rect(6, 0, 96, 4);
    EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, &past, ZELVANDP_TEST_PATTERN_COLOR_BARS, 1, 3));
    EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr, ZELVANDP_TEST_PATTERN_RAMP_RGB, 0, 3));
    // The layer is local to this test, outside the buffers made with make_buffer(), so it is freed
    // by hand.
    kfix.alloc->free(kfix.alloc, &l.buffer);
}

TEST_F(Compare, YuvDefaultPatternCannotBeCompared)
{
    zelvandp_buffer &b = make_buffer(16, 16, DRM_FORMAT_NV12);
    EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &b, nullptr, ZELVANDP_TEST_PATTERN_DEFAULT, 0, 3));
}

TEST_F(Compare, GoldenImageEveryMismatchLoggedInEightBits)
{
    zelvandp_buffer &frame = xrgb(16, 8, 40, 80, 120);
    zelvandp_buffer &golden = xrgb(16, 8, 40, 80, 120);
    EXPECT_TRUE(zelvandp_test_common_compare_buf_with_golden_img_buf(
        &kfix, &frame, rect(0, 0, 16, 8), &golden, rect(0, 0, 16, 8), 1, 1, 1, 1, false, 0));
    // Red 50 against 40 is 40 in ten bits, and blue 121 against 120 is 4. Both exceed 3, and
    // neither exceeds 40.
    set_xrgb(frame, 3, 2, 50, 80, 120);
    set_xrgb(frame, 11, 6, 40, 80, 121);
    EXPECT_FALSE(zelvandp_test_common_compare_buf_with_golden_img_buf(
        &kfix, &frame, rect(0, 0, 16, 8), &golden, rect(0, 0, 16, 8), 1, 1, 1, 1, false, 3));
    // Within the threshold both pass.
    EXPECT_TRUE(zelvandp_test_common_compare_buf_with_golden_img_buf(
        &kfix, &frame, rect(0, 0, 16, 8), &golden, rect(0, 0, 16, 8), 1, 1, 1, 1, false, 40));
    // With the mapped flag false the comparison maps the images itself and must unmap them on a
    // pass and on a mismatch.
    EXPECT_EQ(memfd.live_maps(), 0);
}

// The first pair of steps belongs to the frame and the second to the golden image: 100 / 2 and 50
// / 1 both give 50 samples a side.
TEST_F(Compare, GoldenStepsCompareAHalfSizeImage)
{
    // A 100x100 rectangle sampled every second pixel against a 50x50 golden image.
    zelvandp_buffer &frame = xrgb(100, 100, 0, 0, 0);
    zelvandp_buffer &golden = xrgb(50, 50, 0, 0, 0);
    {
        Mapping m(kfix.alloc, frame);
        // Pixel (2i, 2j) holds red i and green j with no blue, which is golden pixel (i, j). Odd
        // columns carry blue 255, so reading one of them cannot go unnoticed.
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 100; ++x)
                put_xrgb(m, frame, x, y, uint8_t(x / 2), uint8_t(y / 2), x % 2 ? 255 : 0);
    }
    {
        Mapping m(kfix.alloc, golden);
        for (uint32_t y = 0; y < 50; ++y)
            for (uint32_t x = 0; x < 50; ++x)
                put_xrgb(m, golden, x, y, uint8_t(x), uint8_t(y), 0);
    }
    EXPECT_TRUE(zelvandp_test_common_compare_buf_with_golden_img_buf(
        &kfix, &frame, rect(0, 0, 100, 100), &golden, rect(0, 0, 50, 50), 2, 2, 1, 1, false, 0));
    // The golden record mapped by the caller is used as it is.
    Mapping m(kfix.alloc, golden);
    EXPECT_TRUE(zelvandp_test_common_compare_buf_with_golden_img_buf(
        &kfix, &frame, rect(0, 0, 100, 100), &golden, rect(0, 0, 50, 50), 2, 2, 1, 1, true, 0));
    // Odd columns hold blue 255: stepping by one finds them.
    EXPECT_FALSE(zelvandp_test_common_compare_buf_with_golden_img_buf(
        &kfix, &frame, rect(0, 0, 50, 50), &golden, rect(0, 0, 50, 50), 1, 1, 1, 1, true, 0));
}

// The frame is 8 x 8 and the golden image 4 x 4. Each call breaks one rule, in the order of the
// message table below.
TEST_F(Compare, GoldenRefusesBadRectanglesAndSteps)
{
    zelvandp_buffer &a = xrgb(8, 8, 0, 0, 0);
    zelvandp_buffer &b = xrgb(4, 4, 0, 0, 0);
    auto golden = [&](zelvandp_test_rect r1, zelvandp_test_rect r2, uint32_t sx1, uint32_t sy1) {
        return zelvandp_test_common_compare_buf_with_golden_img_buf(&kfix, &a, r1, &b, r2, sx1, sy1,
                                                                     1, 1, false, 0);
    };
    // Left 1 + width 8 = 9 passes the frame's edge. The next three calls overrun the frame's
    // height, then the golden image's width and height.
    EXPECT_FALSE(golden(rect(0, 1, 8, 1), rect(0, 0, 4, 1), 2, 1));
    EXPECT_FALSE(golden(rect(0, 0, 8, 9), rect(0, 0, 4, 1), 2, 1));
    EXPECT_FALSE(golden(rect(0, 0, 8, 1), rect(0, 1, 4, 1), 2, 1));
    EXPECT_FALSE(golden(rect(0, 0, 8, 1), rect(0, 0, 4, 5), 2, 1));
    // A step of 0 would never advance, so it is refused before the sizes are compared.
    EXPECT_FALSE(golden(rect(0, 0, 8, 1), rect(0, 0, 4, 1), 0, 1));
    // The sizes are compared in samples: 8 / 1 against 4 here. In the last call the widths agree
    // at 8 / 2 = 4, but the heights are 4 / 2 = 2 against 4.
    EXPECT_FALSE(golden(rect(0, 0, 8, 1), rect(0, 0, 4, 1), 1, 1));
    EXPECT_FALSE(golden(rect(0, 0, 8, 4), rect(0, 0, 4, 4), 2, 2));
    const auto f = failures();
    ASSERT_EQ(f.size(), 7u);
    const char *messages[] = {"X coordinate out of bounds",
                              "Y coordinate out of bounds",
                              "X coordinate out of golden image bounds",
                              "Y coordinate out of golden image bounds",
                              "Comparison steps must not be 0",
                              "Compared rect has different width",
                              "Compared rect has different height"};
    for (size_t i = 0; i < f.size(); ++i)
        EXPECT_THAT(f[i], HasSubstr(messages[i]));
}

// The array's length is passed along and checked, so a rectangle with more pixels than entries is
// refused.
TEST_F(Compare, PixelsOfARectangleIntoACheckedArray)
{
    zelvandp_buffer &b = xrgb(8, 8, 0, 0, 0);
    set_xrgb(b, 3, 2, 1, 2, 3);
    set_xrgb(b, 4, 3, 4, 5, 6);
    std::vector<zelvandp_test_pixel> out(4);
    ASSERT_EQ(zelvandp_test_common_get_buf_pixels(&kfix, &b, rect(2, 3, 2, 2), out.data(), out.size()), 0);
    // Entry 0 is pixel (3, 2) and entry 3 is (4, 3), row by row. Values are the bytes times 4.
    EXPECT_EQ(out[0], px(4, 8, 12, 0));
    EXPECT_EQ(out[3], px(16, 20, 24, 0));
    // 2 x 3 = 6 pixels do not fit in 4 entries. The next call has room in the array, but rows 7
    // and 8 pass the buffer's end.
    EXPECT_EQ(zelvandp_test_common_get_buf_pixels(&kfix, &b, rect(2, 3, 2, 3), out.data(), out.size()), -1);
    EXPECT_EQ(zelvandp_test_common_get_buf_pixels(&kfix, &b, rect(7, 3, 2, 2), out.data(), out.size()), -1);
}

// The size is worked out from pitch, rows and offset, not from the size in the record: the luma
// plane gives 64 x 30 = 1920, not 4096. No memory is needed, so the planes have no descriptor.
TEST_F(Compare, PlaneSizeCountsTheSubsampledRows)
{
    zelvandp_buffer b{};
    buffer_init(&b, 64, 30, DRM_FORMAT_NV12, 0);
    b.planes[0] = {-1, false, 4096, 64, 0, 0, nullptr};
    b.planes[1] = {-1, false, 4096, 64, 128, 0, nullptr};
    EXPECT_EQ(zelvandp_test_common_plane_size(&b, 0), 64u * 30);
    // 30 rows leave 15 chroma rows, and the offset counts in: 128 + 960 = 1088 bytes from the
    // start of the memory.
    EXPECT_EQ(zelvandp_test_common_plane_size(&b, 1), 128u + 64 * 15);
}

} // namespace

