// The power-management files the PM tests read: runtime status words, the
// kernel's suspend statistics and the search for the reset widget.
#pragma once

#include <cstddef>
#include <cstdio>

enum rpm_status {
    RPM_ACTIVE = 0,
    RPM_RESUMING = 1,
    RPM_SUSPENDED = 2,
    RPM_SUSPENDING = 3,
    RPM_ERROR = 4,
    RPM_UNKNOWN = 5,
};

// The state a runtime_status word names; RPM_UNKNOWN for any other text.
rpm_status rpm_status_from_text(const char *text);

struct suspend_stats {
    int success;
    int fail;
    int failed_freeze;
    int failed_prepare;
    int failed_suspend;
    int failed_suspend_late;
    int failed_suspend_noirq;
    int failed_resume;
    int failed_resume_early;
    int failed_resume_noirq;
};

// The ten counters from a suspend_stats stream: 0, or -2 when fewer were read.
int parse_suspend_stats(FILE *file, suspend_stats *stats);
// The same from "/sys/kernel/debug/suspend_stats": -1 when it does not open.
int get_sys_suspend_stats(suspend_stats *stats);

// Searches below `path`, depth first in directory order, for a directory (not a
// link) whose name contains "zelvandp_reset"; its resolved path goes to `out`
// (`len` bytes). False when none is found or its path does not fit.
bool get_reset_path(const char *path, char *out, size_t len);
