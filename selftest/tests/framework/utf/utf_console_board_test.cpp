// What the framework prints: result lines, details, summary, gated log lines,
// the fatal lines of calls outside a run, and the report file. The channel and
// the report live in the data directory, so these run only on the simulated
// board, where it is private to the test.
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "utf_run.h"

namespace
{

using utf_test::HandMadeRun;

using selftest::read_file;

// The stdout channel from a point on: every framework line lands there.
class Channel
{
  public:
    Channel() : start(read_file("/mnt/dpu/stdout.txt").size()) {}
    std::string text() const { return read_file("/mnt/dpu/stdout.txt").substr(start); }
    // Durations masked, for results timed by the clock: a loaded machine may
    // take a millisecond or more.
    std::string timed_text() const
    {
        static const std::regex duration(R"(D:\{\d+\})");
        return std::regex_replace(text(), duration, "D:{#}");
    }

  private:
    size_t start;
};

class Console : public HandMadeRun
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(zelvan_tpi_init()); }

    zelvan_utf_result make(zelvan_utf_result_status status, const char *message,
                           const char *fixture_name = nullptr, int fixture_index = 0)
    {
        zelvan_utf_result r{};
        r.suite = suite;
        r.suite_name = "alpha";
        r.test_name = "first";
        r.test_id = 0x2a;
        r.fixture_index = fixture_index;
        r.fixture_name = fixture_name;
        r.status = status;
        r.message = message;
        r.running_time = 12;
        return r;
    }
};

struct LineCase {
    zelvan_utf_result_status status;
    zelvan_tpi_uint32 mask;
    const char *line; // empty: nothing printed
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.status << " mask " << c.mask;
}

class ResultLine : public Console, public testing::WithParamInterface<LineCase>
{
};

TEST_P(ResultLine, KindWordAndMask)
{
    const LineCase c = GetParam();
    const zelvan_utf_result r = make(c.status, "msg");
    Channel channel;
    zelvan_utfp_print_result(&r, c.mask);
    EXPECT_EQ(channel.text(), c.line);
}

#define LINE(kind) kind ": S:{alpha} T:{first [0x002a]} F:{ [0x00]} D:{12} - msg\n"
INSTANTIATE_TEST_SUITE_P(
    Table, ResultLine,
    testing::Values(LineCase{ZELVAN_UTF_RESULT_PASS, 0xFD, LINE("Pass")},
                    LineCase{ZELVAN_UTF_RESULT_DEBUG, 0xFD, ""},
                    LineCase{ZELVAN_UTF_RESULT_DEBUG, 0x2, LINE("Debug")},
                    LineCase{ZELVAN_UTF_RESULT_INFO, 0xFD, LINE("Info")},
                    LineCase{ZELVAN_UTF_RESULT_WARN, 0x8, LINE("Warn")},
                    LineCase{ZELVAN_UTF_RESULT_FAIL, 0xEF, ""},
                    LineCase{ZELVAN_UTF_RESULT_FAIL, 0x10, LINE("Fail")},
                    LineCase{ZELVAN_UTF_RESULT_FATAL, 0x20, LINE("Fatal")},
                    LineCase{ZELVAN_UTF_RESULT_ABORT, 0x40, LINE("Abort")},
                    LineCase{ZELVAN_UTF_RESULT_SKIP, 0xFD, ""},
                    LineCase{ZELVAN_UTF_RESULT_SKIP, 0x100, LINE("Skip")},
                    LineCase{ZELVAN_UTF_RESULT_BENCHMARK, 0, LINE("Benchmark")},
                    LineCase{ZELVAN_UTF_RESULT_BENCHMARK_TIMING, 0, LINE("Benchmark")},
                    LineCase{ZELVAN_UTF_RESULT_UNKNOWN, 0xFFFFFFFF, ""}));
#undef LINE

TEST_F(Console, ResultLineShowsTheFixture)
{
    const zelvan_utf_result r = make(ZELVAN_UTF_RESULT_FAIL, "m", "wide", 0x1f);
    Channel channel;
    zelvan_utfp_print_result(&r, 0x10);
    EXPECT_EQ(channel.text(), "Fail: S:{alpha} T:{first [0x002a]} F:{wide [0x1f]} D:{12} - m\n");
}

TEST_F(Console, ResultsPrintAsTheyComeOnlyWithTheOption)
{
    Channel channel;
    zelvan_utf_test_warn("now");
    spec.options &= ~ZELVAN_UTFP_OPTION_PRINT_AT_ONCE;
    zelvan_utf_test_warn("later");
    EXPECT_EQ(channel.timed_text(), "Warn: S:{alpha} T:{first [0x0001]} F:{ [0x00]} D:{#} - now\n");
}

