// Power management of the display processor on the board, driven through libdrm and the
// files as the runtime-PM and system-suspend tests read them: usage follows the running
// CRTCs and power/control, the device autosuspends after the board's delay with its clock
// off, resumes on use, keeps or restores the display across system sleep; each knob
// changes what it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../drm/card.h"
#include "board_helpers.h"

namespace
{

using namespace drmtest;
using namespace pmboard;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPower = "/sys/class/drm/card0/device/power/";
const std::string kClk = "/sys/kernel/debug/clk/dpu0_aclk/";
const std::string kPmKnobs = "/sys/kernel/debug/simboard/pm/zelvan_dp/";

int number(const std::string &path)
{
    int v = -1;
    const std::string t = selftest::read_file(path);
    return std::sscanf(t.c_str(), "%d", &v) == 1 ? v : -1;
}
std::string word(const std::string &path)
{
    std::string t = selftest::read_file(path);
    return t.substr(0, t.find('\n'));
}

class DisplayPm : public Card
{
  protected:
    void SetUp() override
    {
        Card::SetUp();
        mode = preferred(outputs[0]);
        delay_ms = number(kPower + "autosuspend_delay_ms");
        ASSERT_GT(delay_ms, 0);
        // As on a fresh board: an earlier case's last use may still be within the delay.
        ASSERT_TRUE(reaches("suspended")) << status();
    }
    // The settings and knobs go back with `restore`, the CRTCs with Card's TearDown.
    void TearDown() override
    {
        if (fd < 0) { // the case reloaded the driver
            fd = drmOpen(nullptr, kBusId);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1), 0);
            ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0);
            saved.reset(); // a fresh driver: nothing to put back
        }
        Card::TearDown();
    }

    int usage() { return number(kPower + "runtime_usage"); }
    std::string status() { return word(kPower + "runtime_status"); }
    int enabled_clock() { return number(kClk + "clk_enable_count"); }
    int prepared_clock() { return number(kClk + "clk_prepare_count"); }
    // Whether the device reaches `want` within the autosuspend delay and a margin.
    bool reaches(const std::string &want)
    {
        return wait_for([&] { return status() == want; }, delay_ms + 1000);
    }

    // DPMS as the kernel test backend sets it: ACTIVE with the mode kept; off also takes
    // CRTC 0's layer and writeback down.
    int set_active(int i, bool on)
    {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        const uint32_t c = crtcs[static_cast<size_t>(i)];
        drmModeAtomicAddProperty(r, c, prop(c, "ACTIVE"), on ? 1 : 0);
        if (!on && i == 0) {
            drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "FB_ID"), 0);
            drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "CRTC_ID"), 0);
            drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "CRTC_ID"), 0);
        }
        const int ret = drmModeAtomicCommit(fd, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
        drmModeAtomicFree(r);
        return ret;
    }

    // A half-screen XR24 layer of `rgb` on CRTC 0 with a mode-sized writeback (flags 0, as
    // the post-and-check step posts it); returns the written-back pixel inside the layer, or
    // ~0u when the writeback does not complete.
    uint32_t post_and_read(uint32_t rgb)
    {
        const uint32_t W = mode.hdisplay, H = mode.vdisplay;
        Dumb layer = dumb(W / 2, H / 2, DRM_FORMAT_XRGB8888);
        for (uint32_t y = 0; y < H / 2; ++y)
            for (uint32_t x = 0; x < W / 2; ++x)
                std::memcpy(layer.map + y * layer.pitch + x * 4, &rgb, 4);
        Dumb out = dumb(W, H, DRM_FORMAT_XRGB8888);
        std::memset(out.map, 0x5a, out.size);
        int32_t wb_fence = -1;
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        place(r, planes[0], crtcs[0], layer.fb, 0, 0, W / 2, H / 2);
        drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "CRTC_ID"), crtcs[0]);
        drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "WRITEBACK_FB_ID"), out.fb);
        drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "WRITEBACK_OUT_FENCE_PTR"),
                                 reinterpret_cast<uint64_t>(&wb_fence));
        const int ret = drmModeAtomicCommit(fd, r, 0, nullptr);
        drmModeAtomicFree(r);
        uint32_t px = ~0u;
        if (ret == 0 && wb_fence >= 0 && fence_signalled(wb_fence, 1000)) {
            std::memcpy(&px, out.map + (H / 4) * out.pitch + (W / 4) * 4, 4);
            px &= 0xffffff;
        }
        EXPECT_EQ(ret, 0) << std::strerror(-ret);
        if (wb_fence >= 0)
            ::close(wb_fence);
        return px;
    }

    // One system suspend at `stage`; the kernel log written meanwhile.
    std::string suspend(const char *stage)
    {
        EXPECT_EQ(write_file(kPmTest, stage), 0);
        drain_kmsg();
        EXPECT_EQ(write_file(kState, "mem"), 0) << "Suspend failed!";
        return drain_kmsg();
    }

    drmModeModeInfo mode{};
    int delay_ms = 0;
    Restore restore{kPower + "control",
                    kPower + "autosuspend_delay_ms",
                    kPmKnobs + "never_autosuspend",
                    kPmKnobs + "usage_off_by_one",
                    kPmKnobs + "leak_on_resume",
                    kPmKnobs + "no_restore",
                    "/sys/kernel/debug/simboard/clk/dpu0_aclk/keep_enabled",
                    find_widget("/sys/devices") + "/mask",
                    kPmTest};
};

