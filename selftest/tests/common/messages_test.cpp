// The messages of the pixel helpers, read from standard output in the scene
// player's build of the library: mismatches name their first (or every) point in
// the format the kernel tests' logs are searched for.
#include "support/capture_output.h"
#include "pixels_fixture.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_scene_alloc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using testing::Not;
using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;
using zdp_selftest::px;

namespace
{

// Fixture for tests that run a pixel helper inside captured() and search the text it printed. Most
// draw their input with black() and set(), so each coordinate and difference in an expected
// message follows from a few known pixels.
class Messages : public PixelsTest
{
  protected:
    // An XRGB8888 buffer ([31:0] x:R:G:B) of black, with some pixels set.
    zelvandp_buffer &black(uint32_t w, uint32_t h)
    {
        zelvandp_buffer &b = make_buffer(w, h, DRM_FORMAT_XRGB8888);
        Mapping m(kfix.alloc, b);
        // Clearing the whole plane by its size also zeroes the x byte and any bytes between the
        // end of a row and the pitch.
        std::memset(m.plane(0), 0, b.planes[0].size);
        return b;
    }
    void set(zelvandp_buffer &b, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t bl)
    {
        Mapping m(kfix.alloc, b);
        // Rows are pitch bytes apart and pixels 4 bytes, so (9,1) starts at pitch + 36. The word
        // is little-endian, which puts blue in byte 0 and red in byte 2.
        uint8_t *p = m.plane(0) + size_t(b.planes[0].pitch) * y + 4 * x;
        p[0] = bl;
        p[1] = g;
        p[2] = r;
    }
    // Arguments run top, left, width, height, so rect(1, 2, 4, 3) covers rows 1 to 3 and columns 2
    // to 5.
    static zelvandp_test_rect rect(uint32_t t, uint32_t l, uint32_t w, uint32_t h)
    {
        zelvandp_test_rect r{};
        test_rect_set(&r, t, l, w, h);
        return r;
    }
};

// A row-by-row scan would meet (9,1) first and a column-by-column scan (4,6). Only (4,6) may be
// printed, which pins both the scan order and the stop after one report. Differences are in 10-bit
// units: 8-bit values 3 and 2 appear as 12 and 8.
TEST_F(Messages, AreaNamesItsFirstMismatchColumnsFirst)
{
    zelvandp_buffer &b = black(16, 8);
    set(b, 9, 1, 10, 0, 0);
    set(b, 4, 6, 0, 3, 2);
    const std::string out = captured([&] {
        EXPECT_FALSE(zelvandp_test_common_compare_pixel_area(&kfix, &b, rect(0, 0, 16, 8),
                                                             px(0, 0, 0, 0), 4));
    });
    EXPECT_THAT(out, HasSubstr("Error point (4,6), difference( 0, 12, 8 )\n"));
    EXPECT_THAT(out, Not(HasSubstr("(9,1)")));
}

// The first rectangle ends at column 5, row 3, so the white pixel at (6,3) lies just outside its
// bottom right corner and is still reported; 255 becomes 1020 in 10 bits. The second rectangle
// touches the buffer's origin, where neighbours such as (-1,0) do not exist: they are announced
// and skipped, and the check passes.
TEST_F(Messages, OuterCornerMismatchAndSkippedCorners)
{
    zelvandp_buffer &b = black(8, 8);
    set(b, 6, 3, 255, 255, 255);
    std::string out = captured([&] {
        EXPECT_FALSE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(1, 2, 4, 3),
                                                                  px(0, 0, 0, 0), 0, true));
    });
    EXPECT_THAT(out, HasSubstr("Error point (6,3), difference( 1020, 1020, 1020 )"));
    out = captured([&] {
        EXPECT_TRUE(zelvandp_test_common_check_rectangle_corners(&kfix, &b, rect(0, 0, 2, 2),
                                                                 px(0, 0, 0, 0), 0, true));
    });
    EXPECT_THAT(out, HasSubstr("Skipping out-of-bounds corner -1,0"));
    EXPECT_THAT(out, HasSubstr("Skipping out-of-bounds corner 1,-1"));
}

