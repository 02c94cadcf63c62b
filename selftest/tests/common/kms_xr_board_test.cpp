// The overlay map on the XR board (sim/boards/xr.json): the primary planes 0 and 4 carry
// the XR viewport properties at indexes below pipelines x layers (2 x 3), so they stay
// ordinary overlays; planes 8 (CRTC 0) and 9 (CRTC 1) are XR-only, past that count.
#include <gtest/gtest.h>

#include <string>

#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_test_common_busid.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each pass builds the backend for one display and checks two separate ranges of overlay slots:
// ordinary overlays numbered from 0, and the XR-only plane at KMS_ATU_OVERLAY_BASE. The table
// printed during creation is checked against the same map.
TEST(KmsXrBoard, XrOnlyPlanesTakeTheViewportSlots)
{
    set_busid("dpu0");
    for (const int display : {0, 1}) {
        const std::string alias = "zelvandp" + std::to_string(display);
        CaptureStdout();
        zelvandp_kernel_test_backend *be = zelvandp_kernel_test_backend_create(alias.c_str());
        // Capture ends before the first assertion, so a failed creation still shows what it
        // printed and the capture is not left open.
        const std::string printed = GetCapturedStdout();
        ASSERT_NE(be, nullptr) << printed;
        kms_fixture *fix = be->priv;
        const uint32_t primary = display == 0 ? 0 : 4;
        const uint32_t xr_only = display == 0 ? 8 : 9;

        EXPECT_EQ(fix->n_overlays, 7u) << alias;
        EXPECT_EQ(fix->n_atu_overlays, 1u) << alias;
        const kms_overlay *first = kms_get_overlay(fix, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->plane->idx, primary);
        EXPECT_EQ(zelvandp_plane_type(fix->dev, first->plane), ZELVANDP_PLANE_TYPE_LPU_ATU);
        EXPECT_EQ(zelvandp_plane_type(fix->dev, kms_get_overlay(fix, 1)->plane),
                  ZELVANDP_PLANE_TYPE_LPU);

        const kms_overlay *vp = kms_get_overlay(fix, KMS_ATU_OVERLAY_BASE);
        ASSERT_NE(vp, nullptr) << printed;
        EXPECT_EQ(vp->plane->idx, xr_only);
        EXPECT_EQ(zelvandp_plane_type(fix->dev, vp->plane), ZELVANDP_PLANE_TYPE_ATU);
        EXPECT_EQ(kms_get_overlay(fix, KMS_ATU_OVERLAY_BASE + 1), nullptr);
        // The expected line spells the slot as 16 and the plane index with two digits; for display
        // 0 it holds "overlay[16] map to plane[08]". The literal "0" works because both indexes, 8
        // and 9, have one digit.
        EXPECT_NE(printed.find("    vp1 overlay[16] map to plane[0" + std::to_string(xr_only) +
                               "]: " + std::to_string(vp->plane->id) + ".\n"),
                  std::string::npos)
            << printed;
        // active_overlays has one bit per overlay slot, so the XR plane uses the bit of its slot,
        // not of its plane index.
        EXPECT_TRUE(fix->active_overlays & (1u << KMS_ATU_OVERLAY_BASE));
        EXPECT_NE(be->get_supported_formats(be, KMS_ATU_OVERLAY_BASE), nullptr);
        EXPECT_TRUE(be->layer_supports_features(be, KMS_ATU_OVERLAY_BASE,
                                                KMS_OVL_FEATURE_CTM | KMS_OVL_FEATURE_GAMMA));
        EXPECT_EQ(be->get_n_layers(be), 7u); // ordinary overlays only
        be->destroy(be);
    }
}

} // namespace
