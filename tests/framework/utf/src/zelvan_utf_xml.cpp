// The JUnit XML report.
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "zelvan_utf_private.h"

namespace
{

// Length of the well-formed UTF-8 sequence at the start of `text` that encodes a
// character XML 1.0 can hold, or 0 when its first byte must be dropped.
size_t xml_char_length(std::string_view text)
{
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // break the range tests below. Reading byte(0) needs non-empty text, which the loop in
    // for_each_xml_char ensures.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
    size_t len;
    char32_t cp;
    // The lead byte gives the length and the top bits of the code point. 0x80 to 0xBF are
    // continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so they fall through
    // to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < len)
        return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Indexed by sequence length. E0 80 AF decodes to 0x2F, below the 0x800 a three-byte form must
    // reach, so it is refused; F4 90 80 80 gives 0x110000 and fails the upper bound.
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF)
        return 0; // overlong or out of range
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
        return 0; // surrogates and the two non-characters XML excludes
    return len;
}

// Calls emit(piece) for every character XML can hold, dropping the bytes it cannot.
template <typename Emit> void for_each_xml_char(const char *text, Emit emit)
{
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        const size_t len = xml_char_length(rest);
        if (len != 0)
            emit(rest.substr(0, len));
        // After a bad byte the scan moves on by one byte only, so good text behind it survives: C3
        // 41 loses C3 and still emits "A".
        rest.remove_prefix(len != 0 ? len : 1);
    }
}

