// Test-program reporting: the framework's log levels, failures of the running
// test and its continuing checks.
#include "report.h"

#include "zelvan_utf.h"

#include <cstdarg>
#include <vector>

namespace zelvandp::test_common::report
{

namespace
{
// The framework's level calls take no va_list: format here, with the framework's
// own engine so that formats behave as in every other framework line.
ZDP_TC_PRINTF(1, 0) std::vector<char> format_message(const char *format, va_list ap)
{
    va_list measure;
    va_copy(measure, ap);
    const int len = zelvan_tpi_vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::vector<char> text(len > 0 ? std::size_t(len) + 1 : 1, '\0');
    if (len > 0)
        zelvan_tpi_vsnprintf(text.data(), text.size(), format, ap);
    return text;
}
} // namespace

void info(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const auto text = format_message(format, ap);
    va_end(ap);
    zelvan_utf_loginf("%s", text.data());
}

void debug(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const auto text = format_message(format, ap);
    va_end(ap);
    zelvan_utf_logdbg("%s", text.data());
}

void error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    zelvan_utf_vlogerr(format, ap);
    va_end(ap);
}

void fail(const char *message)
{
    zelvan_utf_test_fail(message);
}

// The texts match the framework's own check macros, with the caller's place.
bool check_eq(long long left, long long right, const char *left_text, const char *right_text,
              const char *message, const char *file, int line)
{
    zelvan_utf_assert_fail(1, nullptr);
    if (left == right)
        return true;
    zelvan_utf_assert_fail(0, zelvan_utf_dsprintf_not_silent(
                                  "%s==%s fail [%lld==%lld] (%s:%d) %s", left_text, right_text,
                                  left, right, file, line, zelvan_utf_check_msg(message)));
    return false;
}

bool check_ne_ptr(const void *left, const void *right, const char *left_text,
                  const char *right_text, const char *message, const char *file, int line)
{
    zelvan_utf_assert_fail(1, nullptr);
    if (left != right)
        return true;
    zelvan_utf_assert_fail(
        0, zelvan_utf_dsprintf_not_silent("%s!=%s fail [%p!=%p] (%s:%d) %s", left_text, right_text,
                                          left, right, file, line, zelvan_utf_check_msg(message)));
    return false;
}

bool check_true(bool condition, const char *text, const char *message, const char *file,
                int line)
{
    zelvan_utf_assert_fail(1, nullptr);
    if (condition)
        return true;
    zelvan_utf_assert_fail(0, zelvan_utf_dsprintf_not_silent("Fail %s fail (%s:%d) %s", text, file,
                                                             line, zelvan_utf_check_msg(message)));
    return false;
}

} // namespace zelvandp::test_common::report
