// The run engine: selection, fixture runs under the jump point, repeats and
// resfail sweeps, verdicts and counters, the list modes and the hung-test
// monitor.
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "zelvan_utf_hooks.h"
#include "zelvan_utf_private.h"
#include "zelvan_utf_run.h"

namespace
{

constexpr const char *separator = "=======================================================\n";
// What a fixture run returns when the test body was not called.
constexpr zelvan_tpi_uint64 not_run = ~0ULL;

// Selection state, set once and never reset: a chain is run or listed once per
// process.
struct {
    bool suite_range_started;
    bool suite_range_ended;
    bool last_suite_reached;
    bool restart_test_started;
    const char *restart_suite; // where the restart search began
    bool restart_fixture_started;
    bool provenance_printed;
} state;

// The fixture run under way, for the monitor. It reads these without any lock
// (a test may hold the suite lock for as long as it hangs); the records stay
// valid until the suite pool goes, after the monitor has stopped.
std::atomic<zelvan_utf_suite *> running_suite{nullptr};
std::atomic<zelvan_utf_test *> running_test{nullptr};
std::atomic<zelvan_tpi_uint32> running_fixture{0};
// The run under way, for the report the monitor writes before it aborts.
std::atomic<zelvan_utf_result_set *> run_results{nullptr};
std::atomic<const zelvan_utf_test_specifier *> run_spec{nullptr};

// Holds the suite lock for one scope. Do not call test or fixture code inside such a scope: a jump
// back to jump_dest would bypass the destructor and leave the mutex locked. Copying is disabled so
// that there is one unlock for each lock.
struct suite_lock_guard {
    suite_lock_guard() { zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock); }
    ~suite_lock_guard() { zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock); }
    suite_lock_guard(const suite_lock_guard &) = delete;
    suite_lock_guard &operator=(const suite_lock_guard &) = delete;
};

bool has_flag(const zelvan_utf_test *test, zelvan_tpi_uint32 flag)
{
    return (test->flags & flag) != 0;
}

// Calls body() under the suite's jump point; true when it came back through it
// (a failing ending check or an abort). The point is set with no lock held, and
// nothing of this frame is used after the jump.
template <typename Body>
__attribute__((noinline)) bool jumped_back(zelvan_utf_suite *suite, const Body &body)
{
    // setjmp() returns 0 when the point is set and non-zero when a jump arrives. The body has to
    // run inside this function, because the jump point is valid only while the frame that set it
    // is still active.
    if (setjmp(suite->jump_dest) != 0)
        return true;
    body();
    return false;
}

// An unexpected abort leaves the fixture and its pool as they are.
bool fixture_left_in_place(const zelvan_utf_suite *suite)
{
    suite_lock_guard guard;
    return suite->status == ZELVAN_UTF_RESULT_ABORT &&
           suite->expected_status != ZELVAN_UTF_RESULT_ABORT;
}

zelvan_utf_result_status suite_status(const zelvan_utf_suite *suite)
{
    suite_lock_guard guard;
    return suite->status;
}

// The fixture range of a suite: first and last index, inclusive.
struct fixture_range {
    zelvan_tpi_uint64 first;
    zelvan_tpi_uint64 last;
};

// Both ends are 64 bits wide so that a loop with index <= last can step past the largest 32-bit
// index and stop. With 8 variants the last index is 7; last_fixture = 3 lowers it to 3, while 10
// or a negative value leaves it at 7.
fixture_range fixtures_of(const zelvan_utf_suite *suite, const zelvan_utf_test_specifier *spec)
{
    fixture_range range{static_cast<zelvan_tpi_uint32>(spec->first_fixture),
                        zelvan_tpi_uint64{suite->fixture_variants} - 1};
    if (spec->last_fixture >= 0 && static_cast<zelvan_tpi_uint64>(spec->last_fixture) < range.last)
        range.last = static_cast<zelvan_tpi_uint64>(spec->last_fixture);
    return range;
}

} // namespace

// An empty or null list contains nothing. Callers that treat an empty list as "no restriction"
// check the count before asking.
bool zelvan_utfp_item_in_list(const char *item, const char *const *items, zelvan_tpi_uint32 count)
{
    if (items == nullptr || count == 0)
        return false;
    for (zelvan_tpi_uint32 i = 0; i < count; ++i)
        if (strcmp(items[i], item) == 0)
            return true;
    return false;
}

bool zelvan_utfp_is_resfail_run(const zelvan_utf_suite *suite)
{
    return suite->test_spec != nullptr &&
           (suite->test_spec->options & ZELVAN_UTFP_OPTION_RESFAIL) != 0;
}

