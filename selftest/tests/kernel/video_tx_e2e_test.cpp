// The video-transmit suite end to end on the simulated board, through a program
// that registers it (tarnis does not).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnis_run.h"

namespace
{

using namespace tarnis_e2e;

const std::string suite = "video_tx_integration";

Outcome run_suite_tests(const std::vector<std::string> &tests, int timeout_s = 240)
{
    std::string list;
    for (const std::string &t : tests)
        list += (list.empty() ? "" : "|") + t;
    return run(VIDEO_TX_PROBE_PATH,
               {"--suite=" + suite, "--test-list=" + list, "-p", "-f", "-t", "-k"}, timeout_s);
}

void expect_pass(const Outcome &o, const std::vector<std::string> &tests)
{
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.code, 0) << o.output;
    for (const std::string &t : tests) {
        EXPECT_TRUE(has_line(o.output, "Pass", suite, t)) << t << "\n" << o.output;
        EXPECT_FALSE(has_line(o.output, "Fail", suite, t)) << t << "\n" << o.output;
    }
}

TEST(VideoTx, ListsItsFourTests)
{
    const Outcome o = run(VIDEO_TX_PROBE_PATH, {"--list-tests"});
    EXPECT_EQ(o.code, 0);
    size_t at = 0;
    for (const char *name : {"test_video_tx_modes_valid", "test_video_tx_modes_invalid",
                             "test_video_tx_modes_disconnected", "test_video_tx_hotplug_polling"}) {
        const size_t found = o.output.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << o.output;
        at = found + 1;
    }
    EXPECT_EQ(o.output.find("smoke"), std::string::npos);
    EXPECT_EQ(o.output.find("hotplug_irq"), std::string::npos);
}

// Every mode runs at the rate its timings give; corrupted, interlaced, oversized
// and empty modes are refused.
TEST(VideoTx, ModesPass)
{
    const std::vector<std::string> tests = {"test_video_tx_modes_valid",
                                            "test_video_tx_modes_invalid"};
    expect_pass(run_suite_tests(tests), tests);
}

// A connector forced off reports no modes and hot-plugs both ways.
TEST(VideoTx, DisconnectedPasses)
{
    expect_pass(run_suite_tests({"test_video_tx_modes_disconnected"}),
                {"test_video_tx_modes_disconnected"});
}

// Includes writes of the state the connector is already in: they must raise no
// hot-plug event (each such step waits out its 12 s).
TEST(VideoTx, HotplugPollingPasses)
{
    expect_pass(run_suite_tests({"test_video_tx_hotplug_polling"}, 200),
                {"test_video_tx_hotplug_polling"});
}

TEST(VideoTx, ACorruptedModeTakenByTheDriverFailsTheInvalidModeTest)
{
    Outcome o;
    {
        Knob knob(knob_dir + "card0/accept_corrupt_modes", "1");
        ASSERT_TRUE(knob.ok());
        o = run_suite_tests({"test_video_tx_modes_invalid"});
    }
    EXPECT_NE(o.code, 0);
    EXPECT_TRUE(has_line(o.output, "Fail", suite, "test_video_tx_modes_invalid",
                         "A corrupted mode was accepted"))
        << o.output;
}

} // namespace
