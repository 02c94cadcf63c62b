// The display driver's own files on the ACPI board: its driver binding and
// IOMMU group, the register dump and the per-processor debugfs values. The
// board has no display driver module, so each test lays out what it needs in
// the board's sysfs and debugfs.
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

using testing::HasSubstr;
namespace fs = std::filesystem;

namespace
{

// From sim/boards/default.json.
const std::string device_dir = "/sys/devices/platform/QEVH5010:00";

class DeviceHasMmu : public testing::Test
{
  protected:
    void TearDown() override
    {
        fs::remove(device_dir + "/driver");
        if (!fs::exists(device_dir + "/iommu_group", ec_))
            fs::create_directory_symlink("../../../kernel/iommu_groups/0",
                                         device_dir + "/iommu_group");
    }
    static void bind_driver(const std::string &driver)
    {
        fs::create_directories("/sys/bus/platform/drivers/" + driver);
        fs::create_directory_symlink("../../../bus/platform/drivers/" + driver,
                                     device_dir + "/driver");
    }

  private:
    std::error_code ec_;
};

TEST_F(DeviceHasMmu, BoundToTheDriverAndInAGroup)
{
    bind_driver("zelvan_dp");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("Checking " + device_dir +
                                  "/driver is symlink to zelvan_dp...OK\n" + "Looking for " +
                                  device_dir + "/iommu_group\n"));
}

TEST_F(DeviceHasMmu, BoundToAnotherDriver)
{
    bind_driver("zelvan_dp");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("mirvek", 0));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("is symlink to mirvek...FAIL\n"));
    // a prefix of the driver's name is another driver
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan", 0));
}

TEST_F(DeviceHasMmu, NoIommuGroup)
{
    bind_driver("zelvan_dp");
    fs::remove(device_dir + "/iommu_group");
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
}

TEST_F(DeviceHasMmu, UnboundOrMissingDevice)
{
    // no driver link: the check of the resolved link fails and the answer is false
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 1));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("Failed to get device sysfs dir\n"));
}

class RegisterDump : public testing::Test
{
  protected:
    void TearDown() override { fs::remove("/sys/kernel/debug/mirvek/register"); }
    static void dump(const std::string &text)
    {
        fs::create_directories("/sys/kernel/debug/mirvek");
        std::ofstream("/sys/kernel/debug/mirvek/register") << text;
    }
};

TEST_F(RegisterDump, ValueOfANamedRegister)
{
    dump("GCU_CONTROL: 0x00000011\n"
         "LPU0_STATUS: 0xdeadbeef\n"
         "LPU0_STATUS_EXT: 0x1\n" +
         std::string(300, 'X') +
         ": 0x5\n" // longer than a line read
         "CU0_SIZE: 0x04380780\n");
    uint32_t value = 0;
    EXPECT_EQ(zelvandp_test_common_read_reg_value("LPU0_STATUS", &value), 0);
    EXPECT_EQ(value, 0xdeadbeefu);
    EXPECT_EQ(zelvandp_test_common_read_reg_value("CU0_SIZE", &value), 0);
    EXPECT_EQ(value, 0x04380780u);
}

TEST_F(RegisterDump, NameMustMatchWholeWithItsColon)
{
    dump("LPU0_STATUS: 0xdeadbeef\nGCU_CONFIG 0x12\nEMPTY:\n");
    uint32_t value = 7;
    for (const char *name : {"LPU0", "LPU0_STATUS:", "GCU_CONFIG", "EMPTY"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(zelvandp_test_common_read_reg_value(name, &value), -1) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Failed to read Reg ") + name + "\n");
    }
    EXPECT_EQ(value, 7u);
}

TEST_F(RegisterDump, MissingDump)
{
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_reg_value("GCU_CONTROL", &value), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open /sys/kernel/debug/mirvek/register\n");
}

TEST(DebugfsValue, OlderDriversDirectory)
{
    fs::create_directories("/sys/kernel/debug/zelvandp/ppl0");
    std::ofstream("/sys/kernel/debug/zelvandp/ppl0/aclk") << "0x10\n";
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_get_debugfs_u32(0, "aclk", &value), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, 16u);
}

TEST(DebugfsValue, NewerDriversDirectoryWins)
{
    fs::create_directories("/sys/kernel/debug/zelvandp/ppl1");
    std::ofstream("/sys/kernel/debug/zelvandp/ppl1/mode") << "1\n";
    fs::create_directories("/sys/kernel/debug/zelvandp1");
    std::ofstream("/sys/kernel/debug/zelvandp1/mode") << "017\n"; // octal
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_get_debugfs_u32(1, "mode", &value), 0);
    EXPECT_EQ(value, 15u);
    EXPECT_EQ(zelvandp_test_comm_write_debugfs_u32(1, "mode", 4000000000u), 0);
    EXPECT_EQ(zelvandp_test_common_get_debugfs_u32(1, "mode", &value), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, 4000000000u);
    std::ifstream in("/sys/kernel/debug/zelvandp1/mode");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "4000000000");
}

TEST(DebugfsValue, MissingFileOrOverlongName)
{
    uint32_t value = 5;
    testing::internal::CaptureStdout();
    // processor 5 has neither directory
    EXPECT_EQ(zelvandp_test_common_get_debugfs_u32(5, "none", &value), -1);
    EXPECT_EQ(zelvandp_test_comm_write_debugfs_u32(5, "none", 1), -1);
    const std::string name(90, 'n');
    EXPECT_EQ(zelvandp_test_common_get_debugfs_u32(0, name.c_str(), &value), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("is too long\n"));
    EXPECT_EQ(value, 5u);
}

TEST(DisplayModule, LoadTriesBothFilesAndUnloadBothNames)
{
    // Neither driver module exists on this board: each call tries both forms.
    testing::internal::CaptureStdout();
    const int loaded = zelvandp_test_common_insmod_display();
    const int unloaded = zelvandp_test_common_rmmod_display();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "insmod /zelvan-dp.ko\ninsmod /mirvek.ko\nrmmod zelvan_dp\nrmmod mirvek\n");
    EXPECT_TRUE(WIFEXITED(loaded) && WEXITSTATUS(loaded) == 1);
    EXPECT_TRUE(WIFEXITED(unloaded) && WEXITSTATUS(unloaded) == 1);
}

} // namespace
