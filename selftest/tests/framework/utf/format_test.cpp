// The framework's printf engine. Expected texts follow the engine's own rules
// (its fixed-point method, its rounding of %a, its refusals), which differ from
// the C library in places; those places are marked.
#include "zelvan_tpi_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// The formats here are the engine's to judge, including those the compiler
// would reject by the C library's rules.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace
{

struct formatted {
    int result;
    std::string text;
};

// Formats into a buffer large enough for every case here.
formatted vformat(const char *format, va_list ap)
{
    std::vector<char> buffer(4096, '\x7f');
    const int result = zelvan_tpi_vsnprintf(buffer.data(), buffer.size(), format, ap);
    return {result, std::string(buffer.data())};
}

formatted format(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    formatted f = vformat(format, ap);
    va_end(ap);
    return f;
}

int measure(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int result = zelvan_tpi_vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    return result;
}

struct row {
    const char *format;
    std::string expected;
    formatted actual;
};

// Each row formats once; the whole text and the returned count must match.
void check_rows(const std::vector<row> &rows)
{
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("format \"") + r.format + "\"");
        EXPECT_EQ(r.actual.text, r.expected);
        EXPECT_EQ(r.actual.result, static_cast<int>(r.expected.size()));
    }
}

#define ROW(expected, fmt, ...)                                                                    \
    row                                                                                            \
    {                                                                                              \
        fmt, expected, format(fmt, __VA_ARGS__)                                                    \
    }

double from_bits(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(FormatIntegers, LimitsAndModifiers)
{
    check_rows({
        ROW("-2147483648", "%d", INT_MIN),
        ROW("2147483647", "%i", INT_MAX),
        ROW("4294967295", "%u", UINT_MAX),
        ROW("-9223372036854775808", "%lld", (long long)INT64_MIN),
        ROW("-9223372036854775808", "%ld", (long)INT64_MIN),
        ROW("9223372036854775807", "%lld", (long long)INT64_MAX),
        ROW("18446744073709551615", "%llu", (unsigned long long)UINT64_MAX),
        ROW("1777777777777777777777", "%llo", (unsigned long long)UINT64_MAX),
        ROW("ffffffffffffffff", "%lx", (unsigned long)UINT64_MAX),
        ROW("18446744073709551615", "%zu", SIZE_MAX),
        ROW("-1", "%zd", (ssize_t)-1),
        ROW("-9223372036854775808", "%td", (ptrdiff_t)PTRDIFF_MIN),
        ROW("-56", "%hhd", 200),
        ROW("4464", "%hu", 70000),
        ROW("-25536", "%hd", 40000),
        ROW("7", "%hhu", 263),
        ROW("ff", "%hhx", 0x1ff),
        ROW("0", "%d", 0),
        ROW("0", "%x", 0u),
        ROW("deadbeef", "%x", 0xdeadbeefu),
        ROW("DEADBEEF", "%X", 0xdeadbeefu),
        ROW("17", "%o", 15u),
    });
}

// Integer conversions print the C library's digits for every length of number:
// each power of ten and its neighbours, in every base, with widths and flags.
TEST(FormatIntegers, DigitsMatchTheCLibraryAtEveryLength)
{
    std::vector<unsigned long long> values{0};
    for (unsigned long long p = 1; p <= 10000000000000000000ULL; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1, 2 * p, 5 * p + 7});
        if (p > ULLONG_MAX / 10)
            break;
    }
    for (unsigned shift = 0; shift < 64; ++shift)
        values.insert(values.end(), {1ULL << shift, (1ULL << shift) - 1});
    values.push_back(ULLONG_MAX);
    const char *const formats[] = {"%llu", "%llx", "%llX", "%llo", "%#llx", "%#llo",
                                   "%25llu", "%-22llu|", "%024llx", "%.21llu"};
    for (const unsigned long long v : values) {
        for (const char *f : formats) {
            char expected[64];
            std::snprintf(expected, sizeof expected, f, v);
            EXPECT_EQ(format(f, v).text, expected) << f << " of " << v;
        }
        const auto i = static_cast<long long>(v);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%lld|%+d|% i", i, static_cast<int>(v),
                      static_cast<int>(v >> 7));
        EXPECT_EQ(format("%lld|%+d|% i", i, static_cast<int>(v), static_cast<int>(v >> 7)).text,
                  expected);
    }
}

