// The test main: the command line, the run request and the default run.
#pragma once

#include "zelvan_tpi.h"
#include "zelvan_utf_mempool.h"
#include "zelvan_utf_result.h"
#include "zelvan_utf_specifier.h"
#include "zelvan_utf_suite.h"

// The program's run procedure; returns a result status.
typedef int (*zelvan_utf_suite_func)(zelvan_utf_test_specifier *spec);
// Builds the suite list for zelvan_utf_test_main_simple.
typedef zelvan_utf_suite *(*zelvan_utf_suite_simple_func)(zelvan_utf_mempool *suite_pool,
                                                          zelvan_utf_result_set *results);
// Called once with a NULL arg before parsing (the program fills its defaults),
// then with every argument the framework does not take, in command-line order.
// Non-zero when it accepted the argument. Allocations belong in arg_pool; the
// argument text lives as long as the run.
typedef int (*zelvan_utf_parse_func)(zelvan_utf_test_specifier *spec, zelvan_utf_mempool *arg_pool,
                                     const char *arg);
// Prints the program's own help after the framework's.
typedef void (*zelvan_utf_help_func)(void);

// A named test-flag filter of --include= and --exclude=.
struct zelvan_utfp_flag_mapping {
    zelvan_tpi_uint32 flag;
    const char *name;
};

#define ZELVAN_UTF_MAPPING_TABLE_SIZE 9
extern const zelvan_utfp_flag_mapping zelvan_utf_mapping_table[ZELVAN_UTF_MAPPING_TABLE_SIZE];

// The file of --csv-out=; NULL when none was named.
extern zelvan_tpi_file *benchmark_results_stream;

// Parses the command line, calls execfnc and returns the exit status: the run's
// status when it is at least the minimum error level, else 0. parsefnc and
// helpfnc may be NULL. An argument nobody takes, and -h, end the process.
zelvan_utf_result_status zelvan_utf_test_main(zelvan_utf_suite_func execfnc,
                                              zelvan_utf_parse_func parsefnc,
                                              zelvan_utf_help_func helpfnc, int argc, char **argv);
// The same with the default setup, run and teardown around a suite builder.
zelvan_utf_result_status zelvan_utf_test_main_simple(zelvan_utf_suite_simple_func simpleexecfnc,
                                                     zelvan_utf_parse_func parsefnc,
                                                     zelvan_utf_help_func helpfnc, int argc,
                                                     char **argv);

// A result pool, a suite pool (both caller-owned) and the result set in the
// result pool. 0, or 5 when any of them cannot be made (nothing is left behind).
int zelvan_utf_test_default_setup(zelvan_utf_mempool *result_pool, zelvan_utf_mempool *suite_pool,
                                  zelvan_utf_result_set **results);
// Runs or lists the chain, prints the results of a run, then destroys the suite
// pool, the result set and the result pool. Returns the worst status of a run,
// 0 in the list modes.
int zelvan_utf_test_default_exec_and_teardown(const zelvan_utf_test_specifier *spec,
                                              zelvan_utf_suite *root_suite,
                                              zelvan_utf_mempool *result_pool,
                                              zelvan_utf_mempool *suite_pool,
                                              zelvan_utf_result_set **results);

// Option matching for the programs' own parsers.
int zelvan_utf_is_long_opt(const char *arg);
// A name ending in '=' matches an arg that starts with it and is longer, and
// sets value to the text after it; any other name must equal arg. value is
// NULL when nothing follows.
int zelvan_utf_get_long_opt(const char *name, const char *arg, const char **value);
int zelvan_utf_is_short_opt(const char *arg);
// The character under the cursor, advancing it; 0 at the end of the text.
char zelvan_utf_get_short_opt(const char **cursor);
int zelvan_utf_is_argument_type(const char *arg, const char *name);
int zelvan_utf_is_test_case_arg(const char *arg);
