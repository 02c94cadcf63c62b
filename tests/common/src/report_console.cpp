// Scene-player reporting: every message on standard output, no test verdicts.
#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace zelvandp::test_common::report
{

namespace
{
// Prints info, debug and error messages alike to standard output and flushes after each one, so
// the text is out even if the program then dies, while the check functions print nothing and just
// hand the comparison back.
ZDP_TC_PRINTF(1, 0) void print(const char *format, va_list ap)
{
    std::vprintf(format, ap);
    std::fflush(stdout);
}
} // namespace

void info(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print(format, ap);
    va_end(ap);
}

void debug(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print(format, ap);
    va_end(ap);
}

void error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    print(format, ap);
    va_end(ap);
}

// Drops the message, so callers must pass the failure on through their own return values.
void fail(const char *) {}

bool check_eq(long long left, long long right, const char *, const char *, const char *,
              const char *, int)
{
    return left == right;
}

bool check_ne_ptr(const void *left, const void *right, const char *, const char *, const char *,
                  const char *, int)
{
    return left != right;
}

bool check_true(bool condition, const char *, const char *, const char *, int)
{
    return condition;
}

} // namespace zelvandp::test_common::report