TEST_F(Console, DetailsAndSummary)
{
    spec.options &= ~ZELVAN_UTFP_OPTION_PRINT_AT_ONCE;
    zelvan_utf_test_warn("w");
    zelvan_utf_test_fail("f1");
    zelvan_utf_test_fail("f2");
    for (zelvan_utf_result *r = results->first_result; r != nullptr; r = r->next_result)
        r->running_time = 3;
    results->tests_considered = 6;
    results->tests_passed = 3;
    results->tests_skipped = 1;
    results->tests_expected_failure = 2;
    results->suites_considered = 2;
    results->suites_passed = 1;
    Channel channel;
    EXPECT_EQ(zelvan_utf_print_results(results, 0xFD), ZELVAN_UTF_RESULT_FAIL);
    const std::string sep = "=======================================================\n";
    EXPECT_EQ(channel.text(), sep + "UTF: Result Details\n" + sep +
                                  "Warn: S:{alpha} T:{first [0x0001]} F:{ [0x00]} D:{3} - w\n"
                                  "Fail: S:{alpha} T:{first [0x0001]} F:{ [0x00]} D:{3} - f1\n"
                                  "Fail: S:{alpha} T:{first [0x0001]} F:{ [0x00]} D:{3} - f2\n" +
                                  sep + "UTF: Result Summary\n" + sep +
                                  "  1    assertion Warn\n"
                                  "  2    assertions Fail\n"
                                  "\n"
                                  "  6    tests considered\n"
                                  "  3    tests passed\n"
                                  "  1    tests skipped\n"
                                  "  2    tests expected to fail\n"
                                  "  2    tests failed\n"
                                  "\n"
                                  "  2    suites considered\n"
                                  "  1    suites did not pass\n"
                                  "\n"
                                  "  Run time 0m 0s\n" +
                                  sep);
}

TEST_F(Console, SummaryOfACleanRunWithAnAbortAndResfail)
{
    spec.options |= ZELVAN_UTFP_OPTION_RESFAIL;
    results->tests_considered = results->tests_passed = 4;
    results->suites_considered = results->suites_passed = 1;
    Channel channel;
    zelvan_utf_print_result_summary(results, 0x80);
    const std::string sep = "=======================================================\n";
    const std::string clean = "  All assertions passed\n\n  All 4 tests passed\n\n"
                              "  All 1 suites passed\n\n  Run time 0m 0s\n";
    EXPECT_EQ(channel.text(), sep + "UTF: Result Summary\n" + sep +
                                  "WARNING: Resfail enabled, tests may fail but must not\ncrash or "
                                  "cause the program to otherwise lock up\n" +
                                  sep + clean + sep);

    // Only an abort: counted instead of "All assertions passed", with the warning.
    spec.options &= ~ZELVAN_UTFP_OPTION_RESFAIL;
    zelvan_utf_catch([](void *) { zelvan_utf_abort(); }, nullptr); // expected, not recorded
    zelvan_utf_test_abort();
    Channel after;
    zelvan_utf_print_result_summary(results, 0x80);
    const std::string text = after.text();
    EXPECT_NE(text.find("  1    assertion Abort\n\n  All 4 tests passed\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n[UTF EXPECTED ABORT]\n*WARNING* if you find your job has expired"),
              std::string::npos);
    EXPECT_NE(text.find("Please disregard any output beyond this statement.\n" + sep),
              std::string::npos);

    // Without the summary bit nothing at all.
    Channel none;
    zelvan_utf_print_result_summary(results, 0x7F);
    EXPECT_EQ(none.text(), "");
}

TEST_F(Console, SilentShowsNoResultLines)
{
    zelvan_utf_test_fail("hidden");
    spec.log_mask = 0x80;
    Channel channel;
    zelvan_utf_print_results(results, spec.log_mask);
    const std::string text = channel.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    EXPECT_NE(text.find("UTF: Result Summary\n"), std::string::npos);
}

TEST_F(Console, StatisticsLineOfAConsolidatedBenchmark)
{
    results->benchmark_repeats = 4;
    spec.options &= ~ZELVAN_UTFP_OPTION_PRINT_AT_ONCE;
    for (float v : {4.0f, 1.0f, 3.0f, 2.0f})
        zelvan_utf_test_log_benchmark(v, "s", ZELVAN_UTF_BENCH_LOW_GOOD);
    Channel channel;
    zelvan_utfp_consolidate_benchmarks(results);
    // stdev = sqrt(5/3) over the four samples, 51.6% of the mean.
    EXPECT_EQ(channel.text(), "Statistics for test 'first': min=1.000000 median=2.500000 "
                              "max=4.000000 mean=2.500000 stdev=1.290994 (51.6%)\n");
}

TEST_F(Console, LogLevelsFollowTheMask)
{
    Channel channel;
    spec.log_mask = 0xFD;
    zelvan_utf_logdbg("debug %d\n", 1);
    zelvan_utf_loginf("info %d\n", 1);
    spec.log_mask = 0x2;
    zelvan_utf_logdbg("debug %d\n", 2);
    zelvan_utf_loginf("info %d\n", 2);
    zelvan_utf_log("log\n");
    zelvan_utf_logerr("err\n");
    EXPECT_EQ(channel.text(), "info 1\ndebug 2\nlog\nerr\n");
}