// The runtime-PM tests' sequence: an open card holds nothing, each running CRTC and a
// control of "on" hold one reference each, the device suspends with its clock off once
// idle for the delay and resumes on use.
TEST_F(DisplayPm, RuntimeSequence)
{
    EXPECT_EQ(word(kPower + "runtime_enabled"), "enabled");
    EXPECT_EQ(word(kPower + "control"), "auto");
    EXPECT_EQ(delay_ms, 100) << "the default board's delay";
    struct Step {
        const char *what;
        std::function<void()> act;
        int usage;
        const char *status; // reached within the delay and a margin
        bool clock;
    };
    const Step steps[] = {
        {"card open", [] {}, 0, "suspended", false},
        {"display on", [this] { ASSERT_EQ(set_mode(0, mode), 0); }, 1, "active", true},
        {"display off", [this] { ASSERT_EQ(set_active(0, false), 0); }, 0, "suspended", false},
        {"display on again", [this] { ASSERT_EQ(set_active(0, true), 0); }, 1, "active", true},
        {"second CRTC on", [this] { ASSERT_EQ(set_mode(1, preferred(outputs[1])), 0); }, 2,
         "active", true},
        {"first CRTC off", [this] { ASSERT_EQ(set_active(0, false), 0); }, 1, "active", true},
        {"control on", [] { ASSERT_EQ(write_file(kPower + "control", "on"), 0); }, 2, "active",
         true},
        {"second CRTC off", [this] { ASSERT_EQ(set_active(1, false), 0); }, 1, "active", true},
        {"control auto", [] { ASSERT_EQ(write_file(kPower + "control", "auto"), 0); }, 0,
         "suspended", false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(usage(), s.usage);
        EXPECT_TRUE(reaches(s.status)) << status();
        EXPECT_EQ(enabled_clock() > 0, s.clock) << enabled_clock();
        EXPECT_EQ(prepared_clock() > 0, s.clock) << prepared_clock();
    }
    // Back in use, the display composes again.
    ASSERT_EQ(set_active(0, true), 0);
    EXPECT_EQ(post_and_read(0x00ff00), 0x00ff00u);
    EXPECT_EQ(status(), "active");
}

TEST_F(DisplayPm, SuspendsOnlyAfterTheDelay)
{
    ASSERT_EQ(set_mode(0, mode), 0);
    const int64_t off = now_ns();
    ASSERT_EQ(set_active(0, false), 0);
    ASSERT_TRUE(reaches("suspended"));
    const int64_t took_ms = (now_ns() - off) / 1000000;
    EXPECT_GE(took_ms, delay_ms - 20) << "the commit latches within a frame of `off`";
    EXPECT_LT(took_ms, delay_ms + 500);
}

TEST_F(DisplayPm, ShorterDelayWrittenToTheFile)
{
    ASSERT_EQ(write_file(kPower + "autosuspend_delay_ms", "20\n"), 0);
    EXPECT_EQ(number(kPower + "autosuspend_delay_ms"), 20);
    ASSERT_EQ(set_mode(0, mode), 0);
    ASSERT_EQ(set_active(0, false), 0);
    EXPECT_TRUE(wait_for([&] { return status() == "suspended"; }, 500));
    EXPECT_EQ(write_file(kPower + "autosuspend_delay_ms", "soon"), EINVAL);
}

// Each runtime knob against the observable the runtime-PM tests check.
TEST_F(DisplayPm, NeverAutosuspendKnob)
{
    ASSERT_EQ(write_file(kPmKnobs + "never_autosuspend", "1"), 0);
    ASSERT_EQ(set_mode(0, mode), 0);
    ASSERT_EQ(set_active(0, false), 0);
    EXPECT_EQ(usage(), 0);
    EXPECT_FALSE(reaches("suspended")) << "Device not suspended";
    EXPECT_EQ(enabled_clock(), 1);
    ASSERT_EQ(write_file(kPmKnobs + "never_autosuspend", "0"), 0);
    EXPECT_TRUE(reaches("suspended"));
}

TEST_F(DisplayPm, KeepClockEnabledKnob)
{
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/clk/dpu0_aclk/keep_enabled", "1"), 0);
    ASSERT_EQ(set_mode(0, mode), 0);
    ASSERT_EQ(set_active(0, false), 0);
    EXPECT_TRUE(reaches("suspended"));
    EXPECT_GT(enabled_clock(), 0) << "ACLK is not disabled.";
    EXPECT_GT(prepared_clock(), 0);
    // Disarmed, the next suspend switches the clock off again.
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/clk/dpu0_aclk/keep_enabled", "0"), 0);
    ASSERT_EQ(set_active(0, true), 0);
    ASSERT_EQ(set_active(0, false), 0);
    EXPECT_TRUE(reaches("suspended"));
    EXPECT_EQ(enabled_clock(), 0);
    EXPECT_EQ(prepared_clock(), 0);
}

TEST_F(DisplayPm, UsageOffByOneKnob)
{
    ASSERT_EQ(write_file(kPmKnobs + "usage_off_by_one", "1"), 0);
    ASSERT_EQ(set_active(0, false), 0);
    EXPECT_EQ(usage(), 1);
    ASSERT_EQ(set_mode(0, mode), 0);
    EXPECT_EQ(usage(), 2);
    ASSERT_EQ(set_active(0, false), 0);
    EXPECT_EQ(usage(), 1) << "Runtime usage not 0";
    EXPECT_FALSE(reaches("suspended"));
}

TEST_F(DisplayPm, LeakOnResumeKnob)
{
    const char *const kmemleak = "/sys/kernel/debug/kmemleak";
    ASSERT_EQ(write_file(kmemleak, "clear"), 0);
    ASSERT_EQ(write_file(kPmKnobs + "leak_on_resume", "72"), 0);
    ASSERT_EQ(set_mode(0, mode), 0); // resumes the device
    ASSERT_EQ(std::system("echo scan > /sys/kernel/debug/kmemleak"), 0);
    const std::string report = selftest::read_file(kmemleak);
    EXPECT_THAT(report, HasSubstr("(size 72):"));
    EXPECT_THAT(report, HasSubstr("zelvan_dp_runtime_resume+"));
    EXPECT_THAT(report, HasSubstr("[zelvan_dp]"));
    EXPECT_EQ(write_file(kmemleak, "clear"), 0);
}

// The system-suspend tests' three cases, each over the three stages with every reset line
// selected: what the display does meanwhile, what it is afterwards.
TEST_F(DisplayPm, SystemSuspendDisplayOn)
{
    const std::string widget = find_widget("/sys/devices") + "/mask";
    ASSERT_EQ(write_file(widget, "7\n"), 0);
    ASSERT_EQ(set_mode(0, mode), 0);
    const Stats before = stats();
    for (const char *stage : {"freezer", "devices", "platform"}) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(post_and_read(0xff0000), 0xff0000u);
        const std::string log = suspend(stage);
        if (std::string(stage) == "freezer") {
            EXPECT_THAT(log, Not(HasSubstr("zelvan_dp_sys_pm")));
        } else {
            EXPECT_THAT(log, HasSubstr("zelvan_dp QEVH5010:00: zelvan_dp_sys_pm_suspend"));
            EXPECT_THAT(log, HasSubstr("zelvan_dp QEVH5010:00: zelvan_dp_sys_pm_resume"));
            EXPECT_LT(log.find("_sys_pm_suspend"), log.find("_sys_pm_resume"));
        }
        EXPECT_EQ(status(), "active");
        EXPECT_EQ(usage(), 1);
        EXPECT_GT(enabled_clock(), 0);
        EXPECT_EQ(post_and_read(0x0000ff), 0x0000ffu) << "the display is back";
    }
    EXPECT_EQ(stats().v[0] - before.v[0], 3);
}

