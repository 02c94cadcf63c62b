// The gamma reference against the transfer curves evaluated here, the transform
// table against a model of rotations and reflections as 2x2 matrices, and the time
// helpers on worked values.
#include "pixels_fixture.h"
#include "zelvandp_test_common_display.h"
#include "zelvandp_test_common_time.h"
#include "zelvandp_test_common_transform.h"
#include "zelvandp_test_common_gamma.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using zdp_selftest::px;

namespace
{

// BT.709 / SMPTE 170M: degamma x < 0.081 ? x / 4.5 : ((x + 0.099) / 1.099)^2.2, the
// gamma its inverse, sampled at x = i / 1024; a 16-bit entry cut to ten bits is
// about curve x 1024.
double degamma_170m(double x)
{
    return x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 2.2);
}
double gamma_170m(double x)
{
    return x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
}

TEST(GammaReference, InverseAndForwardFollowTheCurve)
{
    for (int v : {0, 1, 40, 83, 200, 308, 512, 700, 1023}) {
        const zelvandp_test_pixel in = px(v, 1023 - v, v / 2, 777);
        const zelvandp_test_pixel inv =
            zelvandp_test_common_inverse_gamma(in, ZELVANDP_DS_TRANSFER_SMPTE_170M);
        const zelvandp_test_pixel fwd =
            zelvandp_test_common_forward_gamma(in, ZELVANDP_DS_TRANSFER_SMPTE_170M);
        for (int c = 0; c < 3; ++c) {
            const double x = in.comp[c] / 1024.0;
            EXPECT_NEAR(inv.comp[c], std::min(1023.0, degamma_170m(x) * 1024.0), 1.0)
                << v << " component " << c;
            EXPECT_NEAR(fwd.comp[c], std::min(1023.0, gamma_170m(x) * 1024.0), 1.0)
                << v << " component " << c;
        }
        EXPECT_EQ(inv.comp[3], 0);
        EXPECT_EQ(fwd.comp[3], 0);
    }
    // The scaling tests' chain: RED_YUV through BT.601 narrow gives (1023, 308, 0),
    // which the degamma takes to about (1022, 111, 0): 308 / 1024 -> 0.1081 x 1024.
    const zelvandp_test_pixel red = zelvandp_test_common_inverse_gamma(
        px(1023, 308, 0, 0), ZELVANDP_DS_TRANSFER_SMPTE_170M);
    EXPECT_NEAR(red.comp[0], 1022, 1);
    EXPECT_NEAR(red.comp[1], 111, 1);
    EXPECT_EQ(red.comp[2], 0);
}

TEST(GammaReference, LinearKeepsThePixelAndHighBitsAreIgnored)
{
    EXPECT_EQ(zelvandp_test_common_inverse_gamma(px(1, 2, 3, 4), ZELVANDP_DS_TRANSFER_LINEAR),
              px(1, 2, 3, 4));
    EXPECT_EQ(zelvandp_test_common_forward_gamma(px(1, 2, 3, 4), ZELVANDP_DS_TRANSFER_LINEAR),
              px(1, 2, 3, 4));
    // Components index the LUT with their low ten bits.
    EXPECT_EQ(zelvandp_test_common_inverse_gamma(px(1024 + 512, 512, 512, 0),
                                                 ZELVANDP_DS_TRANSFER_SMPTE_170M),
              zelvandp_test_common_inverse_gamma(px(512, 512, 512, 0),
                                                 ZELVANDP_DS_TRANSFER_SMPTE_170M));
}

TEST(GammaReference, TransferWithoutCurveGivesZeros)
{
    EXPECT_EQ(zelvandp_test_common_inverse_gamma(px(100, 200, 300, 400), 99), px(0, 0, 0, 0));
}

// A transform as the 2x2 matrix it applies to picture coordinates: the flips
// first, then the rotation by quarter turns.
using Mat = std::array<int, 4>;
Mat mul(const Mat &a, const Mat &b)
{
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}
Mat matrix_of(uint32_t t)
{
    const Mat quarter = {0, -1, 1, 0}, flip_h = {-1, 0, 0, 1}, flip_v = {1, 0, 0, -1};
    Mat m = {1, 0, 0, 1};
    if (t & 8)
        m = mul(flip_v, m);
    if (t & 4)
        m = mul(flip_h, m);
    for (uint32_t i = 0; i < (t & 3); ++i)
        m = mul(quarter, m);
    return m;
}

TEST(Transforms, EveryCombinationSimplifiesToTheSameOrientation)
{
    const uint32_t canonical[] = {0, 1, 2, 3, 4, 5, 7, 8};
    for (uint32_t t = 0; t < 16; ++t) {
        const uint32_t s = zelvandp_test_common_simplify_transform(t);
        EXPECT_EQ(matrix_of(s), matrix_of(t)) << t << " -> " << s;
        EXPECT_NE(std::find(std::begin(canonical), std::end(canonical), s), std::end(canonical)) << t;
    }
    // The eight canonical forms are eight distinct orientations.
    for (uint32_t a : canonical)
        for (uint32_t b : canonical)
            if (a != b) {
                EXPECT_NE(matrix_of(a), matrix_of(b)) << a << " " << b;
            }
    EXPECT_EQ(zelvandp_test_common_simplify_transform(6), 8u);
    EXPECT_EQ(zelvandp_test_common_simplify_transform(16), 0u);
    EXPECT_EQ(zelvandp_test_common_simplify_transform(0xFFFFFFFF), 0u);
}

timespec ts(time_t s, long ns)
{
    timespec t{};
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

TEST(TimeHelpers, DifferenceInNanoseconds)
{
    EXPECT_EQ(time_difference(ts(1, 999999999), ts(2, 1)), 2);
    EXPECT_EQ(time_difference(ts(5, 0), ts(3, 500000000)), -1500000000);
    EXPECT_EQ(time_difference(ts(0, 0), ts(10000, 0)), 10000000000000LL);
}

TEST(TimeHelpers, NormalisingMovesWholeSeconds)
{
    const struct {
        timespec in;
        time_t sec;
        long nsec;
    } rows[] = {
        {ts(1, 1500000000), 2, 500000000},  {ts(1, 999999999), 1, 999999999},
        {ts(1, 1000000000), 2, 0},          {ts(3, -1), 2, 999999999},
        {ts(3, -1000000000), 2, 0},         {ts(3, -2500000000L), 0, 500000000},
        {ts(0, 0), 0, 0},
    };
    for (const auto &r : rows) {
        timespec t = r.in;
        norzelvanse_timespec(&t);
        EXPECT_EQ(t.tv_sec, r.sec) << r.in.tv_sec << " " << r.in.tv_nsec;
        EXPECT_EQ(t.tv_nsec, r.nsec) << r.in.tv_sec << " " << r.in.tv_nsec;
    }
}

} // namespace
