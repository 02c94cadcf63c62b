// End to end: molvid runs on the board as an operator would run it, with its
// standard output on a pipe. The correct board passes every listed suite; each
// fault knob of the board's AEU makes the test that guards against it fail with its
// message, and nothing hangs. Every case puts the knobs and the PM files back.
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/knob.h"
#include "support/power_settings.h"
#include "support/program.h"

namespace
{

using selftest::Knob;
using selftest::read_file;
using Outcome = selftest::ProgramRun;

// Standard output alone, as the framework writes everything there; the
// allocator's lines on standard error would interleave unbuffered.
Outcome runMolvid(const std::vector<std::string> &args, int timeoutS)
{
    selftest::RunOptions options;
    options.stderr_to = selftest::Stderr::discarded;
    return selftest::run_program(MOLVID_PATH, args, timeoutS, options);
}

// Whether the summary says all `n` tests passed ("  All 8 tests passed").
bool allPassed(const std::string &out, int n)
{
    return std::regex_search(out, std::regex("\\n  All " + std::to_string(n) + " tests? passed\\n"));
}

// The count of a summary line such as "  1    tests considered" (runs with failures).
int summaryCount(const std::string &out, const std::string &what)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        int n;
        std::string rest;
        if (words >> n && std::getline(words, rest) && rest.find(what) != std::string::npos &&
            rest.substr(rest.find_first_not_of(' ')) == what)
            return n;
    }
    return -1;
}

// A failure line of `test` carrying `message`.
bool failed(const std::string &out, const std::string &test, const std::string &message)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Fail:", 0) == 0 && line.find("T:{" + test + " ") != std::string::npos &&
            line.find(message) != std::string::npos)
            return true;
    return false;
}

// The AEU module is loaded again when a case left it out.
void ensureModuleLoaded()
{
    if (read_file("/proc/modules").find("zelvan_aeu ") == std::string::npos) {
        ASSERT_EQ(std::system("insmod /zelvan-aeu.ko >/dev/null 2>&1"), 0);
    }
}

class MolvidE2E : public testing::Test
{
protected:
    void SetUp() override
    {
        hadDump = access("/dump0.afb", F_OK) == 0;
        before = selftest::power_settings();
    }
    void TearDown() override
    {
        ensureModuleLoaded();
        // The AFBC and stability tests dump into "/": nothing of theirs stays behind.
        if (!hadDump)
            unlink("/dump0.afb");
        EXPECT_EQ(selftest::power_settings(), before) << "the power settings changed";
    }
    bool hadDump = false;
    std::string before;
};

const char kCompressionSuites[] =
    "--suite-list=aeu_kernel_example_test|aeu_kernel_afbc_test|aeu_kernel_format_test|aeu_kernel_tile_test";

TEST_F(MolvidE2E, CompressionSuitesPass)
{
    const Outcome o = runMolvid({kCompressionSuites}, 60);
    ASSERT_FALSE(o.hung) << o.output;
    EXPECT_EQ(o.code, 0) << o.output;
    EXPECT_TRUE(allPassed(o.output, 8)) << o.output;
    EXPECT_EQ(o.output.rfind("  Zelvan AEU Unit Test \n", 0), 0u) << "the banner comes first";
}

struct KnobCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> knobs;
    const char *test;
    bool passes;
    const char *message;
};

void PrintTo(const KnobCase &c, std::ostream *os)
{
    *os << c.name;
}

class MolvidKnob : public MolvidE2E, public testing::WithParamInterface<KnobCase>
{
};

TEST_P(MolvidKnob, GuardingTestReacts)
{
    const KnobCase &c = GetParam();
    std::vector<std::unique_ptr<Knob>> set;
    for (const auto &[name, value] : c.knobs)
        set.push_back(std::make_unique<Knob>(name, value));
    const Outcome o = runMolvid({std::string("--test=") + c.test}, 60);
    ASSERT_FALSE(o.hung) << o.output;
    if (c.passes) {
        EXPECT_EQ(o.code, 0) << o.output;
        EXPECT_TRUE(allPassed(o.output, 1)) << o.output;
    } else {
        EXPECT_EQ(o.code, 4) << o.output;
        EXPECT_EQ(summaryCount(o.output, "tests considered"), 1) << o.output;
        EXPECT_TRUE(failed(o.output, c.test, c.message)) << o.output;
    }
}

// The knobs the fault table (selftest/e2e) holds are rows there, with their
// verdicts; these are the thresholds of the comparisons that the table does not say.
const KnobCase kKnobCases[] = {
    // Body records tolerate 11 of their 108 bytes (the AFBC test's RA24 reference); the
    // tables' references of other families, solid headers and repeat groups less.
    {"Body11", {{"aeu/corrupt_offset", "1024"}, {"aeu/corrupt_bytes", "11"}}, "aeu_kernel_afbc_test", true, ""},
    {"FormatBody", {{"aeu/corrupt_offset", "1024"}, {"aeu/corrupt_bytes", "12"}}, "aeu_kernel_formats_rgb_test", false,
     "Dumped frame content is wrong"},
    {"RepeatGroup1", {{"aeu/corrupt_offset", "1100"}, {"aeu/corrupt_bytes", "1"}}, "aeu_kernel_formats_yuv_test", false,
     "Dumped frame content is wrong"},
    // A blank source fails the tiled solid references too (the table's row: the RGB formats).
    {"BlankSourceTiled", {{"aeu/blank_source", "1"}}, "aeu_kernel_tile_solid_rgb_test", false,
     "Dumped frame content is wrong"},
    // The platform stages run and expect their own lines (the table's row: the PM
    // complete line).
    {"DropSuspendLate", {{"aeu/drop_kmsg", "zelvan_aeu_sys_pm_suspend_late"}},
     "aeu_kernel_system_pm_suspend_stream_on_test", false, "zelvan_aeu_sys_pm_suspend_late   expected!!"},
    {"DropResumeEarly", {{"aeu/drop_kmsg", "zelvan_aeu_sys_pm_resume_early"}},
     "aeu_kernel_system_pm_suspend_stream_off_test", false, "zelvan_aeu_sys_pm_resume_early   expected!!"},
};

INSTANTIATE_TEST_SUITE_P(Board, MolvidKnob, testing::ValuesIn(kKnobCases),
                         [](const testing::TestParamInfo<KnobCase> &i) { return i.param.name; });

// Every listed suite on the default board, in the time its own waits prescribe.
TEST_F(MolvidE2E, EveryListedSuitePassesInTheTimeItsWaitsTake)
{
    const Outcome o = runMolvid({}, 300);
    ASSERT_FALSE(o.hung) << o.output;
    EXPECT_EQ(o.code, 0) << o.output;
    // example 1, stability 3, afbc 1, formats 4, tile 2, power management 7, IOMMU 1.
    EXPECT_TRUE(allPassed(o.output, 19)) << o.output;
    // Two reload tests of 10 cycles, two 2 s pauses each; two system tests of three
    // stages with a 2 s pause; the suspended checks poll at most five half seconds.
    const double pauses = 2 * 10 * 2 * 2 + 2 * 3 * 2, prescribed = pauses + 5 * 0.5;
    EXPECT_LE(o.seconds, 1.2 * prescribed) << o.output;
    // The pauses are sleeps: no run is shorter.
    EXPECT_GE(o.seconds, pauses) << o.output;
}

} // namespace
