// Result levels, the calls a test reports through, and the run's result set.
#pragma once

#include "zelvan_tpi.h"
#include "zelvan_utf_mempool.h"

struct zelvan_utf_suite;
struct zelvan_utf_test;

// A higher value is worse; skips and benchmark values rank below "nothing logged".
enum zelvan_utf_result_status {
    ZELVAN_UTF_RESULT_BENCHMARK_TIMING = -4,
    ZELVAN_UTF_RESULT_BENCHMARK = -3,
    ZELVAN_UTF_RESULT_SKIP = -2,
    ZELVAN_UTF_RESULT_UNKNOWN = -1,
    ZELVAN_UTF_RESULT_PASS = 0,
    ZELVAN_UTF_RESULT_DEBUG = 1,
    ZELVAN_UTF_RESULT_INFO = 2,
    ZELVAN_UTF_RESULT_WARN = 3,
    ZELVAN_UTF_RESULT_FAIL = 4,
    ZELVAN_UTF_RESULT_FATAL = 5,
    ZELVAN_UTF_RESULT_ABORT = 6,
    ZELVAN_UTF_RESULT_COUNT = 7,
};

// Which extreme the BEST consolidation picks.
enum zelvan_utf_benchmark_type {
    ZELVAN_UTF_BENCH_LOW_GOOD = 0,
    ZELVAN_UTF_BENCH_HIGH_GOOD = 1,
};

enum zelvan_utf_consolidate_method {
    ZELVAN_UTF_CONSOLIDATE_MEAN = 0,
    ZELVAN_UTF_CONSOLIDATE_MEDIAN = 1,
    ZELVAN_UTF_CONSOLIDATE_MIN = 2,
    ZELVAN_UTF_CONSOLIDATE_MAX = 3,
    ZELVAN_UTF_CONSOLIDATE_BEST = 4,
};

struct zelvan_utfp_consolidate_method_mapping {
    zelvan_utf_consolidate_method method;
    const char *option_name;  // the word --consolidate= takes
    const char *display_name; // prefixes a consolidated message
};

#define ZELVAN_UTF_CONSOLIDATE_METHOD_COUNT 5
extern const zelvan_utfp_consolidate_method_mapping
    zelvan_utf_consolidate_methods_table[ZELVAN_UTF_CONSOLIDATE_METHOD_COUNT];

// Names of the levels PASS..ABORT.
extern const char *const zelvan_utf_status_names[ZELVAN_UTF_RESULT_COUNT];

typedef void (*zelvan_utf_catch_func)(void *user_data);

struct zelvan_utf_result {
    zelvan_utf_result *next_result;
    zelvan_utf_suite *suite;
    const char *suite_name;
    const char *test_name;
    zelvan_tpi_uint32 test_id;
    int fixture_index;
    const char *fixture_name; // copy made at logging time; NULL when the suite had none
    zelvan_utf_result_status status;
    const char *message; // not copied: must live until the report is written
    float count;
    zelvan_tpi_uint32 running_time; // ms since the fixture run started
    zelvan_utf_benchmark_type type;
};

struct zelvan_utf_result_set {
    zelvan_tpi_uint64 start_time_ns;
    zelvan_utf_result *first_result;
    zelvan_utf_result *last_result;
    zelvan_utf_mempool pool; // results, copied names and every dsprintf text of the run
    zelvan_tpi_uint32 tests_considered;
    zelvan_tpi_uint32 tests_passed;
    zelvan_tpi_uint32 tests_expected_failure;
    zelvan_tpi_uint32 tests_skipped;
    zelvan_tpi_uint32 suites_considered;
    zelvan_tpi_uint32 suites_passed;
    zelvan_tpi_uint32 message_counts[ZELVAN_UTF_RESULT_COUNT];
    zelvan_tpi_bool has_abort_tests;
    zelvan_tpi_uint32 benchmark_repeats;
    zelvan_utf_consolidate_method benchmark_consolidate_method;
    // The benchmarks have been merged; a second merge would regroup what is left.
    zelvan_tpi_bool benchmarks_consolidated;
};

// Reporting from a running test. Messages are kept by pointer, never copied: pass
// a literal or a text made with zelvan_utf_dsprintf, which lives as long as the
// result set. Outside a running suite each call logs a fatal line and exits with 1.
void zelvan_utf_test_pass(const char *message);
void zelvan_utf_test_debug(const char *message);
void zelvan_utf_test_info(const char *message);
void zelvan_utf_test_warn(const char *message);
void zelvan_utf_test_fail(const char *message);
void zelvan_utf_test_fatal(const char *message);
void zelvan_utf_test_abort(void);
void zelvan_utf_test_skip(void);
void zelvan_utf_test_skip_msg(const char *message);
void zelvan_utf_test_expect_pass(void);
void zelvan_utf_test_expect_warn(void);
void zelvan_utf_test_expect_fail(void);
void zelvan_utf_test_expect_fatal(void);
void zelvan_utf_test_expect_abort(void);
void zelvan_utf_test_log_benchmark(float count, const char *units, zelvan_utf_benchmark_type type);
// Calls func(user_data); true when it came back through the jump point (an abort
// or a failing ending check), false when it returned.
zelvan_tpi_bool zelvan_utf_catch(zelvan_utf_catch_func func, void *user_data);

// The result set.
zelvan_utf_result_set *zelvan_utf_create_result_set(zelvan_utf_mempool *pool);
void zelvan_utf_destroy_result_set(zelvan_utf_result_set *results);
void zelvan_utf_clear_results(zelvan_utf_result_set *results);
void zelvan_utf_add_result(zelvan_utf_result_set *results, zelvan_utf_suite *suite,
                           zelvan_utf_test *test, int fixture_index,
                           zelvan_utf_result_status status, const char *message, float count,
                           zelvan_utf_benchmark_type type);
// Details, summary and XML report; the worst status of the run, raised to FATAL
// when a requested report could not be written.
zelvan_utf_result_status zelvan_utf_print_results(zelvan_utf_result_set *results,
                                                  zelvan_tpi_uint32 status_mask);
zelvan_utf_result_status zelvan_utf_print_result_details(zelvan_utf_result_set *results,
                                                         zelvan_tpi_uint32 status_mask);
void zelvan_utf_print_result_summary(zelvan_utf_result_set *results, zelvan_tpi_uint32 status_mask);
// Writes the JUnit report when one is asked for: PASS when written or not asked,
// FATAL (after a logged line) when it could not be written.
zelvan_utf_result_status zelvan_utf_xml_report(zelvan_utf_result_set *results);
