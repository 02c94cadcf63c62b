// The tarnis program: its parameters, the procedures it hands to the test
// framework's test main, and its table of suite creators.
#pragma once

#include "zelvan_utf.h"

struct zelvandp_utest_parameters {
    char display_name[32]; // handed to the fixture factory, which does not read it
    int display_no;        // --display=
};

zelvandp_utest_parameters *zelvandp_utest_get_parameters();

// A suite creator: appends its suite after `previous_suite`; null on failure.
typedef zelvan_utf_suite *(*func_create_suite)(zelvan_utf_mempool *suite_pool,
                                               zelvan_utf_result_set *results,
                                               zelvan_utf_suite *previous_suite);

int zelvandp_utest_run_proc(zelvan_utf_test_specifier *test_spec);
// The framework's default run of the suites that the null-terminated `list`
// creates, in order; 5 when one of them cannot be made.
int zelvandp_utest_run_suites(zelvan_utf_test_specifier *test_spec, const func_create_suite *list);
// 1 when `arg` is one of this program's options (null: the defaults), else 0.
int zelvandp_utest_parse_proc(zelvan_utf_test_specifier *test_spec, zelvan_utf_mempool *pool,
                              const char *arg);
void zelvandp_utest_help_func();
