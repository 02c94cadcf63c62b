// The display driver's files on a board running the older driver module
// (sim/boards/mirvek.json): bound to "mirvek", loaded from mirvek.ko, and a
// display processor without an IOMMU group.
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

const std::string device_dir = "/sys/devices/platform/QEVH5010:00";

TEST(DeviceHasMmu, NoIommuGroup)
{
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("mirvek", 0));
    // the driver check passed: the answer is the missing group's
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("Checking " + device_dir + "/driver is symlink to mirvek...OK\n" +
                                  "Looking for " + device_dir + "/iommu_group\n"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("is symlink to zelvan_dp...FAIL\n"));
}

TEST(DisplayModule, OlderDriverUnloadsAndLoadsByItsOwnNames)
{
    // zelvan_dp and /zelvan-dp.ko are tried first and fail: this board has no such module.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_rmmod_display(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rmmod zelvan_dp\nrmmod mirvek\n");
    EXPECT_FALSE(zelvandp_test_common_is_module_loaded("mirvek"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(device_dir + "/driver")));

    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_insmod_display(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "insmod /zelvan-dp.ko\ninsmod /mirvek.ko\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_is_module_loaded("mirvek"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::filesystem::canonical(device_dir + "/driver"),
              "/sys/bus/platform/drivers/mirvek");
}

} // namespace
