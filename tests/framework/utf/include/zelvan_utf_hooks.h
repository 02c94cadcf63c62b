// Backtraces on faults and aborts, and the hooks a project may implement (the
// framework's own versions are neutral and give way to a project's).
#pragma once

#include "zelvan_tpi.h"

enum zelvan_utfp_backtrace_mode {
    ZELVAN_UTF_BT_MODE_OFF = 0,
    ZELVAN_UTF_BT_MODE_SIMPLE = 1, // the runtime library's in-process backtrace
    ZELVAN_UTF_BT_MODE_GDB = 2,    // the debugger attached to the process
};

// SIMPLE or GDB installs the matching handler for SIGSEGV and SIGABRT; any other
// value changes nothing.
void zelvan_utfp_enable_backtrace(zelvan_tpi_uint32 mode);
// Installs func on the alternate signal stack with an empty mask.
void zelvan_utf_signal_enable(int signal, void (*func)(int));
// Restores the default action.
void zelvan_utf_signal_disable(int signal);
// The handlers print the trace and end the process by the same signal. They
// only make async-signal-safe calls and write straight to the stdout channel's
// file and the console, so a fault inside the heap or a locked write cannot
// stop them.
void zelvan_utf_handler_simple(int signal);
void zelvan_utf_handler_gdb(int signal);
// Runs the debugger on this process and waits for it; its output goes to
// standard error.
void zelvan_utfp_gdb_backtrace(void);

// Project hooks.
void zelvan_utf_resfail_enable(void);
void zelvan_utf_resfail_disable(void);
// A project's version makes allocation number `count` fail.
void zelvan_utf_resfail_fail_on(zelvan_tpi_uint64 count);
// Non-zero when a forced failure happened since resfail was enabled.
zelvan_tpi_uint32 zelvan_utf_resfail_did_fail(void);
void zelvan_utf_print_provenance(void);
// Test flags to treat as expected failures on a product and system.
zelvan_tpi_uint32 zelvan_utf_set_ef_for(zelvan_tpi_uint64 product, zelvan_tpi_uint64 os);
