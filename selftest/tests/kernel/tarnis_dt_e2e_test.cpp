// tarnis end to end on the device-tree board (sim/boards/devicetree.json): the
// second display reads the display processor's node through the alias zelvandp0.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnis_cases.h"

namespace
{

using namespace tarnis_e2e;

TEST(TarnisDeviceTree, SecondDisplayPassesAPowerTestAndTheWriteout)
{
    const std::vector<std::string> tests = {"test_memory_writeout_composition",
                                            "test_pm_runtime_enabled"};
    const Outcome o = run_tests(tests, 240, {"--display=1"});
    expect_all_pass(o, tests);
    EXPECT_EQ(o.output.find("Couldn't find device-tree directory"), std::string::npos) << o.output;
}

} // namespace
