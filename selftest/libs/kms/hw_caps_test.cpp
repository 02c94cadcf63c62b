// Per-product overlay abilities.
#include <gtest/gtest.h>

#include <string>

#include "zelvandp_hw_caps.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

zelvandp_config_id config(uint32_t max_line, uint32_t scalers, uint32_t richs)
{
    zelvandp_config_id c{};
    c.value = ZELVANDP_CONFIG_ID_DEFAULT;
    c.max_line_sz = max_line & 0xFFFF;
    c.n_scalers = scalers & 3;
    c.n_richs = richs & 7;
    return c;
}

TEST(ConfigId, DefaultWordFields)
{
    zelvandp_config_id c{};
    c.value = ZELVANDP_CONFIG_ID_DEFAULT;
    EXPECT_EQ(c.value, 0xBA1000u);
    EXPECT_EQ(c.max_line_sz, 4096u);
    EXPECT_EQ(c.n_pipelines, 2u);
    EXPECT_EQ(c.n_scalers, 2u);
    EXPECT_EQ(c.n_layers, 3u);
    EXPECT_EQ(c.n_richs, 1u);
    EXPECT_EQ(c.side_by_side, 0u);
    c.value = 1u << 26;
    EXPECT_EQ(c.side_by_side, 1u);
}

TEST(HwCaps, DefaultConfigurationOnKx4)
{
    zelvandp_config_id c{};
    c.value = ZELVANDP_CONFIG_ID_DEFAULT;
    EXPECT_TRUE(zelvandp_overlay_is_rich(c, 0));
    EXPECT_TRUE(zelvandp_overlay_is_rich(c, 4));
    EXPECT_FALSE(zelvandp_overlay_is_rich(c, 2));
    EXPECT_FALSE(zelvandp_overlay_is_rich(c, 6));
    EXPECT_FALSE(zelvandp_overlay_is_rich(c, 1));

    zelvandp_overlay_info info{};
    EXPECT_EQ(zelvandp_get_overlay_caps(0x71, c, 0, &info), 0);
    EXPECT_EQ(info.line_size, 4096u);
    EXPECT_EQ(info.yuv_line_size, 4096u);
    EXPECT_EQ(zelvandp_get_overlay_caps(0x71, c, 1, &info), 0);
    EXPECT_EQ(info.line_size, 4096u);
    EXPECT_EQ(info.yuv_line_size, 0u);

    const uint32_t masks[8] = {0x1, 0x1, 0x2, 0x2, 0x4, 0x4, 0x8, 0x8};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, c, i), masks[i]) << "overlay " << i;
    EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(0x71, c, 0), 0x7u);
    EXPECT_EQ(zelvandp_overlay_avail_forward_luts(0x71), 0x7u);
}

TEST(HwCaps, TwoRichLayers)
{
    const zelvandp_config_id c = config(4096, 2, 2);
    EXPECT_TRUE(zelvandp_overlay_is_rich(c, 2));
    EXPECT_TRUE(zelvandp_overlay_is_rich(c, 6));
    EXPECT_FALSE(zelvandp_overlay_is_rich(c, 3));

    zelvandp_overlay_info info{};
    for (const uint32_t product : {0x71u, 0x32u, 0x60u}) {
        EXPECT_EQ(zelvandp_get_overlay_caps(product, c, 0, &info), 0);
        EXPECT_EQ(info.yuv_line_size, 2048u) << product;
    }
    EXPECT_EQ(zelvandp_get_overlay_caps(0x71, config(4032, 2, 2), 2, &info), 0);
    EXPECT_EQ(info.line_size, 4032u);
    EXPECT_EQ(info.yuv_line_size, 2016u + 32u);

    // One scaler per pipeline: the full line even with two rich layers.
    EXPECT_EQ(zelvandp_get_overlay_caps(0x71, config(4096, 1, 2), 0, &info), 0);
    EXPECT_EQ(info.yuv_line_size, 4096u);
}

TEST(HwCaps, OneScalerPerPipeline)
{
    const zelvandp_config_id c = config(4096, 1, 1);
    const uint32_t masks[8] = {0x1, 0x1, 0, 0, 0x2, 0x2, 0, 0};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(zelvandp_overlay_avail_scalers(0x60, c, i), masks[i]) << "overlay " << i;
}

TEST(HwCaps, OverlaysBeyondTheConfiguredPipelinesHaveNoCapabilities)
{
    // Two pipelines of four overlays: 0-7 exist, the XR second viewports 16-19 do not.
    const zelvandp_config_id two = config(4096, 2, 1);
    EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, two, 7), 0x8u);
    EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(0x71, two, 7), 0x7u);
    for (uint32_t idx : {8u, 16u, 19u, 63u, 64u, 0xFFFFFFFFu}) {
        EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, two, idx), 0u) << "overlay " << idx;
        EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(0x71, two, idx), 0u) << "overlay " << idx;
        EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(0x72, two, idx), 0u) << "overlay " << idx;
    }

    // One pipeline: only overlays 0-3.
    zelvandp_config_id one = two;
    one.n_pipelines = 1;
    EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, one, 3), 0x2u);
    EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, one, 4), 0u);
    one.n_scalers = 1;
    EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, one, 1), 0x1u);
    EXPECT_EQ(zelvandp_overlay_avail_scalers(0x71, one, 5), 0u);
}