TEST_F(DisplayPm, SystemSuspendDisplayOffControlOn)
{
    ASSERT_EQ(write_file(find_widget("/sys/devices") + "/mask", "7\n"), 0);
    ASSERT_EQ(set_mode(0, mode), 0);
    ASSERT_EQ(write_file(kPower + "control", "on"), 0);
    for (const char *stage : {"freezer", "devices", "platform"}) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(set_active(0, false), 0);
        EXPECT_EQ(usage(), 1);
        suspend(stage);
        EXPECT_EQ(status(), "active") << "control \"on\" holds it through the sleep";
        EXPECT_GT(enabled_clock(), 0);
        ASSERT_EQ(set_active(0, true), 0);
        drmVBlank vb{};
        vb.request.type = DRM_VBLANK_RELATIVE;
        vb.request.sequence = 2;
        const int64_t t0 = now_ns();
        EXPECT_EQ(drmWaitVBlank(fd, &vb), 0);
        EXPECT_LT(now_ns() - t0, 250000000);
        EXPECT_EQ(post_and_read(0x0000ff), 0x0000ffu);
    }
}

TEST_F(DisplayPm, SystemSuspendRuntimeSuspendedStaysSuspended)
{
    ASSERT_EQ(write_file(find_widget("/sys/devices") + "/mask", "7\n"), 0);
    for (const char *stage : {"freezer", "devices", "platform"}) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(set_mode(0, mode), 0);
        ASSERT_EQ(set_active(0, false), 0);
        ASSERT_TRUE(reaches("suspended"));
        ASSERT_EQ(enabled_clock(), 0);
        suspend(stage);
        EXPECT_EQ(status(), "suspended");
        EXPECT_EQ(enabled_clock(), 0);
        EXPECT_EQ(prepared_clock(), 0);
        ASSERT_EQ(set_active(0, true), 0);
        EXPECT_EQ(usage(), 1);
        EXPECT_EQ(status(), "active");
        EXPECT_EQ(post_and_read(0x0000ff), 0x0000ffu);
    }
}

