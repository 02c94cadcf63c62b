// Finding the display processor on the ACPI board (the default board):
// platform devices named after the ACPI hardware id, in name order.
#include "zelvandp_test_common_busid.h"
#include "zelvandp_test_common_kernel_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using testing::HasSubstr;

namespace
{

// From sim/boards/default.json.
constexpr const char *device_dir = "/sys/devices/platform/QEVH5010:00";

// Checks how a processor number or a dpuN name turns into a device directory, a bus id and a pipe
// base on an ACPI board. The plain tests expect the board's sysfs tree with its single processor,
// and AcpiThreeProcessors adds two more for its own tests and removes them again, so the two
// groups do not disturb each other. The bus selection is state of the whole process and carries
// over from one set_busid call to the next.
TEST(AcpiBoard, IsAcpi)
{
    EXPECT_TRUE(zelvandp_test_common_is_acpi_qev_platform());
}

TEST(AcpiBoard, ProcessorZeroIsTheOnlyDevice)
{
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    testing::internal::CaptureStdout();
    ASSERT_EQ(zelvandp_test_common_find_sysfs(0, dir), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith(std::string("ACPI: sysfs_dir is ") + device_dir + "\n"));
    EXPECT_STREQ(dir, device_dir);
    // Valid numbers run from 0 to the device count minus one, so with one device 1 is already out
    // of range, and a negative number is refused too.
    EXPECT_EQ(zelvandp_test_common_find_sysfs(1, dir), -1);
    EXPECT_EQ(zelvandp_test_common_find_sysfs(-1, dir), -1);
}

TEST(AcpiBoard, IdentityWords)
{
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    ASSERT_EQ(zelvandp_test_common_find_sysfs(0, dir), 0);
    // Starting from zero, a call that reported success without storing the words would fail the
    // comparisons.
    uint32_t core = 0, config = 0;
    ASSERT_EQ(zelvandp_test_common_read_core_id(dir, &core, &config), 0);
    EXPECT_EQ(core, 0x00710000u);
    EXPECT_EQ(config, 0xBA1000u);
}

TEST(AcpiBoard, PlatformDevicesByPartOfTheirName)
{
    char **found = nullptr;
    // the AEU is QEVH5020:00, the display processor QEVH5010:00
    ASSERT_EQ(zelvandp_test_common_find_platform_devices("QEVH50", &found), 2);
    EXPECT_STREQ(found[0], "/sys/devices/platform/QEVH5010:00");
    EXPECT_STREQ(found[1], "/sys/devices/platform/QEVH5020:00");
    // The caller owns the result: each string is freed first, then the array holding them.
    for (int i = 0; i < 2; ++i)
        std::free(found[i]);
    std::free(found);

    // A non-null start value shows that the function itself writes null when nothing matches, so
    // there is nothing to free.
    found = reinterpret_cast<char **>(1);
    EXPECT_EQ(zelvandp_test_common_find_platform_devices("no-such-device", &found), 0);
    EXPECT_EQ(found, nullptr);
}

// Two more processors, added to the board's sysfs so that the directory lists
// them out of name order.
class AcpiThreeProcessors : public testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char *name : {"QEVH5010:02", "QEVH5010:01"}) {
            const std::string dir = std::string("/sys/devices/platform/") + name;
            std::filesystem::create_directories(dir);
            // The link target is relative to the directory holding the link: three levels up from
            // /sys/bus/platform/devices is /sys.
            std::filesystem::create_directory_symlink(
                "../../../devices/platform/" + std::string(name),
                std::string("/sys/bus/platform/devices/") + name);
        }
    }
    void TearDown() override
    {
        // QEVH5010:03 is made by one test only. Removing a path that does not exist is no error
        // for std::filesystem::remove, and on a link it removes the link, not its target.
        for (const char *name : {"QEVH5010:01", "QEVH5010:02", "QEVH5010:03"}) {
            std::filesystem::remove(std::string("/sys/bus/platform/devices/") + name);
            std::filesystem::remove(std::string("/sys/devices/platform/") + name);
        }
    }
};

TEST_F(AcpiThreeProcessors, NumberedInNameOrder)
{
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    for (int id = 0; id < 3; ++id) {
        // Captured only to keep the lookup's message out of the test output.
        testing::internal::CaptureStdout();
        ASSERT_EQ(zelvandp_test_common_find_sysfs(id, dir), 0) << id;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(dir), "/sys/devices/platform/QEVH5010:0" + std::to_string(id));
    }
    EXPECT_EQ(zelvandp_test_common_find_sysfs(3, dir), -1);
}

TEST_F(AcpiThreeProcessors, UnresolvableEntryIsSkipped)
{
    // The name matches the search but the target does not exist, so the entry is reported and left
    // out, and the count stays at 3 instead of failing the whole search.
    std::filesystem::create_directory_symlink("../../../devices/platform/gone",
                                              "/sys/bus/platform/devices/QEVH5010:03");
    char **found = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(zelvandp_test_common_find_platform_devices("QEVH5010", &found), 3);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Couldn't resolve path '/sys/bus/platform/devices/QEVH5010:03'\n"));
    for (int i = 0; i < 3; ++i)
        std::free(found[i]);
    std::free(found);
}

TEST(AcpiBoard, NoDeviceTreeNode)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(sysfs_device_of_node(device_dir), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Couldn't resolve path '") + device_dir + "/of_node'\n");
}

TEST(AcpiBoard, BusIdAndPipeBase)
{
    // A fresh process has made no selection yet.
    EXPECT_EXIT(
        {
            const bool unset = get_busid() == nullptr && get_dpu_crtc_pipe_base() == -1;
            std::exit(unset ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    // The selection has to stay unset until the exit check above has run, as its child process may
    // start from a copy of this one's state.
    set_busid("dpu0");
    EXPECT_STREQ(get_busid(), "QEVH5010:00");
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 0);
    // The number in the name picks the pipe base, not another device: dpu4 keeps the bus id of
    // dpu0 and moves the base to 4.
    set_busid("dpu4");
    EXPECT_STREQ(get_busid(), "QEVH5010:00");
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 4);
    // A null name resets the base from 4 to 0.
    set_busid(nullptr);
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 0);
}

TEST(AcpiBoard, UnknownProcessorNameWarnsAndTakesPipeBaseZero)
{
    // Selecting dpu2 first means the 0 seen after the first unknown name is a real reset and not a
    // leftover.
    set_busid("dpu2");
    // Names must match exactly: a number too high, upper case, a trailing space and an empty name
    // are all unknown, yet the bus id is still set.
    for (const char *name : {"dpu5", "DPU1", "dpu1 ", ""}) {
        testing::internal::CaptureStdout();
        set_busid(name);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Unknown display processor '") + name + "', using pipe base 0\n");
        EXPECT_EQ(get_dpu_crtc_pipe_base(), 0) << name;
        EXPECT_STREQ(get_busid(), "QEVH5010:00");
    }
}

} // namespace