// Call this once per suite, in chain order: it advances the range flags in state as it goes, so
// the answer depends on the suites asked about before. An explicit suite_name bypasses the list
// and the range, but the skip list applies in either case.
bool zelvan_utfp_is_suite_selected(const zelvan_utf_suite *suite,
                                   const zelvan_utf_test_specifier *spec)
{
    const char *name = suite->name;
    const bool skipped =
        zelvan_utfp_item_in_list(name, spec->suite_skip_list, spec->n_suite_skip_list);
    if (spec->suite_name != nullptr)
        return !skipped && strcmp(name, spec->suite_name) == 0;
    // The skip list and the suite list are tested before the range, so a suite they reject neither
    // opens nor closes it.
    if (state.suite_range_ended || skipped)
        return false;
    if (spec->n_suite_list != 0 &&
        !zelvan_utfp_item_in_list(name, spec->suite_list, spec->n_suite_list))
        return false;
    if (!state.suite_range_started &&
        (spec->first_suite == nullptr || strcmp(name, spec->first_suite) == 0))
        state.suite_range_started = true;
    if (!state.suite_range_started)
        return false;
    if (spec->last_suite == nullptr)
        return true;
    // The range does not close on the last suite itself but on the first different name after it,
    // so several suites in a row sharing that name are all selected.
    if (strcmp(name, spec->last_suite) == 0) {
        state.last_suite_reached = true;
        return true;
    }
    if (!state.last_suite_reached)
        return true;
    state.suite_range_ended = true;
    return false;
}

// Like the suite selection, this changes state and expects tests in chain order. The name lists
// are applied first, so a test they reject cannot start the restart range; the id range and the
// flags are applied last and can still reject the test that started it.
bool zelvan_utfp_is_test_selected(const zelvan_utf_suite *suite, const zelvan_utf_test *test,
                                  const zelvan_utf_test_specifier *spec)
{
    const bool skipped =
        zelvan_utfp_item_in_list(test->name, spec->test_skip_list, spec->n_test_skip_list);
    if (spec->test_name != nullptr && (skipped || strcmp(test->name, spec->test_name) != 0))
        return false;
    if (skipped)
        return false;
    if (spec->n_test_list != 0 &&
        !zelvan_utfp_item_in_list(test->name, spec->test_list, spec->n_test_list))
        return false;

    if (!state.restart_test_started) {
        if (spec->restart_test == -1) {
            state.restart_test_started = true;
        } else {
            // The restart id counts only in the suite where the search began. With restart_test =
            // 5, ids 3 and 4 are passed over there and 5 starts the run. If that suite has no such
            // id, the first candidate of the next suite starts it. Once started, lower ids in
            // later suites run normally.
            if (state.restart_suite == nullptr)
                state.restart_suite = suite->name;
            if (strcmp(suite->name, state.restart_suite) != 0 ||
                zelvan_tpi_int64{test->id} >= spec->restart_test)
                state.restart_test_started = true;
        }
    }
    if (!state.restart_test_started)
        return false;

    const zelvan_tpi_int64 id = test->id;
    if (spec->first_test >= 0 && id < spec->first_test)
        return false;
    if (spec->last_test >= 0 && id > spec->last_test)
        return false;
    if (zelvan_utfp_is_resfail_run(suite) && has_flag(test, ZELVAN_UTF_FLAG_NOT_IN_RESFAIL))
        return false;
    // One flag in common with include_flags is enough, while one in common with exclude_flags
    // rejects the test. A test without any flags is therefore never selected.
    if ((test->flags & spec->include_flags) == 0)
        return false;
    return (test->flags & spec->exclude_flags) == 0;
}

// Needs this_test to be set. The fixture part is left out for a suite with a single unnamed
// variant, where it would tell the reader nothing.
void zelvan_utfp_log_test_info(const char *prefix, const zelvan_utf_suite *suite)
{
    ZELVAN_TPI_ASSERT(prefix != NULL);
    ZELVAN_TPI_ASSERT(suite != NULL);
    ZELVAN_TPI_ASSERT(suite->this_test != NULL);
    const zelvan_utf_test *test = suite->this_test;
    if (suite->fixture_variants == 1 && suite->fixture_name == nullptr)
        zelvan_utf_loginf("%s: S:{%s} T:{%s [0x%.4x]} D:{%d}\n", prefix, suite->name, test->name,
                          test->id, static_cast<int>(test->running_time));
    else
        zelvan_utf_loginf("%s: S:{%s} T:{%s [0x%.4x]} F:{%s [0x%.2x]} D:{%d}\n", prefix,
                          suite->name, test->name, test->id,
                          suite->fixture_name != nullptr ? suite->fixture_name : "",
                          suite->fixture_index, static_cast<int>(test->running_time));
}

