// Result levels, expectations, skips, benchmarks, guarded calls and aborts, as a
// running test sees them.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "utf_run.h"

namespace
{

using utf_test::HandMadeRun;
using utf_test::RecordedResult;
using utf_test::run_body;

// Calls the logging, expectation, skip, benchmark and abort functions and checks what they leave
// behind. HandMadeRun's SetUp makes test "first" of suite "alpha" the running one, so a call
// changes suite->status or suite->expected_status and may append to results, which recorded()
// reads back in list order. Calls that leave a body by jumping are wrapped in zelvan_utf_catch or
// run_body, which give the jump a place to land. The outside-suite tests at the end do without
// that fixture, because they need zelvan_utfp_current_suite to be null, and they make their calls
// in death-test child processes.
class ResultInterface : public HandMadeRun
{
};

TEST_F(ResultInterface, EachLevelRaisesTheStatusAndIsRecorded)
{
    // start() left the status at UNKNOWN, so even a debug message raises it.
    zelvan_utf_test_debug("d");
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_DEBUG);
    zelvan_utf_test_warn("w");
    zelvan_utf_test_info("i"); // a lower level never lowers the status
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_WARN);
    zelvan_utf_test_fail("f");
    zelvan_utf_test_fatal("x");
    // A NULL text is recorded as "(explicit pass)", and a pass after a fatal leaves the status at
    // FATAL.
    zelvan_utf_test_pass(nullptr);
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FATAL);
    // Records keep the order of the calls, not the rank of their levels. The test name and fixture
    // index come from what start() set.
    const std::vector<RecordedResult> expected{
        {ZELVAN_UTF_RESULT_DEBUG, "d", "first", 0},
        {ZELVAN_UTF_RESULT_WARN, "w", "first", 0},
        {ZELVAN_UTF_RESULT_INFO, "i", "first", 0},
        {ZELVAN_UTF_RESULT_FAIL, "f", "first", 0},
        {ZELVAN_UTF_RESULT_FATAL, "x", "first", 0},
        {ZELVAN_UTF_RESULT_PASS, "(explicit pass)", "first", 0},
    };
    EXPECT_EQ(recorded(), expected);
    // The counts are indexed by level, so a level that was not used stays at 0.
    EXPECT_EQ(results->message_counts[ZELVAN_UTF_RESULT_PASS], 1u);
    EXPECT_EQ(results->message_counts[ZELVAN_UTF_RESULT_FAIL], 1u);
    EXPECT_EQ(results->message_counts[ZELVAN_UTF_RESULT_ABORT], 0u);
}

TEST_F(ResultInterface, ResultCarriesTheRunningTestAndFixture)
{
    // Test 2 and fixture 3 differ from what SetUp chose, so a stale value would show. The fixture
    // name has to be set afterwards, because start() clears it.
    start(suite, suite->first_test->next_test, 3);
    zelvan_utf_set_suite_fixture_name("wide");
    zelvan_utf_test_warn("late");
    const zelvan_utf_result *r = results->first_result;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->suite, suite);
    EXPECT_STREQ(r->suite_name, "alpha");
    EXPECT_STREQ(r->test_name, "second");
    EXPECT_EQ(r->test_id, 2u);
    EXPECT_EQ(r->fixture_index, 3);
    // The fixture name is copied: the suite's is cleared before the next run.
    ASSERT_NE(r->fixture_name, nullptr);
    EXPECT_STREQ(r->fixture_name, "wide");
    EXPECT_NE(r->fixture_name, suite->fixture_name);
    // A plain message has no measurement; its benchmark fields hold these defaults.
    EXPECT_EQ(r->type, ZELVAN_UTF_BENCH_HIGH_GOOD);
    EXPECT_EQ(r->count, 0.0f);
    // start() has just stamped this test's start_time, so little time has passed. The clock is
    // real, hence a bound and not an exact value.
    EXPECT_LT(r->running_time, 1000u);
    zelvan_utf_test_warn(nullptr); // a NULL message becomes an empty text
    EXPECT_STREQ(results->last_result->message, "");
}

