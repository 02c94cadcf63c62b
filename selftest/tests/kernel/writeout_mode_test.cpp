// The multi-layer worst case's mode: the highest bandwidth of the backend's list,
// wherever the list has it.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "bandwidth.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"

namespace
{

// A connector whose preferred (first) mode is not its largest.
int modes_largest_second(zelvandp_kernel_test_backend *, drm_mode_modeinfo **out)
{
    const unsigned sizes[3][2] = {{1280, 720}, {1920, 1080}, {640, 480}};
    auto *modes = static_cast<drm_mode_modeinfo *>(calloc(3, sizeof(drm_mode_modeinfo)));
    for (int i = 0; i < 3; ++i) {
        modes[i].hdisplay = static_cast<__u16>(sizes[i][0]);
        modes[i].vdisplay = static_cast<__u16>(sizes[i][1]);
        modes[i].vrefresh = 60;
    }
    *out = modes;
    return 3;
}

TEST(HighestBandwidthMode, IsTakenFromWhereTheListHasIt)
{
    zelvandp_kernel_test_backend be{};
    be.get_modes = modes_largest_second;
    zelvandp_kernel_test_fixture kfix{};
    kfix.backend = &be;
    drm_mode_modeinfo mode{};
    ASSERT_EQ(find_highest_bandwidth_mode(&kfix, &mode), 0);
    EXPECT_EQ(mode.hdisplay, 1920);
    EXPECT_EQ(mode.vdisplay, 1080);
}

} // namespace
