// The tarnis program: its parameters, the procedures it hands to the test
// framework's test main, and its table of suite creators.
#pragma once

#include "zelvan_utf.h"

struct zelvandp_utest_parameters {
    char display_name[32]; // handed to the fixture factory, which does not read it
    int display_no;        // --display=
};

zelvandp_utest_parameters *zelvandp_utest_get_parameters();

int zelvandp_utest_run_proc(zelvan_utf_test_specifier *test_spec);
// 1 when `arg` is one of this program's options (null: the defaults), else 0.
int zelvandp_utest_parse_proc(zelvan_utf_test_specifier *test_spec, zelvan_utf_mempool *pool,
                              const char *arg);
void zelvandp_utest_help_func();
