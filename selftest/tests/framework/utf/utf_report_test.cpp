// Benchmark consolidation, statistics and the JUnit report, parsed back.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "utf_run.h"

namespace
{

using utf_test::HandMadeRun;

// Statistics over sample tables.

struct StatCase {
    std::vector<float> samples;
    zelvan_utf_consolidate_method method;
    // Matters for BEST alone in the table: MIN with HIGH_GOOD still gives 1, while BEST over the
    // same samples gives 4 for HIGH_GOOD and 1 for LOW_GOOD.
    zelvan_utf_benchmark_type type;
    float expected;
};

// Without this overload googletest would print the parameter as raw bytes, which says nothing
// about the failing row.
void PrintTo(const StatCase &c, std::ostream *os)
{
    *os << "method " << c.method << " type " << c.type << " n " << c.samples.size();
}

class Statistics : public testing::TestWithParam<StatCase>
{
};

TEST_P(Statistics, PicksTheMethodsValue)
{
    // A copy is needed because the call reorders the samples in place and GetParam() returns a
    // const reference.
    StatCase c = GetParam();
    // Only the fields set here differ from zero. The type is what lets BEST choose between the
    // largest and the smallest sample.
    zelvan_utf_result head{};
    head.status = ZELVAN_UTF_RESULT_BENCHMARK_TIMING;
    head.type = c.type;
    head.test_name = "t";
    EXPECT_FLOAT_EQ(zelvan_utfp_consolidate_counts(c.samples.data(),
                                                   static_cast<zelvan_tpi_uint32>(c.samples.size()),
                                                   c.method, &head),
                    c.expected);
    // The in-place sort is part of what callers can observe, and it is expected for the mean as
    // well, where the value itself does not depend on order.
    EXPECT_TRUE(std::is_sorted(c.samples.begin(), c.samples.end()));
}

// Deliberately unsorted input, so the sortedness check has something to prove. The mean is 10 / 4
// = 2.5 and the median (2 + 3) / 2 = 2.5.
const std::vector<float> four{4, 1, 3, 2};
// An even count averages the two middle samples, an odd one takes the middle: {9, 1, 5} sorts to
// 1, 5, 9 and gives 5. The method value 5 selects none of the listed methods and yields 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Statistics,
    testing::Values(
        StatCase{four, ZELVAN_UTF_CONSOLIDATE_MEAN, ZELVAN_UTF_BENCH_LOW_GOOD, 2.5f},
        StatCase{four, ZELVAN_UTF_CONSOLIDATE_MEDIAN, ZELVAN_UTF_BENCH_LOW_GOOD, 2.5f},
        StatCase{four, ZELVAN_UTF_CONSOLIDATE_MIN, ZELVAN_UTF_BENCH_HIGH_GOOD, 1.0f},
        StatCase{four, ZELVAN_UTF_CONSOLIDATE_MAX, ZELVAN_UTF_BENCH_LOW_GOOD, 4.0f},
        StatCase{four, ZELVAN_UTF_CONSOLIDATE_BEST, ZELVAN_UTF_BENCH_HIGH_GOOD, 4.0f},
        StatCase{four, ZELVAN_UTF_CONSOLIDATE_BEST, ZELVAN_UTF_BENCH_LOW_GOOD, 1.0f},
        StatCase{{9, 1, 5}, ZELVAN_UTF_CONSOLIDATE_MEDIAN, ZELVAN_UTF_BENCH_LOW_GOOD, 5.0f},
        StatCase{{0.5f, 0.25f}, ZELVAN_UTF_CONSOLIDATE_MEAN, ZELVAN_UTF_BENCH_LOW_GOOD, 0.375f},
        StatCase{{1, 2},
                 static_cast<zelvan_utf_consolidate_method>(5),
                 ZELVAN_UTF_BENCH_LOW_GOOD,
                 0.0f}));

// Consolidation of the result list.

class Consolidation : public HandMadeRun
{
  protected:
    // Logs one sample for whichever test and fixture start() made current. It is recorded as text
    // such as "Count: 4.000000, Units: \"s\", Type: 0", where LOW_GOOD prints as 0 and HIGH_GOOD
    // as 1.
    void bench(float value, zelvan_utf_benchmark_type type = ZELVAN_UTF_BENCH_LOW_GOOD)
    {
        zelvan_utf_test_log_benchmark(value, "s", type);
    }

    // Keeps the order of the result list, so a comparison checks both the texts and where a merged
    // result ends up.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto &r : recorded())
            out.push_back(r.message);
        return out;
    }
};

