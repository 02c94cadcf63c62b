// tarnis runs for the end-to-end checks: the named tests of "kernel_integration"
// with their verdict lines shown and a JUnit report, and the verdicts expected.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnis_run.h"

namespace tarnis_e2e
{

inline const std::string suite = "kernel_integration";
inline const std::string report = "/mnt/dpu/tarnis_report.xml";

inline Outcome run_tarnis(const std::vector<std::string> &args, int timeout_s = 240,
                   const std::vector<std::string> &env = {})
{
    return run(TARNIS_PATH, args, timeout_s, env);
}

// The performance test composes 1500 frames: in the smallest mode the board spends
// a fraction of the time on them, so a loaded machine still delivers every event
// in time. The test is the same in any mode.
inline bool small_mode(const std::vector<std::string> &tests)
{
    return tests.size() == 1 && tests[0] == "test_performance_complex_scenes";
}

// Runs the named tests with their verdict lines shown and a JUnit report; `options`
// go before the framework's (tarnis's own, such as "--display=1").
inline Outcome run_tests(const std::vector<std::string> &tests, int timeout_s = 240,
                         const std::vector<std::string> &options = {})
{
    std::string list;
    for (const std::string &t : tests)
        list += (list.empty() ? "" : "|") + t;
    unlink(report.c_str());
    std::vector<std::string> env;
    if (small_mode(tests))
        env.push_back("ZELVANDP_USE_SMALL_MODE=zelvandp0");
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--suite=" + suite, "--test-list=" + list, "-p", "-f", "-t", "-k",
                             "--xml_report_name=tarnis_report.xml"});
    return run_tarnis(args, timeout_s, env);
}

inline void expect_all_pass(const Outcome &o, const std::vector<std::string> &tests)
{
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.code, 0) << o.output;
    for (const std::string &t : tests) {
        EXPECT_TRUE(has_line(o.output, "Pass", suite, t)) << t << "\n" << o.output;
        EXPECT_FALSE(has_line(o.output, "Fail", suite, t)) << t << "\n" << o.output;
        EXPECT_FALSE(has_line(o.output, "Fatal", suite, t)) << t << "\n" << o.output;
    }
}

struct PassCase {
    const char *name;
    std::vector<std::string> tests;
};

inline void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace tarnis_e2e
