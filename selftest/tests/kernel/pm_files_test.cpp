// The PM tests' file readers: runtime status words, suspend statistics and the
// reset-widget search on a scratch tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pm_files.h"

namespace
{

namespace fs = std::filesystem;

// Feeds the readers fixed words, in-memory statistics text and small directory trees, and checks
// the value or path that comes back. The statistics tests go through parse(), which presents a
// string as a FILE. The widget tests build their tree below a fresh scratch directory that the
// fixture makes and removes.
TEST(RuntimeStatus, KernelWordsAndEverythingElse)
{
    EXPECT_EQ(rpm_status_from_text("active"), RPM_ACTIVE);
    EXPECT_EQ(rpm_status_from_text("resuming"), RPM_RESUMING);
    EXPECT_EQ(rpm_status_from_text("suspended"), RPM_SUSPENDED);
    EXPECT_EQ(rpm_status_from_text("suspending"), RPM_SUSPENDING);
    EXPECT_EQ(rpm_status_from_text("error"), RPM_ERROR);
    EXPECT_EQ(rpm_status_from_text("unsupported"), RPM_UNKNOWN);
    // A word cut short is not accepted as its full form.
    EXPECT_EQ(rpm_status_from_text("activ"), RPM_UNKNOWN);
    EXPECT_EQ(rpm_status_from_text(""), RPM_UNKNOWN);
}

int parse(const std::string &text, suspend_stats *s)
{
    // The stream is opened for reading, so the string behind the const_cast is not written to.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    const int ret = parse_suspend_stats(f, s);
    fclose(f);
    return ret;
}

TEST(SuspendStats, TenCountersInTheKernelsOrder)
{
    // The ten numbers all differ, so a swapped pair of the checked fields would show. The trailing
    // "failures:" part must not disturb the result.
    const std::string text = "success: 7\nfail: 1\nfailed_freeze: 2\nfailed_prepare: 3\n"
                             "failed_suspend: 4\nfailed_suspend_late: 5\nfailed_suspend_noirq: 6\n"
                             "failed_resume: 8\nfailed_resume_early: 9\nfailed_resume_noirq: 10\n"
                             "failures:\n  last_failed_dev:\t\n";
    suspend_stats s{};
    ASSERT_EQ(parse(text, &s), 0);
    EXPECT_EQ(s.success, 7);
    EXPECT_EQ(s.fail, 1);
    EXPECT_EQ(s.failed_freeze, 2);
    EXPECT_EQ(s.failed_suspend_noirq, 6);
    EXPECT_EQ(s.failed_resume, 8);
    EXPECT_EQ(s.failed_resume_noirq, 10);
}

TEST(SuspendStats, ShortFileIsMinusTwo)
{
    suspend_stats s{};
    // Two of the ten counters are not enough, and an empty text gives the same code.
    EXPECT_EQ(parse("success: 7\nfail: 1\n", &s), -2);
    EXPECT_EQ(parse("", &s), -2);
}

class ResetWidget : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/reset_widget_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Links in the path are resolved here, so that the expected paths are built on the
        // directory's real name.
        root = fs::canonical(tmpl);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(ResetWidget, FindsTheDirectoryDeepInTheTree)
{
    // The name carries a ".1" suffix and must still match.
    fs::create_directories(root / "platform/soc/bus@0/zelvandp_reset.1");
    fs::create_directories(root / "platform/other");
    char out[256];
    ASSERT_TRUE(get_reset_path(root.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), (root / "platform/soc/bus@0/zelvandp_reset.1").string());
}

TEST_F(ResetWidget, LinksAndHiddenDirectoriesAreNotFollowed)
{
    // The real widget lies outside the directory searched below, so only following the link could
    // reach it.
    fs::create_directories(root / "real/zelvandp_reset");
    fs::create_directories(root / "devices");
    fs::create_directory_symlink(root / "real", root / "devices/link");
    fs::create_directories(root / "devices/.hidden/zelvandp_reset");
    char out[256];
    EXPECT_FALSE(get_reset_path((root / "devices").c_str(), out, sizeof out));
}

TEST_F(ResetWidget, APathThatDoesNotFitIsNotFound)
{
    // Under a plain /tmp the path has 24 + 1 + 200 + 1 + 14 = 240 characters, which fits 256 bytes
    // but not 64.
    const fs::path deep = root / std::string(200, 'd') / "zelvandp_reset";
    fs::create_directories(deep);
    char out[256];
    EXPECT_FALSE(get_reset_path(root.c_str(), out, 64));
    EXPECT_TRUE(get_reset_path(root.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), deep.string());
}

TEST(ResetWidgetMissing, NoDirectoryNoWidget)
{
    char out[256];
    // A start directory that cannot be opened counts as not found.
    EXPECT_FALSE(get_reset_path("/nonexistent/devices", out, sizeof out));
}

} // namespace