// Records the time of one repeat as a benchmark result of its own. The text must keep its value
// before the first comma, since consolidation replaces that part and carries over the rest.
void zelvan_utfp_test_log_benchmark_timing(float count, const char *units,
                                           zelvan_utf_benchmark_type type)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    const char *message =
        zelvan_utf_dsprintf("Count: %1.6f, Units: \"%s\", Type: %u (logged because --benchmark=%u)",
                            static_cast<double>(count), units, static_cast<unsigned>(type),
                            suite->test_spec->benchmark_repeats);
    suite_lock_guard guard;
    zelvan_utf_add_result(suite->results, suite, suite->this_test,
                          static_cast<int>(suite->fixture_index),
                          ZELVAN_UTF_RESULT_BENCHMARK_TIMING, message, count, type);
}

// Sets up the pool first, so that create_fixture can already use it. A suite without a create
// function is ready at that point and keeps a null fixture. On false, the test body must not run
// and no teardown is needed.
bool zelvan_utfp_setup_fixture(zelvan_utf_suite *suite)
{
    if (zelvan_utf_mempool_init(&suite->fixture_pool, 0) != ZELVAN_UTF_MEM_OK) {
        zelvan_utf_test_fatal("UTF: Failed fixture mempool allocate");
        return false;
    }
    if (suite->create_fixture == nullptr)
        return true;
    zelvan_utfp_log_test_info("Initializing", suite);
    const bool jumped =
        jumped_back(suite, [suite] { suite->fixture = suite->create_fixture(suite); });
    // Creation fails either by jumping out or by returning null, and both end the same way except
    // for the message.
    if (jumped || suite->fixture == nullptr) {
        // Nothing may keep the pool: the next run sets it up afresh.
        suite->fixture = nullptr;
        zelvan_utf_mempool_destroy(&suite->fixture_pool);
        zelvan_utf_test_fatal(jumped ? "UTF: Exception during fixture creation"
                                     : "UTF: Failed fixture creation");
        return false;
    }
    return true;
}

// Has three outcomes. Without an abort, the remove function runs if there is one and the pool is
// destroyed. After an expected abort the remove function is left out, but the pool still goes.
// After an unexpected abort the pool is kept.
void zelvan_utfp_teardown_fixture(zelvan_utf_suite *suite)
{
    if (suite->remove_fixture != nullptr && suite_status(suite) != ZELVAN_UTF_RESULT_ABORT) {
        if (jumped_back(suite, [suite] { suite->remove_fixture(suite); }))
            zelvan_utf_test_fatal("UTF: Exception during fixture destruction");
        zelvan_utf_mempool_destroy(&suite->fixture_pool);
    } else if (!fixture_left_in_place(suite)) {
        zelvan_utf_mempool_destroy(&suite->fixture_pool);
    }
    // Cleared in every case, even when the fixture's memory was kept, so the next run does not
    // start with the old pointer.
    suite->fixture = nullptr;
}

namespace
{

// Steps shared by both kinds of fixture run: false when the body must not run.
bool prepare_fixture_run(zelvan_utf_suite *suite)
{
    // With this option, a test marked as an expected failure is recorded as failed without
    // touching the fixture, so there is nothing to tear down.
    const zelvan_utf_test *test = suite->this_test;
    if ((suite->test_spec->options & ZELVAN_UTFP_OPTION_FAIL_EXPECTED) != 0 &&
        has_flag(test, ZELVAN_UTF_FLAG_EXPECTED_FAILURE)) {
        zelvan_utf_test_fail("UTF: Test marked as 'Expected Failure' not run");
        return false;
    }
    if (!zelvan_utfp_setup_fixture(suite))
        return false;
    zelvan_utfp_log_test_info("Running", suite);
    // This increment is the progress the monitor looks for. It happens once per fixture run, after
    // setup, so both a hanging body and a hanging setup leave the counter unchanged.
    if (suite->monitor_cnt != nullptr)
        zelvan_tpi_atomic_inc(suite->monitor_cnt);
    return true;
}

void run_body(zelvan_utf_suite *suite)
{
    if (suite->this_test->execute != nullptr)
        suite->this_test->execute(suite);
}

} // namespace

