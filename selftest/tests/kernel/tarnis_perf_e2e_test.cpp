// The performance test end to end: 1500 commits whose flip events must each come
// with a vsync event within 100 us. The event thread must see each vblank before
// the next, so this case runs alone (RUN_SERIAL), not beside other boards. A
// machine busy with other work can still hold that thread past a vblank, which the
// test rightly counts as a miss: the case is labelled timing, and the test command
// runs it once more, by name, when it fails. The dropped-flip knob is a row of the
// fault table.
#include <string>

#include <gtest/gtest.h>

#include "tarnis_cases.h"

namespace
{

using namespace tarnis_e2e;

TEST(TarnisPerformance, PassesOnTheCorrectBoard)
{
    const std::vector<std::string> tests = {"test_performance_complex_scenes"};
    const Outcome o = run_tests(tests);
    expect_all_pass(o, tests);
    EXPECT_NE(o.output.find("Got 500 vsync events and 500 flip events, 0 misses"), std::string::npos)
        << o.output;
}

} // namespace
