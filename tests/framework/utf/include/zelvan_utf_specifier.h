// The run request built from the command line.
#pragma once

#include "zelvan_tpi.h"
#include "zelvan_utf_mempool.h"
#include "zelvan_utf_result.h"

enum zelvan_utf_test_mode {
    ZELVAN_UTF_MODE_EXECUTE = 0,
    ZELVAN_UTF_MODE_LIST_SUITES = 1,
    ZELVAN_UTF_MODE_LIST_TESTS = 2,
    ZELVAN_UTF_MODE_LIST_FIXTURES = 3,
};

// Bits of the specifier's options word.
enum : zelvan_tpi_uint32 {
    ZELVAN_UTFP_OPTION_STORE_RESULTS = 2,
    ZELVAN_UTFP_OPTION_PRINT_AT_ONCE = 4, // each result printed as it is logged
    ZELVAN_UTFP_OPTION_FAIL_EXPECTED = 8, // expected failures failed without running
    ZELVAN_UTFP_OPTION_RESFAIL = 16,      // resource-allocation-failure run
};

// Bits of the log mask beyond the per-level bits (1 << level).
enum : zelvan_tpi_uint32 {
    ZELVAN_UTFP_LOG_SUMMARY = 0x80,
    ZELVAN_UTFP_LOG_SKIP = 0x100,
};

struct zelvan_utf_test_specifier {
    zelvan_utf_test_mode mode;
    const char *suite_name;
    const char **suite_list;
    zelvan_tpi_uint32 n_suite_list;
    const char **test_list;
    zelvan_tpi_uint32 n_test_list;
    const char **suite_skip_list;
    zelvan_tpi_uint32 n_suite_skip_list;
    const char **test_skip_list;
    zelvan_tpi_uint32 n_test_skip_list;
    const char *first_suite;
    const char *last_suite;
    const char *test_name;
    zelvan_tpi_int64 restart_test;
    zelvan_tpi_int64 first_test;
    zelvan_tpi_int64 last_test;
    zelvan_tpi_int64 restart_fixture;
    zelvan_tpi_int64 first_fixture;
    zelvan_tpi_int64 last_fixture;
    zelvan_tpi_uint64 resfail_start;
    zelvan_tpi_uint64 resfail_end;
    const char *xml_report_name;
    zelvan_tpi_uint32 benchmark_repeats;
    zelvan_utf_consolidate_method benchmark_consolidate_method;
    zelvan_tpi_bool validate;
    zelvan_tpi_bool monitor;
    zelvan_tpi_uint64 monitor_timeout;
    zelvan_tpi_uint32 exclude_flags;
    zelvan_tpi_uint32 include_flags;
    zelvan_tpi_bool include_seen;
    zelvan_tpi_uint32 options;
    zelvan_tpi_uint32 log_mask;
    zelvan_tpi_uint32 min_error_level;
    int argc;
    char **argv;
    zelvan_utf_mempool arg_pool;
};
