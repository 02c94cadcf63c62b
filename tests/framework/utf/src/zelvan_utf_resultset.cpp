// The run's result set: recording, benchmark consolidation, result lines and the
// summary.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "zelvan_utf_private.h"

// Each row ties a consolidation method to two spellings of its name. display_name() finds its row
// by comparing the method field, so it does not depend on row order. The capitalised spelling
// opens a consolidated benchmark message, as in "Median: 1.500000".
const zelvan_utfp_consolidate_method_mapping
    zelvan_utf_consolidate_methods_table[ZELVAN_UTF_CONSOLIDATE_METHOD_COUNT] = {
        {ZELVAN_UTF_CONSOLIDATE_MEAN, "mean", "Mean"},
        {ZELVAN_UTF_CONSOLIDATE_MEDIAN, "median", "Median"},
        {ZELVAN_UTF_CONSOLIDATE_MIN, "min", "Min"},
        {ZELVAN_UTF_CONSOLIDATE_MAX, "max", "Max"},
        {ZELVAN_UTF_CONSOLIDATE_BEST, "best", "Best"},
};

// Indexed directly by a result status, so the order must follow the levels upwards from
// ZELVAN_UTF_RESULT_PASS. Check a status with is_level() before using it as an index here, since
// the table ends at ZELVAN_UTF_RESULT_COUNT.
const char *const zelvan_utf_status_names[ZELVAN_UTF_RESULT_COUNT] = {
    "Pass", "Debug", "Info", "Warn", "Fail", "Fatal", "Abort",
};

namespace
{

constexpr size_t result_pool_block = 1024;
constexpr const char *separator = "=======================================================\n";

// Bounds the index into both message_counts and zelvan_utf_status_names; a status outside the
// range still gets a record but no count.
bool is_level(zelvan_utf_result_status status)
{
    return status >= ZELVAN_UTF_RESULT_PASS && status < ZELVAN_UTF_RESULT_COUNT;
}

bool is_benchmark(zelvan_utf_result_status status)
{
    return status == ZELVAN_UTF_RESULT_BENCHMARK || status == ZELVAN_UTF_RESULT_BENCHMARK_TIMING;
}

const char *display_name(zelvan_utf_consolidate_method method)
{
    for (const auto &row : zelvan_utf_consolidate_methods_table)
        if (row.method == method)
            return row.display_name;
    return "";
}

// Decides which repeats belong together during consolidation. The status is part of the key, so a
// test's own benchmark values are not mixed with the timings taken around it. Suites are compared
// by name and tests by id.
bool same_group(const zelvan_utf_result *head, const zelvan_utf_result *other)
{
    return other->status == head->status && strcmp(other->suite_name, head->suite_name) == 0 &&
           other->test_id == head->test_id && other->fixture_index == head->fixture_index;
}

} // namespace

// The set itself lives in the caller's pool, while its records go into a second pool embedded in
// the set. Returns null when either the allocation or the inner pool fails; nothing is freed on
// the second path because the caller's pool still owns the memory.
zelvan_utf_result_set *zelvan_utf_create_result_set(zelvan_utf_mempool *pool)
{
    auto *results = static_cast<zelvan_utf_result_set *>(
        zelvan_utf_mempool_alloc(pool, sizeof(zelvan_utf_result_set)));
    if (results == nullptr) {
        zelvan_utf_log("Resultset mempool allocation failed\n");
        return nullptr;
    }
    // Zeroing provides the empty list, the zero counters and the cleared benchmarks_consolidated
    // flag that the other functions start from. It has to come before the inner pool is set up, or
    // it would wipe that pool.
    memset(static_cast<void *>(results), 0, sizeof(*results));
    if (zelvan_utf_mempool_init(&results->pool, result_pool_block) != ZELVAN_UTF_MEM_OK) {
        zelvan_utf_log("Resultset mempool init failed\n");
        return nullptr;
    }
    results->start_time_ns = zelvan_tpi_get_time_ns();
    return results;
}