TEST(HwCaps, ScalerLimits)
{
    zelvandp_scaler_caps caps{};
    EXPECT_EQ(zelvandp_get_scaler_caps(config(4096, 2, 1), &caps), 0);
    EXPECT_EQ(caps.hsize.start, 4u);
    EXPECT_EQ(caps.hsize.end, 2048u);
    EXPECT_EQ(caps.vsize.start, 4u);
    EXPECT_EQ(caps.vsize.end, 4096u);

    EXPECT_EQ(zelvandp_get_scaler_caps(config(4096, 3, 1), &caps), 0);
    EXPECT_EQ(caps.hsize.end, 1365u);

    caps = {{1, 2}, {3, 4}};
    EXPECT_EQ(zelvandp_get_scaler_caps(config(4096, 0, 1), &caps), -1);
    EXPECT_EQ(caps.hsize.start, 0u);
    EXPECT_EQ(caps.hsize.end, 0u);
    EXPECT_EQ(caps.vsize.start, 0u);
    EXPECT_EQ(caps.vsize.end, 0u);
}

TEST(HwCaps, Kx2FamilyLutsAndLines)
{
    const zelvandp_config_id c = config(4096, 2, 2);
    for (const uint32_t product : {0x52u, 0x72u}) {
        EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(product, c, 0), 0xAu);
        EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(product, c, 1), 0x1u);
        EXPECT_EQ(zelvandp_overlay_avail_forward_luts(product), 0x4u);
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(zelvandp_overlay_avail_scalers(product, c, i), 0u);
        zelvandp_overlay_info info{};
        EXPECT_EQ(zelvandp_get_overlay_caps(product, c, 4, &info), 0);
        EXPECT_EQ(info.yuv_line_size, 2048u); // shared by the two rich layers
    }
    zelvandp_overlay_info info{};
    EXPECT_EQ(zelvandp_get_overlay_caps(0x72, config(4096, 2, 0), 0, &info), 0);
    EXPECT_EQ(info.yuv_line_size, 0u);
}

TEST(HwCaps, UnknownProducts)
{
    uint32_t n = 99;
    EXPECT_EQ(zelvandp_get_format_caps(0x33, &n), nullptr);
    EXPECT_EQ(n, 0u);

    zelvandp_config_id c{};
    c.value = ZELVANDP_CONFIG_ID_DEFAULT;
    zelvandp_overlay_info info{};
    CaptureStdout();
    EXPECT_EQ(zelvandp_get_overlay_caps(0x33, c, 0, &info), -1);
    EXPECT_EQ(GetCapturedStdout(), "unknown product: 0x33.\n");
    EXPECT_EQ(info.line_size, 4096u);
    // Products 0x20 and 0x80 are known but have no overlay rule of their own.
    CaptureStdout();
    EXPECT_EQ(zelvandp_get_overlay_caps(0x80, c, 0, &info), -1);
    EXPECT_EQ(GetCapturedStdout(), "unknown product: 0x80.\n");
    // A plain overlay is answered before the product is looked at.
    EXPECT_EQ(zelvandp_get_overlay_caps(0x33, c, 1, &info), 0);
    EXPECT_EQ(zelvandp_overlay_avail_scalers(0x33, c, 0), 0u);
    EXPECT_EQ(zelvandp_overlay_avail_inverse_luts(0x33, c, 0), 0x7u);
}

uint32_t fcc(const char *s)
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

TEST(HwCaps, FormatTableOfEveryKnownProduct)
{
    const struct {
        const char *fourcc;
        uint32_t transforms;
        uint32_t afbc;
    } rows[] = {
        {"AR30", 0x5555, 0},      {"AB30", 0x5555, 0xFFFF}, {"RA30", 0x5555, 0},
        {"BA30", 0x5555, 0},      {"AR24", 0x5555, 0},      {"AB24", 0x5555, 0xFFFF},
        {"RA24", 0x5555, 0},      {"BA24", 0x5555, 0},      {"XR24", 0x5555, 0},
        {"XB24", 0x5555, 0xFFFF}, {"RX24", 0x5555, 0},      {"BX24", 0x5555, 0},
        {"RG24", 0x4001, 0},      {"BG24", 0x4001, 0xFFFF}, {"RA15", 0x5555, 0},
        {"AB15", 0x5555, 0xFFFF}, {"RG16", 0x5555, 0},      {"BG16", 0x5555, 0xFFFF},
        {"YUYV", 0x5555, 0xFFFF}, {"UYVY", 0x5555, 0},      {"NV12", 0x5555, 0},
        {"YU08", 0, 0xFFFF},      {"YU12", 0x5555, 0},      {"X0L2", 0x5555, 0},
        {"P010", 0x5555, 0},      {"YU10", 0, 0xFFFF},
    };
    for (const uint32_t product : {0x20u, 0x32u, 0x52u, 0x60u, 0x71u, 0x72u, 0x80u}) {
        uint32_t n = 0;
        const zelvandp_format_caps *caps = zelvandp_get_format_caps(product, &n);
        ASSERT_NE(caps, nullptr) << product;
        ASSERT_EQ(n, 26u);
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(caps[i].fourcc, fcc(rows[i].fourcc)) << rows[i].fourcc;
            EXPECT_EQ(caps[i].supported_transforms, rows[i].transforms) << rows[i].fourcc;
            EXPECT_EQ(caps[i].supported_afbc_transforms, rows[i].afbc) << rows[i].fourcc;
        }
    }
}

TEST(HwCaps, SetRange)
{
    zelvandp_range r{};
    set_range(&r, 4, 8192);
    EXPECT_EQ(r.start, 4u);
    EXPECT_EQ(r.end, 8192u);
}

} // namespace