TEST_F(Consolidation, MedianOfFourSamples)
{
    results->benchmark_repeats = 4;
    results->benchmark_consolidate_method = ZELVAN_UTF_CONSOLIDATE_MEDIAN;
    for (float v : {4.0f, 1.0f, 3.0f, 2.0f})
        bench(v);
    zelvan_utfp_consolidate_benchmarks(results);
    EXPECT_EQ(messages(), std::vector<std::string>{"Median: 2.500000, Units: \"s\", Type: 0"});
    // The samples merged away must also leave the list, and the tail pointer has to move back to
    // the one result that remains.
    EXPECT_EQ(results->first_result, results->last_result);
    // Consolidating leaves no suite current. Code that needs one afterwards has to set it again,
    // as the second pass in the next test does.
    EXPECT_EQ(zelvan_utfp_current_suite, nullptr);
}

// The key (first, fixture 0) gets 1, 2 and 3 with other results in between; they merge to a
// maximum of 3 at the place of the first sample. Groups holding a single sample keep their
// "Count:" text.
TEST_F(Consolidation, GroupsByLevelSuiteTestAndFixture)
{
    results->benchmark_repeats = 3;
    results->benchmark_consolidate_method = ZELVAN_UTF_CONSOLIDATE_MAX;
    bench(1); // first, fixture 0
    zelvan_utf_test_warn("between");
    // Only the fixture index changes, and that is enough to put the 10 into a different group from
    // the 1.
    start(suite, suite->first_test, 1);
    bench(10); // first, fixture 1
    start(suite, suite->first_test->next_test, 0);
    bench(100); // second, fixture 0
    // Back to the first key: members of a group need not be adjacent in the list.
    start(suite, suite->first_test, 0);
    bench(2);
    // Same suite, test, fixture and status as the samples around it, but the text carries the
    // "logged because" suffix. It must be neither merged nor counted towards the three repeats;
    // otherwise the maximum would be 7.
    zelvan_utf_add_result(results, suite, suite->this_test, 0, ZELVAN_UTF_RESULT_BENCHMARK_TIMING,
                          "Count: 7.000000, Units: \"s\", Type: 0 (logged because --benchmark=3)",
                          7.0f, ZELVAN_UTF_BENCH_LOW_GOOD);
    bench(3);
    bench(4); // a fourth sample of the first group: beyond the repeats, a group of its own
    zelvan_utfp_consolidate_benchmarks(results);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Max: 3.000000, Units: \"s\", Type: 0",
                  "between",
                  "Count: 10.000000, Units: \"s\", Type: 0",
                  "Count: 100.000000, Units: \"s\", Type: 0",
                  "Count: 7.000000, Units: \"s\", Type: 0 (logged because --benchmark=3)",
                  "Count: 4.000000, Units: \"s\", Type: 0",
              }));
    // The last record survives here, so the tail must still point to it; a stale tail would lose
    // results appended later.
    EXPECT_STREQ(results->last_result->message, "Count: 4.000000, Units: \"s\", Type: 0");

    // A second pass (the report makes one) changes nothing, even where a key had
    // more samples than the repeats.
    const auto before = messages();
    // The merged 3 and the leftover 4 share a key. A pass that took merged results for fresh
    // samples would combine them into a maximum of 4.
    zelvan_utfp_current_suite = suite;
    zelvan_utfp_consolidate_benchmarks(results);
    EXPECT_EQ(messages(), before);
}

TEST_F(Consolidation, PartialGroupIsMergedAndBestFollowsTheType)
{
    // Two samples arrive where three are expected, as after an incomplete run; they are merged all
    // the same, and HIGH_GOOD makes 8 the best of 5 and 8.
    results->benchmark_repeats = 3;
    results->benchmark_consolidate_method = ZELVAN_UTF_CONSOLIDATE_BEST;
    bench(5, ZELVAN_UTF_BENCH_HIGH_GOOD);
    bench(8, ZELVAN_UTF_BENCH_HIGH_GOOD);
    zelvan_utfp_consolidate_benchmarks(results);
    EXPECT_EQ(messages(), std::vector<std::string>{"Best: 8.000000, Units: \"s\", Type: 1"});
}

