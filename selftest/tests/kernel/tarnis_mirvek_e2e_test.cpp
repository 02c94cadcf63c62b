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
    const KnobCase c{"MirvekLeak", "kmemleak_inject", "64 mirvek", "test_pm_runtime_enabled",
                     "Memory leak detected"};
    const Outcome o = run_with_knob(c);
    EXPECT_FALSE(o.timed_out);
    EXPECT_NE(o.code, 0) << o.out;
    EXPECT_TRUE(has_line(o.out, "Fail", suite, c.test, c.message)) << o.out;
    EXPECT_NE(o.out.find("Detected memleak: 64 bytes"), std::string::npos) << o.out;
}

TEST(TarnisOlderDriver, PassesWithoutALeak)
{
    const std::vector<std::string> tests = {"test_pm_runtime_enabled"};
    expect_all_pass(run_tests(tests), tests);
}

} // namespace
