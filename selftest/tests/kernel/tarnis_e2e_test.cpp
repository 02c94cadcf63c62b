// tarnis end to end on the simulated board: the program as a user runs it, with
// its output on a pipe. The kernel_integration tests pass on a correct board, and
// each of the board's fault knobs makes the test that guards it fail with its
// message.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnis_cases.h"

namespace
{

using namespace tarnis_e2e;

TEST(TarnisCli, HelpBeginsWithTheBannerAndNamesTheOptions)
{
    const Outcome o = run_tarnis({"--help"});
    EXPECT_EQ(o.out.rfind("  Zelvan Display Integration Test \n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("The zelvandp integration tests take the following optional command "
                         "line arguments:\n\nArguments:\n\n    --display=<display number>\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("this selects the CRTC pipe base (dpu0..dpu4). Default: dpu0\n"),
              std::string::npos);
}

TEST(TarnisCli, AnOptionNobodyTakesEndsWithTheHelp)
{
    for (const char *arg : {"--display=x", "--display=-1", "--bogus=1"}) {
        const Outcome o = run_tarnis({arg});
        EXPECT_NE(o.code, 0) << arg;
        EXPECT_NE(o.out.find("--display=<display number>"), std::string::npos) << arg << o.out;
        EXPECT_EQ(o.out.find("Running:"), std::string::npos) << arg;
    }
}

TEST(TarnisCli, ListsTheTwentyFourTestsInIdOrder)
{
    const Outcome o = run_tarnis({"--list-tests"});
    EXPECT_EQ(o.code, 0) << o.out;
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
        const size_t found = o.out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order\n" << o.out;
        at = found + 1;
    }
}

// The cases run in this order: the passes on the correct board first, then the
// knobs (a knob can leave the board changed for later cases of the same process:
// lost clock disables stay lost).
// Tests 1 to 5 and 7 to 11 on the correct board: what the display processor
// draws is what it was told. One case per group, so that they run side by side.
class TarnisPass : public testing::TestWithParam<PassCase>
{
};

TEST_P(TarnisPass, OnTheCorrectBoard)
{
    const PassCase &c = GetParam();
    expect_all_pass(run_tests(c.tests), c.tests);
}

// Power management: what the tests change (the PM test mode, the reset mask and the
// device's power control) reads as before after the run.
std::string pm_settings()
{
    return read_file("/sys/power/pm_test") + "|" +
           read_file("/sys/devices/platform/zelvandp_reset/mask") + "|" +
           read_file("/sys/class/drm/card0/device/power/control");
}

class TarnisPowerPass : public testing::TestWithParam<PassCase>
{
};

TEST_P(TarnisPowerPass, LeavesPowerSettingsAsFound)
{
    const PassCase &c = GetParam();
    const std::string before = pm_settings();
    expect_all_pass(run_tests(c.tests), c.tests);
    EXPECT_EQ(pm_settings(), before);
}

class TarnisKnob : public testing::TestWithParam<KnobCase>
{
};

// The knob breaks the board the way a faulty driver would; the guarding test
// fails with its own message, and only then.
TEST_P(TarnisKnob, MakesTheGuardingTestFail)
{
    const KnobCase c = GetParam();
    const std::string settings = pm_settings();
    const Outcome o = run_with_knob(c);
    // A failing test puts back what it changed all the same.
    EXPECT_EQ(pm_settings(), settings);
    EXPECT_FALSE(o.timed_out);
    EXPECT_NE(o.code, 0) << o.out;
    EXPECT_TRUE(has_line(o.out, "Fail", suite, c.test, c.message)) << o.out;
}

// The fence and writeout tests on the correct board, with their JUnit report.
TEST(TarnisFencesAndWriteout, PassAndWriteTheReport)
{
    const std::vector<std::string> tests = {
        "test_acquire_fence", "test_present_fence", "test_memory_write_complete_fence",
        "test_memory_writeout_composition", "test_multi_layer_worst_case"};
    const Outcome o = run_tests(tests);
    expect_all_pass(o, tests);
    const std::string xml = read_file(report);
    for (const std::string &t : tests)
        EXPECT_NE(xml.find("name='" + t + "'"), std::string::npos) << t << "\n" << xml;
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
}

INSTANTIATE_TEST_SUITE_P(
    Fences, TarnisKnob,
    testing::Values(
        KnobCase{"IgnoredInFence", "card0/ignore_in_fence_fd", "1", "test_acquire_fence",
                 "Should time out!"},
        KnobCase{"WritebackNeverSignals", "card0/writeback_fence_never", "1",
                 "test_memory_writeout_composition", "Time out "},
        // Each resume leaves a record tagged with the driver's module; the display is
        // resumed after the fixture cleared kmemleak, so the test's scan finds it.
        KnobCase{"DriverLeak", "pm/zelvan_dp/leak_on_resume", "96",
                 "test_memory_writeout_composition", "Memory leak detected"}),
    [](const testing::TestParamInfo<KnobCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Pixels, TarnisPass,
    testing::Values(
        PassCase{"IommuAndAfbcCrop", {"test_iommu_different_kinds_memory", "test_source_crop_rgb_afbc"}},
        PassCase{"RotationLinear", {"test_rotation_non_compressed"}},
        PassCase{"RotationAfbc", {"test_rotation_afbc_compressed"}},
        PassCase{"CropYuv", {"test_source_crop_yuv_incremental"}},
        PassCase{"SweepRgb", {"test_scaling_composition_sweep_one_plane"}},
        PassCase{"SweepTwoPlane", {"test_scaling_composition_sweep_two_plane"}},
        PassCase{"SweepThreePlane", {"test_scaling_composition_sweep_three_plane"}},
        PassCase{"Compositions", {"test_scaling_composition_three_layers"}},
        PassCase{"SplitCompositions", {"test_scaling_composition_split_three_layers"}}),
    [](const testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Pixels, TarnisKnob,
    testing::Values(
        KnobCase{"RotateClockwise", "card0/rotate_clockwise", "1", "test_rotation_afbc_compressed",
                 "Input and output rectangles did not match"},
        KnobCase{"IgnoreSrcX", "card0/ignore_src_x", "1", "test_source_crop_rgb_afbc",
                 "Pixel mismatch at"},
        KnobCase{"BleedPastDestination", "card0/bleed_past_destination", "1",
                 "test_scaling_composition_sweep_one_plane", "Written buffer mismatch"},
        KnobCase{"SkipDegamma", "card0/skip_degamma", "1",
                 "test_scaling_composition_sweep_three_plane", "Written buffer mismatch"}),
    [](const testing::TestParamInfo<KnobCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Power, TarnisPowerPass,
    testing::Values(
        PassCase{"RuntimePm",
                 {"test_pm_runtime_enabled", "test_pm_runtime_usage", "test_pm_runtime_active",
                  "test_pm_runtime_suspended", "test_pm_runtime_suspend_resume"}},
        PassCase{"SystemSuspend",
                 {"test_pm_system_suspend_display_on", "test_pm_system_suspend_display_off",
                  "test_pm_system_suspend_display_off_suspended"}}),
    [](const testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Power, TarnisKnob,
    testing::Values(
        KnobCase{"ShiftFlipTimestamps", "card0/flip_timestamp_shift_us", "150",
                 "test_performance_complex_scenes",
                 "Couldn't find a matching vsync for flip event."},
        KnobCase{"NeverAutosuspend", "pm/zelvan_dp/never_autosuspend", "1",
                 "test_pm_runtime_suspended", "Device not suspended"},
        KnobCase{"ClockKeptEnabled", "clk/dpu0_aclk/keep_enabled", "1",
                 "test_pm_runtime_suspended", "ACLK is not disabled."},
        KnobCase{"UsageOffByOne", "pm/zelvan_dp/usage_off_by_one", "1", "test_pm_runtime_usage",
                 "usage==expected_usage[i]"},
        KnobCase{"NoRestoreAfterReset", "pm/zelvan_dp/no_restore", "1",
                 "test_pm_system_suspend_display_on", "Output buffer mismatch"},
        KnobCase{"FailedSuspendStage", "pm/suspend_fail", "suspend",
                 "test_pm_system_suspend_display_off", "System suspend stats error!"}),
    [](const testing::TestParamInfo<KnobCase> &i) { return std::string(i.param.name); });

} // namespace
