// The run engine: running and listing the suite chain, and the hung-test monitor.
#pragma once

#include "zelvan_tpi.h"
#include "zelvan_utf_result.h"
#include "zelvan_utf_specifier.h"
#include "zelvan_utf_suite.h"

struct zelvan_utf_monitor_args {
    zelvan_tpi_sem finished_sem;   // posted once when the run is over
    zelvan_tpi_atomic counter;     // incremented at the start of every fixture run
    zelvan_tpi_uint64 timeout;     // ns between checks; 0 waits for the end without checks
    zelvan_tpi_uint32 abort_count; // stalled checks that end the process
};

// Runs (EXECUTE) or lists every suite of the chain, with the monitor around a
// run. Returns the status carried over the run: the worst of all fixture runs,
// UNKNOWN when nothing ran. Selection keeps state for the whole process, so a
// chain can be run or listed only once.
zelvan_utf_result_status zelvan_utf_run_suite_list(zelvan_utf_suite *root_suite,
                                                   const zelvan_utf_test_specifier *spec);
// Runs one suite; status is the carried status, the result the new one.
zelvan_utf_result_status zelvan_utf_execute(zelvan_utf_suite *suite,
                                            const zelvan_utf_test_specifier *spec,
                                            zelvan_utf_result_status status);
// Prints the command lines that run the selected parts of one suite.
void zelvan_utf_list(zelvan_utf_suite *suite, const zelvan_utf_test_specifier *spec);
// The monitor's thread body; its argument is a zelvan_utf_monitor_args.
void *zelvan_utf_monitor_thread(void *monitor_args);