// Returns the body's time in nanoseconds, excluding setup and teardown. Whether the body jumped
// out is not needed here: a check that ended it early has left its mark in the suite's status, and
// teardown is due either way.
zelvan_tpi_uint64 zelvan_utfp_execute_fixture(zelvan_utf_suite *suite)
{
    if (!prepare_fixture_run(suite))
        return not_run;
    const zelvan_tpi_uint64 start = zelvan_tpi_get_time_ns();
    jumped_back(suite, [suite] { run_body(suite); });
    const zelvan_tpi_uint64 elapsed = zelvan_tpi_get_time_ns() - start;
    zelvan_utfp_teardown_fixture(suite);
    return elapsed;
}

// Runs the body with the n-th resource request set to fail, and returns whether that failure was
// reached. True tells the sweep that a higher n may still hit something; false means the body
// finished without getting that far, or did not run.
bool zelvan_utfp_execute_fixture_resfail(zelvan_utf_suite *suite, zelvan_tpi_uint64 n)
{
    if (!prepare_fixture_run(suite))
        return false;
    // Failures are enabled only inside the body, after setup, so creating the fixture is not
    // disturbed.
    jumped_back(suite, [suite, n] {
        zelvan_utf_resfail_enable();
        zelvan_utf_resfail_fail_on(n);
        run_body(suite);
    });
    // The answer is read and the failures are switched off outside the jump region, so this
    // happens even when the body jumps out. It comes before teardown, which must run without
    // forced failures.
    const bool again = zelvan_utf_resfail_did_fail() != 0;
    zelvan_utf_resfail_disable();
    zelvan_utfp_teardown_fixture(suite);
    return again;
}

// Turns the status left by a fixture run into a verdict and counts it. It runs once per fixture
// index, after all repeats or the whole sweep, so tests_considered counts fixture runs and not
// test functions.
void zelvan_utfp_update_suite_results(zelvan_utf_suite *suite,
                                      const zelvan_utf_test_specifier *spec)
{
    (void)spec;
    zelvan_utf_result_set *results = suite->results;
    results->tests_considered += 1;
    if (has_flag(suite->this_test, ZELVAN_UTF_FLAG_EXPECTED_FAILURE))
        results->tests_expected_failure += 1;

    zelvan_utf_result_status status;
    zelvan_utf_result_status expected;
    {
        // Takes both values in one locked step and clears the expectation before a verdict is
        // recorded below, so that the verdict is not itself measured against it. A skipped run
        // returns early and is counted neither as passed nor as failed.
        suite_lock_guard guard;
        status = suite->status;
        expected = suite->expected_status;
        if (status != ZELVAN_UTF_RESULT_SKIP)
            suite->expected_status = ZELVAN_UTF_RESULT_UNKNOWN;
    }
    if (status == ZELVAN_UTF_RESULT_SKIP) {
        results->tests_skipped += 1;
        return;
    }

    struct expectation {
        zelvan_utf_result_status level;
        const char *occurred;
        const char *missing;
    };
    static constexpr expectation expectations[] = {
        {ZELVAN_UTF_RESULT_WARN, "Pass (expected warn occurred)", "Fail (expected warn missing)"},
        {ZELVAN_UTF_RESULT_FAIL, "Pass (expected fail occurred)", "Fail (expected fail missing)"},
        {ZELVAN_UTF_RESULT_FATAL, "Pass (expected fatal occurred)",
         "Fail (expected fatal missing)"},
        {ZELVAN_UTF_RESULT_ABORT, "Pass (expected abort occurred)",
         "Fail (expected abort missing)"},
    };
    for (const expectation &e : expectations) {
        if (e.level != expected)
            continue;
        // When the expected level occurred, the status is wiped before the pass is recorded.
        // Otherwise an expected fail would still be seen by the check at the end, and the test
        // would not count as passed.
        if (status == expected) {
            {
                suite_lock_guard guard;
                suite->status = ZELVAN_UTF_RESULT_UNKNOWN;
            }
            zelvan_utf_test_pass(e.occurred);
        } else {
            zelvan_utf_test_fail(e.missing);
        }
    }
    // A body that made no check and expected nothing leaves both values unknown; recording a pass
    // gives it a result.
    if (expected == ZELVAN_UTF_RESULT_UNKNOWN && status == ZELVAN_UTF_RESULT_UNKNOWN)
        zelvan_utf_test_pass("(implicit pass)");

    // The status is read again because the verdicts above may have changed it. Anything below FAIL
    // counts, so a test that ends with a warning has passed.
    if (suite_status(suite) < ZELVAN_UTF_RESULT_FAIL)
        results->tests_passed += 1;
}