TEST_F(Console, MessageFailuresAreLogged)
{
    Channel channel;
    zelvan_utf_test_fail(zelvan_utf_dsprintf("%e", 1.0));
    const std::string long_text(1500, 'x');
    zelvan_utf_dsprintf("%s", long_text.c_str());
    EXPECT_EQ(channel.timed_text(), "UTF: Bad format dsprintf format %e\n"
                              "UTF: Null message (bad format string or allocation failure?)\n"
                              "Fail: S:{alpha} T:{first [0x0001]} F:{ [0x00]} D:{#} - \n"
                              "UTF: Truncated dsprintf message %s\n");
}

TEST_F(Console, RegistrationMessages)
{
    zelvan_utf_suite *s =
        zelvan_utf_create_suite(&suite_pool, "reg", 1, nullptr, nullptr, results, nullptr);
    Channel channel;
    zelvan_utf_add_test(s, 0xF0000000, "reserved", nullptr);
    zelvan_utf_add_test(s, 1, "QA_x", nullptr);
    zelvan_utf_add_test(s, 1, "other", nullptr);
    zelvan_utf_add_test(s, 2, "QA_x", nullptr);
    EXPECT_EQ(channel.text(), "UTF: Test ID in reserved range [0xf0000000]\n"
                              "UTF: Test Name in reserved space [QA_x]\n"
                              "UTF: Duplicate Test ID 1 / 0x000001\n"
                              "UTF: Test Name in reserved space [QA_x]\n"
                              "UTF: Duplicate Test Name QA_x\n");
}

TEST_F(Console, ThreadWarningOnceForEndingChecksOffTheJumpThread)
{
    Channel channel;
    std::thread([] {
        ZELVAN_UTF_ASSERT(true, "");
        ZELVAN_UTF_ASSERT_EQ(1, 2, "");
    }).join();
    const std::string warning = "UTF: [BAD EXCEPTION MACRO] Warning UTF exception throwing "
                                "assertion used from non-main thread\n";
    const std::string text = channel.text();
    EXPECT_EQ(text.find(warning), 0u) << text;
    EXPECT_EQ(text.find(warning, 1), std::string::npos) << text;
}

struct OutsideText {
    const char *name;
    void (*call)();
    const char *text;
};

void PrintTo(const OutsideText &c, std::ostream *os)
{
    *os << c.name;
}

class OutsideSuiteText : public testing::TestWithParam<OutsideText>
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(zelvan_tpi_init()); }
};

TEST_P(OutsideSuiteText, NamesTheCall)
{
    const OutsideText c = GetParam();
    Channel channel;
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), "");
    EXPECT_EQ(channel.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OutsideSuiteText,
    testing::Values(OutsideText{"fail", [] { zelvan_utf_test_fail("f"); },
                                "UTF: Fatal error; failure outside suite\n"},
                    OutsideText{"pass", [] { zelvan_utf_test_pass("p"); },
                                "UTF: Fatal error; explicit pass outside suite\n"},
                    OutsideText{"skip_msg", [] { zelvan_utf_test_skip_msg("s"); },
                                "UTF: Fatal error; test skipped with a message outside suite\n"},
                    OutsideText{"loginf", [] { zelvan_utf_loginf("i"); },
                                "UTF: Fatal error; information logged outside suite\n"},
                    OutsideText{"logdbg", [] { zelvan_utf_logdbg("d"); },
                                "UTF: Fatal error; debug message logged outside suite\n"},
                    OutsideText{"catch", [] { zelvan_utf_catch([](void *) {}, nullptr); },
                                "UTF: Fatal error; catch outside suite\n"},
                    OutsideText{"dsprintf", [] { zelvan_utf_dsprintf("x"); },
                                "UTF: Fatal error; dsprintf outside suite\n"}),
    [](const testing::TestParamInfo<OutsideText> &info) { return std::string(info.param.name); });

TEST_F(OutsideSuiteText, AbortOutsideASuiteAborts)
{
    Channel channel;
    EXPECT_DEATH(zelvan_utf_abort(), "");
    EXPECT_EQ(channel.text(), "UTF: Fatal error; abort caught outside suite\n");
}

// The report file.

TEST_F(Console, ReportIsWrittenIntoTheDataDirectory)
{
    spec.xml_report_name = "utf_report.xml";
    zelvan_utf_test_fail("bad <thing>");
    results->tests_considered = 1;
    EXPECT_EQ(zelvan_utf_xml_report(results), ZELVAN_UTF_RESULT_PASS);
    const std::string text = read_file("/mnt/dpu/utf_report.xml");
    xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "r.xml", nullptr,
                                XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << text;
    EXPECT_NE(text.find("<![CDATA[ bad <thing> ]]>"), std::string::npos);
    xmlFreeDoc(doc);
}

TEST_F(Console, ReportThatCannotBeWrittenRaisesTheStatus)
{
    spec.xml_report_name = "no-such-directory/report.xml";
    zelvan_utf_test_pass("fine");
    Channel channel;
    EXPECT_EQ(zelvan_utf_print_results(results, 0), ZELVAN_UTF_RESULT_FATAL);
    EXPECT_NE(channel.text().find("UTF: Failed to open XML report "
                                  "\"no-such-directory/report.xml\"\n"),
              std::string::npos)
        << channel.text();
}

} // namespace
