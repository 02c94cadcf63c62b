// Degamma and gamma tables and the reduction of LUT values to hardware precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "zelvandp_color_lut.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct FreeLut {
    void operator()(drm_color_lut *p) const { free(p); }
};
using Lut = std::unique_ptr<drm_color_lut, FreeLut>;

TEST(ColorLut, SrgbDegammaWorkedValues)
{
    Lut lut(zelvandp_generate_igamma_lut(ZELVANDP_DS_TRANSFER_SRGB, 1024));
    ASSERT_NE(lut, nullptr);
    EXPECT_EQ(lut.get()[0].red, 0);
    EXPECT_EQ(lut.get()[40].red, 198);     // 0.0390625 is still on the linear segment
    EXPECT_EQ(lut.get()[1023].red, 65389); // below full scale
    for (int i = 0; i < 1024; i++) {
        const drm_color_lut &e = lut.get()[i];
        EXPECT_EQ(e.green, e.red);
        EXPECT_EQ(e.blue, e.red);
        EXPECT_EQ(e.reserved, 0);
    }
}

TEST(ColorLut, PowerGammaWorkedValues)
{
    Lut lut(zelvandp_generate_fgamma_lut(ZELVANDP_DS_TRANSFER_GAMMA2_2, 4));
    ASSERT_NE(lut, nullptr);
    const uint16_t expected[4] = {0, 34898, 47823, 57502};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(lut.get()[i].red, expected[i]) << i;
}

// Each transfer's curves, written out afresh, at a few points of a 256-entry table.
TEST(ColorLut, EveryTransferFollowsItsCurves)
{
    struct Curve {
        ZelvanDPColorSpaceTransfer t;
        double (*degamma)(double);
        double (*gamma)(double);
    };
    const Curve curves[] = {
        {ZELVANDP_DS_TRANSFER_SRGB,
         [](double x) { return x < 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); },
         [](double x) {
             return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
         }},
        {ZELVANDP_DS_TRANSFER_SMPTE_170M,
         [](double x) { return x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 2.2); },
         [](double x) { return x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099; }},
        {ZELVANDP_DS_TRANSFER_GAMMA2_2, [](double x) { return std::pow(x, 2.2); },
         [](double x) { return std::pow(x, 1 / 2.2); }},
        {ZELVANDP_DS_TRANSFER_GAMMA2_6, [](double x) { return std::pow(x, 2.6); },
         [](double x) { return std::pow(x, 1 / 2.6); }},
        {ZELVANDP_DS_TRANSFER_GAMMA2_8, [](double x) { return std::pow(x, 2.8); },
         [](double x) { return std::pow(x, 1 / 2.8); }},
    };
    for (const auto &c : curves) {
        Lut de(zelvandp_generate_igamma_lut(c.t, 256));
        Lut fw(zelvandp_generate_fgamma_lut(c.t, 256));
        ASSERT_NE(de, nullptr);
        ASSERT_NE(fw, nullptr);
        for (int i : {0, 1, 3, 20, 21, 100, 128, 255}) {
            const double x = i / 256.0;
            EXPECT_EQ(de.get()[i].red, static_cast<uint16_t>(c.degamma(x) * 65535.0))
                << "transfer " << c.t << " degamma " << i;
            EXPECT_EQ(fw.get()[i].red, static_cast<uint16_t>(c.gamma(x) * 65535.0))
                << "transfer " << c.t << " gamma " << i;
        }
    }
}

TEST(ColorLut, UnsupportedTransfersGiveNoTable)
{
    for (const int t : {0, 6, 7, 8, -1}) {
        const auto transfer = static_cast<ZelvanDPColorSpaceTransfer>(t);
        CaptureStdout();
        EXPECT_EQ(zelvandp_generate_igamma_lut(transfer, 1024), nullptr);
        EXPECT_EQ(zelvandp_generate_fgamma_lut(transfer, 1024), nullptr);
        EXPECT_EQ(GetCapturedStdout(),
                  "zelvandp_generate_igamma_lut: unsupported gamma: " + std::to_string(t) +
                      ".\nzelvandp_generate_fgamma_lut: unsupported forward gamma: " +
                      std::to_string(t) + ".\n");
    }
}

TEST(ColorLut, NoEntriesGiveNoTable)
{
    EXPECT_EQ(zelvandp_generate_igamma_lut(ZELVANDP_DS_TRANSFER_SRGB, 0), nullptr);
    EXPECT_EQ(zelvandp_generate_fgamma_lut(ZELVANDP_DS_TRANSFER_SRGB, -5), nullptr);
}

TEST(ColorLutExtract, RoundsThenClamps)
{
    EXPECT_EQ(drm_color_lut_extract(0xFFFF, 10), 1023u); // 1024 after rounding
    EXPECT_EQ(drm_color_lut_extract(0x8000, 10), 512u);
    EXPECT_EQ(drm_color_lut_extract(0x1234, 16), 0x1234u);
    EXPECT_EQ(drm_color_lut_extract(0x1FFFF, 16), 0xFFFFu);
    EXPECT_EQ(drm_color_lut_extract(0x017F, 8), 1u); // 0x17F + 0x80 = 0x1FF
    EXPECT_EQ(drm_color_lut_extract(0x0180, 8), 2u);
    EXPECT_EQ(drm_color_lut_extract(0x4000, 1), 1u);
    EXPECT_EQ(drm_color_lut_extract(0xFFFF, 1), 1u);
    EXPECT_EQ(drm_color_lut_extract(0x3FFF, 1), 0u);
}

} // namespace