TEST_F(Messages, BarsAnnounceEachBarAndNameTheMismatch)
{
    zelvandp_layer l{};
    // The zeroed struct would hold descriptor 0, which is a valid one, so both fences are set to
    // -1.
    l.acquire_fence = l.release_fence = -1;
    layer_fast_config(&l, 100, 8, DRM_FORMAT_XRGB8888, 0);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, ZELVANDP_TEST_PATTERN_COLOR_BARS, 0), 0);
    std::string out = captured([&] {
        EXPECT_TRUE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr,
                                                         ZELVANDP_TEST_PATTERN_COLOR_BARS, 0, 3));
    });
    // Bars are 100 / 8 = 12 pixels wide, so bar 7 starts at 7 x 12 = 84 and ends before column 96;
    // the last four columns are outside it.
    EXPECT_THAT(out, HasSubstr("Checking (84,0), 12x8 against bar 7\n"));
    // Three failing calls share one capture. With 1 in place of the 0 used for the fill, the
    // leftmost position is compared with bar 7, while the mismatch message names the position, bar
    // 0.
    out = captured([&] {
        EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr,
                                                          ZELVANDP_TEST_PATTERN_COLOR_BARS, 1, 3));
        // Top 6 plus height 4 reaches row 10 of an 8-row buffer, so the region is refused.
        const zelvandp_test_rect past = rect(6, 0, 96, 4);
        EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, &past,
                                                          ZELVANDP_TEST_PATTERN_COLOR_BARS, 0, 3));
        EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &l.buffer, nullptr,
                                                          ZELVANDP_TEST_PATTERN_RAMP_RGB, 0, 3));
    });
    EXPECT_THAT(out, HasSubstr("Checking (0,0), 12x8 against bar 7\nError point (0,0)"));
    EXPECT_THAT(out, HasSubstr("Mismatch on bar 0\n"));
    EXPECT_THAT(out, HasSubstr("Region exceeds buffer dimensions\n"));
    EXPECT_THAT(out, HasSubstr("Unsupported pattern pattern value 4\n"));
    zelvandp_buffer &yuv = make_buffer(16, 16, DRM_FORMAT_NV12);
    out = captured([&] {
        EXPECT_FALSE(zelvandp_test_common_compare_pattern(&kfix, &yuv, nullptr,
                                                          ZELVANDP_TEST_PATTERN_DEFAULT, 0, 3));
    });
    EXPECT_THAT(out, HasSubstr("Unsupported pattern: DEFAULT, YUV\n"));
    // The fill helper allocated this buffer, not make_buffer, so the test gives it back itself.
    kfix.alloc->free(kfix.alloc, &l.buffer);
}

// Unlike the area comparison, this one goes on after a mismatch and reports both points.
// Differences stay in 8-bit units: red 10 is printed as 10, not 40.
TEST_F(Messages, GoldenNamesEveryMismatchInEightBits)
{
    zelvandp_buffer &frame = black(16, 8);
    zelvandp_buffer &golden = black(16, 8);
    set(frame, 3, 2, 10, 0, 0);
    set(frame, 11, 6, 0, 0, 1);
    const std::string out = captured([&] {
        EXPECT_FALSE(zelvandp_test_common_compare_buf_with_golden_img_buf(
            &kfix, &frame, rect(0, 0, 16, 8), &golden, rect(0, 0, 16, 8), 1, 1, 1, 1, false, 3));
    });
    EXPECT_THAT(out, HasSubstr("Error point (3,2), difference( 10, 0, 0 )\n"));
    EXPECT_THAT(out, HasSubstr("Error point (11,6), difference( 0, 0, 1 )\n"));
}

// The two errors end differently: an RGB ramp on a YUV format prints its message yet returns 0,
// while an unknown pattern value returns -1. Both layers are passed to the free helper, the failed
// one included.
TEST_F(Messages, PatternErrors)
{
    zelvandp_layer ramp{};
    ramp.acquire_fence = ramp.release_fence = -1;
    layer_fast_config(&ramp, 8, 8, DRM_FORMAT_NV12, 0);
    std::string out = captured([&] {
        EXPECT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &ramp, ZELVANDP_TEST_PATTERN_RAMP_RGB, 0), 0);
    });
    EXPECT_THAT(out, HasSubstr("RGB ramp fill style not supported for YUV\n"));
    zelvandp_layer bad{};
    bad.acquire_fence = bad.release_fence = -1;
    layer_fast_config(&bad, 8, 8, DRM_FORMAT_XRGB8888, 0);
    out = captured([&] {
        EXPECT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &bad, zelvandp_test_pattern(9), 0), -1);
    });
    EXPECT_THAT(out, HasSubstr("Invalid pattern value\n"));
    zelvandp_test_common_free_layer(&kfix, &ramp);
    zelvandp_test_common_free_layer(&kfix, &bad);
}

} // namespace
