// The product table per configuration word and the reference colour conversion,
// against the values worked out by hand from the conversion's steps.
#include "pixels_fixture.h"
#include "zelvandp_test_common_hw_info.h"
#include "zelvandp_test_common_color_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using zdp_selftest::PixelsTest;
using zdp_selftest::px;

namespace
{

// Checks the product lookup and the reference colour conversion against numbers derived separately
// from the code under test. A core id and a configuration word select a product record. A data
// space built here selects a coefficient table, and that table's pointer goes to the conversion
// together with the pixel and, for YUV input, its format. The table tests pin the coefficients,
// reference_channel recomputes the YUV conversion step by step, and the last tests run the
// conversions through kfix, which needs hw_info set first and collects failures.
zelvandp_data_space_t ds(uint8_t gamut, uint8_t range)
{
    zelvandp_data_space_t d{};
    set_data_space(&d, gamut, ZELVANDP_DS_TRANSFER_SMPTE_170M, range);
    return d;
}

constexpr uint8_t kNarrow = ZELVANDP_DS_COLOR_DEPTH_NARROW, kWide = ZELVANDP_DS_COLOR_DEPTH_WIDE;

// The configuration word is packed: 0xBA1000 has 0x1000 = 4096 in its low 16 bits, 2 in bits
// 16-17, 2 in bits 18-19, 3 from bit 20 and 1 in bit 23.
TEST(HwInfo, ProductsAndTheirConfiguration)
{
    // 4096 lines, 2 pipelines, 2 scalers, 3 layers, 1 rich layer.
    const zelvandp_hw_info *kx4 = zelvandp_test_common_get_hw_info(0x00710000, 0xBA1000);
    ASSERT_NE(kx4, nullptr);
    EXPECT_STREQ(kx4->name, "Zelvan-KX4");
    EXPECT_STREQ(kx4->compatible, "vantorix,zelvan-kx4");
    // The word counts scalers per pipeline and the record counts them in total: 2 x 2 = 4.
    EXPECT_EQ(kx4->n_scalers, 4u);
    EXPECT_EQ(kx4->max_downscale_x2, 12u);
    EXPECT_EQ(kx4->min_layer_w, 4u);
    EXPECT_EQ(kx4->min_layer_h, 4u);
    // One rich layer: entries 2 and 6 lose the colour matrix bit they do not have.
    const uint32_t full[8] = {0x1f,       0x7f,       0x17,       0x77,
                              0x8000001f, 0x8000007f, 0x80000017, 0x80000077};
    // Entries 4 to 7 repeat entries 0 to 3 with bit 31 set, and each odd entry is its even
    // neighbour plus 0x60, as in 0x1f and 0x7f.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(kx4->layer_features[i], full[i]) << i;

    // The product is matched on the upper half of the core id: 0x00601234 >> 16 = 0x60, and the
    // low half 0x1234 does not prevent the match.
    const zelvandp_hw_info *kx3 = zelvandp_test_common_get_hw_info(0x00601234, 0xBA1000);
    ASSERT_NE(kx3, nullptr);
    EXPECT_EQ(kx3->product_id, 0x60u);
    EXPECT_EQ(zelvandp_test_common_get_hw_info(0x00520000, 0xBA1000), nullptr);
}

// The reduced configuration is requested before the full one. If pruning wrote into a table shared
// by the product's configurations, the second record would come back with 2 scalers or without bit
// 0x8.
TEST(HwInfo, OneScalerPerPipelinePrunesScalersAndFeature8)
{
    // n_scalers field 1 (bits 18-19), n_pipelines 2 (bits 16-17), 2 rich layers.
    const uint32_t cfg = 1u << 18 | 2u << 16 | 3u << 20 | 2u << 23 | 4096;
    const zelvandp_hw_info *pruned = zelvandp_test_common_get_hw_info(0x00710000, cfg);
    ASSERT_NE(pruned, nullptr);
    EXPECT_EQ(pruned->n_scalers, 2u);
    // Compared with the table for 0xBA1000, entries 0, 1, 4 and 5 lose 0x8 (0x1f becomes 0x17),
    // and entries 2, 3, 6 and 7 lose 0x1 (0x17 becomes 0x16).
    const uint32_t want[8] = {0x17, 0x77, 0x16, 0x76, 0x80000017, 0x80000077, 0x80000016,
                              0x80000076};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(pruned->layer_features[i], want[i]) << i;
    // A richer configuration asked afterwards is not affected by the pruning.
    const zelvandp_hw_info *rich = zelvandp_test_common_get_hw_info(0x00710000, 0xBA1000);
    EXPECT_EQ(rich->n_scalers, 4u);
    EXPECT_EQ(rich->layer_features[2], 0x17u);
    EXPECT_EQ(rich->layer_features[0], 0x1fu);
    // The same pair gives the same record.
    EXPECT_EQ(zelvandp_test_common_get_hw_info(0x00710000, cfg), pruned);
}

// A scaler field of 0 still yields a record, with 0 x 1 = 0 scalers and bit 0x8 absent from entry
// 0.
TEST(HwInfo, ScalerlessConfigurationHasNoScalers)
{
    const uint32_t cfg = 0u << 18 | 1u << 16 | 4096;
    const zelvandp_hw_info *info = zelvandp_test_common_get_hw_info(0x00710000, cfg);
    EXPECT_EQ(info->n_scalers, 0u);
    EXPECT_EQ(info->layer_features[0] & 0x8, 0u);
}

// Every entry of every table, typed from the hardware's published tables: a 3x3
// matrix row by row, then the three offsets.
struct CoeffCase {
    // Becomes part of the test's name, so it has to be unique in the suite and keep to letters,
    // digits and underscores.
    const char *name;
    // Holding the selector in the row lets one test body cover all three table functions.
    const int32_t *(*select)(zelvandp_data_space_t);
    uint8_t gamut, range;
    // The offsets are in codes of the table's own depth: mid chroma is 512 in the YUV to RGB
    // tables, 2048 in the 12-bit ones and 128 in the 8-bit ones.
    std::array<int32_t, 12> golden;
};

// gtest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as raw bytes, pointers included.
void PrintTo(const CoeffCase &c, std::ostream *os)
{
    *os << c.name;
}

class CoefficientTable : public testing::TestWithParam<CoeffCase>
{
};

TEST_P(CoefficientTable, EveryEntryAsPublished)
{
    const CoeffCase &c = GetParam();
    const int32_t *got = c.select(ds(c.gamut, c.range));
    ASSERT_NE(got, nullptr);
    // Comparing whole vectors prints both tables on a mismatch. It reads 12 entries from the
    // pointer, so a selector must not return a shorter table.
    EXPECT_EQ(std::vector<int32_t>(got, got + 12), std::vector<int32_t>(c.golden.begin(), c.golden.end()));
}

// In the 12-bit tables both chroma rows sum to zero, for example -607 - 1192 + 1799 = 0, so a grey
// pixel lands exactly on the chroma offset. Keep that when editing a row.
INSTANTIATE_TEST_SUITE_P(
    Conversion, CoefficientTable,
    testing::Values(
        CoeffCase{"yuv2rgb_bt601_narrow", get_yuv2rgb_coeffs, ZELVANDP_DS_STANDARD_BT601_625, kNarrow,
                  {1192, 0, 1634, 1192, -401, -832, 1192, 2066, 0, 64, 512, 512}},
        CoeffCase{"yuv2rgb_bt601_wide", get_yuv2rgb_coeffs, ZELVANDP_DS_STANDARD_BT601_625, kWide,
                  {1024, 0, 1436, 1024, -352, -731, 1024, 1815, 0, 0, 512, 512}},
        CoeffCase{"yuv2rgb_bt709_narrow", get_yuv2rgb_coeffs, ZELVANDP_DS_STANDARD_BT709, kNarrow,
                  {1192, 0, 1836, 1192, -218, -546, 1192, 2163, 0, 64, 512, 512}},
        CoeffCase{"yuv2rgb_bt709_wide", get_yuv2rgb_coeffs, ZELVANDP_DS_STANDARD_BT709, kWide,
                  {1024, 0, 1613, 1024, -192, -479, 1024, 1900, 0, 0, 512, 512}},
        CoeffCase{"yuv2rgb_bt2020_narrow", get_yuv2rgb_coeffs, ZELVANDP_DS_STANDARD_BT2020, kNarrow,
                  {1024, 0, 1476, 1024, -165, -572, 1024, 1884, 0, 0, 512, 512}},
        CoeffCase{"yuv2rgb_bt2020_wide", get_yuv2rgb_coeffs, ZELVANDP_DS_STANDARD_BT2020, kWide,
                  {1024, 0, 1476, 1024, -165, -572, 1024, 1884, 0, 0, 512, 512}},
        CoeffCase{"rgb2yuv_bt601_narrow_12bit", get_rgb2yuv_coeffs_12bit,
                  ZELVANDP_DS_STANDARD_BT601_625, kNarrow,
                  {1052, 2065, 401, -607, -1192, 1799, 1799, -1506, -293, 256, 2048, 2048}},
        CoeffCase{"rgb2yuv_bt601_wide_12bit", get_rgb2yuv_coeffs_12bit,
                  ZELVANDP_DS_STANDARD_BT601_625, kWide,
                  {1225, 2404, 467, -691, -1357, 2048, 2048, -1715, -333, 0, 2048, 2048}},
        CoeffCase{"rgb2yuv_bt709_narrow_12bit", get_rgb2yuv_coeffs_12bit, ZELVANDP_DS_STANDARD_BT709,
                  kNarrow, {748, 2516, 254, -412, -1387, 1799, 1799, -1634, -165, 256, 2048, 2048}},
        CoeffCase{"rgb2yuv_bt709_wide_12bit", get_rgb2yuv_coeffs_12bit, ZELVANDP_DS_STANDARD_BT709,
                  kWide, {871, 2929, 296, -469, -1579, 2048, 2048, -1860, -188, 0, 2048, 2048}},
        CoeffCase{"rgb2yuv_bt601_narrow", get_rgb2yuv_coeffs, ZELVANDP_DS_STANDARD_BT601_625, kNarrow,
                  {66, 129, 25, -38, -74, 112, 112, -94, -18, 16, 128, 128}},
        CoeffCase{"rgb2yuv_bt601_wide", get_rgb2yuv_coeffs, ZELVANDP_DS_STANDARD_BT601_625, kWide,
                  {77, 150, 29, -43, -85, 128, 128, -107, -21, 0, 128, 128}},
        CoeffCase{"rgb2yuv_bt709_narrow", get_rgb2yuv_coeffs, ZELVANDP_DS_STANDARD_BT709, kNarrow,
                  {47, 157, 16, -26, -87, 112, 112, -102, -10, 16, 128, 128}},
        CoeffCase{"rgb2yuv_bt709_wide", get_rgb2yuv_coeffs, ZELVANDP_DS_STANDARD_BT709, kWide,
                  {54, 183, 18, -29, -99, 128, 128, -116, -12, 0, 128, 128}}),
    [](const testing::TestParamInfo<CoeffCase> &i) { return std::string(i.param.name); });

// A missing table is reported as null, and support differs by direction: BT.2020 has a YUV to RGB
// table but no 12-bit one for RGB to YUV. The two BT.601 variants are also distinct here, as only
// the 625 one is shown to have a table.
TEST(Conversion, GamutsWithoutATableHaveNone)
{
    EXPECT_EQ(get_rgb2yuv_coeffs_12bit(ds(ZELVANDP_DS_STANDARD_BT2020, kNarrow)), nullptr);
    EXPECT_EQ(get_yuv2rgb_coeffs(ds(ZELVANDP_DS_STANDARD_BT601_525, kNarrow)), nullptr);
    EXPECT_EQ(get_yuv2rgb_coeffs(ds(ZELVANDP_DS_STANDARD_DCI_P3, kWide)), nullptr);
}

// The hardware path by hand: 10-bit in, cut to the format's depth, offsets, matrix
// with truncation, clamp, widening to 12 bits, rounding to 8.
int reference_channel(const int32_t m[3], const int32_t off[3], zelvandp_test_pixel p, int depth)
{
    // Bits dropped from a 10-bit code: 2 for depth 8, 0 for depth 10. Samples and offsets are
    // shifted alike, so 512 becomes 128 on both sides and neutral chroma stays zero.
    const int s = 10 - depth;
    // A double holds these integer sums exactly, so the truncation below is the first step that
    // loses anything.
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        sum += double(m[i]) * ((p.comp[i] >> s) - (off[i] >> s));
    int c = int(std::trunc(sum / 1024.0));
    // The clamp has to come before the bits are repeated, because a value wider than depth would
    // be ORed into the copy above it.
    c = std::max(0, std::min(c, (1 << depth) - 1));
    // Repeat the value's bits until 12 are filled.
    long wide = 0;
    // Both depths take two rounds. At depth 8, 130 = 0x82 becomes 0x8282; at depth 10 the result
    // has 20 bits.
    for (int filled = 0; filled < 12; filled += depth)
        wide = wide << depth | c;
    // Drops what exceeds 12 bits. For depth 8, 19 / 8 * 8 - 12 = 4, so 0x8282 becomes 0x828 =
    // 2088; for depth 10 the shift is 8.
    wide >>= (12 + depth - 1) / depth * depth - 12;
    // The result is an 8-bit code times 4, even for 10-bit input, so it is a multiple of 4 unless
    // the cap at 1023 applies.
    return std::min(1023, int((wide + 8) >> 4) * 4);
}

TEST(Conversion, WorkedYuvToRgbValues)
{
    const int32_t *bt709n = get_yuv2rgb_coeffs(ds(ZELVANDP_DS_STANDARD_BT709, kNarrow));
    // 8-bit YU12, Y 512: Y' = 128 - 16 = 112, R = G = B = 112 x 1192 / 1024 = 130,
    // widened to 2088, rounded to 131 and returned as 524.
    EXPECT_EQ(convert_yuv2rgb_kx4(px(512, 512, 512, 0), DRM_FORMAT_YUV420, bt709n),
              px(524, 524, 524, 0));
    // Y 1023 clamps to 255, widens to 4095 and rounds to 256: 1023, never 1024.
    EXPECT_EQ(convert_yuv2rgb_kx4(px(1023, 512, 512, 0), DRM_FORMAT_YUV420, bt709n),
              px(1023, 1023, 1023, 0));
    // RED_YUV in BT.601 narrow, 8-bit: Y' 112, U' -128, V' 127.
    // R (133504 + 207518) / 1024 = 333 -> 255 -> 1023; G (133504 + 51328 - 105664) /
    // 1024 = 77, widened 1236, rounded 77 -> 308; B (133504 - 264448) / 1024 < 0 -> 0.
    const int32_t *bt601n = get_yuv2rgb_coeffs(ds(ZELVANDP_DS_STANDARD_BT601_625, kNarrow));
    // The fourth component goes in as 1023 and comes out as 0: the conversion does not carry it
    // over.
    EXPECT_EQ(convert_yuv2rgb_kx4(px(512, 0, 1023, 1023), DRM_FORMAT_NV12, bt601n),
              px(1023, 308, 0, 0));
    // BT.2020 takes one table for both ranges, without a luma offset: Y 512 gives 128,
    // widened 2056, rounded 129 -> 516.
    const int32_t *bt2020n = get_yuv2rgb_coeffs(ds(ZELVANDP_DS_STANDARD_BT2020, kNarrow));
    EXPECT_EQ(convert_yuv2rgb_kx4(px(512, 512, 512, 0), DRM_FORMAT_NV12, bt2020n),
              px(516, 516, 516, 0));
}

// Runs 3 gamuts x 2 ranges x 2 formats x 6 samples. BT.2020 meets the same numbers twice, since
// its two ranges share their coefficients.
TEST(Conversion, EveryTableAndDepthMatchesTheStepByStepModel)
{
    const uint8_t gamuts[] = {ZELVANDP_DS_STANDARD_BT601_625, ZELVANDP_DS_STANDARD_BT709,
                              ZELVANDP_DS_STANDARD_BT2020};
    const uint32_t formats[] = {DRM_FORMAT_NV12, DRM_FORMAT_P010}; // depths 8 and 10
    // Includes both ends of the code range and values that separate the ranges: (64, 512, 512)
    // gives 0 with a narrow BT.601 or BT.709 table, but 64 with a wide one.
    const zelvandp_test_pixel samples[] = {px(0, 0, 0, 0),       px(64, 512, 512, 0),
                                           px(940, 960, 64, 0),  px(300, 100, 900, 0),
                                           px(1023, 1023, 1023, 0), px(700, 512, 300, 0)};
    for (uint8_t g : gamuts)
        for (uint8_t range : {kNarrow, kWide})
            for (uint32_t f : formats)
                for (const zelvandp_test_pixel &p : samples) {
                    const int32_t *c = get_yuv2rgb_coeffs(ds(g, range));
                    // The model is told the depth here, so a format added to the list also needs
                    // its depth in this expression.
                    const int depth = f == DRM_FORMAT_NV12 ? 8 : 10;
                    const zelvandp_test_pixel got = convert_yuv2rgb_kx4(p, f, c);
                    // Row n of the matrix starts at entry 3 x n, while the offsets from entry 9 on
                    // serve all three rows.
                    for (int row = 0; row < 3; ++row)
                        EXPECT_EQ(got.comp[row], reference_channel(c + 3 * row, c + 9, p, depth))
                            << "gamut " << int(g) << " range " << int(range) << " depth " << depth
                            << " row " << row;
                    EXPECT_EQ(got.comp[3], 0);
                }
}

TEST(Conversion, RgbToYuvAndBack)
{
    // The conversion returns 10-bit codes although its table is 12-bit: the offsets 256 and 2048
    // come out as 64 and 512.
    const int32_t *to = get_rgb2yuv_coeffs_12bit(ds(ZELVANDP_DS_STANDARD_BT709, kNarrow));
    // White: Y = (748 + 2516 + 254) x 1023 / 4096 + 64 = 878 + 64 = 942.
    EXPECT_EQ(convert_rgb2yuv_12bit(px(1023, 1023, 1023, 1023), to), px(942, 512, 512, 0));
    // Black: the offsets alone.
    EXPECT_EQ(convert_rgb2yuv_12bit(px(0, 0, 0, 1023), to), px(64, 512, 512, 0));
    // Blue: U = 1799 x 1023 / 4096 + 512 = 449 + 512 = 961 (below 1023, no clamp).
    EXPECT_EQ(convert_rgb2yuv_12bit(px(0, 0, 1023, 0), to).comp[1], 961);
    // Round trip through the hardware's 10-bit path stays within a few codes.
    const int32_t *back = get_yuv2rgb_coeffs(ds(ZELVANDP_DS_STANDARD_BT709, kNarrow));
    for (const zelvandp_test_pixel &rgb :
         {px(1023, 0, 0, 0), px(0, 1023, 0, 0), px(200, 600, 900, 0), px(512, 512, 512, 0)}) {
        // P010 keeps all ten bits of the intermediate pixel, where NV12 would cut two. Grey 512
        // goes to Y 439 + 64 = 503, and back through 439 x 1192 / 1024 = 511 to 512.
        const zelvandp_test_pixel again =
            convert_yuv2rgb_kx4(convert_rgb2yuv_12bit(rgb, to), DRM_FORMAT_P010, back);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(again.comp[i], rgb.comp[i], 12) << i;
    }
}

// Chroma halved only in width (YUYV) is interpolated linearly, and chroma halved both ways (NV12)
// is replicated. YUV410 is subsampled too and still gives NONE, so NONE does not imply full chroma
// resolution.
TEST(Conversion, InterpolationMethodBySubsampling)
{
    EXPECT_EQ(zelvandp_test_common_get_interpolation_method(DRM_FORMAT_XRGB8888), CHROMA_INTERP_NONE);
    EXPECT_EQ(zelvandp_test_common_get_interpolation_method(DRM_FORMAT_XYUV8888), CHROMA_INTERP_NONE);
    EXPECT_EQ(zelvandp_test_common_get_interpolation_method(DRM_FORMAT_YUYV), CHROMA_INTERP_LINEAR);
    EXPECT_EQ(zelvandp_test_common_get_interpolation_method(DRM_FORMAT_NV12),
              CHROMA_INTERP_REPLICATE);
    EXPECT_EQ(zelvandp_test_common_get_interpolation_method(DRM_FORMAT_YUV410), CHROMA_INTERP_NONE);
}

// Adds nothing to PixelsTest; it groups the tests that need kfix and failures().
class FixtureConversion : public PixelsTest
{
};

TEST_F(FixtureConversion, ThroughTheFixtureHooks)
{
    // The hooks work from the product record, so it has to be set before the first conversion.
    kfix.hw_info = zelvandp_test_common_get_hw_info(0x00710000, 0xBA1000);
    zelvandp_data_space_t d = ds(ZELVANDP_DS_STANDARD_BT709, kNarrow);
    EXPECT_EQ(zelvandp_test_common_convert_yuv2rgb(&kfix, DRM_FORMAT_NV12, px(512, 512, 512, 0), d),
              px(524, 524, 524, 0));
    EXPECT_EQ(zelvandp_test_common_convert_rgb2yuv(&kfix, px(0, 0, 0, 0), d), px(64, 512, 512, 0));
    EXPECT_TRUE(failures().empty());
}

// A failed conversion returns a zero pixel and adds one entry to failures() without ending the
// call sequence. The entries accumulate, hence 3 after the first three calls and 4 after the last.
TEST_F(FixtureConversion, MissingTablesAndDepthsFailTheTest)
{
    kfix.hw_info = zelvandp_test_common_get_hw_info(0x00710000, 0xBA1000);
    // A gamut without a table, a format without channel depths, RGB to YUV in BT.2020.
    EXPECT_EQ(zelvandp_test_common_convert_yuv2rgb(&kfix, DRM_FORMAT_NV12, px(512, 512, 512, 0),
                                                   ds(ZELVANDP_DS_STANDARD_FILM, kWide)),
              px(0, 0, 0, 0));
    EXPECT_EQ(zelvandp_test_common_convert_yuv2rgb(&kfix, DRM_FORMAT_C8, px(512, 512, 512, 0),
                                                   ds(ZELVANDP_DS_STANDARD_BT709, kWide)),
              px(0, 0, 0, 0));
    EXPECT_EQ(zelvandp_test_common_convert_rgb2yuv(&kfix, px(1, 2, 3, 0),
                                                   ds(ZELVANDP_DS_STANDARD_BT2020, kWide)),
              px(0, 0, 0, 0));
    EXPECT_EQ(failures().size(), 3u);
    kfix.hw_info = nullptr;
    // Without a product record the conversion records a failure instead of reading through the
    // null pointer.
    zelvandp_test_common_convert_yuv2rgb(&kfix, DRM_FORMAT_NV12, px(1, 1, 1, 1),
                                         ds(ZELVANDP_DS_STANDARD_BT709, kWide));
    EXPECT_EQ(failures().size(), 4u);
}

} // namespace