// The restore knob bites only where a reset of the display lines lost the hardware's
// state: the display left on then shows nothing of the next frame.
TEST_F(DisplayPm, NoRestoreKnob)
{
    struct Case {
        int no_restore;
        const char *mask, *stage;
        uint32_t seen; // after the sleep, where a blue layer is posted
    };
    const Case cases[] = {
        {0, "7", "platform", 0x0000ff}, {1, "7", "platform", 0x000000},
        {1, "0", "platform", 0x0000ff}, // nothing reset
        {1, "7", "devices", 0x0000ff},  // no reset below the platform stage
        {1, "1", "platform", 0x000000}, // the display's configuration line alone
        {1, "4", "platform", 0x0000ff}, // only the AEU's line
    };
    const std::string mask = find_widget("/sys/devices") + "/mask";
    ASSERT_EQ(set_mode(0, mode), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.no_restore) + " mask " + c.mask + " " + c.stage);
        ASSERT_EQ(write_file(kPmKnobs + "no_restore", std::to_string(c.no_restore)), 0);
        ASSERT_EQ(write_file(mask, c.mask), 0);
        ASSERT_EQ(post_and_read(0xff0000), 0xff0000u);
        suspend(c.stage);
        EXPECT_EQ(post_and_read(0x0000ff), c.seen);
        // A full modeset programs the hardware again.
        ASSERT_EQ(set_active(0, false), 0);
        ASSERT_EQ(set_active(0, true), 0);
        ASSERT_EQ(post_and_read(0x00ff00), 0x00ff00u);
    }
}

TEST_F(DisplayPm, UnloadAndLoadKeepThePowerFiles)
{
    ASSERT_EQ(set_mode(0, mode), 0);
    drmClose(fd);
    fd = -1;
    ASSERT_EQ(simtest::run("rmmod zelvan_dp").status, 0);
    // The device keeps its power files without a driver.
    const std::string dev = "/sys/bus/platform/devices/QEVH5010:00/power/";
    EXPECT_EQ(word(dev + "runtime_status"), "unsupported");
    EXPECT_EQ(word(dev + "runtime_enabled"), "disabled");
    EXPECT_EQ(number(dev + "runtime_usage"), 0);
    EXPECT_EQ(enabled_clock(), 0) << "the driver switched the clock off";
    ASSERT_EQ(simtest::run("modprobe zelvan_dp").status, 0);
    EXPECT_EQ(status(), "suspended");
    EXPECT_EQ(word(kPower + "runtime_enabled"), "enabled");
}

} // namespace