// Releases the records and the fixture names copied beside them, but not the struct, which belongs
// to the pool passed at creation. The list ends are cleared because they would otherwise point
// into freed memory. Null is accepted.
void zelvan_utf_destroy_result_set(zelvan_utf_result_set *results)
{
    if (results == nullptr)
        return;
    zelvan_utf_mempool_destroy(&results->pool);
    results->first_result = results->last_result = nullptr;
    zelvan_utfp_forget_last_message();
}

// Empties the list by replacing the whole record pool, so a pointer to an earlier record is
// invalid afterwards. Consolidation is re-armed, since the records that follow have not been
// merged yet.
void zelvan_utf_clear_results(zelvan_utf_result_set *results)
{
    ZELVAN_TPI_ASSERT(ZELVAN_UTF_MEM_OK == zelvan_utf_mempool_destroy(&results->pool));
    ZELVAN_TPI_ASSERT(ZELVAN_UTF_MEM_OK == zelvan_utf_mempool_init(&results->pool, 1024));
    results->first_result = results->last_result = nullptr;
    results->benchmarks_consolidated = 0;
    zelvan_utfp_forget_last_message();
}

// Appends one record to the list. Suite and test may both be null, as when the monitor reports
// with no test running; names then become empty strings and the id 0.
// zelvan_utfp_test_log_benchmark_timing() calls this with the suite lock held.
void zelvan_utf_add_result(zelvan_utf_result_set *results, zelvan_utf_suite *suite,
                           zelvan_utf_test *test, int fixture_index,
                           zelvan_utf_result_status status, const char *message, float count,
                           zelvan_utf_benchmark_type type)
{
    // Whole milliseconds since the current fixture run began, because fixture_run() stamps
    // start_time before each one: 1234567890 ns elapsed gives 1234.
    zelvan_tpi_uint32 running_time = 0;
    if (test != nullptr)
        running_time =
            static_cast<zelvan_tpi_uint32>((zelvan_tpi_get_time_ns() - test->start_time) / 1000000);

    auto *result = static_cast<zelvan_utf_result *>(
        zelvan_utf_mempool_alloc(&results->pool, sizeof(zelvan_utf_result)));
    // The level is counted even when its record is lost, so the summary and the
    // run's status still show it.
    if (is_level(status))
        results->message_counts[status] += 1;
    if (result == nullptr) {
        zelvan_utf_logerr("Result allocation failed\n");
        return;
    }

    *result = zelvan_utf_result{};
    result->suite = suite;
    result->suite_name = suite != nullptr ? suite->name : "";
    result->test_name = test != nullptr ? test->name : "";
    result->test_id = test != nullptr ? test->id : 0;
    result->fixture_index = fixture_index;
    // The name is copied into the record pool so that the record does not depend on the suite's
    // pointer, which is reset before every fixture run. If the copy fails, the record is kept with
    // a static text in place of the name.
    if (suite != nullptr && suite->fixture_name != nullptr) {
        const size_t size = strlen(suite->fixture_name) + 1;
        auto *copy = static_cast<char *>(zelvan_utf_mempool_alloc(&results->pool, size));
        if (copy != nullptr) {
            memcpy(copy, suite->fixture_name, size);
            result->fixture_name = copy;
        } else {
            static constexpr const char *failed = "Result name allocation failed\n";
            zelvan_utf_logerr("%s", failed);
            result->fixture_name = failed;
        }
    }
    result->status = status;
    result->message = zelvan_utf_check_msg(message);
    result->count = count;
    result->running_time = running_time;
    result->type = type;

    // Appending at the tail keeps the records in the order they were made, which is also the order
    // of printing and of consolidation.
    if (results->last_result != nullptr)
        results->last_result->next_result = result;
    else
        results->first_result = result;
    results->last_result = result;

    // The record is complete and linked by now, so immediate printing shows the same line as the
    // later details pass, except for benchmarks that are consolidated in between.
    const zelvan_utf_test_specifier *spec = suite != nullptr ? suite->test_spec : nullptr;
    if (spec != nullptr && (spec->options & ZELVAN_UTFP_OPTION_PRINT_AT_ONCE) != 0)
        zelvan_utfp_print_result(result, spec->log_mask);
}

