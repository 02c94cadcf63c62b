// Kernel log, kmemleak, debugfs mounting, console level and modules on the
// simulated board (default board). Scene player's build: plain stdout lines.
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include "board_knobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using zdp_selftest::knob_dir;
using zdp_selftest::write_knob;

namespace
{

using clock_type = std::chrono::steady_clock;

// Runs the kernel helpers against a simulated board and checks their results and, in many cases,
// the text they print. A test puts the board into a state by writing knob files under knob_dir or
// by logging kernel lines, calls the helper, then reads the captured output. Injected leaks show
// up only once the display card has been opened, so the knob comes first, then the open, then the
// scan. Knobs, log, console level and modules outlive a single test, which is why several tests
// flush, clear or restore them.
TEST(Debugfs, MountedDebugfsIsFound)
{
    // gtest permits one stdout capture at a time, so each has to be read before the next begins.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_get_debugfs());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found debugfs at '/sys/kernel/debug'\n");
}

TEST(Debugfs, MissingFromMountsIsMounted)
{
    // Takes debugfs off the mount list, which sends the helper down its mounting path.
    write_knob(knob_dir + "debugfs_mounted", "0");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_get_debugfs());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Trying to mount debugfs at '/sys/kernel/debug'\n");
    // the board's mount tool ran: debugfs is listed again
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_get_debugfs());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found debugfs at '/sys/kernel/debug'\n");
}

TEST(Debugfs, FailedMountIsReported)
{
    // Both knobs are needed: with debugfs still listed the helper would return before it tried to
    // mount.
    write_knob(knob_dir + "debugfs_mounted", "0");
    write_knob(knob_dir + "fail_mount", "1");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_get_debugfs());
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("Mounting debugfs failed\n"));
    // The failed mount left debugfs unlisted, and the kmemleak file lives there.
    write_knob(knob_dir + "debugfs_mounted", "1");
}

// The display driver's next open file: the board makes its injected records then.
void open_display_card()
{
    const int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    // A fatal assertion only returns from this function, not from the test that called it, and it
    // requires a void return type.
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
}

// The total is 64 + 40 = 104. The 128 bytes of another module and the 256 bytes without a module
// name are left out.
TEST(Kmemleak, ScanCountsOnlyTheDisplayDriver)
{
    ASSERT_TRUE(zelvandp_test_common_have_kmemleak());
    write_knob(knob_dir + "kmemleak_inject", "64 zelvan_dp\n128 cma_heap\n256\n40 zelvan_dp\n");
    open_display_card();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_kmemleak_scan(), 104u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Conducting kmemleak scan...\n"));
    EXPECT_THAT(out, HasSubstr("Detected memleak: 64 bytes\n"));
    EXPECT_THAT(out, HasSubstr("Detected memleak: 40 bytes\n"));
    EXPECT_THAT(out, testing::Not(HasSubstr("128")));
}

// The argument replaces the default module, so now the 64 bytes of zelvan_dp are the ones ignored.
TEST(Kmemleak, ScanCountsTheNamedModule)
{
    write_knob(knob_dir + "kmemleak_inject", "64 zelvan_dp\n24 mirvek\n");
    open_display_card();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_kmemleak_scan("mirvek"), 24u);
    // Drops the injected leaks so that a later scan does not count them again.
    zelvandp_test_common_kmemleak_clear();
    testing::internal::GetCapturedStdout();
}

TEST(Kmemleak, ClearDropsWhatLeakedBefore)
{
    write_knob(knob_dir + "kmemleak_inject", "64 zelvan_dp\n");
    open_display_card();
    testing::internal::CaptureStdout();
    zelvandp_test_common_kmemleak_clear();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Clearing kmemleak file...\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelvandp_test_common_kmemleak_scan(), 0u);
    // a leak after the clear is reported by the next scan
    write_knob(knob_dir + "kmemleak_inject", "32 zelvan_dp\n");
    // The new knob content takes effect at this open; without it the scan would again find
    // nothing.
    open_display_card();
    EXPECT_EQ(zelvandp_test_common_kmemleak_scan(), 32u);
    testing::internal::GetCapturedStdout();
}

class Kmsg : public testing::Test
{
  protected:
    // Lines left by earlier tests could satisfy a search, so each test starts behind them.
    void SetUp() override { ASSERT_EQ(zelvandp_test_common_flush_kmsg(), 0); }
    // Static, so the thread in WaitsForALateLine can call it from a lambda that captures nothing.
    static void log(const std::string &lines) { zdp_selftest::log_kernel_lines(lines); }
};

// A search consumes each line it reads, matching or not. The suspend line came first and was
// passed over on the way to the match, so the second search cannot find it.
TEST_F(Kmsg, FindsALineAlreadyWaiting)
{
    log("<6>zelvan_dp 14010000.disp-controller: runtime suspend\n<6>PM: resume devices took "
        "0.010 seconds\n");
    const char *line = zelvandp_test_common_kmsg_search("resume", 0);
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line, HasSubstr("PM: resume devices took 0.010 seconds"));
    // the log consumed what it returned
    EXPECT_EQ(zelvandp_test_common_kmsg_search("runtime suspend", 0), nullptr);
}

TEST_F(Kmsg, EitherOfTwoWords)
{
    log("<6>unrelated\n<3>zelvan_dp: error on pipeline 0\n<6>PM: resume\n");
    // Log order decides, not argument order: the error line comes first and is returned although
    // "resume" is the first word. The next call continues behind it.
    const char *line = zelvandp_test_common_kmsg_search2("resume", "error", 0);
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line, HasSubstr("error on pipeline 0"));
    line = zelvandp_test_common_kmsg_search2("resume", "error", 0);
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line, HasSubstr("PM: resume"));
}