TEST(FormatIntegers, FlagsWidthAndPrecision)
{
    check_rows({
        // A precision turns zero filling off.
        ROW("     005", "%08.3d", 5), ROW("42   ", "%-5d", 42),
        ROW("-0042", "%05d", -42),    ROW("+5", "%+d", 5),
        ROW(" 5", "% d", 5),          ROW("+5", "%+ d", 5), // the sign flag clears the space flag
        ROW("3    ", "%-05d", 3),                           // the left flag clears the zero flag
        ROW("-5", "% d", -5),         ROW("007", "%.3d", 7),
        ROW("-007", "%.3d", -7),      ROW("", "%.0d", 0), // no digits for 0 with precision 0
        ROW("+", "%+.0d", 0),         ROW("     ", "%5.0d", 0),
        ROW("", "%.0u", 0u),          ROW("7   ", "%*d", -4, 7), // a negative '*' width means left
        ROW("   7", "%*d", 4, 7),     ROW("007", "%.*d", 3, 7),
        ROW("7", "%.*d", -3, 7), // a negative precision is unset
        ROW("    7", "%5.-3d", 7),    ROW("00042", "%05u", 42u),
        ROW("0000002a", "%08x", 42u),
    });
}

TEST(FormatIntegers, AlternateForms)
{
    check_rows({
        ROW("010", "%#o", 8u),
        ROW("0", "%#o", 0u),
        ROW("0", "%#.0o", 0u),
        ROW("00010", "%#.5o", 8u), // the prefix counts as one of the digits
        ROW("010", "%#.3o", 8u),
        ROW("  0", "%#3o", 0u),
        ROW("0", "%#x", 0u), // no prefix for 0
        ROW("", "%#.0x", 0u),
        ROW("0xff", "%#x", 255u),
        ROW("0XFF", "%#X", 255u),
        ROW("0x0000ff", "%#08x", 255u),
        ROW("    0xff", "%#8x", 255u),
    });
}

TEST(FormatPointers, SixteenDigitsAndPrefix)
{
    check_rows({
        ROW("0x0000000000000000", "%p", nullptr),
        ROW("0x0000000000001234", "%p", reinterpret_cast<void *>(0x1234)),
        ROW("  0x0000000000001234", "%20p", reinterpret_cast<void *>(0x1234)),
        ROW("0x0000000000001234  |", "%-20p|", reinterpret_cast<void *>(0x1234)),
        ROW("0x1234", "%.4p", reinterpret_cast<void *>(0x1234)),
        ROW("0x", "%.0p", nullptr),
        // The zero flag stays with the implied precision and pads after "0x".
        ROW("0x000000000000000001", "%020p", reinterpret_cast<void *>(1)),
        ROW("0xffffffffffffffff", "%p", reinterpret_cast<void *>(UINTPTR_MAX)),
    });
}

TEST(FormatText, CharactersAndStrings)
{
    check_rows({
        ROW("A", "%c", 'A'),
        ROW("  A", "%3c", 'A'),
        ROW("A  |", "%-3c|", 'A'),
        ROW("  A", "%03c", 'A'),
        ROW("A", "%c", 0x141), // the int is taken as a byte
        ROW("hello", "%s", "hello"),
        ROW("hel", "%.3s", "hello"),
        ROW("hello", "%.9s", "hello"),
        ROW("   hello", "%8s", "hello"),
        ROW("hello   |", "%-8s|", "hello"),
        ROW("      he", "%8.2s", "hello"),
        ROW("", "%.0s", "hello"),
        ROW("he", "%.*s", 2, "hello"),
        ROW("hello", "%.*s", -1, "hello"),
        ROW("%", "%%", 0),
        ROW("a%b", "a%%b", 0),
        ROW("", "%s", ""),
    });
}

TEST(FormatText, NullCharacterIsCounted)
{
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zelvan_tpi_snprintf(buffer, sizeof buffer, "a%cb", 0), 3);
    EXPECT_EQ(memcmp(buffer, "a\0b\0", 4), 0);
}

TEST(FormatText, NullStringDoesNotCrash)
{
    const formatted f = format("[%s]", static_cast<const char *>(nullptr));
    EXPECT_EQ(f.result, static_cast<int>(f.text.size()));
    EXPECT_EQ(f.text.front(), '[');
    EXPECT_EQ(f.text.back(), ']');
}

TEST(FormatText, PrecisionBoundsTheReadOfAnUnterminatedText)
{
    // Exactly three bytes on the heap with no terminator: reading a fourth one
    // is an overflow the address sanitiser reports.
    auto text = std::make_unique<char[]>(3);
    memcpy(text.get(), "abc", 3);
    check_rows({
        ROW("abc", "%.3s", text.get()),
        ROW("ab", "%.2s", text.get()),
        ROW("  abc", "%5.3s", text.get()),
    });
}

