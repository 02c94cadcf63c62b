// tarnis end to end on the older driver's board (sim/boards/mirvek.json): the
// kernel test fixture's leak check counts the records of the module it runs on.
#include <string>

#include <gtest/gtest.h>

#include "tarnis_cases.h"

namespace
{

using namespace tarnis_e2e;

// The record waits for the driver's next open of its card, which the fixture makes
// after clearing kmemleak: the test's scan finds it.
TEST(TarnisOlderDriver, ALeakOfItsModuleFailsTheTest)
{
    const std::string test = "test_pm_runtime_enabled";
    Outcome o;
    {
        const Knob leak("kmemleak_inject", "64 mirvek");
        ASSERT_TRUE(leak.ok());
        o = run_tests({test});
    }
    EXPECT_FALSE(o.hung);
    EXPECT_NE(o.code, 0) << o.output;
    EXPECT_TRUE(has_line(o.output, "Fail", suite, test, "Memory leak detected")) << o.output;
    EXPECT_NE(o.output.find("Detected memleak: 64 bytes"), std::string::npos) << o.output;
}

TEST(TarnisOlderDriver, PassesWithoutALeak)
{
    const std::vector<std::string> tests = {"test_pm_runtime_enabled"};
    expect_all_pass(run_tests(tests), tests);
}

} // namespace