namespace
{

// Gives every fixture index a clean start, so neither a status, an expectation nor an abort
// handler set by one index reaches the next. Repeats of the same index share these values, since
// this is called before the loop over them.
void reset_for_fixture_run(zelvan_utf_suite *suite, zelvan_tpi_uint32 index)
{
    suite_lock_guard guard;
    suite->fixture_index = index;
    suite->fixture_name = nullptr;
    suite->status = ZELVAN_UTF_RESULT_UNKNOWN;
    suite->expected_status = ZELVAN_UTF_RESULT_UNKNOWN;
    suite->abort_handler = nullptr;
}

// The test is stored last, so a monitor that sees a newly published test finds its suite and
// fixture index already in place. Readers still have to check both pointers for null, because
// clearing also takes several steps.
void publish_running(zelvan_utf_suite *suite, zelvan_utf_test *test, zelvan_tpi_uint32 fixture)
{
    running_fixture.store(fixture);
    running_suite.store(suite);
    running_test.store(test);
}

// State of one suite's run over its tests.
struct suite_run {
    // The carried status is the worst so far, including that of earlier suites.
    zelvan_utf_suite *suite;
    const zelvan_utf_test_specifier *spec;
    zelvan_utf_result_status carried;
    zelvan_tpi_uint32 max_repeats;
    bool benchmarking;
    bool passed; // no fixture run ended above WARN

    // Tries one failure position after another until the body finishes without reaching it. With
    // resfail_start = 1 and resfail_end = 3, positions 1, 2 and 3 are tried at most. The loop
    // tests at the end, so the first position is tried even when it lies beyond resfail_end.
    void resfail_sweep()
    {
        zelvan_tpi_uint64 n = spec->resfail_start;
        bool again = false;
        do {
            // A fatal or worse result from before stops further bodies from running, and the run
            // is recorded as skipped; an ordinary failure does not.
            if (carried <= ZELVAN_UTF_RESULT_FAIL) {
                again = zelvan_utfp_execute_fixture_resfail(suite, n);
            } else {
                zelvan_utf_test_skip_msg("UTF: Earlier fatal result");
                again = false;
            }
            n += 1;
            // A fixture left in place cannot be set up again over itself.
            if (fixture_left_in_place(suite))
                break;
        } while (again && n <= spec->resfail_end);
    }

    // Runs the body max_repeats times for one fixture index, which is once without benchmarking.
    // Each timed repeat adds its own record, and consolidation later merges them.
    void repeats()
    {
        for (zelvan_tpi_uint32 r = 0; r < max_repeats; ++r) {
            zelvan_tpi_uint64 time = not_run;
            if (carried > ZELVAN_UTF_RESULT_FAIL)
                zelvan_utf_test_skip_msg("UTF: Earlier fatal result");
            else
                time = zelvan_utfp_execute_fixture(suite);
            if (time == not_run || has_flag(suite->this_test, ZELVAN_UTF_FLAG_NO_TIMING))
                benchmarking = false;
            // The time is in nanoseconds, so dividing by 1e9 gives the seconds named in the unit:
            // 250000000 is logged as 0.25. The not_run marker has been filtered out above and
            // never reaches this division.
            if (benchmarking)
                zelvan_utfp_test_log_benchmark_timing(static_cast<float>(time / 1e9), "s",
                                                      ZELVAN_UTF_BENCH_LOW_GOOD);
            // A fixture left in place cannot be set up again over itself.
            if (fixture_left_in_place(suite))
                break;
        }
    }

    // Takes one fixture index from reset to verdict. The order matters: the reset precedes the
    // body, and the verdict comes while the index and test are still those of this run.
    void fixture_run(zelvan_tpi_uint32 index)
    {
        zelvan_utf_test *test = suite->this_test;
        reset_for_fixture_run(suite, index);
        // Indexes below restart_fixture are passed over without a result. Once the flag is set it
        // stays set, so this holds back only the start of the run.
        if (!state.restart_fixture_started &&
            (spec->restart_fixture == -1 || zelvan_tpi_int64{index} >= spec->restart_fixture))
            state.restart_fixture_started = true;
        if (!state.restart_fixture_started)
            return;

        // Stamped before the first repeat; the running time in each result of this index is
        // measured from here.
        test->start_time = zelvan_tpi_get_time_ns();
        zelvan_utf_log("%s", separator);
        zelvan_utf_log("UTF: Running %s\n", test->name);
        zelvan_utf_log("%s", separator);
        publish_running(suite, test, index);
        if (zelvan_utfp_is_resfail_run(suite))
            resfail_sweep();
        else
            repeats();
        zelvan_utfp_update_suite_results(suite, spec);
        publish_running(nullptr, nullptr, 0);

        const zelvan_utf_result_status status = suite_status(suite);
        // Two thresholds apply: anything above WARN costs the suite its pass, while carried simply
        // keeps the maximum and is what decides whether later bodies are skipped.
        if (status > ZELVAN_UTF_RESULT_WARN)
            passed = false;
        if (status > carried)
            carried = status;
    }
};

} // namespace

