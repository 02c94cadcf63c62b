// Suites, tests and their registration.
#pragma once

#include <setjmp.h>

#include "zelvan_tpi.h"
#include "zelvan_utf_mempool.h"
#include "zelvan_utf_result.h"

struct zelvan_utf_suite;
struct zelvan_utf_test_specifier;

typedef void (*zelvan_utf_test_func)(zelvan_utf_suite *suite);
typedef void *(*zelvan_utf_create_func)(zelvan_utf_suite *suite);
typedef void (*zelvan_utf_remove_func)(zelvan_utf_suite *suite);
typedef void (*zelvan_utf_abort_handler)(void *cookie);

// Separator of the command-line name lists; no suite or test name may hold it.
#define ZELVAN_UTFP_ARG_LIST_DELIM '|'

// Test-flag bits.
enum : zelvan_tpi_uint32 {
    ZELVAN_UTF_FLAG_SMOKETEST = 0x2,
    ZELVAN_UTF_FLAG_PERFORMANCE = 0x4,
    ZELVAN_UTF_FLAG_DEPRECATED = 0x8,
    ZELVAN_UTF_FLAG_EXPECTED_FAILURE = 0x10, // counted apart; failed without running unless enabled
    ZELVAN_UTF_FLAG_GENERIC = 0x20,          // a suite's default flags
    ZELVAN_UTF_FLAG_RESFAIL = 0x40,
    ZELVAN_UTF_FLAG_NOT_IN_RESFAIL = 0x80, // never selected in a resfail run
    ZELVAN_UTF_FLAG_LONGRUNNING = 0x100,   // the hung-test monitor tolerates no progress
    ZELVAN_UTF_FLAG_NO_TIMING = 0x200,     // no automatic benchmark timing
};

#define ZELVAN_UTF_MAX_TEST_ID 0xEFFFFFFFu

struct zelvan_utf_test {
    zelvan_utf_test *next_test;
    zelvan_tpi_uint32 id;
    const char *name; // not copied
    zelvan_utf_test_func execute;
    const void *user_data;
    zelvan_tpi_uint32 flags;
    zelvan_tpi_uint32 running_time; // ms over all fixtures of the last run
    zelvan_tpi_uint64 start_time;   // ns clock at the start of the current fixture run
};

struct zelvan_utf_suite {
    zelvan_utf_suite *next_suite;
    const char *name;
    const zelvan_utf_test_specifier *test_spec;
    void *user_state;
    zelvan_utf_remove_func remove_user_state;
    zelvan_utf_create_func create_fixture;
    zelvan_utf_remove_func remove_fixture;
    zelvan_tpi_uint32 fixture_variants;
    zelvan_tpi_uint32 suite_default_flags;
    zelvan_utf_mempool fixture_pool;
    void *fixture;
    zelvan_tpi_uint32 fixture_index;
    const char *fixture_name;
    zelvan_utf_mempool *parent_pool;
    zelvan_utf_result_set *results;
    zelvan_utf_test *first_test;
    zelvan_utf_test *last_test;
    zelvan_utf_test *this_test;
    zelvan_utf_result_status status;
    zelvan_utf_result_status expected_status;
    jmp_buf jump_dest;
    zelvan_tpi_uint32 jump_thread;
    zelvan_utf_abort_handler abort_handler;
    void *abort_cookie;
    zelvan_tpi_atomic *monitor_cnt;
};

zelvan_utf_suite *zelvan_utf_create_suite(zelvan_utf_mempool *pool, const char *name,
                                          zelvan_tpi_uint32 fixture_count,
                                          zelvan_utf_create_func create_fixture,
                                          zelvan_utf_remove_func remove_fixture,
                                          zelvan_utf_result_set *results,
                                          zelvan_utf_suite *prev_suite);
zelvan_utf_suite *zelvan_utf_create_suite_with_filters(
    zelvan_utf_mempool *pool, const char *name, zelvan_tpi_uint32 fixture_count,
    zelvan_utf_create_func create_fixture, zelvan_utf_remove_func remove_fixture,
    zelvan_utf_result_set *results, zelvan_utf_suite *prev_suite, zelvan_tpi_uint32 filters);
void zelvan_utf_add_test(zelvan_utf_suite *suite, zelvan_tpi_uint32 id, const char *name,
                         zelvan_utf_test_func execute);
void zelvan_utf_add_test_with_filters(zelvan_utf_suite *suite, zelvan_tpi_uint32 id,
                                      const char *name, zelvan_utf_test_func execute,
                                      zelvan_tpi_uint32 test_flags);
void zelvan_utf_add_test_with_user_data(zelvan_utf_suite *suite, zelvan_tpi_uint32 id,
                                        const char *name, zelvan_utf_test_func execute,
                                        const void *user_data);
void zelvan_utf_add_test_with_user_data_and_filters(zelvan_utf_suite *suite, zelvan_tpi_uint32 id,
                                                    const char *name, zelvan_utf_test_func execute,
                                                    const void *user_data,
                                                    zelvan_tpi_uint32 test_flags);
void zelvan_utf_set_suite_user_data(zelvan_utf_suite *suite, void *user_data,
                                    zelvan_utf_remove_func remove_data);
void zelvan_utf_destroy_suite(zelvan_utf_suite *suite);
// Names the current fixture of the running suite in its result lines.
void zelvan_utf_set_suite_fixture_name(const char *name);

// A suite creator of a program's suite table: makes its suite after
// `previous_suite` (null for the first creator) and returns it; null when the
// suite or one of its tests cannot be registered.
typedef zelvan_utf_suite *(*func_create_suite)(zelvan_utf_mempool *suite_pool,
                                               zelvan_utf_result_set *results,
                                               zelvan_utf_suite *previous_suite);

// A program's run procedure over a null-terminated table of suite creators: the
// default setup, then each creator in order, then the default run and teardown.
// A creator that returns null (or throws) ends the run with 5 before any test
// runs; the suites made so far are destroyed with the pools.
int zelvan_utf_run_suite_table(zelvan_utf_test_specifier *spec, const func_create_suite *table);
