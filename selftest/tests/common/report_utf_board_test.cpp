// Where the test programs' build sends its lines: the framework's stdout
// channel, information and debug lines gated by the run's log mask, errors
// always. The channel lives in /mnt/dpu, private to the test on the board.
#include "zelvandp_test_common_busid.h"
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"

#include "board_knobs.h"
#include "utf_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using testing::HasSubstr;
using testing::Not;

namespace
{

using selftest::read_file;

class FrameworkLines : public utf_test::HandMadeRun
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(zelvan_tpi_init()); }
    void SetUp() override
    {
        HandMadeRun::SetUp();
        start_ = read_file(channel).size();
    }
    std::string lines() const { return read_file(channel).substr(start_); }

    // Lines of each level: one information line and one debug line per device.
    static void log_each_level()
    {
        struct stat st {
        };
        zelvandp_test_common_do_stat("/sys/no-such-file", &st);
        char **found = nullptr;
        const int n = zelvandp_test_common_find_platform_devices("QEVH5010", &found);
        for (int i = 0; i < n; ++i)
            std::free(found[i]);
        std::free(found);
        char dt_dir[ZELVANDP_TEST_COMMON_PATH_LEN];
        zelvandp_test_common_dt_dir_from_alias("zelvandp0", dt_dir);
    }

    static constexpr const char *channel = "/mnt/dpu/stdout.txt";
    static constexpr const char *info_line = "'/sys/no-such-file' not found\n";
    static constexpr const char *debug_line =
        "Resolved /sys/bus/platform/devices/QEVH5010:00 -> /sys/devices/platform/QEVH5010:00\n";
    static constexpr const char *error_line =
        "Failed to open the alias name /proc/device-tree/aliases/zelvandp0\n";

  private:
    std::size_t start_ = 0;
};

TEST_F(FrameworkLines, UnknownProcessorNameReachesTheChannelUnderAnyMask)
{
    spec.log_mask = 0x80;
    set_busid("dpu9");
    EXPECT_THAT(lines(), HasSubstr("Unknown display processor 'dpu9', using pipe base 0\n"));
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 0);
    set_busid(nullptr);
}

TEST_F(FrameworkLines, DefaultMaskShowsInformationNotDebug)
{
    spec.log_mask = 0xFD;
    log_each_level();
    const std::string out = lines();
    EXPECT_THAT(out, HasSubstr(info_line));
    EXPECT_THAT(out, Not(HasSubstr(debug_line)));
    EXPECT_THAT(out, HasSubstr(error_line));
}

TEST_F(FrameworkLines, DebugMaskShowsDebugLines)
{
    spec.log_mask = 0xFF;
    log_each_level();
    EXPECT_THAT(lines(), HasSubstr(debug_line));
}

TEST_F(FrameworkLines, SilentMaskStillShowsErrors)
{
    spec.log_mask = 0x80;
    log_each_level();
    const std::string out = lines();
    EXPECT_THAT(out, Not(HasSubstr(info_line)));
    EXPECT_THAT(out, Not(HasSubstr(debug_line)));
    EXPECT_THAT(out, HasSubstr(error_line));
}

TEST_F(FrameworkLines, UnresolvableDriverLinkIsACheckFailure)
{
    // With the display driver unloaded the processor is bound to no driver: its
    // driver link is missing.
    {
        const zdp_selftest::display_driver_unloaded unloaded;
        EXPECT_FALSE(zelvandp_test_common_device_has_mmu("zelvan_dp", 0));
    }
    const auto results = recorded();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_THAT(results[0].message,
                testing::MatchesRegex(R"(driver_path!=\(\(void \*\)0\) fail )"
                                      R"(\[0x0000000000000000!=0x0000000000000000\] )"
                                      R"(\(.*kernel_files\.cpp:[0-9]+\) realpath error)"));
    // the function returned at once: no driver comparison was logged
    EXPECT_THAT(lines(), Not(HasSubstr("FAIL\n")));
}

} // namespace