// Runs the selected tests of one suite and returns the worst status so far. The status passed in
// comes from the suites before, so a fatal result there makes the bodies here be skipped. A suite
// that is not selected returns it unchanged and is not counted.
zelvan_utf_result_status zelvan_utf_execute(zelvan_utf_suite *suite,
                                            const zelvan_utf_test_specifier *spec,
                                            zelvan_utf_result_status status)
{
    ZELVAN_TPI_ASSERT(NULL != suite);
    ZELVAN_TPI_ASSERT(NULL != spec);
    if (!state.provenance_printed) {
        state.provenance_printed = true;
        zelvan_utf_log("%s", separator);
        zelvan_utf_log("UTF: Platform Provenance\n");
        zelvan_utf_log("%s", separator);
        zelvan_utf_print_provenance();
    }

    // The specifier has to be in place before any test runs, since the result, resfail and fixture
    // functions read it through the suite.
    suite->test_spec = spec;
    suite->jump_thread = zelvan_tpi_thread_id();
    // A benchmark_repeats of 0 means one plain run without timings; 1 also runs once but logs the
    // time.
    suite_run run{suite,
                  spec,
                  status,
                  spec->benchmark_repeats != 0 ? spec->benchmark_repeats : 1,
                  spec->benchmark_repeats != 0,
                  true};
    zelvan_utfp_current_suite = suite;

    if (!zelvan_utfp_is_suite_selected(suite, spec))
        return status;
    zelvan_utf_log("%s", separator);
    zelvan_utf_log("UTF: Running %s\n", suite->name);
    zelvan_utf_log("%s", separator);

    const fixture_range range = fixtures_of(suite, spec);
    bool any_selected = false;
    for (zelvan_utf_test *test = suite->first_test; test != nullptr; test = test->next_test) {
        suite->this_test = test;
        // Spans all fixture indexes of the test, in contrast to the running time in a result,
        // which starts anew with each index.
        const zelvan_tpi_uint64 t0 = zelvan_tpi_get_time_ns();
        if (!zelvan_utfp_is_test_selected(suite, test, spec))
            continue;
        any_selected = true;
        for (zelvan_tpi_uint64 index = range.first; index <= range.last; ++index)
            run.fixture_run(static_cast<zelvan_tpi_uint32>(index));
        test->running_time =
            static_cast<zelvan_tpi_uint32>((zelvan_tpi_get_time_ns() - t0) / 1000000);
        // restart_fixture concerns only the first selected test. Were the flag not set here, a
        // test with fewer variants than the restart index would pass the restriction on to the
        // next one.
        state.restart_fixture_started = true;
    }

    // A suite that was selected but had none of its tests selected is left out of the counts.
    if (any_selected) {
        suite->results->suites_considered += 1;
        if (run.passed)
            suite->results->suites_passed += 1;
    }
    return run.carried;
}

// Prints what would run as command lines that can be pasted back, using the same selection
// functions as zelvan_utf_execute(). Depending on the mode there is one line per suite, per test
// or per fixture index. this_test moves along with the loop as it does in a real run.
void zelvan_utf_list(zelvan_utf_suite *suite, const zelvan_utf_test_specifier *spec)
{
    ZELVAN_TPI_ASSERT(NULL != spec);
    suite->test_spec = spec;
    if (!zelvan_utfp_is_suite_selected(suite, spec))
        return;
    const char *cmd = spec->argc > 0 && spec->argv != nullptr ? spec->argv[0] : "";
    if (spec->mode == ZELVAN_UTF_MODE_LIST_SUITES) {
        zelvan_tpi_printf("%s --suite=\"%s\"\n", cmd, suite->name);
        return;
    }
    const fixture_range range = fixtures_of(suite, spec);
    for (zelvan_utf_test *test = suite->first_test; test != nullptr; test = test->next_test) {
        suite->this_test = test;
        if (!zelvan_utfp_is_test_selected(suite, test, spec))
            continue;
        if (spec->mode == ZELVAN_UTF_MODE_LIST_TESTS) {
            zelvan_tpi_printf("%s --suite=\"%s\" --test=\"%s\" --testid=%u\n", cmd, suite->name,
                              test->name, test->id);
            continue;
        }
        for (zelvan_tpi_uint64 index = range.first; index <= range.last; ++index)
            zelvan_tpi_printf("%s --suite=\"%s\" --test=\"%s\" --testid=%u --fixture=%u\n", cmd,
                              suite->name, test->name, test->id, static_cast<unsigned>(index));
    }
}

