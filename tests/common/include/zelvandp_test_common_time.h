// Time helpers of the kernel tests' waits and measurements.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds from `before` to `after` (negative when `after` is earlier).
int64_t time_difference(struct timespec before, struct timespec after);
// Brings tv_nsec into 0..999999999 by moving whole seconds into tv_sec.
void norzelvanse_timespec(struct timespec *ts);
