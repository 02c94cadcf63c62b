// Log lines, message texts, assertions and abort.
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "zelvan_utf_private.h"

namespace
{

// A stored text takes at most 1024 bytes of the pool, terminator included; a longer one is cut to
// fit, not refused.
constexpr int max_message_len = 1023;

// The thread warning of the ending assertion has been shown.
std::atomic<bool> printed_once{false};
// The last text made by zelvan_utf_dsprintf_not_silent; guarded by the suite lock.
const char *string = "silent";

// The suite's own specifier wins over the one the test main published. The result is null when
// neither is set, so callers must test it.
const zelvan_utf_test_specifier *running_spec(const zelvan_utf_suite *suite)
{
    return suite->test_spec != nullptr ? suite->test_spec : zelvan_utfp_current_spec;
}

// The mask is copied out under the suite lock and the lock is released before returning, so the
// caller formats and writes its line without holding it.
zelvan_tpi_uint32 running_log_mask(zelvan_utf_suite *suite)
{
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    const zelvan_utf_test_specifier *spec = running_spec(suite);
    // Without a run request the default mask applies.
    const zelvan_tpi_uint32 mask = spec != nullptr ? spec->log_mask : 0xFD;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    return mask;
}

// Compares the calling thread with the one recorded for the jump point. Only that thread may
// longjmp there, because the saved context belongs to its stack.
bool owns_jump_point(zelvan_utf_suite *suite)
{
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    const bool owner = suite->jump_thread == zelvan_tpi_thread_id();
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    return owner;
}

void vlog_to_channel(const char *format, va_list ap) ZELVAN_TPI_PRINTF_FORMAT(1, 0);
// The plain, error, debug and info log functions all end here, so their lines share one channel
// and keep their order.
void vlog_to_channel(const char *format, va_list ap)
{
    zelvan_tpi_file *channel = zelvan_tpi_stdout();
    zelvan_tpi_vfprintf(channel, format, ap);
    // fflush(NULL) would flush every stream of the process.
    if (channel != nullptr)
        zelvan_tpi_fflush(channel);
}

// A level line: shown when the running specifier's log mask has `bit`.
void vlog_gated(zelvan_tpi_uint32 bit, const char *outside_text, const char *format, va_list ap)
    ZELVAN_TPI_PRINTF_FORMAT(3, 0);
// The suite is checked before the mask, so a level line outside a suite ends the process even if
// it would have been hidden. With the default mask 0xFD, bit 0x4 gives 0x4 and the line is shown,
// while bit 0x2 gives 0 and it is dropped.
void vlog_gated(zelvan_tpi_uint32 bit, const char *outside_text, const char *format, va_list ap)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr)
        zelvan_utfp_fatal_outside_suite(outside_text);
    if ((running_log_mask(suite) & bit) != 0)
        vlog_to_channel(format, ap);
}

} // namespace

// Does not return. Callers rely on this: they use the suite pointer right after the call without
// testing it again.
void zelvan_utfp_fatal_outside_suite(const char *text)
{
    zelvan_utf_logerr("%s", text);
    exit(1);
}

void zelvan_utf_vlog(const char *format, va_list ap)
{
    vlog_to_channel(format, ap);
}

void zelvan_utf_log(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_to_channel(format, ap);
    va_end(ap);
}

void zelvan_utf_vlogerr(const char *format, va_list ap)
{
    vlog_to_channel(format, ap);
}

void zelvan_utf_logerr(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_to_channel(format, ap);
    va_end(ap);
}

// Hidden under the default mask, which lacks 0x2; -d or -v turns these lines on.
void zelvan_utf_logdbg(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_gated(0x2, "UTF: Fatal error; debug message logged outside suite\n", format, ap);
    va_end(ap);
}

// Shown under the default mask, but hidden by -q, which leaves only 0x20.
void zelvan_utf_loginf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog_gated(0x4, "UTF: Fatal error; information logged outside suite\n", format, ap);
    va_end(ap);
}