// Walks the chain from the root suite, running or listing each one, and returns the worst status.
// Each suite is destroyed as soon as it is done. The monitor's arguments live in this frame, so
// the thread must be joined before the function returns.
zelvan_utf_result_status zelvan_utf_run_suite_list(zelvan_utf_suite *root_suite,
                                                   const zelvan_utf_test_specifier *spec)
{
    ZELVAN_TPI_ASSERT(NULL != root_suite);
    zelvan_utf_monitor_args args{};
    zelvan_tpi_atomic_set(&args.counter, 0);

    zelvan_tpi_thread monitor{};
    bool monitored = false;
    // The monitor is optional: if the semaphore or the thread cannot be created, the tests run
    // without it, and a semaphore already set up is released again.
    if (spec->mode == ZELVAN_UTF_MODE_EXECUTE && spec->monitor &&
        zelvan_tpi_sem_init(&args.finished_sem, 0)) {
        args.timeout = spec->monitor_timeout;
        args.abort_count = 5;
        monitored = zelvan_tpi_thread_create(&monitor, zelvan_utf_monitor_thread, &args);
        if (!monitored)
            zelvan_tpi_sem_term(&args.finished_sem);
    }

    if (spec->mode == ZELVAN_UTF_MODE_EXECUTE) {
        // Published for the monitor, which may already be running; until both are set,
        // report_before_abort() returns without writing anything. The root suite's result set
        // stands for the whole run.
        run_spec.store(spec);
        run_results.store(root_suite->results);
    }
    zelvan_utf_result_status carried = ZELVAN_UTF_RESULT_UNKNOWN;
    for (zelvan_utf_suite *suite = root_suite; suite != nullptr; suite = suite->next_suite) {
        // Every suite counts on the same counter, so progress in any of them resets the monitor's
        // stall count.
        suite->monitor_cnt = &args.counter;
        if (spec->mode == ZELVAN_UTF_MODE_EXECUTE)
            carried = zelvan_utf_execute(suite, spec, carried);
        else
            zelvan_utf_list(suite, spec);
        // After an abort the program's state may still be in use: leave it.
        if (carried != ZELVAN_UTF_RESULT_ABORT)
            zelvan_utf_destroy_suite(suite);
        suite->monitor_cnt = nullptr;
    }
    zelvan_utfp_current_suite = nullptr;

    // Posting the semaphore ends the monitor's wait at once instead of after its timeout. Only
    // after the join may the semaphore be destroyed and the published pointers be cleared, since
    // the thread uses both.
    if (monitored) {
        zelvan_tpi_sem_post(&args.finished_sem);
        zelvan_tpi_thread_wait(&monitor, nullptr);
        zelvan_tpi_sem_term(&args.finished_sem);
    }
    run_results.store(nullptr);
    run_spec.store(nullptr);
    return carried;
}

