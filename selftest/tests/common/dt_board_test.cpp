// Finding the display processor on the device-tree board: its alias names the
// node, the node's name the platform device, and the device's of_node link
// must lead back to the node.
#include "zelvandp_test_common_busid.h"
#include "zelvandp_test_common_kernel_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using testing::HasSubstr;

namespace
{

// From sim/boards/devicetree.json.
constexpr const char *node = "/soc/disp-controller@14010000";
// Linux names a platform device after its node with the unit address moved to the front:
// "disp-controller@14010000" becomes "14010000.disp-controller".
constexpr const char *device_dir = "/sys/devices/platform/soc/14010000.disp-controller";
// /proc/device-tree is a link to this directory on Linux, so a node or alias written here is what
// the helpers find under the /proc path their messages print.
const std::string dt_base = "/sys/firmware/devicetree/base";

TEST(DeviceTreeBoard, IsNotAcpi)
{
    EXPECT_FALSE(zelvandp_test_common_is_acpi_qev_platform());
}

TEST(DeviceTreeBoard, ProcessorZeroFromItsAlias)
{
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    ASSERT_EQ(zelvandp_test_common_find_sysfs(0, dir), 0);
    EXPECT_STREQ(dir, device_dir);
    uint32_t core = 0, config = 0;
    // The ids are read from the directory just found, hence the ASSERT on the lookup: after a
    // failed one `dir` would hold nothing to read from.
    ASSERT_EQ(zelvandp_test_common_read_core_id(dir, &core, &config), 0);
    EXPECT_EQ(core, 0x00710000u);
    EXPECT_EQ(config, 0xBA1000u);
}

TEST(DeviceTreeBoard, NoAliasNoProcessor)
{
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    testing::internal::CaptureStdout();
    // Needs a tree with no "zelvandp1" alias. The fixture's tests write one, but gtest by default
    // runs all of DeviceTreeBoard before DeviceTreeExtra.
    EXPECT_EQ(zelvandp_test_common_find_sysfs(1, dir), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Couldn't read alias from '/proc/device-tree/aliases/zelvandp1'\n"));
}

TEST(DeviceTreeBoard, AliasToDeviceTreeDirectory)
{
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    ASSERT_EQ(zelvandp_test_common_dt_dir_from_alias("zelvandp0", dir), 0);
    EXPECT_EQ(std::string(dir), std::string("/proc/device-tree") + node);
    // the directory is the node: its reg property is there
    uint32_t reg[2] = {};
    // The 2 is a count of 32-bit cells, not bytes. Device tree cells are stored big-endian, so
    // matching the unit address in the node's name also checks that they arrive in host order.
    EXPECT_EQ(zelvandp_test_common_read_dt_file((std::string(dir) + "/reg").c_str(), reg, 2), 2u);
    EXPECT_EQ(reg[0], 0x14010000u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_dt_dir_from_alias("zelvandp7", dir), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open the alias name /proc/device-tree/aliases/zelvandp7\n");
}

TEST(DeviceTreeBoard, NodeOfTheDevice)
{
    // The result is a path within the tree, without the sysfs base that the link leads through.
    // The caller owns the string and releases it with free().
    char *of_node = sysfs_device_of_node(device_dir);
    ASSERT_NE(of_node, nullptr);
    EXPECT_STREQ(of_node, node);
    std::free(of_node);
}

// More nodes and devices, added to the board's device tree and sysfs.
class DeviceTreeExtra : public testing::Test
{
  protected:
    static void add_alias(const std::string &alias, const std::string &path)
    {
        // A device tree string property includes its terminating NUL, so it is written as a char;
        // a "\0" literal would add nothing. Opening the file truncates it, so a later test's alias
        // replaces an earlier one of the same name.
        std::ofstream(dt_base + "/aliases/" + alias, std::ios::binary) << path << '\0';
    }
    // A platform device `name` whose of_node leads to `node_path`.
    static void add_device(const std::string &name, const std::string &node_path)
    {
        // `node_path` must start with a slash, as it is appended to the base without a separator.
        std::filesystem::create_directories(dt_base + node_path);
        const std::string dir = "/sys/devices/platform/soc/" + name;
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink(dt_base + node_path, dir + "/of_node");
        // The bus directory lists devices as links, as sysfs does. Creating a link that exists
        // throws and nothing here removes them, so each test needs device names of its own.
        std::filesystem::create_directory_symlink(dir, "/sys/bus/platform/devices/" + name);
    }
};

TEST_F(DeviceTreeExtra, NodeNameWithoutUnitAddress)
{
    // Without an "@" there is no address to move, so device and node share one name.
    add_device("dpu-second", "/soc/dpu-second");
    add_alias("zelvandp1", "/soc/dpu-second");
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    ASSERT_EQ(zelvandp_test_common_find_sysfs(1, dir), 0);
    EXPECT_STREQ(dir, "/sys/devices/platform/soc/dpu-second");
}

TEST_F(DeviceTreeExtra, DeviceOfAnotherNodeIsNotTaken)
{
    // Same node name, other unit address: its name also contains "disp-controller".
    add_device("14020000.disp-controller", "/soc/disp-controller@14020000");
    add_alias("zelvandp1", "/soc/disp-controller@14020000");
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    // Processor 0 is looked up again now that two devices fit its node name; only of_node tells
    // them apart.
    ASSERT_EQ(zelvandp_test_common_find_sysfs(0, dir), 0);
    EXPECT_STREQ(dir, device_dir);
    ASSERT_EQ(zelvandp_test_common_find_sysfs(1, dir), 0);
    EXPECT_STREQ(dir, "/sys/devices/platform/soc/14020000.disp-controller");
    // an alias whose node has no device
    add_alias("zelvandp2", "/soc/disp-controller@15000000");
    EXPECT_EQ(zelvandp_test_common_find_sysfs(2, dir), -1);
}

TEST_F(DeviceTreeExtra, AliasThatIsNotAPath)
{
    add_alias("zelvandp1", "dpu");
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_find_sysfs(1, dir), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Alias path 'dpu' isn't fully qualified.\n");
}

TEST_F(DeviceTreeExtra, OverlongNodePathIsRefused)
{
    // 5 + 240 = 245 characters, or 262 once "/proc/device-tree" is put in front.
    const std::string long_node = "/soc/" + std::string(240, 'n');
    add_alias("zelvandp1", long_node);
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_dt_dir_from_alias("zelvandp1", dir), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Node path of alias 'zelvandp1' is too long\n");
}

TEST(DeviceTreeBoard, BusIdAndPipeBase)
{
    // Only the number of "dpu3" shows in the results, as the pipe base; the bus id is still that
    // of the board's device.
    set_busid("dpu3");
    EXPECT_STREQ(get_busid(), "14010000.disp-controller");
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 3);
    // A null id puts the pipe base back to 0, so the 3 does not carry over.
    set_busid(nullptr);
    EXPECT_STREQ(get_busid(), "14010000.disp-controller");
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 0);
}

} // namespace