// `len` is the formatted length without the terminator; a negative one means the format failed and
// gives null. The text belongs to the result set's pool, so the caller must not free it or keep it
// longer than that pool.
const char *zelvan_utf_vdsprintf(int len, const char *format, va_list ap)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr)
        zelvan_utfp_fatal_outside_suite("UTF: Fatal error; dsprintf outside suite\n");
    if (len < 0) {
        zelvan_utf_logerr("UTF: Bad format dsprintf format %s\n", format);
        return nullptr;
    }
    if (len > max_message_len) {
        zelvan_utf_logerr("UTF: Truncated dsprintf message %s\n", format);
        // A measured length of 2000 becomes 1023, so `size` is 1024 and the formatter below stores
        // 1023 characters and the terminator.
        len = max_message_len;
    }
    const size_t size = static_cast<size_t>(len) + 1;
    // The pool is shared by the threads of a test, so the allocation needs the lock. The
    // formatting does not: the new block is known only to this call.
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    char *text = static_cast<char *>(zelvan_utf_mempool_alloc(&suite->results->pool, size));
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    if (text == nullptr) {
        zelvan_utf_logerr("UTF: Dsprintf mempool allocation failed\n");
        return nullptr;
    }
    zelvan_tpi_vsnprintf(text, size, format, ap);
    return text;
}

namespace
{

const char *vdsprintf_measured(const char *format, va_list ap) ZELVAN_TPI_PRINTF_FORMAT(1, 0);
// Formats twice, first into nothing to learn the length and then into a block of that size. The
// first pass uses up its argument list, hence the copy; `ap` stays fresh for the second.
const char *vdsprintf_measured(const char *format, va_list ap)
{
    va_list measure;
    va_copy(measure, ap);
    const int len = zelvan_tpi_vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    return zelvan_utf_vdsprintf(len, format, ap);
}

} // namespace

// The suite is checked here as well as in the callee, so a call outside a suite stops before its
// arguments are formatted for measuring.
const char *zelvan_utf_dsprintf(const char *format, ...)
{
    if (zelvan_utfp_current_suite == nullptr)
        zelvan_utfp_fatal_outside_suite("UTF: Fatal error; dsprintf outside suite\n");
    va_list ap;
    va_start(ap, format);
    const char *text = vdsprintf_measured(format, ap);
    va_end(ap);
    return text;
}

// Makes a new text only if the mask has a bit besides 0x80. After --silent the mask is 0x80, so
// nothing is formatted and the previous text, or "silent", comes back; with 0xFD, 0x7D remains and
// the text is made. A failed format stores and returns null.
const char *zelvan_utf_dsprintf_not_silent(const char *format, ...)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr)
        zelvan_utfp_fatal_outside_suite("UTF: Fatal error; non-silent dsprintf outside suite\n");
    if ((running_log_mask(suite) & ~0x80u) != 0) {
        va_list ap;
        va_start(ap, format);
        const char *text = vdsprintf_measured(format, ap);
        va_end(ap);
        zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
        string = text;
        zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    }
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    const char *last = string;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    return last;
}

// The last non-silent text lives in a result set's pool; forget it with the pool.
void zelvan_utfp_forget_last_message(void)
{
    // Without this, a later silent call would return a pointer into memory that went away with the
    // pool.
    string = "silent";
}

// Turns the null that a failed dsprintf returns into an empty text, so the code that records a
// result still gets a string.
const char *zelvan_utf_check_msg(const char *message)
{
    if (message != nullptr)
        return message;
    zelvan_utf_logerr("UTF: Null message (bad format string or allocation failure?)\n");
    return "";
}

void zelvan_utf_assert_warn(int condition, const char *message)
{
    if (!condition)
        zelvan_utf_test_warn(message);
}

// Records the failure and returns, so the test goes on after it; the _ex form below is the one
// that leaves the test.
void zelvan_utf_assert_fail(int condition, const char *message)
{
    if (!condition)
        zelvan_utf_test_fail(message);
}

void zelvan_utf_assert_fatal(int condition, const char *message)
{
    if (!condition)
        zelvan_utf_test_fatal(message);
}

void zelvan_utf_assert_fail_ex(int condition, const char *message)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    const bool owner = suite == nullptr || owns_jump_point(suite);
    // The ownership test comes first, so the owning thread never uses up the single warning. The
    // exchange lets just one of several threads arriving together print it. It appears even when
    // the condition holds, since the misuse does not depend on the outcome.
    if (!owner && !printed_once.exchange(true))
        zelvan_utf_logerr("UTF: [BAD EXCEPTION MACRO] Warning UTF exception throwing assertion "
                          "used from non-main thread\n");
    if (condition)
        return;
    // Must come before the jump, as nothing after a longjmp runs here.
    zelvan_utf_test_fail(message);
    // Jumping into another thread's stack would wreck both threads: a failure on a
    // thread that does not own the jump point is recorded and that thread goes on.
    if (owner)
        longjmp(suite->jump_dest, 1);
}