// Chooses the label first and prints nothing if there is none. Benchmarks ignore the mask, skips
// have a bit of their own, and a level is shown when the bit at its own position is set. Ids are
// padded hex: test 26 with fixture 3 prints as [0x001a] and [0x03].
void zelvan_utfp_print_result(const zelvan_utf_result *result, zelvan_tpi_uint32 status_mask)
{
    const char *kind = nullptr;
    if (is_benchmark(result->status))
        kind = "Benchmark";
    else if (result->status == ZELVAN_UTF_RESULT_SKIP)
        kind = (status_mask & ZELVAN_UTFP_LOG_SKIP) != 0 ? "Skip" : nullptr;
    else if (is_level(result->status) && (status_mask & (1u << result->status)) != 0)
        kind = zelvan_utf_status_names[result->status];
    if (kind == nullptr)
        return;
    zelvan_utf_log("%s: S:{%s} T:{%s [0x%.4x]} F:{%s [0x%.2x]} D:{%d} - %s\n", kind,
                   result->suite_name, result->test_name, result->test_id,
                   result->fixture_name != nullptr ? result->fixture_name : "",
                   static_cast<unsigned>(result->fixture_index),
                   static_cast<int>(result->running_time), result->message);
}

// Reduces the samples of one group to a single value, sorting the caller's buffer in place. Needs
// n of at least 2, which the caller ensures: the deviation divides by n - 1. For 10, 2, 3, 5 the
// sorted order is 2, 3, 5, 10, so the mean is 5, the median (3 + 5) / 2 = 4, the min 2 and the max
// 10.
float zelvan_utfp_consolidate_counts(float *samples, zelvan_tpi_uint32 n,
                                     zelvan_utf_consolidate_method method,
                                     const zelvan_utf_result *head)
{
    std::sort(samples, samples + n);
    float sum = 0.0f;
    for (zelvan_tpi_uint32 i = 0; i < n; ++i)
        sum += samples[i];
    const float mean = sum / static_cast<float>(n);
    const float min = samples[0];
    const float max = samples[n - 1];
    const float median =
        (n % 2 != 0) ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0f;

    // Statistics are logged just for values a test reported itself, not for the timings. With 2,
    // 3, 5, 10 the squares add up to 9 + 4 + 0 + 25 = 38, the deviation is sqrt(38 / 3), about
    // 3.56, and the percentage relative to the mean of 5 about 71.2.
    if (head->status == ZELVAN_UTF_RESULT_BENCHMARK) {
        float squares = 0.0f;
        for (zelvan_tpi_uint32 i = 0; i < n; ++i)
            squares += (samples[i] - mean) * (samples[i] - mean);
        const float stdev = std::sqrt(squares / static_cast<float>(n - 1));
        zelvan_utf_log("Statistics for test '%s': min=%g median=%g max=%g mean=%g stdev=%g "
                       "(%.1f%%)\n",
                       head->test_name, static_cast<double>(min), static_cast<double>(median),
                       static_cast<double>(max), static_cast<double>(mean),
                       static_cast<double>(stdev),
                       static_cast<double>(stdev / std::fabs(mean) * 100.0f));
    }

    switch (method) {
    case ZELVAN_UTF_CONSOLIDATE_MEAN:
        return mean;
    case ZELVAN_UTF_CONSOLIDATE_MEDIAN:
        return median;
    case ZELVAN_UTF_CONSOLIDATE_MIN:
        return min;
    case ZELVAN_UTF_CONSOLIDATE_MAX:
        return max;
    // Best depends on the direction of the benchmark: the largest sample when high is good,
    // otherwise the smallest. The direction is taken from the group's first record.
    case ZELVAN_UTF_CONSOLIDATE_BEST:
        return head->type == ZELVAN_UTF_BENCH_HIGH_GOOD ? max : min;
    }
    zelvan_utf_logerr("UTF: Benchmark consolidation method is undefined");
    return 0.0f;
}

