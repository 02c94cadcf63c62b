// tarnis end to end on the simulated board: the program as a user runs it, with
// its output on a pipe: its command line, its test list and the kernel_integration
// tests passing on a correct board. What each of the board's fault knobs makes
// fail is a row of the fault table.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/power_settings.h"
#include "tarnis_cases.h"

namespace
{

using namespace tarnis_e2e;

TEST(TarnisCli, HelpBeginsWithTheBannerAndNamesTheOptions)
{
    const Outcome o = run_tarnis({"--help"});
    EXPECT_EQ(o.output.rfind("  Zelvan Display Integration Test \n", 0), 0u) << o.output;
    EXPECT_NE(o.output.find("The zelvandp integration tests take the following optional command "
                         "line arguments:\n\nArguments:\n\n    --display=<display number>\n"),
              std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("this selects the CRTC pipe base (dpu0..dpu4). Default: dpu0\n"),
              std::string::npos);
}

TEST(TarnisCli, AnOptionNobodyTakesEndsWithTheHelp)
{
    for (const char *arg : {"--display=x", "--display=-1", "--bogus=1"}) {
        const Outcome o = run_tarnis({arg});
        EXPECT_NE(o.code, 0) << arg;
        EXPECT_NE(o.output.find("--display=<display number>"), std::string::npos) << arg << o.output;
        EXPECT_EQ(o.output.find("Running:"), std::string::npos) << arg;
    }
}

TEST(TarnisCli, ListsTheTwentyFourTestsInIdOrder)
{
    const Outcome o = run_tarnis({"--list-tests"});
    EXPECT_EQ(o.code, 0) << o.output;
    const char *names[] = {"test_iommu_different_kinds_memory",
                           "test_rotation_non_compressed",
                           "test_rotation_afbc_compressed",
                           "test_source_crop_yuv_incremental",
                           "test_source_crop_rgb_afbc",
                           "test_performance_complex_scenes",
                           "test_scaling_composition_sweep_one_plane",
                           "test_scaling_composition_sweep_two_plane",
                           "test_scaling_composition_sweep_three_plane",
                           "test_scaling_composition_three_layers",
                           "test_scaling_composition_split_three_layers",
                           "test_acquire_fence",
                           "test_present_fence",
                           "test_memory_write_complete_fence",
                           "test_memory_writeout_composition",
                           "test_multi_layer_worst_case",
                           "test_pm_runtime_enabled",
                           "test_pm_runtime_usage",
                           "test_pm_runtime_active",
                           "test_pm_runtime_suspended",
                           "test_pm_runtime_suspend_resume",
                           "test_pm_system_suspend_display_on",
                           "test_pm_system_suspend_display_off",
                           "test_pm_system_suspend_display_off_suspended"};
    size_t at = 0;
    for (const char *name : names) {
        const size_t found = o.output.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order\n" << o.output;
        at = found + 1;
    }
}

// The board's knobs, each with the verdict it brings, are rows of the fault table
// (selftest/e2e), which also checks that a failing run puts the power settings back.

// The tests on the correct board that no row of the fault table runs: what the
// display processor draws is what it was told. One case per group, so that they
// run side by side. The fault table's rows on the correct board run the fence
// and writeout tests, the RGB AFBC crop, the AFBC rotation, the one- and
// three-plane sweeps and four of the power-management tests.
class TarnisPass : public testing::TestWithParam<PassCase>
{
};

TEST_P(TarnisPass, OnTheCorrectBoard)
{
    const PassCase &c = GetParam();
    expect_all_pass(run_tests(c.tests), c.tests);
}

class TarnisPowerPass : public testing::TestWithParam<PassCase>
{
};

TEST_P(TarnisPowerPass, LeavesPowerSettingsAsFound)
{
    const PassCase &c = GetParam();
    const std::string before = selftest::power_settings();
    expect_all_pass(run_tests(c.tests), c.tests);
    EXPECT_EQ(selftest::power_settings(), before);
}

// The multi-layer worst case on the correct board, with its JUnit report.
TEST(TarnisWorstCase, PassesAndWritesTheReport)
{
    const std::vector<std::string> tests = {"test_multi_layer_worst_case"};
    const Outcome o = run_tests(tests);
    expect_all_pass(o, tests);
    const std::string xml = read_file(report);
    for (const std::string &t : tests)
        EXPECT_NE(xml.find("name='" + t + "'"), std::string::npos) << t << "\n" << xml;
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, TarnisPass,
    testing::Values(
        PassCase{"Iommu", {"test_iommu_different_kinds_memory"}},
        PassCase{"RotationLinear", {"test_rotation_non_compressed"}},
        PassCase{"CropYuv", {"test_source_crop_yuv_incremental"}},
        PassCase{"SweepTwoPlane", {"test_scaling_composition_sweep_two_plane"}},
        PassCase{"Compositions", {"test_scaling_composition_three_layers"}},
        PassCase{"SplitCompositions", {"test_scaling_composition_split_three_layers"}}),
    [](const testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Power, TarnisPowerPass,
    testing::Values(
        PassCase{"RuntimePm",
                 {"test_pm_runtime_enabled", "test_pm_runtime_active",
                  "test_pm_runtime_suspend_resume"}},
        PassCase{"SystemSuspend", {"test_pm_system_suspend_display_off_suspended"}}),
    [](const testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

} // namespace
