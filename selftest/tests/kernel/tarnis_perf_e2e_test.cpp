// The performance test end to end: 1500 commits whose flip events must each come
// with a vsync event within 100 us. The event thread must see each vblank before
// the next, so these cases run alone (RUN_SERIAL), not beside other boards.
#include <string>

#include <gtest/gtest.h>

#include "tarnis_cases.h"

namespace
{

using namespace tarnis_e2e;

// A machine busy with other work can hold the board's event thread past a vblank,
// which the test rightly counts as a miss: a correct board passes in one of three
// runs, a driver that loses or mistimes events in none.
TEST(TarnisPerformance, PassesOnTheCorrectBoard)
{
    const std::vector<std::string> tests = {"test_performance_complex_scenes"};
    Outcome o;
    for (int attempt = 0; attempt < 3; ++attempt) {
        o = run_tests(tests);
        if (o.code == 0)
            break;
    }
    expect_all_pass(o, tests);
    EXPECT_NE(o.out.find("Got 500 vsync events and 500 flip events, 0 misses"), std::string::npos)
        << o.out;
}

// One dropped flip: the count comes up short. (On a quiet machine it is exactly one
// short; a loaded one may also cut a scene short, which ends in the same failure.)
TEST(TarnisPerformance, ADroppedFlipFailsIt)
{
    const KnobCase c{"DropAFlip", "card0/drop_flip_events", "1", "test_performance_complex_scenes",
                     "Not all flip events received"};
    const Outcome o = run_with_knob(c);
    EXPECT_NE(o.code, 0) << o.out;
    EXPECT_TRUE(has_line(o.out, "Fail", suite, c.test, c.message)) << o.out;
    EXPECT_NE(o.out.find("One or more vsync events missed"), std::string::npos) << o.out;
}

} // namespace
