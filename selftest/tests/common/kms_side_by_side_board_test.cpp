// The overlay map of a side-by-side configuration (sim/boards/side_by_side.json, the
// default board with configuration bit 26): a CRTC's slave planes drive the other
// half of the frame, so they are no overlays of their own.
#include <gtest/gtest.h>

#include <string>

#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_test_common_busid.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(KmsSideBySide, SlavePlanesGetNoOverlay)
{
    set_busid("dpu0");
    const uint32_t masters[2][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    for (const int display : {0, 1}) {
        const std::string alias = "zelvandp" + std::to_string(display);
        CaptureStdout();
        zelvandp_kernel_test_backend *be = zelvandp_kernel_test_backend_create(alias.c_str());
        const std::string printed = GetCapturedStdout();
        ASSERT_NE(be, nullptr) << printed;
        kms_fixture *fix = be->priv;
        EXPECT_TRUE(be->supports_features(be, KMS_FIXTURE_FEATURE_SIDE_BY_SIDE));
        EXPECT_EQ(be->get_n_layers(be), 4u) << alias;
        EXPECT_EQ(be->get_n_slaves(be), 3); // they are still the CRTC's slaves
        for (uint32_t slot = 0; slot < 4; slot++) {
            const kms_overlay *ovl = kms_get_overlay(fix, slot);
            ASSERT_NE(ovl, nullptr);
            EXPECT_EQ(ovl->plane->idx, masters[display][slot]) << alias << " slot " << slot;
            EXPECT_FALSE(ovl->ovl_features & KMS_OVL_FEATURE_SLAVE);
        }
        EXPECT_EQ(kms_get_overlay(fix, 4), nullptr);
        EXPECT_EQ(fix->active_overlays, 0xFu);
        be->destroy(be);
    }
}

} // namespace
