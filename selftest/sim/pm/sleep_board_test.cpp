// System sleep on the board, through its files as the suspend tests reach
// them: pm_test, a write of "mem" that returns after the resume, the
// statistics, the reset widget and its reset, the kernel log, the injected
// failure; the clock counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "board_helpers.h"

namespace
{

using namespace simtest;
using namespace pmboard;
using ::testing::HasSubstr;
using ::testing::Not;

const char *const kSuspendFail = "/sys/kernel/debug/simboard/pm/suspend_fail";

// The sleep settings and the failure knob go back as they were after each case;
// the statistics only ever count up, so the cases compare them with their own
// starting values.
class SleepBoard : public ::testing::Test
{
  protected:
    const std::string widget = find_widget("/sys/devices");
    Restore restore{kPmTest, widget + "/mask", kSuspendFail};
};
class SleepFiles : public SleepBoard
{
};
class SleepCycle : public SleepBoard
{
};

TEST_F(SleepFiles, StateAndPmTest)
{
    EXPECT_THAT(read_file(kState), HasSubstr("mem"));
    EXPECT_EQ(read_file(kPmTest), "[none] core processors platform devices freezer\n");
    for (const char *mode : {"freezer", "devices", "platform", "none"}) {
        EXPECT_EQ(write_file(kPmTest, mode), 0) << mode;
        EXPECT_EQ(selected(kPmTest), mode);
    }
    EXPECT_EQ(write_file(kPmTest, "deeper"), EINVAL);
    EXPECT_EQ(write_file(kState, "disk"), EINVAL);
    EXPECT_TRUE(stats().ok);
}

TEST_F(SleepFiles, ResetWidget)
{
    const std::string &w = widget;
    ASSERT_FALSE(w.empty());
    char real[PATH_MAX];
    ASSERT_NE(::realpath(w.c_str(), real), nullptr);
    EXPECT_EQ(read_file(w + "/mask"), "0\n");
    EXPECT_EQ(write_file(w + "/mask", "7\n"), 0);
    EXPECT_EQ(read_file(w + "/mask"), "7\n");
    EXPECT_EQ(write_file(w + "/mask", "8\n"), EINVAL);
    EXPECT_EQ(write_file(w + "/mask", "-1\n"), EINVAL);
    EXPECT_EQ(read_file(w + "/mask"), "7\n");
}

// Three cycles as the suspend tests run them: each write returns after the
// resume, counts one success, and only the platform stage resets.
TEST_F(SleepCycle, ThreeStagesWithResetMask)
{
    const std::string &w = widget;
    ASSERT_FALSE(w.empty());
    ASSERT_EQ(write_file(w + "/mask", "7\n"), 0);
    const Stats before = stats();
    ASSERT_TRUE(before.ok);
    struct Stage {
        const char *mode;
        bool reset;
    };
    for (const Stage s :
         {Stage{"freezer", false}, Stage{"devices", false}, Stage{"platform", true}}) {
        SCOPED_TRACE(s.mode);
        ASSERT_EQ(write_file(kPmTest, s.mode), 0);
        drain_kmsg();
        EXPECT_EQ(write_file(kState, "mem"), 0);
        const std::string log = drain_kmsg();
        EXPECT_THAT(log, HasSubstr("PM: suspend entry (deep)"));
        EXPECT_THAT(log, HasSubstr("PM: suspend exit"));
        if (s.reset)
            EXPECT_THAT(log, HasSubstr("zelvandp_reset: Conducting reset with mask 7"));
        else
            EXPECT_THAT(log, Not(HasSubstr("Conducting reset")));
    }
    const Stats after = stats();
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.v[0] - before.v[0], 3);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(after.v[i], before.v[i]) << i;

    // No reset with a mask of 0.
    ASSERT_EQ(write_file(w + "/mask", "0"), 0);
    drain_kmsg();
    EXPECT_EQ(write_file(kState, "mem"), 0);
    EXPECT_THAT(drain_kmsg(), Not(HasSubstr("Conducting reset")));
}

// The knob fails the next suspend at a step: the writer sees the error and
// the statistics count it.
TEST_F(SleepCycle, InjectedFailureReachesTheWriter)
{
    const char *const knob = kSuspendFail;
    ASSERT_EQ(write_file(kPmTest, "devices"), 0);
    const Stats before = stats();
    ASSERT_TRUE(before.ok);
    ASSERT_EQ(write_file(knob, "suspend\n"), 0);
    EXPECT_EQ(read_file(knob), "suspend\n");
    EXPECT_EQ(write_file(kState, "mem"), EIO);
    Stats s = stats();
    EXPECT_EQ(s.v[0] - before.v[0], 0);
    EXPECT_EQ(s.v[1] - before.v[1], 1);
    EXPECT_EQ(s.v[4] - before.v[4], 1) << "failed_suspend";
    EXPECT_THAT(read_file(kStats), HasSubstr("last_failed_step:\tsuspend\n"));
    EXPECT_EQ(write_file(kState, "mem"), 0) << "once";
    ASSERT_EQ(write_file(knob, "freeze"), 0);
    EXPECT_EQ(write_file(kState, "mem"), EBUSY);
    s = stats();
    EXPECT_EQ(s.v[0] - before.v[0], 1);
    EXPECT_EQ(s.v[2] - before.v[2], 1) << "failed_freeze";
    EXPECT_EQ(write_file(knob, "thaw"), EINVAL);
}

// A shell's write is acted on before its next command.
TEST_F(SleepCycle, FromAShell)
{
    ASSERT_EQ(write_file(kPmTest, "freezer"), 0);
    const Stats before = stats();
    ASSERT_TRUE(before.ok);
    const Shell r = run("echo mem > /sys/power/state && cat /sys/kernel/debug/suspend_stats");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.output, HasSubstr("success: " + std::to_string(before.v[0] + 1) + "\n"));
}

TEST(Clocks, DisplayClockCounters)
{
    const std::string dir = "/sys/kernel/debug/clk/dpu0_aclk/";
    for (const char *f : {"clk_enable_count", "clk_prepare_count"}) {
        int v = -1;
        const std::string t = read_file(dir + f);
        EXPECT_EQ(std::sscanf(t.c_str(), "%d", &v), 1) << f << ": " << t;
        EXPECT_GE(v, 0);
    }
    EXPECT_EQ(read_file(dir + "clk_rate"), "800000000\n");
}

} // namespace
