// The display driver's own files on the ACPI board, as its driver serves them:
// the driver binding and IOMMU group, the register dump, the per-processor
// debugfs values, and the module's load and unload. States the driver does not
// give (unbound, no dump) are reached by unloading it with the board's rmmod.
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include "board_knobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

using testing::HasSubstr;
using zdp_selftest::display_driver_unloaded;
namespace fs = std::filesystem;

namespace
{

// From sim/boards/default.json.
const std::string device_dir = "/sys/devices/platform/QEVH5010:00";
constexpr const char *register_dump = "/sys/kernel/debug/mirvek/register";

bool exited_with(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// None of `names` is a register of the dump: each read fails with its message
// and leaves the value alone.
void expect_no_register(std::initializer_list<const char *> names)
{
    uint32_t value = 7;
    for (const char *name : names) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(zelvandp_test_common_read_reg_value(name, &value), -1) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Failed to read Reg ") + name + "\n");
    }
    EXPECT_EQ(value, 7u);
}

TEST(DeviceHasMmu, BoundToTheDriverAndInAGroup)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("Checking " + device_dir +
                                  "/driver is symlink to zelvan_dp...OK\n" + "Looking for " +
                                  device_dir + "/iommu_group\n"));
}

TEST(DeviceHasMmu, BoundToAnotherDriver)
{
    // The device is bound to zelvan_dp: any other name is another driver.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("mirvek", 0));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("is symlink to mirvek...FAIL\n"));
    // a prefix of the driver's name is another driver
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan", 0));
}

TEST(DeviceHasMmu, UnboundOrMissingDevice)
{
    const display_driver_unloaded unloaded;
    // no driver link: the check of the resolved link fails and the answer is false
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 1));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("Failed to get device sysfs dir\n"));
}

// The card with CRTC 0 lit in its HDMI connector's preferred mode, 1920x1080
// on this board, so that the dump holds values a reset processor has not.
class LitCard
{
  public:
    LitCard() : fd_(::open("/dev/dri/card0", O_RDWR | O_CLOEXEC)) {}
    ~LitCard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LitCard(const LitCard &) = delete;
    LitCard &operator=(const LitCard &) = delete;

    void light()
    {
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(drmSetClientCap(fd_, DRM_CLIENT_CAP_ATOMIC, 1), 0);
        const std::unique_ptr<drmModeRes, decltype(&drmModeFreeResources)> res(
            drmModeGetResources(fd_), drmModeFreeResources);
        ASSERT_TRUE(res && res->count_crtcs > 0 && res->count_connectors > 0);
        const uint32_t crtc = res->crtcs[0], connector = res->connectors[0];
        const std::unique_ptr<drmModeConnector, decltype(&drmModeFreeConnector)> conn(
            drmModeGetConnector(fd_, connector), drmModeFreeConnector);
        ASSERT_TRUE(conn && conn->count_modes > 0);
        const drmModeModeInfo &mode = conn->modes[0];
        ASSERT_EQ(mode.hdisplay, 1920);
        ASSERT_EQ(mode.vdisplay, 1080);
        uint32_t blob = 0;
        ASSERT_EQ(drmModeCreatePropertyBlob(fd_, &mode, sizeof mode, &blob), 0);
        const std::unique_ptr<drmModeAtomicReq, decltype(&drmModeAtomicFree)> req(
            drmModeAtomicAlloc(), drmModeAtomicFree);
        drmModeAtomicAddProperty(req.get(), connector, prop(connector, "CRTC_ID"), crtc);
        drmModeAtomicAddProperty(req.get(), crtc, prop(crtc, "ACTIVE"), 1);
        drmModeAtomicAddProperty(req.get(), crtc, prop(crtc, "MODE_ID"), blob);
        ASSERT_EQ(drmModeAtomicCommit(fd_, req.get(), DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr), 0);
    }

  private:
    uint32_t prop(uint32_t object, std::string_view name) const
    {
        const std::unique_ptr<drmModeObjectProperties, decltype(&drmModeFreeObjectProperties)>
            props(drmModeObjectGetProperties(fd_, object, DRM_MODE_OBJECT_ANY),
                  drmModeFreeObjectProperties);
        for (uint32_t i = 0; props && i < props->count_props; ++i) {
            const std::unique_ptr<drmModePropertyRes, decltype(&drmModeFreeProperty)> p(
                drmModeGetProperty(fd_, props->props[i]), drmModeFreeProperty);
            if (p && name == p->name)
                return p->prop_id;
        }
        ADD_FAILURE() << "no property " << name << " on object " << object;
        return 0;
    }

