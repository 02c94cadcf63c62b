// Sign-magnitude conversion, the stored gamut matrices and the pair-to-blob choice.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "zelvandp_buffer.h"
#include "zelvandp_gamut.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(SignMagnitude, Values)
{
    EXPECT_EQ(static_cast<uint64_t>(to_sign_magnitude(-1)), 0x8000000000000001ull);
    EXPECT_EQ(to_sign_magnitude(5), 5);
    EXPECT_EQ(to_sign_magnitude(0), 0);
    EXPECT_EQ(to_sign_magnitude(INT64_MAX), INT64_MAX);
    EXPECT_EQ(static_cast<uint64_t>(to_sign_magnitude(-INT64_MAX)), 0xFFFFFFFFFFFFFFFFull);
    // The most negative value saturates to the largest magnitude.
    EXPECT_EQ(static_cast<uint64_t>(to_sign_magnitude(INT64_MIN)), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(static_cast<uint64_t>(to_sign_magnitude(-2523922432)), 0x8000000096700000ull);
}

// The matrices as the display processor's tuning gives them, in blob order.
const int64_t kStored[4][9] = {
    {2694840320, 1414529024, 185597952, 296747008, 3948937216, 29283072, 70254592, 377487360,
     3846176768},
    {131365376, -2523922432, -312475648, -534773760, 671088640, -35651584, -77594624, -432013312,
     4804575232},
    {11000610816, 2375024640, 1048576, 387973120, 11340349440, 0, 240123904, 1019215872,
     12816744448},
    {689255936, -395313152, 0, -57671680, 1638924288, 0, -27262976, -123731968, 1439694848},
};

TEST(GamutMatrices, StoredExactly)
{
    const int64_t *named[4] = {rgb2rgb_bt709_bt2020, rgb2rgb_bt2020_bt709, rgb2rgb_bt709_dci_p3,
                               rgb2rgb_dci_p3_bt709};
    for (int m = 0; m < 4; m++) {
        EXPECT_EQ(zelvandp_rgb2rgb_matrices[m], named[m]);
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(named[m][i], kStored[m][i]) << "matrix " << m << " entry " << i;
    }
}

TEST(GamutMatrices, BlobFormIsSignMagnitudeWithThreeZeros)
{
    for (int m = 0; m < 4; m++) {
        color_ctm_ext blob;
        for (auto &v : blob.matrix)
            v = 0xDEADBEEFull;
        zelvandp_convert_to_sign_magnitude(&blob, zelvandp_rgb2rgb_matrices[m]);
        for (int i = 0; i < 9; i++) {
            const int64_t v = kStored[m][i];
            const uint64_t expected =
                v < 0 ? (uint64_t{1} << 63) | static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
            EXPECT_EQ(blob.matrix[i], expected) << "matrix " << m << " entry " << i;
        }
        for (int i = 9; i < 12; i++)
            EXPECT_EQ(blob.matrix[i], 0u);
    }
    EXPECT_EQ(sizeof(color_ctm_ext), 96u);

    color_ctm_ext bt2020_bt709;
    zelvandp_convert_to_sign_magnitude(&bt2020_bt709, rgb2rgb_bt2020_bt709);
    EXPECT_EQ(bt2020_bt709.matrix[1], 0x8000000096700000ull);
}

TEST(GamutBlobChoice, SupportedPairsInBlobOrder)
{
    EXPECT_EQ(zelvandp_rgb2rgb_blob_index(ZELVANDP_DS_STANDARD_BT709, ZELVANDP_DS_STANDARD_BT2020),
              0);
    EXPECT_EQ(zelvandp_rgb2rgb_blob_index(ZELVANDP_DS_STANDARD_BT2020, ZELVANDP_DS_STANDARD_BT709),
              1);
    EXPECT_EQ(zelvandp_rgb2rgb_blob_index(ZELVANDP_DS_STANDARD_BT709, ZELVANDP_DS_STANDARD_DCI_P3),
              2);
    EXPECT_EQ(zelvandp_rgb2rgb_blob_index(ZELVANDP_DS_STANDARD_DCI_P3, ZELVANDP_DS_STANDARD_BT709),
              3);
}

TEST(GamutBlobChoice, OtherPairsPrintAndGiveNone)
{
    const struct {
        uint32_t src, dst;
    } unsupported[] = {
        {10, 9}, // BT.2020 to DCI-P3
        {0, 8},  // BT.601 to BT.709
        {8, 8},
        {9, 10},
    };
    for (const auto &p : unsupported) {
        CaptureStdout();
        EXPECT_EQ(zelvandp_rgb2rgb_blob_index(p.src, p.dst), -1);
        EXPECT_EQ(GetCapturedStdout(),
                  "unsupport rgb2rgb conversion: src_gamut=" + std::to_string(p.src) +
                      ", dst_gamut=" + std::to_string(p.dst) + "\n");
    }
}

} // namespace
