// The test programs' build of the kernel-file helpers: failures and checks
// land in the running suite's results, and the helpers still return.
#include "zelvandp_test_common_kernel_files.h"

#include "kernel_io.h"
#include "temp_tree.h"
#include "utf_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

using testing::MatchesRegex;
using utf_test::RecordedResult;
using zdp_selftest::temp_tree;

// Runs the kernel-file and kmemleak helpers on made-up files and text, then inspects what the
// hand-made run recorded. Each test provokes one outcome and compares both the helper's return
// value or message and the recorded status. Tests expecting a check failure go through
// only_failure(), which also rejects extra results.
class FrameworkReporting : public utf_test::HandMadeRun
{
  protected:
    // The message of the one result recorded, which must be a failure.
    std::string only_failure() const
    {
        // The size is tested first so that results[0] is never read from an empty list.
        // ADD_FAILURE is used because the fatal assertions cannot return from a function with a
        // value.
        const auto results = recorded();
        if (results.size() != 1 || results[0].status != ZELVAN_UTF_RESULT_FAIL) {
            ADD_FAILURE() << "expected exactly one failure, got " << results.size() << " results";
            return {};
        }
        return results[0].message;
    }
};

TEST_F(FrameworkReporting, UnexpectedStatErrorFailsTheTest)
{
    const temp_tree tree;
    const std::string file = tree.write("f", "x");
    struct stat st {
    };
    // A path below a regular file fails with ENOTDIR, not ENOENT, so the helper returns -1 instead
    // of the 1 used for a missing file.
    EXPECT_EQ(zelvandp_test_common_do_stat((file + "/child").c_str(), &st), -1);
    EXPECT_EQ(recorded(),
              (std::vector<RecordedResult>{
                  {ZELVAN_UTF_RESULT_FAIL, "Stat generated an unexpected error", "first", 0}}));
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(FrameworkReporting, MissingFileIsOnlyInformation)
{
    const temp_tree tree;
    struct stat st {
    };
    EXPECT_EQ(zelvandp_test_common_do_stat(tree.path("absent").c_str(), &st), 1);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_UNKNOWN);
}

TEST_F(FrameworkReporting, UnreadableSizeFieldIsACheckFailureWithItsPlace)
{
    // The 40-byte object has no zelvan_dp frame, and the frame that names the module follows the
    // object whose size cannot be parsed, so the total is 0.
    const auto report = zdp_selftest::text_stream("unreferenced object 0xffff0000 (size 40):\n"
                                                  "unreferenced object garbage\n"
                                                  "    [<1>] zdp_a+0x10/0x20 [zelvan_dp]\n");
    // the check goes on: the scan still returns, and counts nothing
    EXPECT_EQ(zelvandp::test_common::detail::kmemleak_report_bytes(report.get()), 0u);
    // The directory and line number are left open in the pattern, so moving the check within its
    // source does not break the test.
    EXPECT_THAT(only_failure(),
                MatchesRegex(R"(fields==1 fail \[0==1\] \(.*kernel_log\.cpp:[0-9]+\) )"
                             R"(Invalid number of fields matched)"));
}

TEST_F(FrameworkReporting, ShortCellReadIsACheckFailure)
{
    // A directory stats with a size but reads nothing.
    const temp_tree tree;
    // Writing a file inside node is what makes node a directory.
    tree.write("node/x", "");
    uint32_t cell = 0;
    EXPECT_EQ(zelvandp_test_common_read_dt_file(tree.path("node").c_str(), &cell, 1), 0u);
    EXPECT_THAT(only_failure(),
                MatchesRegex(R"(ret==n_cells fail \[0==1\] \(.*kernel_files\.cpp:[0-9]+\) )"
                             R"(Failed to read cells)"));
}

TEST_F(FrameworkReporting, SilentRunKeepsTheLastMessage)
{
    // This mask drops the check's text but not its verdict: only_failure() still requires a
    // recorded FAIL.
    spec.log_mask = 0x80;
    const auto report = zdp_selftest::text_stream("unreferenced object garbage\n");
    zelvandp::test_common::detail::kmemleak_report_bytes(report.get());
    EXPECT_EQ(only_failure(), "silent");
}

} // namespace