// Merges the repeats of each benchmark into the first record of its group, which stays in place
// while the others are unlinked. With 3 repeats, the list A1 B1 A2 B2 A3 B3 becomes A1 B1. It runs
// once per set, guarded by benchmarks_consolidated, and does nothing when there was at most one
// repeat.
void zelvan_utfp_consolidate_benchmarks(zelvan_utf_result_set *results)
{
    const zelvan_tpi_uint32 repeats = results->benchmark_repeats;
    if (repeats <= 1 || results->benchmarks_consolidated)
        return;
    auto *samples = static_cast<float *>(zelvan_tpi_alloc(sizeof(float) * repeats));
    // Leaves the flag unset, so the individual records are printed as they are and a later call
    // can try again.
    if (samples == nullptr) {
        zelvan_utf_logerr("UTF: Failed to allocate storage for benchmark result consolidation");
        return;
    }
    for (zelvan_utf_result *head = results->first_result; head != nullptr;
         head = head->next_result) {
        // Texts are formatted into the pool of the running suite's result set.
        zelvan_utfp_current_suite = head->suite;
        if (!is_benchmark(head->status) || head->suite == nullptr)
            continue;
        zelvan_tpi_uint32 n = 0;
        samples[n++] = head->count;
        zelvan_utf_result *prev = head;
        // Stopping at the repeat count keeps the writes inside the samples buffer. It also splits
        // a longer series: six matching records with 3 repeats become two consolidated ones.
        while (n < repeats && prev->next_result != nullptr) {
            zelvan_utf_result *other = prev->next_result;
            if (!same_group(head, other)) {
                prev = other;
                continue;
            }
            // Unlinking a record leaves prev where it is, so the next pass examines the new
            // successor. Its memory stays in the pool. last_result must follow when the tail is
            // removed, or later results would be appended to a record outside the list.
            samples[n++] = other->count;
            prev->next_result = other->next_result;
            if (results->last_result == other)
                results->last_result = prev;
        }
        if (n < 2)
            continue;
        const float value =
            zelvan_utfp_consolidate_counts(samples, n, results->benchmark_consolidate_method, head);
        // Everything from the first comma on is kept, so "Count: 1.500000, Units: ..." turns into
        // "Median: 1.400000, Units: ..." and the unit and type survive.
        const char *tail = strchr(head->message, ',');
        head->message = zelvan_utf_check_msg(
            zelvan_utf_dsprintf("%s: %1.6f%s", display_name(results->benchmark_consolidate_method),
                                static_cast<double>(value), tail != nullptr ? tail : ""));
    }
    zelvan_tpi_free(samples);
    zelvan_utfp_current_suite = nullptr;
    results->benchmarks_consolidated = 1;
}

// Prints every record the mask lets through and returns the worst status found. The mask affects
// printing only: a hidden failure still raises the returned status. Consolidation comes first so
// that each benchmark group appears as one line.
zelvan_utf_result_status zelvan_utf_print_result_details(zelvan_utf_result_set *results,
                                                         zelvan_tpi_uint32 status_mask)
{
    if (results == nullptr)
        return ZELVAN_UTF_RESULT_FATAL;
    zelvan_utf_log("%s", separator);
    zelvan_utf_log("UTF: Result Details\n");
    zelvan_utf_log("%s", separator);
    zelvan_utfp_consolidate_benchmarks(results);
    zelvan_utf_result_status worst = ZELVAN_UTF_RESULT_PASS;
    for (const zelvan_utf_result *r = results->first_result; r != nullptr; r = r->next_result) {
        zelvan_utfp_print_result(r, status_mask);
        worst = std::max(worst, r->status);
    }
    // Levels whose records could not be kept still count.
    for (int level = ZELVAN_UTF_RESULT_PASS; level < ZELVAN_UTF_RESULT_COUNT; ++level)
        if (results->message_counts[level] != 0)
            worst = std::max(worst, static_cast<zelvan_utf_result_status>(level));
    return worst;
}

