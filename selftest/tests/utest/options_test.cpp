// tarnis's option parser: the display number and the processor selection.
#include <gtest/gtest.h>

#include "zelvandp_test_common_busid.h"
#include "zelvandp_utest.h"

namespace
{

// One row of the table below: the argument handed to the parser, the parser's return value (1
// taken, 0 refused) and the display number left behind.
struct OptionCase {
    const char *arg;
    int accepted;
    int display_no; // after the argument (the value before it is 77)
};

// googletest finds this by argument-dependent lookup and prints the quoted argument for a case
// instead of its raw bytes.
void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << '"' << c.arg << '"';
}

class DisplayOption : public testing::TestWithParam<OptionCase>
{
};

TEST_P(DisplayOption, AcceptsWholeNonNegativeNumbers)
{
    const OptionCase c = GetParam();
    // Seeding 77 shows whether the parser wrote the field: a refused "--display=1abc" must leave
    // 77 and not a half-read 1, while "--display=010" replaces it with 8.
    zelvandp_utest_get_parameters()->display_no = 77;
    EXPECT_EQ(zelvandp_utest_parse_proc(nullptr, nullptr, c.arg), c.accepted);
    EXPECT_EQ(zelvandp_utest_get_parameters()->display_no, c.display_no);
}

// C notation as "%i" reads it: decimal, 0x hexadecimal, leading-zero octal.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayOption,
    testing::Values(OptionCase{"--display=0", 1, 0}, OptionCase{"--display=1", 1, 1},
                    OptionCase{"--display=0x1", 1, 1}, OptionCase{"--display=010", 1, 8},
                    OptionCase{"--display=x", 0, 77}, OptionCase{"--display=-1", 0, 77},
                    OptionCase{"--display=1abc", 0, 77}, OptionCase{"--display=", 0, 77},
                    OptionCase{"--display=99999999999", 0, 77},
                    OptionCase{"--display", 0, 77}, OptionCase{"--displays=1", 0, 77},
                    OptionCase{"--other=1", 0, 77}, OptionCase{"-d", 0, 77},
                    OptionCase{"word", 0, 77}));

TEST(Options, DefaultsBeforeAnyArgument)
{
    EXPECT_STREQ(zelvandp_utest_get_parameters()->display_name, "zelvandp");
    // A null argument is the parser's call for its defaults: it returns 1 like an accepted option,
    // and the pipe base is then 0.
    EXPECT_EQ(zelvandp_utest_parse_proc(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 0);
}

TEST(Options, DpuAfterTheDefaultsStaysInForce)
{
    // The defaults call comes first, as a later one could put the base back to 0; after it, the
    // last --dpu given wins, so 3 gives way to 1.
    ASSERT_EQ(zelvandp_utest_parse_proc(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(zelvandp_utest_parse_proc(nullptr, nullptr, "--dpu=dpu3"), 1);
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 3);
    EXPECT_EQ(zelvandp_utest_parse_proc(nullptr, nullptr, "--dpu=dpu1"), 1);
    EXPECT_EQ(get_dpu_crtc_pipe_base(), 1);
}

} // namespace
