// tarnis end to end on the simulated board: the program as a user runs it, with
// its output on a pipe. The kernel_integration tests pass on a correct board, and
// each of the board's fault knobs makes the test that guards it fail with its
// message.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnis_run.h"

namespace
{

using namespace tarnis_e2e;

const std::string suite = "kernel_integration";
const std::string report = "/mnt/dpu/tarnis_report.xml";

Outcome run_tarnis(const std::vector<std::string> &args, int timeout_s = 240,
                   const std::vector<std::string> &env = {})
{
    return run(TARNIS_PATH, args, timeout_s, env);
}

// The performance test composes 1500 frames: in the smallest mode the board spends
// a fraction of the time on them, so a loaded machine still delivers every event
// in time. The test is the same in any mode.
bool small_mode(const std::vector<std::string> &tests)
{
    return tests.size() == 1 && tests[0] == "test_performance_complex_scenes";
}

// Runs the named tests with their verdict lines shown and a JUnit report.
Outcome run_tests(const std::vector<std::string> &tests, int timeout_s = 240)
{
    std::string list;
    for (const std::string &t : tests)
        list += (list.empty() ? "" : "|") + t;
    unlink(report.c_str());
    std::vector<std::string> env;
    if (small_mode(tests))
        env.push_back("ZELVANDP_USE_SMALL_MODE=zelvandp0");
    return run_tarnis({"--suite=" + suite, "--test-list=" + list, "-p", "-f", "-t", "-k",
                       "--xml_report_name=tarnis_report.xml"},
                      timeout_s, env);
}

void expect_all_pass(const Outcome &o, const std::vector<std::string> &tests)
{
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 0) << o.out;
    for (const std::string &t : tests) {
        EXPECT_TRUE(has_line(o.out, "Pass", suite, t)) << t << "\n" << o.out;
        EXPECT_FALSE(has_line(o.out, "Fail", suite, t)) << t << "\n" << o.out;
        EXPECT_FALSE(has_line(o.out, "Fatal", suite, t)) << t << "\n" << o.out;
    }
}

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

struct KnobCase {
    const char *name;
    const char *knob; // below /sys/kernel/debug/simboard/
    const char *value;
    const char *test;
    const char *message;
};

void PrintTo(const KnobCase &c, std::ostream *os)
{
    *os << c.name;
}

class TarnisKnob : public testing::TestWithParam<KnobCase>
{
};

// The knob breaks the board the way a faulty driver would; the guarding test
// fails with its own message, and only then.
TEST_P(TarnisKnob, MakesTheGuardingTestFail)
{
    const KnobCase c = GetParam();
    Outcome o;
    {
        Knob knob(knob_dir + c.knob, c.value);
        ASSERT_TRUE(knob.ok()) << c.knob;
        o = run_tests({c.test});
    }
    EXPECT_FALSE(o.timed_out);
    EXPECT_NE(o.code, 0) << o.out;
    EXPECT_TRUE(has_line(o.out, "Fail", suite, c.test, c.message)) << o.out;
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

// Tests 1 to 5 and 7 to 11 on the correct board: what the display processor
// draws is what it was told. One case per group, so that they run side by side.
struct PassCase {
    const char *name;
    std::vector<std::string> tests;
};

void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.name;
}

class TarnisPass : public testing::TestWithParam<PassCase>
{
};

TEST_P(TarnisPass, OnTheCorrectBoard)
{
    const PassCase &c = GetParam();
    expect_all_pass(run_tests(c.tests), c.tests);
}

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

INSTANTIATE_TEST_SUITE_P(
    Power, TarnisPowerPass,
    testing::Values(
        PassCase{"Performance", {"test_performance_complex_scenes"}},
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
        KnobCase{"DropAFlip", "card0/drop_flip_events", "1", "test_performance_complex_scenes",
                 "Not all flip events received"},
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