TEST(FormatCount, StoresTheCountSoFar)
{
    int count = -1;
    int64_t wide = -1;
    long long longlong = -1;
    size_t size = 0;
    const formatted f = format("abc%n%5d%ln|%lln%zn", &count, 7, &wide, &longlong, &size);
    EXPECT_EQ(f.text, "abc    7|");
    EXPECT_EQ(f.result, 9);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(wide, 8);
    EXPECT_EQ(longlong, 9);
    EXPECT_EQ(size, 9u);
}

struct refusal {
    const char *format;
    const char *before; // output handed out before the refused conversion
};

TEST(FormatRefused, ReturnsMinusOneKeepingTheTextBefore)
{
    int count = 0;
    const refusal cases[] = {
        {"ab%ecd", "ab"},  {"x%E", "x"},    {"x%F", "x"}, {"x%G", "x"}, {"%Lf", ""},
        {"n=%jd", "n="},   {"%qd", ""},     {"%hhn", ""}, {"%hn", ""},  {"u%tu", "u"},
        {"%to", ""},       {"%tx", ""},     {"%lc", ""},  {"%ls", ""},  {"%hp", ""},
        {"%k", ""},        {"end%", "end"}, {"w%5", "w"}, {"p%.", "p"}, {"m%l", "m"},
        {"pct%5%", "pct"}, {"%C", ""},      {"%S", ""},   {"%b", ""},   {"1%d2%e", "112"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(std::string("format \"") + c.format + "\"");
        // Spare arguments so a conversion that was wrongly accepted reads
        // something harmless.
        const formatted f = format(c.format, 1, 2.0, &count, 3);
        EXPECT_EQ(f.result, -1);
        EXPECT_EQ(f.text, c.before);
        EXPECT_EQ(measure(c.format, 1, 2.0, &count, 3), -1);
    }
}

TEST(FormatRefused, FloatModifiersAreIgnored)
{
    check_rows({
        ROW("1.500000", "%lf", 1.5),
        ROW("1.500000", "%hhf", 1.5),
        ROW("1.500000", "%zg", 1.5),
        ROW("0x1.8p+0", "%lla", 1.5),
        ROW("0x1.8p+0", "%ta", 1.5),
    });
}

TEST(FormatFixed, RoundingAndPadding)
{
    check_rows({
        ROW(" 3.14", "%5.2f", 3.14159),
        ROW("2.000000", "%f", 2.0),
        ROW("2", "%.0f", 2.5), // halves round to even
        ROW("4", "%.0f", 3.5),
        ROW("0", "%.0f", 0.5),
        ROW("2", "%.0f", 1.5),
        ROW("0.12", "%.2f", 0.125),
        ROW("0.38", "%.2f", 0.375),
        ROW("0.2", "%.1f", 0.25),
        ROW("0.8", "%.1f", 0.75),
        ROW("2.", "%#.0f", 2.0),
        ROW("0.500000", "%g", 0.5), // g is f, no exponent form
        ROW("100000.000000", "%g", 1e5),
        ROW("-0003.14", "%08.2f", -3.14159),
        ROW("+003.14", "%+07.2f", 3.14159),
        ROW("3.14    |", "%-8.2f|", 3.14159),
        ROW(" 1.000000", "% f", 1.0),
        ROW("+0.000000", "%+f", 0.0),
        ROW("-0.000000", "%f", -0.0),
        ROW("-0", "%.0f", -0.0),
        ROW("-0.00", "%.2f", -0.001),
        ROW("0.000", "%.3f", 1e-10),
        ROW("10000000000.000000", "%f", 1e10),
        ROW("1000000000000000", "%.0f", 1e15),
        ROW("123.456000", "%f", 123.456),
        ROW("0.0000100000", "%.10f", 1e-5),
        ROW("4294967296.000", "%.3f", 4294967296.0),
        ROW("0.000000", "%f", DBL_MIN),
        ROW("0.000000", "%f", std::numeric_limits<double>::denorm_min()),
    });
}

TEST(FormatFixed, DigitsOfTheEnginesOwnMethod)
{
    // The 64-bit method keeps about 19 significant digits; beyond them its
    // digits are its own. The C library prints 0.10000000000000000555,
    // 741696.780994700501 and 17976931348623157081... here.
    const std::string dbl_max_digits = "17976931348623157063" + std::string(289, '0');
    check_rows({
        ROW("0.10000000000000000560", "%.20f", 0.1),
        ROW("741696.780994700", "%.9f", 741696.7809947005),
        // 20 digits of the method, then zeros up to the 309 digits of the value.
        ROW(dbl_max_digits, "%.0f", DBL_MAX),
        ROW("-" + dbl_max_digits + ".000000", "%f", -DBL_MAX),
    });
}

TEST(FormatFixed, InfinityAndNan)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check_rows({
        ROW("inf", "%f", inf),
        ROW("-inf", "%f", -inf),
        ROW("+inf", "%+f", inf),
        ROW("     inf", "%08f", inf), // the zero flag is ignored
        ROW("nan   |", "%-6f|", nan),
        ROW("nan", "%.3f", nan),
        ROW("-nan", "%f", std::copysign(nan, -1.0)),
        ROW(" nan", "% g", nan),
    });
}