TEST_F(Consolidation, NothingMergedWithoutRepeats)
{
    // One repeat means each sample is a final value, so two samples with the same key stay
    // separate.
    results->benchmark_repeats = 1;
    bench(5);
    bench(6);
    zelvan_utfp_consolidate_benchmarks(results);
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(Consolidation, ClearingEmptiesTheListButKeepsTheCounters)
{
    zelvan_utf_test_fail("gone");
    // Set by hand because no runner counts tests here; a non-zero value is needed to see that
    // clearing leaves it alone.
    results->tests_considered = 1;
    zelvan_utf_clear_results(results);
    EXPECT_EQ(results->first_result, nullptr);
    EXPECT_EQ(results->last_result, nullptr);
    EXPECT_EQ(results->tests_considered, 1u);
    // The failure's record is gone but its count remains, so totals stay valid after the list is
    // emptied.
    EXPECT_EQ(results->message_counts[ZELVAN_UTF_RESULT_FAIL], 1u);
    zelvan_utf_test_warn("after"); // the pool works again
    EXPECT_STREQ(results->first_result->message, "after");
}

TEST(ResultSet, CreationStartsEmptyAndFailsCleanly)
{
    zelvan_utf_mempool pool{};
    ASSERT_EQ(zelvan_utf_mempool_init(&pool, 1024), ZELVAN_UTF_MEM_OK);
    // Taken before creation, so the set's start time can only be equal or later.
    const zelvan_tpi_uint64 before = zelvan_tpi_get_time_ns();
    zelvan_utf_result_set *set = zelvan_utf_create_result_set(&pool);
    ASSERT_NE(set, nullptr);
    EXPECT_GE(set->start_time_ns, before);
    EXPECT_EQ(set->first_result, nullptr);
    EXPECT_EQ(set->tests_considered + set->tests_passed + set->suites_considered, 0u);
    EXPECT_FALSE(set->has_abort_tests);
    // The set holds a pool of its own and takes over the block size of the pool it was created
    // from.
    EXPECT_EQ(set->pool.block_size, 1024u);
    // The set goes before the pool that supplied its memory; the reverse order would leave the set
    // pointing into released blocks.
    zelvan_utf_destroy_result_set(set);
    // Forces the next allocation to fail; creation must then return null.
    pool.max_allocations = static_cast<int32_t>(pool.allocations + 1);
    EXPECT_EQ(zelvan_utf_create_result_set(&pool), nullptr);
    zelvan_utf_mempool_destroy(&pool);
}

// The JUnit report.

struct XmlDoc {
    // Owns the parsed tree. The xmlNode pointers used by the tests are borrowed from it and die
    // with it.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc{nullptr, xmlFreeDoc};
};

std::string prop(xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string out = value != nullptr ? reinterpret_cast<const char *>(value) : "<none>";
    xmlFree(value);
    return out;
}

// Gives the text as a consumer of the report sees it, with escapes resolved, so it can be compared
// with the logged message directly.
std::string content(xmlNode *node)
{
    xmlChar *value = xmlNodeGetContent(node);
    std::string out = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return out;
}

// Looks at direct children only and passes over the text nodes that the report's indentation
// produces between elements.
std::vector<xmlNode *> children(xmlNode *node, const char *name)
{
    std::vector<xmlNode *> out;
    for (xmlNode *c = node->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0)
            out.push_back(c);
    return out;
}

class Report : public HandMadeRun
{
  protected:
    // Writes the report into a temporary stream and returns its text.
    std::string write(int *rc = nullptr)
    {
        // The stream has no name to clean up; closing it removes the file.
        FILE *stream = tmpfile();
        EXPECT_NE(stream, nullptr);
        const int written = zelvan_utfp_xml_write(results, stream);
        if (rc != nullptr)
            *rc = written;
        std::string text;
        // Needed between writing and reading the same stream, and it moves the position back to
        // the start; without it the read would begin at the end of the report.
        rewind(stream);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stream)) > 0)
            text.append(buf, n);
        fclose(stream);
        return text;
    }

    // Returns the root element, or null if the text is not well-formed XML, so callers check it
    // before going on. Parsing again replaces the document and invalidates nodes from the earlier
    // one.
    xmlNode *parse(const std::string &text)
    {
        parsed.doc.reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), "report.xml",
                                       nullptr, XML_PARSE_NONET));
        EXPECT_NE(parsed.doc, nullptr) << text;
        return parsed.doc ? xmlDocGetRootElement(parsed.doc.get()) : nullptr;
    }

    // A member and not a local of parse(), so that the tree outlives the call for the test that
    // walks its nodes.
    XmlDoc parsed;
};