// For a value inside single or double quotes.
std::string xml_attribute(const char *text)
{
    std::string out;
    for_each_xml_char(text, [&](std::string_view c) {
        // Testing the first byte is enough: a multi-byte piece starts at 0xC2 or above, matches
        // none of these cases and is appended whole.
        switch (c[0]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        // Kept as characters: a parser turns raw ones into spaces.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    });
    return out;
}

// For the inside of a CDATA section: "]]>" would end it, so it is split across two.
std::string xml_cdata(const char *text)
{
    std::string out;
    // Invalid bytes must go before the search, since dropping one can join "]]" and ">" into a new
    // terminator.
    for_each_xml_char(text, [&](std::string_view c) { out += c; });
    for (size_t pos = 0; (pos = out.find("]]>", pos)) != std::string::npos;) {
        out.replace(pos, 3, "]]]]><![CDATA[>");
        // 15 is the length of the replacement, so the search resumes behind it. "a]]>b" becomes
        // "a]]]]><![CDATA[>b", which a parser reads back as the original text.
        pos += 15;
    }
    return out;
}

bool same_test_case(const zelvan_utf_result *a, const zelvan_utf_result *b)
{
    return a != nullptr && b != nullptr && strcmp(a->suite_name, b->suite_name) == 0 &&
           strcmp(a->test_name, b->test_name) == 0;
}

} // namespace

// Writing goes on after an error, but rc stays at -1 once set, so a later success cannot hide it.
// The stream is left open for the caller to close.
int zelvan_utfp_xml_write(zelvan_utf_result_set *results, zelvan_tpi_file *stream)
{
    int rc = 0;
    const auto check = [&rc](int written) {
        if (written < 0)
            rc = -1;
    };

    const int failures = static_cast<int>(results->tests_considered - results->tests_passed -
                                          results->tests_skipped);
    // The integer division drops the fraction, so a run of 2.9 seconds is reported as 2.000000.
    const zelvan_tpi_uint64 whole_seconds =
        (zelvan_tpi_get_time_ns() - results->start_time_ns) / 1000000000ULL;
    char timestamp[32] = "";
    const time_t now = time(nullptr);
    struct tm local;
    // If the local time cannot be had, the timestamp stays an empty string and the attribute is
    // still written.
    if (localtime_r(&now, &local) != nullptr)
        strftime(timestamp, sizeof(timestamp), "%Y-%m-%d %H:%M:%S", &local);

    check(zelvan_tpi_fprintf(stream, "<testsuites>\n"));
    check(zelvan_tpi_fprintf(stream,
                             "   <testsuite name='%s' errors='%d' tests='%d' failures='%d' "
                             "time='%f' timestamp='%s'>\n",
                             "UTF", failures, static_cast<int>(results->tests_considered), failures,
                             static_cast<double>(whole_seconds), timestamp));
    check(zelvan_tpi_fprintf(stream, "      <properties>\n"));
    check(zelvan_tpi_fprintf(stream, "         <property name='vendor' value='VANTORIX' />\n"));
    check(zelvan_tpi_fprintf(stream, "      </properties>\n"));

    // Has to come before the loop, which would otherwise report every single benchmark sample.
    zelvan_utfp_consolidate_benchmarks(results);

    const zelvan_utf_result *prev = nullptr;
    // Neighbouring results with the same suite and test name share one testcase element. For A, A,
    // B the first A opens it, the second closes it, and B gets its own; the time shown is that of
    // the first result.
    for (const zelvan_utf_result *r = results->first_result; r != nullptr; r = r->next_result) {
        if (!same_test_case(prev, r))
            check(zelvan_tpi_fprintf(stream, "      <testcase classname='%s' name='%s' time='%f'>",
                                     xml_attribute(r->suite_name).c_str(),
                                     xml_attribute(r->test_name).c_str(),
                                     static_cast<double>(r->running_time) / 1000.0));
        // The range test depends on the order of the status values. A status that matches none of
        // these branches adds no child element, which marks the test case as passed.
        if (r->status >= ZELVAN_UTF_RESULT_FAIL && r->status <= ZELVAN_UTF_RESULT_ABORT)
            check(zelvan_tpi_fprintf(
                stream, "         <failure message='Test Failure'> <![CDATA[ %s ]]> </failure>",
                xml_cdata(r->message).c_str()));
        else if (r->status == ZELVAN_UTF_RESULT_SKIP)
            check(zelvan_tpi_fprintf(stream, "         <skipped/>\n"));
        else if (r->status == ZELVAN_UTF_RESULT_UNKNOWN || r->status >= ZELVAN_UTF_RESULT_COUNT ||
                 r->status < ZELVAN_UTF_RESULT_BENCHMARK_TIMING)
            check(zelvan_tpi_fprintf(
                stream, "         <failure message='Unknown State'> <![CDATA[ %s ]]> </failure>",
                xml_cdata(r->message).c_str()));
        check(zelvan_tpi_fprintf(stream,
                                 same_test_case(r, r->next_result) ? "\n" : "      </testcase>\n"));
        prev = r;
    }

    check(zelvan_tpi_fprintf(stream, "   </testsuite>\n"));
    check(zelvan_tpi_fprintf(stream, "</testsuites>\n"));
    // Pushes buffered output out now, so that a late write error still reaches rc.
    if (zelvan_tpi_fflush(stream) != 0)
        rc = -1;
    return rc;
}

zelvan_utf_result_status zelvan_utf_xml_report(zelvan_utf_result_set *results)
{
    const zelvan_utf_test_specifier *spec = zelvan_utfp_current_spec;
    // Having no results, no run request or no report name counts as success, so callers need not
    // check whether a report was asked for.
    if (results == nullptr || spec == nullptr || spec->xml_report_name == nullptr)
        return ZELVAN_UTF_RESULT_PASS;
    const char *name = spec->xml_report_name;
    zelvan_tpi_file *stream = zelvan_tpi_fopen(ZELVAN_TPI_DIR_DATA, name, "w");
    if (stream == nullptr) {
        zelvan_utf_logerr("UTF: Failed to open XML report \"%s\"\n", name);
        return ZELVAN_UTF_RESULT_FATAL;
    }
    int rc = zelvan_utfp_xml_write(results, stream);
    // The stream is closed even after a failed write, and a failing close counts as a failed
    // report too.
    if (zelvan_tpi_fclose(stream) != 0)
        rc = -1;
    if (rc != 0) {
        zelvan_utf_logerr("UTF: Failed to write XML report \"%s\"\n", name);
        return ZELVAN_UTF_RESULT_FATAL;
    }
    return ZELVAN_UTF_RESULT_PASS;
}