TEST(FormatFixed, ExtremeValuesStayInsideTheBuffers)
{
    const double tiny = std::numeric_limits<double>::denorm_min();
    // The smallest subnormal stores the most digits: 4.9406564584124654e-324
    // has 19 significant digits from the 324th decimal place.
    const formatted f = format("%.1100f", tiny);
    ASSERT_EQ(f.result, 1102);
    EXPECT_EQ(f.text.substr(0, 2), "0.");
    EXPECT_EQ(f.text.find_first_not_of('0', 2), 325u);
    // Exactly 4.9406564584124654417...; the method's own digits end in 480.
    EXPECT_EQ(f.text.substr(325, 19), "4940656458412465480");
    EXPECT_EQ(f.text.find_first_not_of('0', 343), std::string::npos);

    // The largest subnormal and the largest value at a huge precision.
    const double big_subnormal = from_bits(0x000FFFFFFFFFFFFFULL);
    EXPECT_EQ(measure("%.1100f", big_subnormal), 1102);
    EXPECT_EQ(measure("%.1100f", DBL_MAX), 309 + 1 + 1100);
    EXPECT_EQ(measure("%.1100f", -DBL_MAX), 1 + 309 + 1 + 1100);

    // Zeros beyond the value's digits are counted, never stored.
    EXPECT_EQ(measure("%.100000f", 1.0), 100002);
    std::string big(100003, '\0');
    EXPECT_EQ(zelvan_tpi_snprintf(big.data(), big.size(), "%.100000f", 0.5), 100002);
    EXPECT_EQ(big.substr(0, 4), "0.50");
    EXPECT_EQ(big.find_first_not_of('0', 3), 100002u);
}

TEST(FormatHexFloat, StandardForm)
{
    const double inf = std::numeric_limits<double>::infinity();
    check_rows({
        ROW("0x1p+0", "%a", 1.0),
        ROW("0x1p-1", "%a", 0.5),
        ROW("0x0p+0", "%a", 0.0),
        ROW("-0x0p+0", "%a", -0.0),
        ROW("0x1.8p+0", "%a", 1.5),
        ROW("0X1.8P+0", "%A", 1.5),
        ROW("-0x1.8p+1", "%a", -3.0),
        ROW("0x1.999999999999ap-4", "%a", 0.1),
        ROW("0x1.fffffffffffffp+1023", "%a", DBL_MAX),
        ROW("0x1p-1022", "%a", DBL_MIN),
        ROW("0x0.0000000000001p-1022", "%a", std::numeric_limits<double>::denorm_min()),
        ROW("0x1.p+0", "%#a", 1.0),
        ROW("0x1.p+0", "%#.0a", 1.0),
        ROW("0x1.000p+0", "%.3a", 1.0),
        ROW("0x1.8000000000000p+0", "%.13a", 1.5),
        ROW("0x1.00000000000000000000p+0", "%.20a", 1.0),
        ROW("0x0001p+0", "%09a", 1.0),
        ROW("-0x0001.8p+0", "%012a", -1.5),
        ROW("    0x1p+0", "%10a", 1.0),
        ROW("0x1p+0    |", "%-10a|", 1.0),
        ROW("+0x1p+0", "%+a", 1.0),
        ROW(" 0x1p+0", "% a", 1.0),
        ROW("inf", "%a", inf),
        ROW("-INF", "%A", -inf),
        ROW("NAN", "%A", std::numeric_limits<double>::quiet_NaN()),
        ROW("   inf", "%06a", inf),
    });
}

