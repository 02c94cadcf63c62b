// System sleep on the board, through its files as the suspend tests reach
// them: pm_test, a write of "mem" that returns after the resume, the
// statistics, the reset widget and its reset, the kernel log, the injected
// failure; the clock counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "../kernel/helpers.h"

namespace
{

using namespace simtest;
using ::testing::HasSubstr;
using ::testing::Not;

const char *const kState = "/sys/power/state";
const char *const kPmTest = "/sys/power/pm_test";
const char *const kStats = "/sys/kernel/debug/suspend_stats";

// Everything pending in /proc/kmsg (consumed).
std::string drain_kmsg()
{
    const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string s;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return s;
}

struct Stats {
    int v[10] = {};
    bool ok = false;
};
Stats stats()
{
    Stats s;
    const std::string t = read_file(kStats);
    s.ok = std::sscanf(t.c_str(),
                       "success: %d\nfail: %d\nfailed_freeze: %d\nfailed_prepare: %d\n"
                       "failed_suspend: %d\nfailed_suspend_late: %d\nfailed_suspend_noirq: %d\n"
                       "failed_resume: %d\nfailed_resume_early: %d\nfailed_resume_noirq: %d\n",
                       &s.v[0], &s.v[1], &s.v[2], &s.v[3], &s.v[4], &s.v[5], &s.v[6], &s.v[7],
                       &s.v[8], &s.v[9]) == 10;
    return s;
}

// The bracketed word of a list file.
std::string selected(const std::string &path)
{
    const std::string t = read_file(path);
    const size_t a = t.find('['), b = t.find(']');
    return a == std::string::npos || b < a ? "" : t.substr(a + 1, b - a - 1);
}

// The reset widget as the suspend tests find it: the first real directory
// below /sys/devices whose name holds "zelvandp_reset".
std::string find_widget(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return {};
    std::string found;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (std::strstr(e->d_name, "zelvandp_reset")) {
            found = p;
            break;
        }
        if (!(found = find_widget(p)).empty())
            break;
    }
    ::closedir(d);
    return found;
}

TEST(SleepFiles, StateAndPmTest)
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

TEST(SleepFiles, ResetWidget)
{
    const std::string w = find_widget("/sys/devices");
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
TEST(SleepCycle, ThreeStagesWithResetMask)
{
    const std::string w = find_widget("/sys/devices");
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
TEST(SleepCycle, InjectedFailureReachesTheWriter)
{
    const char *const knob = "/sys/kernel/debug/simboard/pm/suspend_fail";
    ASSERT_EQ(write_file(kPmTest, "devices"), 0);
    ASSERT_EQ(write_file(knob, "suspend\n"), 0);
    EXPECT_EQ(read_file(knob), "suspend\n");
    EXPECT_EQ(write_file(kState, "mem"), EIO);
    Stats s = stats();
    EXPECT_EQ(s.v[0], 0);
    EXPECT_EQ(s.v[1], 1);
    EXPECT_EQ(s.v[4], 1) << "failed_suspend";
    EXPECT_THAT(read_file(kStats), HasSubstr("last_failed_step:\tsuspend\n"));
    EXPECT_EQ(write_file(kState, "mem"), 0) << "once";
    ASSERT_EQ(write_file(knob, "freeze"), 0);
    EXPECT_EQ(write_file(kState, "mem"), EBUSY);
    s = stats();
    EXPECT_EQ(s.v[0], 1);
    EXPECT_EQ(s.v[2], 1) << "failed_freeze";
    EXPECT_EQ(write_file(knob, "thaw"), EINVAL);
}

// A shell's write is acted on before its next command.
TEST(SleepCycle, FromAShell)
{
    ASSERT_EQ(write_file(kPmTest, "freezer"), 0);
    const Shell r = run("echo mem > /sys/power/state && cat /sys/kernel/debug/suspend_stats");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.output, HasSubstr("success: 1\n"));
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
