// Log lines, message texts, assertions and the check macros of test code.
#pragma once

#include <stdarg.h>
#include <string.h>

#include "zelvan_tpi.h"

// Log lines go to the stdout channel and the console; each call flushes the channel.
void zelvan_utf_log(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
// For wrappers that already hold a va_list: the 0 in the attribute means the compiler checks the
// format alone, not the arguments. After the call ap is used up; a caller that needs the arguments
// again takes a va_copy first.
void zelvan_utf_vlog(const char *format, va_list ap) ZELVAN_TPI_PRINTF_FORMAT(1, 0);
void zelvan_utf_logerr(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
void zelvan_utf_vlogerr(const char *format, va_list ap) ZELVAN_TPI_PRINTF_FORMAT(1, 0);
// Shown only when the running specifier's log mask has 0x2 (debug) or 0x4 (info).
void zelvan_utf_logdbg(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
// This is a function, not a macro, so its arguments are evaluated even when the mask hides the
// line; keep costly calls out of them.
void zelvan_utf_loginf(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);

// Texts formatted into the running result set's pool: they live until the set is
// destroyed, so a result may keep them. At most 1023 characters; NULL on failure.
const char *zelvan_utf_dsprintf(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
const char *zelvan_utf_vdsprintf(int len, const char *format, va_list ap)
    ZELVAN_TPI_PRINTF_FORMAT(2, 0);
// Formats only when the log mask shows more than the summary; returns the last
// text made this way (or "silent").
const char *zelvan_utf_dsprintf_not_silent(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
// The message, or an empty text (after a logged line) for NULL.
const char *zelvan_utf_check_msg(const char *message);

// Assertions; condition non-zero means it holds.
void zelvan_utf_assert_warn(int condition, const char *message);
// The ZELVAN_UTF_CHECK macros call this with 1 and NULL for each check, and a second time with 0
// and a text when the check fails, so it has to accept a NULL message and return in both cases.
void zelvan_utf_assert_fail(int condition, const char *message);
void zelvan_utf_assert_fatal(int condition, const char *message);
// Ending assertion: a failure ends the test through the suite's jump point, which
// skips every release and destructor on the way: use it with no lock held and no
// object to clean up. On a thread that does not own the jump point it records the
// failure and returns.
void zelvan_utf_assert_fail_ex(int condition, const char *message);
void zelvan_utf_assert_string_starts_with(const char *str, const char *ref, const char *file,
                                          int line);
void zelvan_utf_assert_little_endian(void);
// 0 when both hold the same characters apart from whitespace.
int zelvan_utf_whitespace_strcmp(const char *s1, const char *s2);

void zelvan_utf_register_abort_handler(void (*handler)(void *cookie), void *cookie);
// Ends the running test as aborted; never returns.
[[noreturn]] void zelvan_utf_abort(void);

// Check macros. ZELVAN_UTF_CHECK* record a failure and let the test go on;
// ZELVAN_UTF_ASSERT* end the test. The plain forms compare signed 64-bit values,
// _U64 unsigned 64-bit, _U32 unsigned 32-bit, _PTR pointers, _STR_EQ texts. Each
// operand is evaluated once; the message shows the operands as written. The source
// file and line are arguments of the message, never part of its format.
#define ZELVAN_UTFP_CHECK_TRUE(assert_fn, cond, cond_text, msg)                                    \
    do {                                                                                           \
        assert_fn(1, NULL);                                                                        \
        if (!(cond))                                                                               \
            assert_fn(0, zelvan_utf_dsprintf("Fail %s fail (%s:%d) %s", cond_text, __FILE__,       \
                                             __LINE__, zelvan_utf_check_msg(msg)));                \
    } while (0)

// The call with 1 comes before the operands are evaluated; a failure adds a second call with 0.
// Both operands are cast to type before they are compared. op and conv become part of the format,
// so conv must be a string literal. The operand texts go in as %s arguments, which keeps the % of
// an operand such as n % 2 from being read as a conversion. The msg expression is evaluated only
// on failure. The do/while makes the macro one statement, so it fits an if without braces.
#define ZELVAN_UTFP_CHECK_CMP(assert_fn, type, conv, op, a, b, a_text, b_text, msg)                \
    do {                                                                                           \
        assert_fn(1, NULL);                                                                        \
        const type zelvan_utfp_l_ = (type)(a);                                                     \
        const type zelvan_utfp_r_ = (type)(b);                                                     \
        if (!(zelvan_utfp_l_ op zelvan_utfp_r_))                                                   \
            assert_fn(0, zelvan_utf_dsprintf("%s" #op "%s fail [" conv #op conv "] (%s:%d) %s",    \
                                             a_text, b_text, zelvan_utfp_l_, zelvan_utfp_r_,       \
                                             __FILE__, __LINE__, zelvan_utf_check_msg(msg)));      \
    } while (0)

// Two NULLs count as equal, and a NULL differs from an empty text. The first two branches deal
// with a single NULL, so strcmp and %s only see real texts. Each operand must stay valid to the
// end of the macro: the c_str() of a temporary std::string is gone once the pointer has been
// stored.
#define ZELVAN_UTFP_CHECK_STR_EQ(assert_fn, a, b, a_text, b_text, msg)                             \
    do {                                                                                           \
        assert_fn(1, NULL);                                                                        \
        const char *zelvan_utfp_l_ = (a);                                                          \
        const char *zelvan_utfp_r_ = (b);                                                          \
        if (zelvan_utfp_l_ == NULL && zelvan_utfp_r_ != NULL)                                      \
            assert_fn(0, zelvan_utf_dsprintf("%s==%s fail [NULL!=%s] (%s:%d) %s", a_text, b_text,  \
                                             zelvan_utfp_r_, __FILE__, __LINE__,                   \
                                             zelvan_utf_check_msg(msg)));                          \
        else if (zelvan_utfp_l_ != NULL && zelvan_utfp_r_ == NULL)                                 \
            assert_fn(0, zelvan_utf_dsprintf("%s==%s fail [%s!=NULL] (%s:%d) %s", a_text, b_text,  \
                                             zelvan_utfp_l_, __FILE__, __LINE__,                   \
                                             zelvan_utf_check_msg(msg)));                          \
        else if (zelvan_utfp_l_ != NULL && strcmp(zelvan_utfp_l_, zelvan_utfp_r_) != 0)            \
            assert_fn(0, zelvan_utf_dsprintf("%s==%s fail [%s!=%s] (%s:%d) %s", a_text, b_text,    \
                                             zelvan_utfp_l_, zelvan_utfp_r_, __FILE__, __LINE__,   \
                                             zelvan_utf_check_msg(msg)));                          \
    } while (0)

// at and bt are the operand texts, made with # in the public macros: one level further in, a macro
// constant used as an operand would already be expanded and its name lost from the message. long
// long matches %lld exactly, whatever type int64_t is.
#define ZELVAN_UTFP_I64(fn, op, a, b, at, bt, m)                                                   \
    ZELVAN_UTFP_CHECK_CMP(fn, long long, "%lld", op, a, b, at, bt, m)
// A negative operand wraps: -1 is compared and shown as 18446744073709551615.
#define ZELVAN_UTFP_U64(fn, op, a, b, at, bt, m)                                                   \
    ZELVAN_UTFP_CHECK_CMP(fn, unsigned long long, "%llu", op, a, b, at, bt, m)
// Only the low 32 bits take part: 0x100000001 and 1 compare equal.
#define ZELVAN_UTFP_U32(fn, op, a, b, at, bt, m)                                                   \
    ZELVAN_UTFP_CHECK_CMP(fn, unsigned int, "%u", op, a, b, at, bt, m)
// With type void *, the const in the comparison macro applies to the pointed-to data, and the
// C-style cast also accepts const pointers and NULL.
#define ZELVAN_UTFP_PTR(fn, op, a, b, at, bt, m)                                                   \
    ZELVAN_UTFP_CHECK_CMP(fn, void *, "%p", op, a, b, at, bt, m)

// Only the truth of cond is kept, so the message has the expression but no values:
// ZELVAN_UTF_CHECK(n > 2, "few") reports Fail n > 2 fail (file:line) few. The comparison forms
// below show both values as well.
#define ZELVAN_UTF_CHECK(cond, m) ZELVAN_UTFP_CHECK_TRUE(zelvan_utf_assert_fail, cond, #cond, m)
// With n at 2, ZELVAN_UTF_CHECK_EQ(n, 3, "count") reports n==3 fail [2==3] (file:line) count.
// Fractions are cut by the cast, so 0.5 and 0.9 compare equal.
#define ZELVAN_UTF_CHECK_EQ(a, b, m) ZELVAN_UTFP_I64(zelvan_utf_assert_fail, ==, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_NE(a, b, m) ZELVAN_UTFP_I64(zelvan_utf_assert_fail, !=, a, b, #a, #b, m)
// Equal values pass. An unsigned 64-bit operand above the signed range turns negative here, so
// such values belong in the _U64 form.
#define ZELVAN_UTF_CHECK_GE(a, b, m) ZELVAN_UTFP_I64(zelvan_utf_assert_fail, >=, a, b, #a, #b, m)
// A strict less-than is written with the operands swapped: n < 8 becomes ZELVAN_UTF_CHECK_GT(8, n,
// m).
#define ZELVAN_UTF_CHECK_GT(a, b, m) ZELVAN_UTFP_I64(zelvan_utf_assert_fail, >, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_LE(a, b, m) ZELVAN_UTFP_I64(zelvan_utf_assert_fail, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_EQ_U64(a, b, m)                                                           \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail, ==, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_NE_U64(a, b, m)                                                           \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail, !=, a, b, #a, #b, m)
// A lower bound of 0 holds for every value, since nothing is negative after the cast.
#define ZELVAN_UTF_CHECK_GE_U64(a, b, m)                                                           \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail, >=, a, b, #a, #b, m)
// Arithmetic inside an operand is done in its own type before the cast: 2u - 3u is 4294967295 and
// passes as greater than 0.
#define ZELVAN_UTF_CHECK_GT_U64(a, b, m) ZELVAN_UTFP_U64(zelvan_utf_assert_fail, >, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_LE_U64(a, b, m)                                                           \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_EQ_U32(a, b, m)                                                           \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail, ==, a, b, #a, #b, m)
// Operands that differ only above bit 31 count as equal and fail the check.
#define ZELVAN_UTF_CHECK_NE_U32(a, b, m)                                                           \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail, !=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_GE_U32(a, b, m)                                                           \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail, >=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_GT_U32(a, b, m) ZELVAN_UTFP_U32(zelvan_utf_assert_fail, >, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_LE_U32(a, b, m)                                                           \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_EQ_PTR(a, b, m)                                                           \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail, ==, a, b, #a, #b, m)
// The test goes on after a NULL is reported, so code that then dereferences the pointer needs its
// own guard or ZELVAN_UTF_ASSERT_NE_PTR.
#define ZELVAN_UTF_CHECK_NE_PTR(a, b, m)                                                           \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail, !=, a, b, #a, #b, m)
// Ordering is meaningful only for pointers into the same array or object.
#define ZELVAN_UTF_CHECK_GE_PTR(a, b, m)                                                           \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail, >=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_GT_PTR(a, b, m) ZELVAN_UTFP_PTR(zelvan_utf_assert_fail, >, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_LE_PTR(a, b, m)                                                           \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_CHECK_STR_EQ(a, b, m)                                                           \
    ZELVAN_UTFP_CHECK_STR_EQ(zelvan_utf_assert_fail, a, b, #a, #b, m)

// Same test and message as ZELVAN_UTF_CHECK, but a failure goes to zelvan_utf_assert_fail_ex. The
// message lives in the result set's pool, not on the stack, so it outlasts the jump. On a thread
// that does not own the jump point, the lines after the macro still run with the condition false.
#define ZELVAN_UTF_ASSERT(cond, m) ZELVAN_UTFP_CHECK_TRUE(zelvan_utf_assert_fail_ex, cond, #cond, m)
#define ZELVAN_UTF_ASSERT_EQ(a, b, m)                                                              \
    ZELVAN_UTFP_I64(zelvan_utf_assert_fail_ex, ==, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_NE(a, b, m)                                                              \
    ZELVAN_UTFP_I64(zelvan_utf_assert_fail_ex, !=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GE(a, b, m)                                                              \
    ZELVAN_UTFP_I64(zelvan_utf_assert_fail_ex, >=, a, b, #a, #b, m)
// ZELVAN_UTF_ASSERT_GT(n, 0, m) guards a later division by n, but only on the thread that owns the
// jump point.
#define ZELVAN_UTF_ASSERT_GT(a, b, m) ZELVAN_UTFP_I64(zelvan_utf_assert_fail_ex, >, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_LE(a, b, m)                                                              \
    ZELVAN_UTFP_I64(zelvan_utf_assert_fail_ex, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_EQ_U64(a, b, m)                                                          \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail_ex, ==, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_NE_U64(a, b, m)                                                          \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail_ex, !=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GE_U64(a, b, m)                                                          \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail_ex, >=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GT_U64(a, b, m)                                                          \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail_ex, >, a, b, #a, #b, m)
// Equality passes, so an index is checked against the last valid one: 7 for 8 elements.
#define ZELVAN_UTF_ASSERT_LE_U64(a, b, m)                                                          \
    ZELVAN_UTFP_U64(zelvan_utf_assert_fail_ex, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_EQ_U32(a, b, m)                                                          \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail_ex, ==, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_NE_U32(a, b, m)                                                          \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail_ex, !=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GE_U32(a, b, m)                                                          \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail_ex, >=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GT_U32(a, b, m)                                                          \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail_ex, >, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_LE_U32(a, b, m)                                                          \
    ZELVAN_UTFP_U32(zelvan_utf_assert_fail_ex, <=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_EQ_PTR(a, b, m)                                                          \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail_ex, ==, a, b, #a, #b, m)
// On the thread that owns the jump point, a NULL never reaches the lines below, so they may
// dereference the pointer.
#define ZELVAN_UTF_ASSERT_NE_PTR(a, b, m)                                                          \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail_ex, !=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GE_PTR(a, b, m)                                                          \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail_ex, >=, a, b, #a, #b, m)
#define ZELVAN_UTF_ASSERT_GT_PTR(a, b, m)                                                          \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail_ex, >, a, b, #a, #b, m)
// Equality passes, so a cursor that has reached the one-past-the-end address is accepted.
#define ZELVAN_UTF_ASSERT_LE_PTR(a, b, m)                                                          \
    ZELVAN_UTFP_PTR(zelvan_utf_assert_fail_ex, <=, a, b, #a, #b, m)
// Two NULLs pass, so a text that the test reads afterwards needs its own ZELVAN_UTF_ASSERT_NE_PTR
// as well.
#define ZELVAN_UTF_ASSERT_STR_EQ(a, b, m)                                                          \
    ZELVAN_UTFP_CHECK_STR_EQ(zelvan_utf_assert_fail_ex, a, b, #a, #b, m)