// `ref` must not be null. The messages are built whether or not a check holds, so each call takes
// pool space.
void zelvan_utf_assert_string_starts_with(const char *str, const char *ref, const char *file,
                                          int line)
{
    if (zelvan_utfp_current_suite == nullptr)
        zelvan_utfp_fatal_outside_suite("UTF: Fatal error; string assertion outside suite\n");
    zelvan_utf_assert_fail(str != nullptr,
                           zelvan_utf_dsprintf("string is NULL (%s:%d)", file, line));
    if (str == nullptr)
        return;
    const size_t str_len = strlen(str);
    const size_t ref_len = strlen(ref);
    zelvan_utf_assert_fail(str_len >= ref_len,
                           zelvan_utf_dsprintf("string too short: \"%s\" (len %d), expected \"%s\" "
                                               "(len %d) (%s:%d)",
                                               str, static_cast<int>(str_len), ref,
                                               static_cast<int>(ref_len), file, line));
    // Also runs after a failed length check: "ab" against "abc" records two failures, one for the
    // length and one for the mismatch at the terminator.
    zelvan_utf_assert_fail(strncmp(str, ref, ref_len) == 0,
                           zelvan_utf_dsprintf("string \"%s\" does not start with \"%s\" (%s:%d))",
                                               str, ref, file, line));
}

void zelvan_utf_assert_little_endian(void)
{
    // In memory the value is 01 00 00 00 on a little endian machine, so its first byte reads 1; on
    // a big endian one it reads 0.
    const zelvan_tpi_uint32 one = 1;
    zelvan_tpi_uint8 first = 0;
    memcpy(&first, &one, 1);
    if (first != 1)
        zelvan_utf_test_fatal("Requires a little endian platform");
}

// Whitespace is ignored wherever it stands, not just at the ends, so "a b\n" and "ab" give 0. Two
// null pointers are equal too.
int zelvan_utf_whitespace_strcmp(const char *s1, const char *s2)
{
    if (s1 == nullptr)
        return s2 == nullptr ? 0 : -1;
    if (s2 == nullptr)
        return 1;
    // The terminator is not in this set, so the skipping loops stop at the end of a string.
    auto is_space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    auto p1 = reinterpret_cast<const unsigned char *>(s1);
    auto p2 = reinterpret_cast<const unsigned char *>(s2);
    for (;;) {
        while (is_space(*p1))
            ++p1;
        while (is_space(*p2))
            ++p2;
        if (*p1 != *p2)
            return static_cast<int>(*p2) - static_cast<int>(*p1);
        if (*p1 == 0)
            return 0;
        ++p1;
        ++p2;
    }
}

// A suite holds one handler, so a later call replaces the earlier one. Handler and cookie change
// under one lock, so an abort never sees a mismatched pair.
void zelvan_utf_register_abort_handler(void (*handler)(void *cookie), void *cookie)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr)
        zelvan_utfp_fatal_outside_suite(
            "UTF: Fatal error; abort handler registered outside suite\n");
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    suite->abort_cookie = cookie;
    suite->abort_handler = handler;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
}

// Never returns: it either jumps back to the suite's jump point or, when there is no suite or this
// thread does not own that point, ends the process with the real abort().
void zelvan_utf_abort(void)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr) {
        zelvan_utf_logerr("UTF: Fatal error; abort caught outside suite\n");
        abort();
    }
    if (!owns_jump_point(suite)) {
        zelvan_utf_logerr("UTF: Fatal error; the thread that called setjmp and the one aborting "
                          "are not the same.\n");
        abort();
    }
    zelvan_tpi_mutex_lock(&zelvan_utfp_current_suite_lock);
    const bool expects_fail = suite->expected_status == ZELVAN_UTF_RESULT_FAIL;
    const zelvan_utf_abort_handler handler = suite->abort_handler;
    void *const cookie = suite->abort_cookie;
    zelvan_tpi_mutex_unlock(&zelvan_utfp_current_suite_lock);
    // A test that expects a fail gets its abort recorded as a fail, and its abort handler is not
    // called on this path.
    if (expects_fail) {
        zelvan_utf_test_fail("Test failed due to an abort.  If this is the result of a negative "
                             "test then the test should be updated to use the "
                             "zelvan_utf_test_expect_abort() function.");
    } else {
        zelvan_utf_test_abort();
        // Outside the lock: the handler may log.
        if (handler != nullptr)
            handler(cookie);
    }
    longjmp(suite->jump_dest, 1);
}