TEST_F(Report, StructureAndCounts)
{
    // A passing test over three fixtures, a failing one, then a skipped one.
    for (zelvan_tpi_uint32 f = 0; f < 3; ++f) {
        start(suite, suite->first_test, f);
        zelvan_utf_test_pass("(implicit pass)");
    }
    start(suite, suite->first_test->next_test, 0);
    zelvan_utf_test_warn("wobbly");
    zelvan_utf_test_fail("broken");
    zelvan_utf_test_fatal("worse");
    zelvan_utf_suite *other =
        zelvan_utf_create_suite(&suite_pool, "beta", 1, nullptr, nullptr, results, suite);
    // The missing body does no harm because the test is only made current and never executed.
    zelvan_utf_add_test(other, 7, "gamma", nullptr);
    start(other, other->first_test, 0);
    zelvan_utf_test_skip();
    zelvan_utf_test_log_benchmark(1.5f, "s", ZELVAN_UTF_BENCH_LOW_GOOD);
    // A status that is no regular outcome; the report has to show it as a failure with the message
    // "Unknown State" instead of dropping it.
    zelvan_utf_add_result(results, other, other->first_test, 0, ZELVAN_UTF_RESULT_UNKNOWN, "odd",
                          0.0f, ZELVAN_UTF_BENCH_HIGH_GOOD);
    // The runner's counters are filled in by hand. Three fixtures of the first test and one each
    // of the other two make 5, so the "tests" attribute exceeds the number of testcase elements.
    results->tests_considered = 5;
    results->tests_passed = 3;
    // Times as the results carry them (ms since their fixture run started).
    zelvan_tpi_uint32 ms = 250;
    // Gives the nine results 250 to 258 ms in list order. The passes take 250 to 252, so the
    // second test starts with its warning at 253, which is the 0.253000 checked below.
    for (zelvan_utf_result *r = results->first_result; r != nullptr; r = r->next_result)
        r->running_time = ms++;
    results->tests_skipped = 1;

    const std::string text = write();
    xmlNode *root = parse(text);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "testsuites");
    const auto suites = children(root, "testsuite");
    ASSERT_EQ(suites.size(), 1u);
    xmlNode *ts = suites[0];
    EXPECT_EQ(prop(ts, "name"), "UTF");
    EXPECT_EQ(prop(ts, "tests"), "5");
    EXPECT_EQ(prop(ts, "failures"), "1");
    EXPECT_EQ(prop(ts, "errors"), "1");
    EXPECT_EQ(prop(ts, "time"), "0.000000");
    // The value depends on the clock, so only its length of 19 characters is compared.
    EXPECT_EQ(prop(ts, "timestamp").size(), std::string("2026-01-01 00:00:00").size());
    const auto props = children(children(ts, "properties").at(0), "property");
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(prop(props[0], "name"), "vendor");
    EXPECT_EQ(prop(props[0], "value"), "VANTORIX");

    const auto cases = children(ts, "testcase");
    // Nine results fold into three elements, one per run of consecutive results from the same
    // test.
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_EQ(prop(cases[0], "classname"), "alpha");
    EXPECT_EQ(prop(cases[0], "name"), "first");
    EXPECT_EQ(prop(cases[0], "time"), "0.250000"); // the group's first result
    EXPECT_EQ(prop(cases[1], "time"), "0.253000");
    EXPECT_TRUE(children(cases[0], "failure").empty());
    EXPECT_TRUE(children(cases[0], "skipped").empty());

    EXPECT_EQ(prop(cases[1], "name"), "second");
    const auto failures = children(cases[1], "failure");
    ASSERT_EQ(failures.size(), 2u); // WARN gives no child
    EXPECT_EQ(prop(failures[0], "message"), "Test Failure");
    // The report pads each message with two spaces on both sides.
    EXPECT_EQ(content(failures[0]), "  broken  ");
    EXPECT_EQ(content(failures[1]), "  worse  ");

    EXPECT_EQ(prop(cases[2], "classname"), "beta");
    // The benchmark sample logged next to the skip adds no child; only the skip and the unknown
    // result do.
    EXPECT_EQ(children(cases[2], "skipped").size(), 1u);
    const auto unknown = children(cases[2], "failure");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(prop(unknown[0], "message"), "Unknown State");
    EXPECT_EQ(content(unknown[0]), "  odd  ");

    // The layout's own lines: consecutive results of one test share its element,
    // each joining with a line break.
    EXPECT_NE(text.find("      <testcase classname='alpha' name='first' time='0.250000'>\n\n      "
                        "</testcase>\n      <testcase classname='alpha' name='second'"),
              std::string::npos)
        << text;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind("<testsuites>\n   <testsuite name='UTF' errors='1' tests='5' failures='1' "
                         "time='0.000000' timestamp='",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("'>\n      <properties>\n         <property name='vendor' "
                        "value='VANTORIX' />\n      </properties>\n"),
              std::string::npos);
    const std::string tail = "</failure>      </testcase>\n   </testsuite>\n</testsuites>\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(Report, HostileNamesAndMessagesSurviveTheRoundTrip)
{
    zelvan_utf_suite *hostile =
        zelvan_utf_create_suite(&suite_pool, "s'\"<&>", 1, nullptr, nullptr, results, suite);
    // A parser turns a raw line break or tab inside an attribute into a space, so these survive
    // only if written as character references.
    zelvan_utf_add_test(hostile, 3, "t' name='x'\n\ttab", nullptr);
    start(hostile, hostile->first_test, 0);
    // The sequence ]]> must not appear raw in element text and would close a CDATA section early;
    // it occurs here twice, once behind extra brackets.
    const char *message = "end ]]> of <data> & 'quotes' \"dq\" ]]]]> twice";
    zelvan_utf_test_fail(message);
    // Bytes XML cannot hold: control characters and malformed UTF-8; a valid
    // multi-byte character stays.
    zelvan_utf_test_fatal("ctl\x01\x1f bad\xff\xc3( ok \xc3\xa9 \xed\xa0\x80 \xef\xbf\xbe end");

    xmlNode *root = parse(write());
    ASSERT_NE(root, nullptr);
    const auto cases = children(children(root, "testsuite").at(0), "testcase");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(prop(cases[0], "classname"), "s'\"<&>");
    EXPECT_EQ(prop(cases[0], "name"), "t' name='x'\n\ttab");
    const auto failures = children(cases[0], "failure");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(content(failures[0]), std::string("  ") + message + "  ");
    // The two control bytes vanish, as do \xff and the lone lead byte \xc3, while the ( after it
    // is kept. The surrogate and U+FFFE vanish too, leaving the three spaces around them before
    // "end".
    EXPECT_EQ(content(failures[1]), "  ctl bad( ok \xc3\xa9   end  ");
}