    int fd_;
};

TEST(RegisterDump, ValueOfANamedRegister)
{
    LitCard card;
    ASSERT_NO_FATAL_FAILURE(card.light());

    // The form the dump's readers take: "NAME: 0xVALUE" lines, and the
    // register folder beside it a directory.
    const std::string text = selftest::read_file(register_dump);
    EXPECT_TRUE(std::regex_match(text, std::regex("([A-Z0-9_]+: 0x[0-9a-f]{8}\n)+"))) << text;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status("/sys/kernel/debug/zelvandp/reg")));

    uint32_t value = 0;
    EXPECT_EQ(zelvandp_test_common_read_reg_value("CRTC0_CONTROL", &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(zelvandp_test_common_read_reg_value("CRTC0_SIZE", &value), 0);
    EXPECT_EQ(value, 0x07800438u); // 1920 << 16 | 1080
    EXPECT_EQ(zelvandp_test_common_read_reg_value("CRTC1_CONTROL", &value), 0);
    EXPECT_EQ(value, 0u);

    expect_no_register({"CRTC0", "CRTC0_CONTROL:", "CONTROL"});
}

TEST(RegisterDump, MissingDump)
{
    // The dump goes with the driver's module.
    const display_driver_unloaded unloaded;
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_read_reg_value("GCU_CONTROL", &value), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Failed to open ") + register_dump + "\n");
}

// The board's driver writes only short, well-formed lines; the parse's limits
// need a dump it never writes. So the driver is unloaded (its dump goes with
// it) and such a dump is laid out in its place, as another driver's would be;
// it is removed before the driver is loaded again.
class HandWrittenDump : public testing::Test
{
  protected:
    void TearDown() override { fs::remove_all("/sys/kernel/debug/mirvek"); }
    static void dump(const std::string &text)
    {
        fs::create_directories("/sys/kernel/debug/mirvek");
        std::ofstream(register_dump) << text;
    }

  private:
    display_driver_unloaded unloaded_;
};

TEST_F(HandWrittenDump, ValueAfterAnOverlongLine)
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

TEST_F(HandWrittenDump, NameMustMatchWholeWithItsColon)
{
    dump("LPU0_STATUS: 0xdeadbeef\nGCU_CONFIG 0x12\nEMPTY:\n");
    expect_no_register({"LPU0", "LPU0_STATUS:", "GCU_CONFIG", "EMPTY"});
}

// The board's driver serves no per-processor values (in neither the newer
// "zelvandp<N>" nor the older "zelvandp/ppl<N>" layout), so these tests lay
// out the files themselves.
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
    EXPECT_EQ(selftest::read_file("/sys/kernel/debug/zelvandp1/mode"), "4000000000");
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
    // Loading while the driver is loaded fails for its file ("File exists")
    // and for the older driver's, which this board lacks; unloading once it is
    // gone fails for both names.
    testing::internal::CaptureStdout();
    const int loaded = zelvandp_test_common_insmod_display();
    int unloaded = 0;
    {
        const display_driver_unloaded gone;
        unloaded = zelvandp_test_common_rmmod_display();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "insmod /zelvan-dp.ko\ninsmod /mirvek.ko\nrmmod zelvan_dp\nrmmod mirvek\n");
    EXPECT_TRUE(exited_with(loaded, 1));
    EXPECT_TRUE(exited_with(unloaded, 1));
}

TEST(DisplayModule, UnloadAndLoadTheDriver)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_rmmod_display(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rmmod zelvan_dp\n");
    EXPECT_FALSE(zelvandp_test_common_is_module_loaded("zelvan_dp"));
    struct stat st {
    };
    EXPECT_NE(::lstat("/dev/dri/card0", &st), 0);
    EXPECT_NE(::lstat((device_dir + "/driver").c_str(), &st), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_insmod_display(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "insmod /zelvan-dp.ko\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_is_module_loaded("zelvan_dp"));
    // bound again, with its node
    EXPECT_TRUE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(::access("/dev/dri/card0", R_OK | W_OK), 0);
}

} // namespace