TEST_F(Kmsg, TimeoutZeroReadsEveryWaitingLine)
{
    // Reading them all takes longer than a millisecond.
    std::string lines;
    for (int i = 0; i < 300; ++i)
        lines += "<6>zelvan_dp: frame " + std::to_string(i) + " done\n";
    log(lines + "<6>PM: resume\n");
    // A timeout of 0 means no waiting for new lines; it puts no limit on reading those already
    // there.
    const char *line = zelvandp_test_common_kmsg_search("resume", 0);
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line, HasSubstr("PM: resume"));
}

TEST_F(Kmsg, DescriptorAbove1023)
{
    // Occupy the low descriptors so that the log is opened above FD_SETSIZE.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit cannot be raised past the hard one, so the test is skipped where 1200 is out
    // of reach.
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    const rlimit raised{1200, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;
    // open returns the lowest free descriptor, so once it gives 1100 or more, every lower number
    // is taken.
    for (int fd = -1; fd < 1100;) {
        fd = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    log("<6>PM: resume\n");
    // An fd_set holds descriptors 0 to 1023 only, so a wait that put this one into a set would
    // write out of bounds.
    const char *line = zelvandp_test_common_kmsg_search("resume", 2000);
    // Descriptors and limit are put back before the result is asserted, so a failed search does
    // not leave the process changed.
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line, HasSubstr("PM: resume"));
}

TEST_F(Kmsg, FlushDropsOldLines)
{
    log("<6>before the flush\n");
    ASSERT_EQ(zelvandp_test_common_flush_kmsg(), 0);
    EXPECT_EQ(zelvandp_test_common_kmsg_search("before", 0), nullptr);
}

TEST_F(Kmsg, TimesOutWithoutAMatch)
{
    // A line without the word must neither match nor end the wait early.
    log("<6>nothing to see\n");
    const auto start = clock_type::now();
    EXPECT_EQ(zelvandp_test_common_kmsg_search("resume", 300), nullptr);
    const auto waited = clock_type::now() - start;
    // The lower bound allows 10 ms for timer granularity; the upper one is loose to tolerate a
    // slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_F(Kmsg, WaitsForALateLine)
{
    // The line is logged while the search waits.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log("<6>noise\n<6>PM: suspend exit\n");
    });
    const auto start = clock_type::now();
    const char *line = zelvandp_test_common_kmsg_search("suspend exit", 5000);
    const auto waited = clock_type::now() - start;
    // Joined before the first fatal assertion: returning with a joinable std::thread would
    // terminate the process.
    later.join();
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line, HasSubstr("PM: suspend exit"));
    // Well under the 5000 ms timeout, which shows that the match ended the wait.
    EXPECT_LT(waited, std::chrono::seconds(4));
}

// The line is over 400 characters and the result at most 254, so the returned text is the piece
// holding the match, not the whole line.
TEST_F(Kmsg, LongLineIsReadInChunks)
{
    log("<6>" + std::string(400, 'a') + "needle\n");
    const char *line = zelvandp_test_common_kmsg_search("needle", 0);
    ASSERT_NE(line, nullptr);
    EXPECT_LE(std::strlen(line), 254u);
}

TEST(Printk, ReadsAndSetsTheConsoleLevel)
{
    const int before = zelvandp_test_common_get_printk();
    // A negative value means the read failed, and it would turn into a huge level in the cast
    // below.
    ASSERT_GE(before, 0);
    EXPECT_EQ(zelvandp_test_common_set_printk(3), 0);
    EXPECT_EQ(zelvandp_test_common_get_printk(), 3);
    EXPECT_EQ(zelvandp_test_common_set_printk(unsigned(before)), 0);
    EXPECT_EQ(zelvandp_test_common_get_printk(), before);
}

TEST(Modules, LoadedModuleMatchesByWholeName)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zelvandp_test_common_is_module_loaded("system_heap"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::StartsWith("find module system_heap in system_heap "));
    EXPECT_TRUE(zelvandp_test_common_is_module_loaded("system-heap"));
    // neither a prefix nor a part of a loaded module's name
    EXPECT_FALSE(zelvandp_test_common_is_module_loaded("system"));
    EXPECT_FALSE(zelvandp_test_common_is_module_loaded("heap"));
    EXPECT_FALSE(zelvandp_test_common_is_module_loaded("system_heap_x"));
}

TEST(Modules, UnloadAndLoadThroughTheShell)
{
    testing::internal::CaptureStdout();
    // the file name's form: the kernel name has '_' for '-'
    EXPECT_EQ(zelvandp_test_common_rmmod_module("cma-heap"), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith("rmmod cma_heap\n"));
    EXPECT_FALSE(zelvandp_test_common_is_module_loaded("cma_heap"));
    EXPECT_EQ(zelvandp_test_common_insmod_module("/lib/modules/cma_heap.ko"), 0);
    EXPECT_TRUE(zelvandp_test_common_is_module_loaded("cma_heap"));
    // Unloaded again so that modprobe has something to load; the last step leaves the module
    // loaded.
    EXPECT_EQ(zelvandp_test_common_rmmod_module("cma_heap"), 0);
    EXPECT_EQ(zelvandp_test_common_modprobe_module("cma_heap"), 0);
    EXPECT_TRUE(zelvandp_test_common_is_module_loaded("cma_heap"));
}

// The return value is a wait status, not an exit code: exit code 1 arrives as 256 on Linux and has
// to be unpacked with the W macros. A failure also costs the caller at least two seconds.
TEST(Modules, FailingCommandGivesTheShellStatusAfterThePause)
{
    const auto start = clock_type::now();
    testing::internal::CaptureStdout();
    const int status = zelvandp_test_common_rmmod_module("not_a_module");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_GE(clock_type::now() - start, std::chrono::seconds(2));
}

} // namespace
