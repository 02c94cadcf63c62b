// Reporting seam of the kernel-file helpers.
//
// The helpers are compiled once and linked into two libraries: the test
// programs' one reports through the test framework (log levels, failures of the
// running test, checks), the scene player's one prints plain console lines and
// has no failures or checks. Each library links exactly one implementation of
// these functions.
#pragma once

namespace zelvandp::test_common::report
{

#define ZDP_TC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void info(const char *format, ...) ZDP_TC_PRINTF(1, 2);
void debug(const char *format, ...) ZDP_TC_PRINTF(1, 2);
void error(const char *format, ...) ZDP_TC_PRINTF(1, 2);

// Fails the running test; `message` must outlive the run (a literal).
void fail(const char *message);

// Continuing checks: record a failure carrying both expressions, their values and
// the caller's place, and hand the comparison back so the caller returns at once.
bool check_eq(long long left, long long right, const char *left_text, const char *right_text,
              const char *message, const char *file, int line);
bool check_ne_ptr(const void *left, const void *right, const char *left_text,
                  const char *right_text, const char *message, const char *file, int line);
bool check_true(bool condition, const char *text, const char *message, const char *file,
                int line);

} // namespace zelvandp::test_common::report

#define ZDP_TC_CHECK_EQ(left, right, left_text, right_text, message)                               \
    ::zelvandp::test_common::report::check_eq((left), (right), left_text, right_text, message,     \
                                              __FILE__, __LINE__)
#define ZDP_TC_CHECK_NE_PTR(left, right, left_text, right_text, message)                           \
    ::zelvandp::test_common::report::check_ne_ptr((left), (right), left_text, right_text, message, \
                                                  __FILE__, __LINE__)
#define ZDP_TC_CHECK_TRUE(condition, text, message)                                                \
    ::zelvandp::test_common::report::check_true((condition), text, message, __FILE__, __LINE__)