namespace
{

// Names the fixture run the monitor is about to abort, so the operator knows
// which test hung.
void name_hung_test()
{
    const zelvan_utf_test *test = running_test.load();
    const zelvan_utf_suite *suite = running_suite.load();
    if (test != nullptr && suite != nullptr)
        zelvan_utf_logerr("UTF: Aborting hung test S:{%s} T:{%s [0x%.4x]} F:{[0x%.2x]}\n",
                          suite->name, test->name, test->id, running_fixture.load());
    else
        zelvan_utf_logerr("UTF: Aborting with no test running\n");
}

// The hung test may hold the suite lock for ever: wait for it a bounded time.
bool lock_suite_within(zelvan_tpi_uint64 timeout_ns)
{
    // Polls every 10 ms, so the one second given by report_before_abort() allows roughly a hundred
    // attempts. The deadline is checked after an attempt, so even a timeout of 0 tries once. On
    // true, the caller must unlock.
    const zelvan_tpi_uint64 deadline = zelvan_tpi_get_time_ns() + timeout_ns;
    while (pthread_mutex_trylock(&zelvan_utfp_current_suite_lock) != 0) {
        if (zelvan_tpi_get_time_ns() >= deadline)
            return false;
        zelvan_tpi_sleep_ns(10000000, 0);
    }
    return true;
}

// Before the monitor ends the process: the results so far with the hung test as
// a failure, the summary and the report, so a job with one hung test keeps the
// results of every test before it. Without the lock the report is still
// written: the thread holding it is the one that stopped making progress.
void report_before_abort()
{
    zelvan_utf_result_set *results = run_results.load();
    const zelvan_utf_test_specifier *spec = run_spec.load();
    if (results == nullptr || spec == nullptr)
        return;
    const bool locked = lock_suite_within(1000000000ULL);
    // Loaded after the wait for the lock, because the test may have ended in the meantime; the
    // other branch then records the abort without naming a test.
    zelvan_utf_suite *suite = running_suite.load();
    zelvan_utf_test *test = running_test.load();
    if (suite != nullptr && test != nullptr) {
        zelvan_utf_add_result(results, suite, test, static_cast<int>(running_fixture.load()),
                              ZELVAN_UTF_RESULT_FAIL, "UTF: Hung test aborted by the monitor",
                              0.0f, ZELVAN_UTF_BENCH_HIGH_GOOD);
        // Neither the test nor its suite reached its verdict.
        results->tests_considered += 1;
        results->suites_considered += 1;
    } else {
        zelvan_utf_add_result(results, nullptr, nullptr, 0, ZELVAN_UTF_RESULT_FAIL,
                              "UTF: Run aborted by the monitor with no test running", 0.0f,
                              ZELVAN_UTF_BENCH_HIGH_GOOD);
    }
    // Prints through the same path as a normal end of run. With tests_considered raised but not
    // tests_passed, the summary's subtraction shows the hung test as failed.
    zelvan_utf_print_results(results, spec->log_mask);
    if (locked)
        zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
}

// Bit 0x4 is the one zelvan_utfp_print_result() tests for status 2, which is "Info" in the names
// table. The running suite's specifier takes precedence over the global one, and without either
// the message is shown.
bool shows_info(const zelvan_utf_suite *suite)
{
    const zelvan_utf_test_specifier *spec = suite != nullptr && suite->test_spec != nullptr
                                                ? suite->test_spec
                                                : zelvan_utfp_current_spec;
    return spec == nullptr || (spec->log_mask & 0x4) != 0;
}

} // namespace

// Kept out of line so that a backtrace names the monitor's abort.
__attribute__((noinline, cold)) void zelvan_utfp_monitor_abort(zelvan_tpi_uint32 stalls)
{
    zelvan_utf_logerr("UTF not progressing after %u checks. Aborting\n", stalls);
    // The test is named before the report is attempted, so the operator sees it even if the report
    // does not complete.
    name_hung_test();
    report_before_abort();
    // raise() first: it returns to this function, so a backtrace taken in the
    // handler names it (after a call that never returns, the return address is
    // past the end of the caller).
    raise(SIGABRT);
    abort();
}

// Wakes once per timeout until the semaphore is posted, and compares the progress counter with its
// value at the previous check. An unchanged counter is a stall, unless the running test is flagged
// as long-running. abort_count stalls in a row end the process.
void *zelvan_utf_monitor_thread(void *monitor_args)
{
    auto *args = static_cast<zelvan_utf_monitor_args *>(monitor_args);
    // A start value the counter does not begin with, so the first check only records and is not a
    // stall. With abort_count = 5 and the counter stuck at 7 from the start, check 1 stores 7,
    // checks 2 to 5 log a warning, and check 6 aborts.
    zelvan_tpi_uint32 last = 0xFFFFFFFF;
    zelvan_tpi_uint32 stalls = 0;
    while (!zelvan_tpi_sem_wait(&args->finished_sem, args->timeout)) {
        const zelvan_tpi_uint32 value = zelvan_tpi_atomic_get(&args->counter);
        // Between fixture runs no test can claim to be long-running.
        const zelvan_utf_test *test = running_test.load();
        const bool long_running = test != nullptr && has_flag(test, ZELVAN_UTF_FLAG_LONGRUNNING);
        if (value == last && !long_running) {
            stalls += 1;
            if (stalls >= args->abort_count)
                zelvan_utfp_monitor_abort(stalls);
            zelvan_utf_logerr("UTF not progressing.\n");
        } else if (value == last) {
            // The info gate without the suite lock, which a hung test may hold.
            if (shows_info(running_suite.load()))
                zelvan_utf_log("Detected no UTF progress, but in long running test.\n");
            stalls = 0;
        } else {
            // Any progress clears the count, so stalls spread over a slow run do not add up to an
            // abort.
            stalls = 0;
        }
        last = value;
    }
    return nullptr;
}