TEST(FormatHexFloat, PrecisionRoundsHalvesUpWithCarry)
{
    check_rows({
        ROW("0x2p+0", "%.0a", 1.5),
        ROW("0x1p+0", "%.0a", 1.25),
        // A half rounds up (the C library rounds it to even: 0x1.0p+0).
        ROW("0x1.1p+0", "%.1a", from_bits(0x3FF0800000000000ULL)), // 0x1.08p+0
        ROW("0x1.2p+0", "%.1a", from_bits(0x3FF1800000000000ULL)), // 0x1.18p+0
        // The carry runs into the leading digit.
        ROW("0x2.0p+0", "%.1a", from_bits(0x3FFF800000000000ULL)), // 0x1.f8p+0
        ROW("0x2.000000000000p+0", "%.12a", from_bits(0x3FFFFFFFFFFFFFFFULL)),
        ROW("0x1.0p-1022", "%.1a", from_bits(0x000FFFFFFFFFFFFFULL)),
        ROW("0x0.8p-1022", "%.1a", from_bits(0x0008000000000000ULL)),
    });
    EXPECT_EQ(measure("%.100000a", 1.0), 100000 + 7);
}

TEST(FormatSnprintf, TruncatesAndMeasures)
{
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zelvan_tpi_snprintf(buffer, 4, "%s", "sixchr"), 6);
    EXPECT_STREQ(buffer, "six");
    EXPECT_EQ(buffer[4], 'x');

    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zelvan_tpi_snprintf(buffer, 1, "%d", 12345), 5);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zelvan_tpi_snprintf(buffer, 0, "%d", 12345), 5);
    EXPECT_EQ(buffer[0], 'x');

    EXPECT_EQ(zelvan_tpi_snprintf(buffer, 8, "%s", "1234567"), 7);
    EXPECT_STREQ(buffer, "1234567");

    // Measuring: a NULL buffer is never written, whatever the size says.
    EXPECT_EQ(zelvan_tpi_snprintf(nullptr, 0, "%s-%d", "ab", 42), 5);
    EXPECT_EQ(zelvan_tpi_snprintf(nullptr, 100, "%s-%d", "ab", 42), 5);

    // A refused format leaves the part before it, terminated.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zelvan_tpi_snprintf(buffer, sizeof buffer, "ok%jd", static_cast<intmax_t>(1)), -1);
    EXPECT_STREQ(buffer, "ok");
}

struct failing_sink {
    std::string seen;
    size_t fail_at;
    int code;
};

int failing_output(char c, void *arg)
{
    auto *sink = static_cast<failing_sink *>(arg);
    if (sink->seen.size() == sink->fail_at)
        return sink->code;
    sink->seen += c;
    return 0;
}

int run_format_string(failing_sink &sink, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int result = zelvan_tpi_format_string(failing_output, &sink, fmt, ap);
    va_end(ap);
    return result;
}

TEST(FormatOutput, CallbackFailureIsReturnedAsItIs)
{
    // The sink fails on the fourth character: in plain text, a fill, digits,
    // zero padding, a prefix.
    auto run = [](const char *fmt, auto... args) {
        SCOPED_TRACE(fmt);
        failing_sink sink{{}, 3, -7};
        EXPECT_EQ(run_format_string(sink, fmt, args...), -7);
        EXPECT_EQ(sink.seen.size(), 3u);
    };
    run("abcdef");
    run("%6s", "ab");
    run("%-6d", 1);
    run("%06.1f", 1.0);
    run("%#8x", 1u);
    run("%10a", 1.0);

    failing_sink sink{{}, 100, -7};
    EXPECT_EQ(run_format_string(sink, "%d|%s", 42, "ok"), 5);
    EXPECT_EQ(sink.seen, "42|ok");
}

using FormatDeathTest = ::testing::Test;

TEST_F(FormatDeathTest, WidthAndPrecisionBeyondIntStopTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(measure("%2147483648d", 1), "Assertion `w < \\( INT_MAX / 10 \\)' failed");
    EXPECT_DEATH(measure("%.2147483648d", 1), "Assertion `w < \\( INT_MAX / 10 \\)' failed");
    EXPECT_DEATH(measure("%*d", INT_MIN, 1), "Assertion `width > INT_MIN' failed");
    // The largest width that parses (%n prints nothing, so nothing is padded).
    int count = -1;
    EXPECT_EQ(measure("ab%2147483639n", &count), 2);
    EXPECT_EQ(count, 2);
}

} // namespace