// Works from the counters and not from the records, so the figures are independent of the mask's
// level bits and of consolidation.
void zelvan_utf_print_result_summary(zelvan_utf_result_set *results, zelvan_tpi_uint32 status_mask)
{
    if ((status_mask & ZELVAN_UTFP_LOG_SUMMARY) == 0 || results == nullptr)
        return;
    zelvan_utf_log("%s", separator);
    zelvan_utf_log("UTF: Result Summary\n");
    zelvan_utf_log("%s", separator);
    if (zelvan_utfp_current_spec != nullptr &&
        (zelvan_utfp_current_spec->options & ZELVAN_UTFP_OPTION_RESFAIL) != 0) {
        zelvan_utf_log("WARNING: Resfail enabled, tests may fail but must not\ncrash or cause the "
                       "program to otherwise lock up\n");
        zelvan_utf_log("%s", separator);
    }

    const zelvan_tpi_uint32 *counts = results->message_counts;
    // Warnings are listed here too, so a run with warnings alone does not report that all
    // assertions passed, although a test ending in a warning still counts as passed.
    static constexpr zelvan_utf_result_status bad_levels[] = {
        ZELVAN_UTF_RESULT_WARN, ZELVAN_UTF_RESULT_FAIL, ZELVAN_UTF_RESULT_FATAL,
        ZELVAN_UTF_RESULT_ABORT};
    if (std::all_of(std::begin(bad_levels), std::end(bad_levels),
                    [counts](zelvan_utf_result_status level) { return counts[level] == 0; })) {
        zelvan_utf_log("  All assertions passed\n");
    } else {
        for (zelvan_utf_result_status level : bad_levels)
            if (counts[level] != 0)
                zelvan_utf_log("  %-4d assertion%s %s\n", static_cast<int>(counts[level]),
                               counts[level] == 1 ? "" : "s", zelvan_utf_status_names[level]);
    }
    zelvan_utf_log("\n");

    const int considered = static_cast<int>(results->tests_considered);
    const int passed = static_cast<int>(results->tests_passed);
    const int skipped = static_cast<int>(results->tests_skipped);
    // The short form needs every considered test to have passed; a single skipped test is enough
    // to bring out the full breakdown.
    if (results->tests_passed == results->tests_considered) {
        zelvan_utf_log("  All %d tests passed\n", considered);
    } else {
        zelvan_utf_log("  %-4d tests considered\n", considered);
        zelvan_utf_log("  %-4d tests passed\n", passed);
        zelvan_utf_log("  %-4d tests skipped\n", skipped);
        zelvan_utf_log("  %-4d tests expected to fail\n",
                       static_cast<int>(results->tests_expected_failure));
        // Failures have no counter of their own. With 10 considered, 7 passed and 1 skipped, 2 are
        // reported as failed.
        zelvan_utf_log("  %-4d tests failed\n", considered - passed - skipped);
    }
    zelvan_utf_log("\n");

    if (results->suites_passed == results->suites_considered) {
        zelvan_utf_log("  All %d suites passed\n", static_cast<int>(results->suites_considered));
    } else {
        zelvan_utf_log("  %-4d suites considered\n", static_cast<int>(results->suites_considered));
        zelvan_utf_log("  %-4d suites did not pass\n",
                       static_cast<int>(results->suites_considered - results->suites_passed));
    }
    zelvan_utf_log("\n");

    // Minutes are the whole quotient and seconds the remainder: 125 s is shown as 2m 5s.
    const zelvan_tpi_uint64 elapsed = zelvan_tpi_get_time_ns() - results->start_time_ns;
    zelvan_utf_log("  Run time %lum %lus\n", static_cast<unsigned long>(elapsed / 60000000000ULL),
                   static_cast<unsigned long>((elapsed / 1000000000ULL) % 60));
    if (results->has_abort_tests)
        zelvan_utf_log(
            "\n%s\n*WARNING* if you find your job has expired, and the test has completed\nand "
            "there was an abort in the results, this is caused by a threading problem\nwithin the "
            "test infrastructure, that causes the test to hang until expired.\nThe resolution is "
            "to remedy the abort, see KORVAT-2574 for more information.\n\nNegative tests may or "
            "may not have \"issues\" when terminating).\nPlease disregard any output beyond this "
            "statement.\n",
            "[UTF EXPECTED ABORT]");
    zelvan_utf_log("%s", separator);
}

// Details must come first, because they consolidate the benchmarks before the XML report is made
// from the same set. The report's own status can raise the returned value but not lower it.
zelvan_utf_result_status zelvan_utf_print_results(zelvan_utf_result_set *results,
                                                  zelvan_tpi_uint32 status_mask)
{
    const zelvan_utf_result_status worst = zelvan_utf_print_result_details(results, status_mask);
    zelvan_utf_print_result_summary(results, status_mask);
    return std::max(worst, zelvan_utf_xml_report(results));
}