TEST_F(ResultInterface, ExpectedLevelOnlyRaisesTheStatus)
{
    // The expectation must be set before the failure. The matching FAIL then raises the status but
    // leaves no record, while the WARN, which does not match, is recorded and is too low to change
    // the status.
    zelvan_utf_test_expect_fail();
    zelvan_utf_test_fail("expected");
    zelvan_utf_test_warn("still recorded");
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(suite->expected_status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(recorded(), (std::vector<RecordedResult>{
                              {ZELVAN_UTF_RESULT_WARN, "still recorded", "first", 0}}));
    // Expecting a pass resets the expectation to UNKNOWN, so the same level that was held back
    // above is recorded again.
    zelvan_utf_test_expect_pass();
    EXPECT_EQ(suite->expected_status, ZELVAN_UTF_RESULT_UNKNOWN);
    zelvan_utf_test_fail("now recorded");
    EXPECT_EQ(results->last_result->status, ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(ResultInterface, ExpectationCallsSetTheirLevel)
{
    // Expecting a pass maps to UNKNOWN, not PASS. It stands last so that it also shows a set
    // expectation being replaced by none.
    const std::vector<std::pair<void (*)(), zelvan_utf_result_status>> calls{
        {zelvan_utf_test_expect_warn, ZELVAN_UTF_RESULT_WARN},
        {zelvan_utf_test_expect_fail, ZELVAN_UTF_RESULT_FAIL},
        {zelvan_utf_test_expect_fatal, ZELVAN_UTF_RESULT_FATAL},
        {zelvan_utf_test_expect_abort, ZELVAN_UTF_RESULT_ABORT},
        {zelvan_utf_test_expect_pass, ZELVAN_UTF_RESULT_UNKNOWN},
    };
    for (const auto &[call, level] : calls) {
        call();
        EXPECT_EQ(suite->expected_status, level);
    }
    // Setting an expectation is not itself a result.
    EXPECT_EQ(results->first_result, nullptr);
}

// The suite status just before the skip and the one that must hold just after it.
struct SkipCase {
    zelvan_utf_result_status before;
    zelvan_utf_result_status after;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const SkipCase &c, std::ostream *os)
{
    *os << c.before << " -> " << c.after;
}

// HandMadeRun already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Skip : public HandMadeRun, public testing::WithParamInterface<SkipCase>
{
};

TEST_P(Skip, NeverHidesAFailure)
{
    const SkipCase c = GetParam();
    // Levels below PASS are not logged, so such a case meets the skip with the UNKNOWN status that
    // start() set.
    if (c.before >= ZELVAN_UTF_RESULT_PASS)
        zelvan_utfp_test_log_result("before", c.before);
    zelvan_utf_test_skip_msg("no device");
    EXPECT_EQ(suite->status, c.after);
    // The skip is recorded in every case, even where the status stays at the earlier failure.
    const zelvan_utf_result *last = results->last_result;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status, ZELVAN_UTF_RESULT_SKIP);
    EXPECT_STREQ(last->message, "Test skipped: no device");
}

// Up to WARN the skip takes over the status; from FAIL upwards the status stands. So WARN becomes
// SKIP, but FAIL remains FAIL.
INSTANTIATE_TEST_SUITE_P(
    Levels, Skip,
    testing::Values(SkipCase{ZELVAN_UTF_RESULT_UNKNOWN, ZELVAN_UTF_RESULT_SKIP},
                    SkipCase{ZELVAN_UTF_RESULT_PASS, ZELVAN_UTF_RESULT_SKIP},
                    SkipCase{ZELVAN_UTF_RESULT_WARN, ZELVAN_UTF_RESULT_SKIP},
                    SkipCase{ZELVAN_UTF_RESULT_FAIL, ZELVAN_UTF_RESULT_FAIL},
                    SkipCase{ZELVAN_UTF_RESULT_FATAL, ZELVAN_UTF_RESULT_FATAL},
                    SkipCase{ZELVAN_UTF_RESULT_ABORT, ZELVAN_UTF_RESULT_ABORT}));

TEST_F(ResultInterface, SkipClearsTheExpectation)
{
    // The expected warning never arrives. The skip drops the expectation, so the test ends as SKIP
    // with nothing left to match.
    zelvan_utf_test_expect_warn();
    zelvan_utf_test_skip();
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_SKIP);
    EXPECT_EQ(suite->expected_status, ZELVAN_UTF_RESULT_UNKNOWN);
    // Without a reason the text has no colon or trailing part, unlike that of
    // zelvan_utf_test_skip_msg.
    EXPECT_STREQ(results->last_result->message, "Test skipped");
}

TEST_F(ResultInterface, SkipAfterAnExpectedFailureKeepsTheExpectation)
{
    // The failure was expected, so it is not recorded; the skip must not turn it
    // into an unrecorded failing verdict.
    zelvan_utf_test_expect_fail();
    zelvan_utf_test_fail("expected");
    zelvan_utf_test_skip();
    // Status and expectation are still equal, so the expected failure can be matched as if there
    // had been no skip.
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(suite->expected_status, ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(ResultInterface, BenchmarkValueLeavesTheStatus)
{
    zelvan_utf_test_log_benchmark(2.5f, "ms", ZELVAN_UTF_BENCH_LOW_GOOD);
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_UNKNOWN);
    const zelvan_utf_result *r = results->first_result;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, ZELVAN_UTF_RESULT_BENCHMARK);
    // The value is printed with six decimals and the type as the enum's number, so renumbering the
    // benchmark types changes this text.
    EXPECT_STREQ(r->message, "Count: 2.500000, Units: \"ms\", Type: 0");
    // 2.5 has an exact float representation, so plain equality holds.
    EXPECT_EQ(r->count, 2.5f);
    EXPECT_EQ(r->type, ZELVAN_UTF_BENCH_LOW_GOOD);
}

TEST_F(ResultInterface, ExternalResultIsCopied)
{
    // A writable array, so that the text can be changed after the call. A record that kept the
    // pointer would read "Xransient".
    char text[] = "transient";
    zelvan_utfp_test_log_result_external(text, ZELVAN_UTF_RESULT_INFO);
    text[0] = 'X';
    EXPECT_STREQ(results->first_result->message, "transient");
}

TEST_F(ResultInterface, LostRecordStillCountsForTheRun)
{
    // The cap lies just above the allocations already made, so the record cannot be completed and
    // nothing is linked into the list. The message count is still raised.
    results->pool.max_allocations = static_cast<int32_t>(results->pool.allocations + 1);
    zelvan_utf_test_fail("lost");
    // The tight cap covers just the one call above, not the printing below.
    results->pool.max_allocations = -1;
    EXPECT_EQ(results->first_result, nullptr);
    EXPECT_EQ(results->message_counts[ZELVAN_UTF_RESULT_FAIL], 1u);
    // The run's status must not read as a pass.
    EXPECT_EQ(zelvan_utf_print_result_details(results, 0), ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(ResultInterface, DetailsGiveTheWorstLevel)
{
    // A missing result set is reported as FATAL, not as an empty, passing run.
    EXPECT_EQ(zelvan_utf_print_result_details(nullptr, 0), ZELVAN_UTF_RESULT_FATAL);
    zelvan_utf_test_skip();
    zelvan_utf_test_log_benchmark(1.0f, "s", ZELVAN_UTF_BENCH_HIGH_GOOD);
    // Skips and benchmark values never bring it below PASS.
    EXPECT_EQ(zelvan_utf_print_result_details(results, 0), ZELVAN_UTF_RESULT_PASS);
    zelvan_utf_test_warn("w");
    EXPECT_EQ(zelvan_utf_print_result_details(results, 0), ZELVAN_UTF_RESULT_WARN);
    // Logs the ABORT level and returns, so the body goes on; zelvan_utf_abort, used further down,
    // does not return to its caller.
    zelvan_utf_test_abort();
    EXPECT_EQ(zelvan_utf_print_results(results, 0), ZELVAN_UTF_RESULT_ABORT);
}

// Guarded calls and aborts.

int handler_calls = 0;
// The cookie of the latest handler call. It is a global because the handler is a plain function
// pointer and cannot capture anything.
void *handler_cookie = nullptr;
// Returns normally, so what follows the abort is left to the framework.
void count_abort(void *cookie)
{
    ++handler_calls;
    handler_cookie = cookie;
}

void aborts(void *)
{
    zelvan_utf_abort();
}
void returns(void *) {}
// The failed check ends the function by a jump, not by a return, and records FAIL instead of
// ABORT.
void fails_ending(void *)
{
    ZELVAN_UTF_ASSERT_EQ(1, 2, "inside");
}
// Leaves a recorded failure behind before aborting, to show that catching the abort does not wipe
// it out.
void fails_then_aborts(void *)
{
    zelvan_utf_test_fail("before abort");
    zelvan_utf_abort();
}

class Catch : public HandMadeRun
{
};

TEST_F(Catch, ExpectedAbortIsForgotten)
{
    zelvan_utf_test_warn("earlier");
    // True means that the call ended through the jump point instead of returning.
    EXPECT_TRUE(zelvan_utf_catch(aborts, nullptr));
    // The status goes back to the WARN from before the call, not to ABORT or UNKNOWN.
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_WARN);
    EXPECT_EQ(suite->expected_status, ZELVAN_UTF_RESULT_UNKNOWN);
    EXPECT_EQ(recorded().size(), 1u); // the abort was expected: not recorded
    // The flag is set even for an expected abort, although no abort record exists.
    EXPECT_TRUE(results->has_abort_tests);
}

TEST_F(Catch, ReturningCallGivesFalseAndRestoresTheJumpPoint)
{
    // Set to something other than UNKNOWN, so that restoring the old value can be told from merely
    // clearing it.
    suite->expected_status = ZELVAN_UTF_RESULT_FAIL;
    const zelvan_tpi_uint32 owner = suite->jump_thread;
    EXPECT_FALSE(zelvan_utf_catch(returns, nullptr));
    EXPECT_EQ(suite->expected_status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(suite->jump_thread, owner);
    // An ending check after the call comes back to the outer jump point.
    EXPECT_TRUE(run_body(suite, [](zelvan_utf_suite *) {
        // The inner call sets its own jump point in the same suite. If the outer one were not put
        // back, the assertion below would jump into a frame that has already returned.
        zelvan_utf_catch(returns, nullptr);
        ZELVAN_UTF_ASSERT(0, "outer");
        ADD_FAILURE() << "an ending check returned";
    }));
}

TEST_F(Catch, FailureInsideStands)
{
    // An ending check also gives true. Its FAIL does not match an expected abort, so it is
    // recorded and the status stays.
    EXPECT_TRUE(zelvan_utf_catch(fails_ending, nullptr));
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(results->first_result->status, ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(Catch, FailureBeforeTheAbortStands)
{
    EXPECT_TRUE(zelvan_utf_catch(fails_then_aborts, nullptr));
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
}

// The worse of the two levels wins: FATAL from before the call outranks the FAIL raised inside it.
TEST_F(Catch, WorseStatusBeforeTheCallIsKept)
{
    zelvan_utf_test_fatal("earlier");
    EXPECT_TRUE(zelvan_utf_catch(fails_ending, nullptr));
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FATAL);
}

TEST_F(Catch, UnexpectedAbortRecordsAndCallsTheHandler)
{
    // The counter is shared by several tests, so each one that reads it starts from zero.
    handler_calls = 0;
    int cookie = 0;
    EXPECT_TRUE(run_body(suite, [](zelvan_utf_suite *) {
        // The lambda must convert to a function pointer and so captures nothing; it reaches the
        // suite through the global. Passing the suite as cookie lets the test see that the handler
        // gets it unchanged.
        zelvan_utf_register_abort_handler(count_abort, zelvan_utfp_current_suite);
        zelvan_utf_abort();
    }));
    (void)cookie;
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(handler_cookie, suite);
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_ABORT);
    EXPECT_TRUE(results->has_abort_tests);
    EXPECT_EQ(recorded(), (std::vector<RecordedResult>{{ZELVAN_UTF_RESULT_ABORT, "", "first", 0}}));
}

TEST_F(Catch, AbortWhileAFailureIsExpectedIsThatFailure)
{
    handler_calls = 0;
    suite->expected_status = ZELVAN_UTF_RESULT_FAIL;
    // Registered although it must not run: a count of 0 then means that it was passed over, not
    // that there was no handler.
    zelvan_utf_register_abort_handler(count_abort, nullptr);
    EXPECT_TRUE(run_body(suite, [](zelvan_utf_suite *) { zelvan_utf_abort(); }));
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(handler_calls, 0);
    // The abort is treated as the expected FAIL throughout, so it does not mark the run as having
    // aborted tests.
    EXPECT_FALSE(results->has_abort_tests);
    EXPECT_EQ(results->first_result, nullptr); // the expected failure is not recorded
}

using CatchDeathTest = Catch;

TEST_F(CatchDeathTest, AbortFromAnotherThreadEndsTheProcess)
{
    // The jump point belongs to the thread stored in jump_thread, and jumping to it from another
    // thread would be undefined. The thread is started inside the statement so that it exists in
    // the death test's child process.
    EXPECT_DEATH(
        {
            std::thread t([] { zelvan_utf_abort(); });
            t.join();
        },
        "");
}

// Calls that need a running suite.

struct OutsideCall {
    // Also used as the test's name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    void (*call)();
};

void PrintTo(const OutsideCall &c, std::ostream *os)
{
    *os << c.name;
}

// Not derived from HandMadeRun, whose SetUp would make a suite current. GoogleTest runs suites
// named with the DeathTest ending before the others.
class OutsideSuiteDeathTest : public testing::TestWithParam<OutsideCall>
{
};

TEST_P(OutsideSuiteDeathTest, ExitsWithStatusOne)
{
    // With a suite still current the calls would work on it instead of exiting. HandMadeRun's
    // TearDown clears the pointer for this.
    ASSERT_EQ(zelvan_utfp_current_suite, nullptr);
    // Asks for a normal exit with code 1, so a call that returns or dies by a signal fails the
    // test.
    EXPECT_EXIT(GetParam().call(), testing::ExitedWithCode(1), "");
}

// The "catch" case passes a function that does nothing, so the exit has to come from
// zelvan_utf_catch itself.
INSTANTIATE_TEST_SUITE_P(
    Calls, OutsideSuiteDeathTest,
    testing::Values(OutsideCall{"pass", [] { zelvan_utf_test_pass("p"); }},
                    OutsideCall{"debug", [] { zelvan_utf_test_debug("d"); }},
                    OutsideCall{"info", [] { zelvan_utf_test_info("i"); }},
                    OutsideCall{"warn", [] { zelvan_utf_test_warn("w"); }},
                    OutsideCall{"fail", [] { zelvan_utf_test_fail("f"); }},
                    OutsideCall{"fatal", [] { zelvan_utf_test_fatal("x"); }},
                    OutsideCall{"abort", [] { zelvan_utf_test_abort(); }},
                    OutsideCall{"skip", [] { zelvan_utf_test_skip(); }},
                    OutsideCall{"skip_msg", [] { zelvan_utf_test_skip_msg("s"); }},
                    OutsideCall{"expect_pass", [] { zelvan_utf_test_expect_pass(); }},
                    OutsideCall{"expect_warn", [] { zelvan_utf_test_expect_warn(); }},
                    OutsideCall{"expect_fail", [] { zelvan_utf_test_expect_fail(); }},
                    OutsideCall{"expect_fatal", [] { zelvan_utf_test_expect_fatal(); }},
                    OutsideCall{"expect_abort", [] { zelvan_utf_test_expect_abort(); }},
                    OutsideCall{"benchmark",
                                [] {
                                    zelvan_utf_test_log_benchmark(1.0f, "s",
                                                                  ZELVAN_UTF_BENCH_LOW_GOOD);
                                }},
                    OutsideCall{"catch", [] { zelvan_utf_catch(returns, nullptr); }},
                    OutsideCall{"logdbg", [] { zelvan_utf_logdbg("d"); }},
                    OutsideCall{"loginf", [] { zelvan_utf_loginf("i"); }},
                    OutsideCall{"dsprintf", [] { zelvan_utf_dsprintf("x"); }},
                    OutsideCall{"dsprintf_not_silent", [] { zelvan_utf_dsprintf_not_silent("x"); }},
                    OutsideCall{"string_starts_with",
                                [] { zelvan_utf_assert_string_starts_with("a", "a", "f", 1); }},
                    OutsideCall{"register_abort_handler",
                                [] { zelvan_utf_register_abort_handler(count_abort, nullptr); }},
                    OutsideCall{"failing_check", [] { ZELVAN_UTF_CHECK(false, "x"); }}),
    [](const testing::TestParamInfo<OutsideCall> &info) { return std::string(info.param.name); });

TEST(OutsideSuiteDeathTest, AbortCallAbortsTheProcess)
{
    // Death here may be a signal or a nonzero exit, which is looser than the exact status asked of
    // the table's calls.
    EXPECT_DEATH(zelvan_utf_abort(), "");
}

// Plain log lines and passing checks need no running suite: they return, where a
// call that needs one ends the process with status 1 (the table above).
TEST(OutsideSuiteDeathTest, LogLinesAndPassingChecksReturn)
{
    // Code 7 is reached only when all the calls before _exit have returned, and it cannot be
    // confused with the framework's exit status 1.
    EXPECT_EXIT(
        {
            zelvan_utf_log("plain %d\n", 1);
            zelvan_utf_logerr("error %s\n", "line");
            ZELVAN_UTF_CHECK(true, "holds");
            ZELVAN_UTF_CHECK_EQ(1, 1, "holds");
            _exit(7);
        },
        testing::ExitedWithCode(7), "");
}

} // namespace
