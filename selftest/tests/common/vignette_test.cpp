// Vignette alpha against the formula worked by hand: 0 inside a circle, a linear
// ramp over `strength` pixels, opaque beyond; the more transparent circle wins.
#include "pixels_fixture.h"
#include "zelvandp_test_common_pixel_access.h"
#include "zelvandp_test_common_vignette.h"

#include <gtest/gtest.h>

using zdp_selftest::PixelsTest;

namespace
{

class Vignette : public PixelsTest
{
  protected:
    // ABGR8888 keeps alpha in 8 bits: a 10-bit alpha a reads back as a & ~3.
    zelvandp_buffer &layer(uint32_t w, uint32_t h)
    {
        zelvandp_buffer &b = make_buffer(w, h, DRM_FORMAT_ABGR8888);
        zdp_selftest::Mapping m(kfix.alloc, b);
        std::memset(b.planes[0].vaddr, 0x5A, b.planes[0].size);
        return b;
    }

    // The (alpha, R, G, B) bytes of pixel (x, y): ABGR8888 is [31:0] A:B:G:R.
    std::array<int, 4> argb(zelvandp_buffer &b, uint32_t x, uint32_t y)
    {
        zdp_selftest::Mapping m(kfix.alloc, b);
        const uint8_t *p = m.plane(0) + size_t(b.planes[0].pitch) * y + 4 * x;
        return {p[3], p[0], p[1], p[2]};
    }

    static zelvandp_rect_t rect(int32_t x, int32_t y, uint32_t w, uint32_t h)
    {
        zelvandp_rect_t r{};
        rect_set(&r, x, y, w, h);
        return r;
    }
};

TEST_F(Vignette, OneCircleRampsFromTheRadiusOverTheStrength)
{
    zelvandp_buffer &b = layer(64, 8);
    ASSERT_EQ(zelvandp_test_common_global_vignette(kfix.alloc, &b, rect(0, 0, 64, 8), 0, 0, 10, 10),
              0);
    // (d - 10) x 1023 / 10 + 0.5, truncated, then kept in 8 bits.
    const struct {
        uint32_t x;
        int alpha8;
    } rows[] = {
        {0, 0},          // centre
        {10, 0},         // on the radius: fully transparent
        {11, 102 >> 2},  // 102.8
        {15, 512 >> 2},  // 511.5 + 0.5
        {19, 921 >> 2},  // 921.2
        {20, 1023 >> 2}, // radius + strength: 1023.5 truncated
        {21, 1023 >> 2}, // beyond
        {63, 1023 >> 2},
    };
    for (const auto &r : rows)
        EXPECT_EQ(argb(b, r.x, 0), (std::array<int, 4>{r.alpha8, 0, 0, 0})) << "x " << r.x;
}

TEST_F(Vignette, DisabledCirclesLeaveTheRegionOpaqueBlack)
{
    zelvandp_buffer &b = layer(8, 8);
    const int ox[2] = {4, 4}, oy[2] = {4, 4}, radius[2] = {0, -3}, strength[2] = {5, 5};
    ASSERT_EQ(zelvandp_test_common_dual_global_vignette(kfix.alloc, &b, rect(0, 0, 8, 8), ox, oy,
                                                        radius, strength),
              0);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            ASSERT_EQ(argb(b, x, y), (std::array<int, 4>{255, 0, 0, 0})) << x << "," << y;
}

TEST_F(Vignette, WhereCirclesOverlapTheMoreTransparentWins)
{
    zelvandp_buffer &b = layer(40, 1);
    const int ox[2] = {5, 30}, oy[2] = {0, 0}, radius[2] = {5, 8}, strength[2] = {20, 2};
    ASSERT_EQ(zelvandp_test_common_dual_global_vignette(kfix.alloc, &b, rect(0, 0, 40, 1), ox, oy,
                                                        radius, strength),
              0);
    // x 22 is inside circle 1 (d 8) while circle 0 gives (17 - 5) x 1023 / 20 + 0.5.
    EXPECT_EQ(argb(b, 22, 0)[0], 0);
    // x 15: circle 0 gives (10 - 5) x 1023 / 20 + 0.5 = 256; circle 1 is 15 away (opaque).
    EXPECT_EQ(argb(b, 15, 0)[0], 256 >> 2);
    // x 21: circle 1 ramps, (9 - 8) x 1023 / 2 + 0.5 = 512; circle 0 gives 563.
    EXPECT_EQ(argb(b, 21, 0)[0], 512 >> 2);
}

TEST_F(Vignette, RegionIsClippedToTheBuffer)
{
    zelvandp_buffer &b = layer(16, 4);
    // Reaches past every edge; only the buffer's pixels inside it are drawn.
    ASSERT_EQ(zelvandp_test_common_global_vignette(kfix.alloc, &b, rect(-8, 2, 100, 100), 0, 0, 0,
                                                   0),
              0);
    EXPECT_EQ(argb(b, 0, 2), (std::array<int, 4>{255, 0, 0, 0}));
    EXPECT_EQ(argb(b, 15, 3), (std::array<int, 4>{255, 0, 0, 0}));
    EXPECT_EQ(argb(b, 15, 1), (std::array<int, 4>{0x5A, 0x5A, 0x5A, 0x5A})); // above the region
}

TEST_F(Vignette, FarCentresDoNotWrapTheDistance)
{
    // dx = 65536: its square is 2^32, which a 32-bit sum turns into 0.
    zelvandp_buffer &b = layer(4, 1);
    ASSERT_EQ(zelvandp_test_common_global_vignette(kfix.alloc, &b, rect(0, 0, 4, 1), 65536, 0, 5, 5),
              0);
    EXPECT_EQ(argb(b, 0, 0)[0], 255);
}

TEST_F(Vignette, FormatWithoutAlphaTurnsBlack)
{
    zelvandp_buffer &b = make_buffer(4, 4, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(zelvandp_test_common_global_vignette(kfix.alloc, &b, rect(0, 0, 4, 4), 1, 1, 1, 1), 0);
    zdp_selftest::Mapping m(kfix.alloc, b);
    EXPECT_EQ(std::count(m.plane(0), m.plane(0) + b.planes[0].size, 0), b.planes[0].size);
}

TEST_F(Vignette, UnmappableBufferFails)
{
    zelvandp_buffer &b = layer(4, 4);
    memfd.fail_mmap(true);
    EXPECT_EQ(zelvandp_test_common_global_vignette(kfix.alloc, &b, rect(0, 0, 4, 4), 1, 1, 1, 1),
              -1);
    memfd.fail_mmap(false);
}

} // namespace