TEST_F(Report, SingleResultTestCaseIsOneLine)
{
    zelvan_utf_test_pass("(implicit pass)");
    results->first_result->running_time = 1500;
    results->tests_considered = results->tests_passed = 1;
    const std::string text = write();
    // 1500 ms becomes 1.500000 s. A single result adds no line break before the closing tag,
    // whereas the three passes in StructureAndCounts add two.
    EXPECT_NE(text.find("\n      <testcase classname='alpha' name='first' time='1.500000'>      "
                        "</testcase>\n   </testsuite>\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(prop(children(parse(text), "testsuite").at(0), "failures"), "0");
}

TEST_F(Report, ConsolidatesBeforeWriting)
{
    results->benchmark_repeats = 2;
    zelvan_utf_test_log_benchmark(1.0f, "s", ZELVAN_UTF_BENCH_LOW_GOOD);
    zelvan_utf_test_log_benchmark(3.0f, "s", ZELVAN_UTF_BENCH_LOW_GOOD);
    // The text is ignored: what counts is that writing changes the result list itself. The samples
    // 1 and 3 become one mean of 2, under the method the results start with.
    write();
    ASSERT_NE(results->first_result, nullptr);
    EXPECT_EQ(results->first_result->next_result, nullptr);
    EXPECT_STREQ(results->first_result->message, "Mean: 2.000000, Units: \"s\", Type: 0");
}

TEST_F(Report, WriteErrorIsReported)
{
    // On Linux, writes to this device fail for lack of space. A report this short may sit in the
    // stdio buffer, so the writer has to notice the error before it returns, not leave it to
    // fclose.
    FILE *full = fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full";
    zelvan_utf_test_fail("x");
    EXPECT_EQ(zelvan_utfp_xml_write(results, full), -1);
    fclose(full);
}

TEST_F(Report, NotAskedForIsNotWritten)
{
    // Without a report name there is nothing to do and the call counts as a success, so even a
    // null result set is accepted.
    spec.xml_report_name = nullptr;
    EXPECT_EQ(zelvan_utf_xml_report(results), ZELVAN_UTF_RESULT_PASS);
    EXPECT_EQ(zelvan_utf_xml_report(nullptr), ZELVAN_UTF_RESULT_PASS);
}

} // namespace
