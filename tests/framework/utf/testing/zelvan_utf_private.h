// Framework-internal state and calls shared by the framework's own sources.
#pragma once

#include "zelvan_tpi.h"
#include "zelvan_utf_log.h"
#include "zelvan_utf_result.h"
#include "zelvan_utf_specifier.h"
#include "zelvan_utf_suite.h"

// The run request of the test main; NULL outside it.
extern zelvan_utf_test_specifier *zelvan_utfp_current_spec;
// The suite being run; written only by the run engine on the main test thread.
extern zelvan_utf_suite *zelvan_utfp_current_suite;
// Guards the running suite's status, expectation, abort handler and result
// logging. Lock order: suite lock, pool locks, file lock.
extern zelvan_tpi_mutex zelvan_utfp_current_suite_lock;

// Logs `text` and ends the process with status 1: a call that needs a running
// suite was made outside one.
[[noreturn]] void zelvan_utfp_fatal_outside_suite(const char *text);
// The monitor's end of a hung run: names the test, writes the results so far and
// the report, then aborts the process.
[[noreturn]] void zelvan_utfp_monitor_abort(zelvan_tpi_uint32 stalls);

// Forgets the last non-silent message; called when its pool goes.
void zelvan_utfp_forget_last_message(void);

// Raises the running suite's status and records the result unless it is at the
// expected level.
void zelvan_utfp_test_log_result(const char *message, zelvan_utf_result_status status);
void zelvan_utfp_test_log_result_external(const char *message, zelvan_utf_result_status status);

void zelvan_utfp_setup_new_test(zelvan_utf_suite *suite, zelvan_tpi_uint32 id, const char *name,
                                zelvan_utf_test_func execute, zelvan_tpi_uint32 filters,
                                const void *user_data);
zelvan_utf_test *zelvan_utfp_create_test(zelvan_utf_mempool *pool, zelvan_tpi_uint32 id,
                                         const char *name, zelvan_utf_test_func execute,
                                         zelvan_tpi_uint32 filters, const void *user_data);

void zelvan_utfp_print_result(const zelvan_utf_result *result, zelvan_tpi_uint32 status_mask);
// Merges the repeated samples of each benchmark into its first result.
void zelvan_utfp_consolidate_benchmarks(zelvan_utf_result_set *results);
// Sorts `samples` and returns the value of `method` over them.
float zelvan_utfp_consolidate_counts(float *samples, zelvan_tpi_uint32 n,
                                     zelvan_utf_consolidate_method method,
                                     const zelvan_utf_result *head);
// Writes the JUnit report of `results` into `stream`; 0, or -1 when a write failed.
int zelvan_utfp_xml_write(zelvan_utf_result_set *results, zelvan_tpi_file *stream);

// Splits a '|' list in place (the entries point into `value`), freeing a list
// given before. When the array cannot be allocated the failure is logged, the
// list is left empty and FATAL is returned: the run must not go on with a
// selection or exclusion it could not hold. PASS otherwise.
zelvan_utf_result_status zelvan_utfp_get_list(char *value, const char ***list,
                                              zelvan_tpi_uint32 *count);

// Run engine internals.
bool zelvan_utfp_item_in_list(const char *item, const char *const *items, zelvan_tpi_uint32 count);
bool zelvan_utfp_is_resfail_run(const zelvan_utf_suite *suite);
// Selection keeps process-wide state: each suite and test is asked once.
bool zelvan_utfp_is_suite_selected(const zelvan_utf_suite *suite,
                                   const zelvan_utf_test_specifier *spec);
bool zelvan_utfp_is_test_selected(const zelvan_utf_suite *suite, const zelvan_utf_test *test,
                                  const zelvan_utf_test_specifier *spec);
// False when the fixture could not be set up (the run is then FATAL).
bool zelvan_utfp_setup_fixture(zelvan_utf_suite *suite);
void zelvan_utfp_teardown_fixture(zelvan_utf_suite *suite);
// The elapsed ns of the test body, or all ones when it was not called.
zelvan_tpi_uint64 zelvan_utfp_execute_fixture(zelvan_utf_suite *suite);
// True when the fixture is to run again with the next allocation failing.
bool zelvan_utfp_execute_fixture_resfail(zelvan_utf_suite *suite, zelvan_tpi_uint64 n);
void zelvan_utfp_update_suite_results(zelvan_utf_suite *suite,
                                      const zelvan_utf_test_specifier *spec);
void zelvan_utfp_log_test_info(const char *prefix, const zelvan_utf_suite *suite);
void zelvan_utfp_test_log_benchmark_timing(float count, const char *units,
                                           zelvan_utf_benchmark_type type);

// The test main's help: prints it and ends the process with `status`.
[[noreturn]] void zelvan_utfp_print_help(void (*helpfnc)(void), int status);
// A command-line number: hexadecimal after "0x", decimal after "0d" or as a
// whole, 32 bits wrapping. False when malformed.
bool zelvan_utfp_parse_number(const char *text, zelvan_tpi_uint32 *value);
