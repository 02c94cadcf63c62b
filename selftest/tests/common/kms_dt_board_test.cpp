// The kernel test backend on the device-tree variant of the default board: the
// processor is found through its device-tree alias and opened by its bus id.
#include <gtest/gtest.h>

#include <string>

#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_test_common_busid.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(KmsDeviceTree, OpensTheProcessorByItsBusId)
{
    set_busid("dpu0");
    CaptureStdout();
    zelvandp_kernel_test_backend *be = zelvandp_kernel_test_backend_create("zelvandp0");
    const std::string printed = GetCapturedStdout();
    ASSERT_NE(be, nullptr) << printed;
    EXPECT_STREQ(be->get_device_name(be), "14010000.disp-controller");
    EXPECT_NE(printed.find("Tested bus ID: 14010000.disp-controller\n"), std::string::npos);
    EXPECT_NE(printed.find("BusID: 14010000.disp-controller\n"), std::string::npos);
    EXPECT_EQ(be->get_n_layers(be), 7u);
    drm_mode_modeinfo *modes = nullptr;
    EXPECT_EQ(be->get_modes(be, &modes), 3);
    free(modes);
    be->destroy(be);
}

} // namespace
