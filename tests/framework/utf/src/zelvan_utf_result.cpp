// The calls with which a running test reports results, skips, expectations,
// benchmark values and guarded calls.
#include <csetjmp>
#include <cstring>

#include "zelvan_utf_private.h"

// Lets a running test report into the current suite, held in one global pointer that is checked
// before anything is reported. Ordinary results pass through one logging routine, which raises the
// suite's status and appends an entry to its result set; benchmarks append directly and leave the
// status alone. An expectation stored in the suite changes how a later result of that level is
// logged. Guarded calls swap in their own jump point and expectation, then restore both and work
// out the status from what was recorded meanwhile. One global lock covers these changes to the
// suite and its results.
zelvan_utf_suite *zelvan_utfp_current_suite = nullptr;
// Initialised statically, so it can be locked without any setup call. It is not recursive: code
// holding it must not call a function here that locks it again.
zelvan_tpi_mutex zelvan_utfp_current_suite_lock = PTHREAD_MUTEX_INITIALIZER;

namespace
{

zelvan_utf_suite *running_suite(const char *outside_text)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr)
        zelvan_utfp_fatal_outside_suite(outside_text);
    return suite;
}

// The returned suite is dropped because only the check matters here; the logging routine reads the
// global again and uses it without a null test.
void log_level(const char *outside_text, const char *message, zelvan_utf_result_status status)
{
    running_suite(outside_text);
    zelvan_utfp_test_log_result(message, status);
}

// Holds one level at a time, so a later call replaces the earlier expectation.
void set_expectation(const char *outside_text, zelvan_utf_result_status expected)
{
    zelvan_utf_suite *suite = running_suite(outside_text);
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    suite->expected_status = expected;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
}

void skip_with(zelvan_utf_suite *suite, const char *message)
{
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    // A skip does not hide a failure already logged: the recorded FAIL and the
    // verdict must agree.
    if (suite->status < ZELVAN_UTF_RESULT_FAIL) {
        // Assigned rather than raised, so the skip replaces whatever level below FAIL stood here.
        // Clearing the expectation drops one set earlier in the test.
        suite->status = ZELVAN_UTF_RESULT_SKIP;
        suite->expected_status = ZELVAN_UTF_RESULT_UNKNOWN;
    }
    // Released before logging, since the logging routine takes the same lock.
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    zelvan_utfp_test_log_result(message, ZELVAN_UTF_RESULT_SKIP);
}

// Runs func under a fresh jump point; 1 when it came back through it. Kept apart
// so that no local of the caller is live across the setjmp.
__attribute__((noinline)) int call_guarded(zelvan_utf_suite *suite, zelvan_utf_catch_func func,
                                           void *user_data)
{
    // Returns 0 on the direct call and nonzero when a jump lands here. func must run inside this
    // function, because the jump point is valid only while this frame exists.
    if (setjmp(suite->jump_dest) != 0)
        return 1;
    func(user_data);
    return 0;
}

// The worst level this suite recorded after `mark` (all of the list for NULL).
zelvan_utf_result_status worst_recorded_since(const zelvan_utf_result_set *results,
                                              const zelvan_utf_result *mark,
                                              const zelvan_utf_suite *suite)
{
    zelvan_utf_result_status worst = ZELVAN_UTF_RESULT_UNKNOWN;
    for (const zelvan_utf_result *r = mark != nullptr ? mark->next_result : results->first_result;
         r != nullptr; r = r->next_result) {
        // The list can hold entries of other suites, which are passed over, as are levels below
        // PASS. With nothing left to count the result stays UNKNOWN.
        if (r->suite == suite && r->status >= ZELVAN_UTF_RESULT_PASS && r->status > worst)
            worst = r->status;
    }
    return worst;
}

} // namespace

// Needs a current suite and the lock not held by the caller. The status only ever rises here, so a
// milder result after a worse one is recorded without softening it.
void zelvan_utfp_test_log_result(const char *message, zelvan_utf_result_status status)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    if (status > suite->status)
        suite->status = status;
    // A result at exactly the expected level only raises the status; the verdict
    // reports it.
    if (status != suite->expected_status)
        zelvan_utf_add_result(suite->results, suite, suite->this_test,
                              static_cast<int>(suite->fixture_index), status, message, 0.0f,
                              ZELVAN_UTF_BENCH_HIGH_GOOD);
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
}

void zelvan_utfp_test_log_result_external(const char *message, zelvan_utf_result_status status)
{
    // Formatting through "%s" keeps percent signs in the caller's text literal.
    zelvan_utfp_test_log_result(zelvan_utf_dsprintf("%s", message), status);
}

void zelvan_utf_test_pass(const char *message)
{
    log_level("UTF: Fatal error; explicit pass outside suite\n",
              message != nullptr ? message : "(explicit pass)", ZELVAN_UTF_RESULT_PASS);
}

void zelvan_utf_test_debug(const char *message)
{
    log_level("UTF: Fatal error; debug message outside suite\n", message, ZELVAN_UTF_RESULT_DEBUG);
}

void zelvan_utf_test_info(const char *message)
{
    log_level("UTF: Fatal error; information outside suite\n", message, ZELVAN_UTF_RESULT_INFO);
}

void zelvan_utf_test_warn(const char *message)
{
    log_level("UTF: Fatal error; warning outside suite\n", message, ZELVAN_UTF_RESULT_WARN);
}

void zelvan_utf_test_fail(const char *message)
{
    log_level("UTF: Fatal error; failure outside suite\n", message, ZELVAN_UTF_RESULT_FAIL);
}

void zelvan_utf_test_fatal(const char *message)
{
    log_level("UTF: Fatal error; fatal error outside suite\n", message, ZELVAN_UTF_RESULT_FATAL);
}

void zelvan_utf_test_abort(void)
{
    zelvan_utf_suite *suite = running_suite("UTF: Fatal error; abort outside suite\n");
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    // Marks the whole result set, even when the abort is an expected one and so gets no entry of
    // its own.
    suite->results->has_abort_tests = 1;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    zelvan_utfp_test_log_result("", ZELVAN_UTF_RESULT_ABORT);
}

void zelvan_utf_test_skip(void)
{
    zelvan_utf_suite *suite = running_suite("UTF: Fatal error; test skipped outside suite\n");
    skip_with(suite, "Test skipped");
}

void zelvan_utf_test_skip_msg(const char *message)
{
    zelvan_utf_suite *suite =
        running_suite("UTF: Fatal error; test skipped with a message outside suite\n");
    skip_with(suite, zelvan_utf_dsprintf("Test skipped: %s", message));
}

void zelvan_utf_test_expect_pass(void)
{
    // UNKNOWN stands for no particular expected level, so this withdraws an earlier expectation.
    set_expectation("UTF: Fatal error; pass expected outside suite\n", ZELVAN_UTF_RESULT_UNKNOWN);
}

void zelvan_utf_test_expect_warn(void)
{
    set_expectation("UTF: Fatal error; warning expected outside suite\n", ZELVAN_UTF_RESULT_WARN);
}

void zelvan_utf_test_expect_fail(void)
{
    set_expectation("UTF: Fatal error; failure expected outside suite\n", ZELVAN_UTF_RESULT_FAIL);
}

void zelvan_utf_test_expect_fatal(void)
{
    set_expectation("UTF: Fatal error; fatal error expected outside suite\n",
                    ZELVAN_UTF_RESULT_FATAL);
}

void zelvan_utf_test_expect_abort(void)
{
    set_expectation("UTF: Fatal error; abort expected outside suite\n", ZELVAN_UTF_RESULT_ABORT);
}

void zelvan_utf_test_log_benchmark(float count, const char *units, zelvan_utf_benchmark_type type)
{
    zelvan_utf_suite *suite = running_suite("UTF: Fatal error; benchmark result outside suite\n");
    // Built before the lock is taken. A count of 2.5 in "ms" with type 1 gives: Count: 2.500000,
    // Units: "ms", Type: 1.
    const char *message =
        zelvan_utf_dsprintf("Count: %1.6f, Units: \"%s\", Type: %u", static_cast<double>(count),
                            units, static_cast<unsigned>(type));
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    zelvan_utf_add_result(suite->results, suite, suite->this_test,
                          static_cast<int>(suite->fixture_index), ZELVAN_UTF_RESULT_BENCHMARK,
                          message, count, type);
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
}

zelvan_tpi_bool zelvan_utf_catch(zelvan_utf_catch_func func, void *user_data)
{
    zelvan_utf_suite *suite = running_suite("UTF: Fatal error; catch outside suite\n");

    jmp_buf saved_jump;
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    // jmp_buf is an array type, so it is copied with memcpy. Saving it lets guarded calls nest:
    // the inner one hands the outer jump point back.
    memcpy(saved_jump, suite->jump_dest, sizeof(jmp_buf));
    const zelvan_tpi_uint32 saved_thread = suite->jump_thread;
    const zelvan_utf_result_status saved_status = suite->status;
    const zelvan_utf_result_status saved_expected = suite->expected_status;
    // Remembers the end of the list, so that only entries added by func are examined later; null
    // means the list was still empty.
    const zelvan_utf_result *mark = suite->results->last_result;
    // A jump is only valid on the thread that set its target, so the calling thread is stored with
    // it.
    suite->jump_thread = zelvan_tpi_thread_id();
    suite->expected_status = ZELVAN_UTF_RESULT_ABORT;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);

    // The jump point is set with the lock released, so a jump never returns into
    // a held lock.
    const zelvan_tpi_bool caught = call_guarded(suite, func, user_data);

    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    // The jump point set for func belongs to a frame that has ended by now, so the outer one must
    // be back before anything can jump again.
    memcpy(suite->jump_dest, saved_jump, sizeof(jmp_buf));
    suite->jump_thread = saved_thread;
    suite->expected_status = saved_expected;
    // The expected abort is forgotten, but whatever was recorded inside (a failing
    // ending check, a failure before the abort) stands in the verdict.
    const zelvan_utf_result_status inside = worst_recorded_since(suite->results, mark, suite);
    // Suppose the status was PASS and func logs FAIL, then aborts. The abort raises the status but
    // adds no entry, the scan finds FAIL, and the suite ends at FAIL. Without the FAIL it would
    // return to PASS.
    suite->status = inside > saved_status ? inside : saved_status;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    return caught;
}
