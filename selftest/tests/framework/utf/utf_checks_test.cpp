// Message texts, assertions and the check macros.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utf_run.h"
#include "zelvan_utf.h"

namespace
{

using utf_test::HandMadeRun;
using utf_test::RecordedResult;
using utf_test::run_body;

class Messages : public HandMadeRun
{
};

// The text handed to the fail call is stored as an address, so the last check compares pointers,
// not characters. A message must therefore live at least as long as the results that refer to it.
TEST_F(Messages, DsprintfFormatsIntoTheResultPool)
{
    const char *text = zelvan_utf_dsprintf("%s-%d-%x", "id", 42, 255u);
    EXPECT_STREQ(text, "id-42-ff");
    zelvan_utf_test_fail(text);
    EXPECT_EQ(results->first_result->message, text); // kept by pointer
}

TEST_F(Messages, LongMessageKeepsItsFirst1023Characters)
{
    // 1500 characters are well over the limit, so the returned text must be cut to the first 1023
    // and still end properly as a string.
    const std::string long_text(1500, 'm');
    const char *text = zelvan_utf_dsprintf("%s", long_text.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), long_text.substr(0, 1023));
    // The boundary case: exactly 1023 characters fit and come back whole, so cutting starts with
    // the 1024th.
    const std::string exact(1023, 'e');
    EXPECT_EQ(std::string(zelvan_utf_dsprintf("%s", exact.c_str())), exact);
}

TEST_F(Messages, RefusedFormatGivesAnEmptyResultMessage)
{
    // A conversion the formatter does not take yields null instead of a partly formatted text.
    EXPECT_EQ(zelvan_utf_dsprintf("%e", 1.0), nullptr);
    // The null goes straight into the fail call, as it would in a test that formats its message
    // inline. The recorded message must then be an empty string, so that readers of the results
    // need no null check.
    zelvan_utf_test_fail(zelvan_utf_dsprintf("%e", 1.0));
    EXPECT_STREQ(results->first_result->message, "");
    EXPECT_STREQ(zelvan_utf_check_msg(nullptr), "");
    // A message that is not null passes through unchanged, as the same pointer and not as a copy.
    const char *kept = "kept";
    EXPECT_EQ(zelvan_utf_check_msg(kept), kept);
}

TEST_F(Messages, PoolExhaustionGivesNull)
{
    // The cap is set relative to the allocations already made, so the test does not depend on how
    // many the fixture needed. With the cap one above that count, the format call must already
    // report null.
    results->pool.max_allocations = static_cast<int32_t>(results->pool.allocations + 1);
    EXPECT_EQ(zelvan_utf_dsprintf("x%d", 1), nullptr);
    // The pool belongs to the fixture, so the small cap must not stay in place for what still uses
    // the pool after this body.
    results->pool.max_allocations = -1;
}

TEST_F(Messages, NotSilentFormatsOnlyWhenMoreThanTheSummaryShows)
{
    // The fixture's log mask shows more than the summary here, so the text is really formatted.
    const char *first = zelvan_utf_dsprintf_not_silent("n=%d", 1);
    EXPECT_STREQ(first, "n=1");
    spec.log_mask = 0x80; // --silent
    // This compares addresses: with the mask at 0x80 the call formats nothing and returns the text
    // made before, still "n=1". The result is thus no reliable message for the current arguments.
    EXPECT_EQ(zelvan_utf_dsprintf_not_silent("n=%d", 2), first);
}

TEST(MessagesAcrossRuns, NotSilentStartsAsSilentAndForgetsADestroyedSet)
{
    // A run whose result set is gone must not hand out texts from its pool.
    for (int run = 0; run < 2; ++run) {
        // Each round has its own pool and result set. If the text of round 0 were remembered past
        // its destruction, round 1 would get a pointer into released memory instead of "silent".
        zelvan_utf_mempool pool{};
        ASSERT_EQ(zelvan_utf_mempool_init(&pool, 1024), ZELVAN_UTF_MEM_OK);
        zelvan_utf_result_set *results = zelvan_utf_create_result_set(&pool);
        zelvan_utf_test_specifier spec{};
        spec.log_mask = 0x80;
        zelvan_utf_suite suite{};
        suite.results = results;
        suite.test_spec = &spec;
        zelvan_utfp_current_suite = &suite;
        // No text has been formatted for this result set yet, so there is no earlier one to reuse
        // and a fixed word is returned.
        EXPECT_STREQ(zelvan_utf_dsprintf_not_silent("x"), "silent");
        // 0xFD has bits besides 0x80, which turns formatting on and leaves a remembered text
        // behind for the next round to trip over.
        spec.log_mask = 0xFD;
        EXPECT_STREQ(zelvan_utf_dsprintf_not_silent("run %d", run),
                     ("run " + std::to_string(run)).c_str());
        // The suite is a local of this loop and its results are about to go, so the global pointer
        // is cleared first. The result set is destroyed before the pool it was created from.
        zelvan_utfp_current_suite = nullptr;
        zelvan_utf_destroy_result_set(results);
        zelvan_utf_mempool_destroy(&pool);
    }
}

// Check macros: each failing check records one result whose message shows the
// operands as written, their values, the file and the line.

std::string at(int line, const char *user)
{
    return std::string(" (") + __FILE__ + ":" + std::to_string(line) + ") " + user;
}

class Checks : public HandMadeRun
{
  protected:
    // Returns the message texts in the order they were recorded, and checks on the way that each
    // result is a failure, so callers compare texts alone.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const RecordedResult &r : recorded()) {
            EXPECT_EQ(r.status, ZELVAN_UTF_RESULT_FAIL);
            out.push_back(r.message);
        }
        return out;
    }
};

TEST_F(Checks, SignedComparisons)
{
    long long left = -3;
    int right = 4;
    // The line number is taken one line above the check, so the two lines must stay adjacent.
    // Anything put between them makes the expected number wrong.
    const int l_eq = __LINE__ + 1;
    ZELVAN_UTF_CHECK_EQ(left, right, "eq");
    const int l_ne = __LINE__ + 1;
    ZELVAN_UTF_CHECK_NE(left, -3, "ne");
    const int l_ge = __LINE__ + 1;
    ZELVAN_UTF_CHECK_GE(left, right, "ge");
    const int l_gt = __LINE__ + 1;
    ZELVAN_UTF_CHECK_GT(left, left, "gt");
    const int l_le = __LINE__ + 1;
    ZELVAN_UTF_CHECK_LE(right, left, "le");
    // These hold and record nothing.
    ZELVAN_UTF_CHECK_EQ(left, -3, "");
    ZELVAN_UTF_CHECK_NE(left, right, "");
    ZELVAN_UTF_CHECK_GE(right, left, "");
    ZELVAN_UTF_CHECK_GT(right, left, "");
    ZELVAN_UTF_CHECK_LE(left, left, "");
    // The first part of a message is the source text of the operands, the bracket holds their
    // values. The list has five entries, so it also proves that the five checks that hold left no
    // trace.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "left==right fail [-3==4]" + at(l_eq, "eq"),
                              "left!=-3 fail [-3!=-3]" + at(l_ne, "ne"),
                              "left>=right fail [-3>=4]" + at(l_ge, "ge"),
                              "left>left fail [-3>-3]" + at(l_gt, "gt"),
                              "right<=left fail [4<=-3]" + at(l_le, "le"),
                          }));
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(Checks, UnsignedAndPointerComparisons)
{
    // The largest 64-bit value: formatted as signed it would show as -1.
    const unsigned long long big = 18446744073709551615ULL;
    // Above the largest signed 32-bit value: read as signed it would show as -294967296.
    const unsigned int word = 4000000000u;
    int cells[2] = {0, 0};
    const int l64 = __LINE__ + 1;
    ZELVAN_UTF_CHECK_EQ_U64(big, 1, "u64");
    const int l32 = __LINE__ + 1;
    ZELVAN_UTF_CHECK_LE_U32(word, 7u, "u32");
    const int l32b = __LINE__ + 1;
    ZELVAN_UTF_CHECK_GT_U32(word, word, "");
    const int lp = __LINE__ + 1;
    ZELVAN_UTF_CHECK_EQ_PTR(&cells[0], &cells[1], "ptr");
    const int lpn = __LINE__ + 1;
    ZELVAN_UTF_CHECK_NE_PTR(nullptr, nullptr, "null");
    ZELVAN_UTF_CHECK_GE_U64(big, 0, "");
    // The expected addresses are written by the same formatter that the checks use, so the test
    // assumes nothing about how a pointer, or a null one, is spelled.
    const std::string p0 = zelvan_utf_dsprintf("%p", static_cast<void *>(&cells[0]));
    const std::string p1 = zelvan_utf_dsprintf("%p", static_cast<void *>(&cells[1]));
    const std::string pn = zelvan_utf_dsprintf("%p", static_cast<void *>(nullptr));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "big==1 fail [18446744073709551615==1]" + at(l64, "u64"),
                              "word<=7u fail [4000000000<=7]" + at(l32, "u32"),
                              "word>word fail [4000000000>4000000000]" + at(l32b, ""),
                              "&cells[0]==&cells[1] fail [" + p0 + "==" + p1 + "]" + at(lp, "ptr"),
                              "nullptr!=nullptr fail [" + pn + "!=" + pn + "]" + at(lpn, "null"),
                          }));
}

TEST_F(Checks, TextAndConditionChecks)
{
    // One null operand is a mismatch and is shown as NULL, while two null operands count as equal.
    // In these messages the expression part has "==" and the bracket has "!=".
    const char *name = "alpha";
    const char *none = nullptr;
    const int l1 = __LINE__ + 1;
    ZELVAN_UTF_CHECK_STR_EQ(name, "beta", "s");
    const int l2 = __LINE__ + 1;
    ZELVAN_UTF_CHECK_STR_EQ(none, name, "l");
    const int l3 = __LINE__ + 1;
    ZELVAN_UTF_CHECK_STR_EQ(name, none, "r");
    const int l4 = __LINE__ + 1;
    // "alpha" has five characters, so the condition is false. A plain condition has no operand
    // values to show, hence no bracket in its message.
    ZELVAN_UTF_CHECK(strlen(name) == 4, "c");
    ZELVAN_UTF_CHECK_STR_EQ(name, "alpha", "");
    ZELVAN_UTF_CHECK_STR_EQ(none, none, "");
    ZELVAN_UTF_CHECK(name != nullptr, "");
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "name==\"beta\" fail [alpha!=beta]" + at(l1, "s"),
                              "none==name fail [NULL!=alpha]" + at(l2, "l"),
                              "name==none fail [alpha!=NULL]" + at(l3, "r"),
                              "Fail strlen(name) == 4 fail" + at(l4, "c"),
                          }));
}

TEST_F(Checks, OperandsAreEvaluatedOnce)
{
    int calls = 0;
    // Each evaluation changes the counter. A macro that evaluated its operand again for the
    // message would leave 2 in the counter and could print [2==5].
    auto next = [&calls] { return ++calls; };
    ZELVAN_UTF_CHECK_EQ(next(), 5, "");
    EXPECT_EQ(calls, 1);
    EXPECT_NE(results->first_result->message, nullptr);
    // Searching backwards from position 0 finds a match only at the start, so this is a prefix
    // test that ignores the file and line.
    EXPECT_EQ(std::string(results->first_result->message).rfind("next()==5 fail [1==5]", 0), 0u);
}

TEST_F(Checks, FailingCheckFormatsItsOwnMessageEvenWhenSilent)
{
    // With this mask the not-silent formatter would hand back an older text. A failing check must
    // still describe its own operands, because the message is kept in the results.
    spec.log_mask = 0x80; // --silent
    const int line = __LINE__ + 1;
    ZELVAN_UTF_CHECK_EQ(1, 2, "quiet");
    EXPECT_EQ(messages(), (std::vector<std::string>{"1==2 fail [1==2]" + at(line, "quiet")}));
}

// Ending checks.

TEST_F(Checks, EndingCheckLeavesTheTestThroughTheJumpPoint)
{
    // The body lambdas capture nothing, so the flag needs static storage to be visible in them. It
    // is set again on entry because its value survives a repeated run of the test.
    static bool went_on;
    went_on = false;
    EXPECT_TRUE(run_body(suite, [](zelvan_utf_suite *) {
        ZELVAN_UTF_ASSERT_NE(0, 0, "end");
        went_on = true;
    }));
    EXPECT_FALSE(went_on);
    EXPECT_EQ(recorded().size(), 1u);
    // Ending checks that hold do not leave the body: it runs to its end, run_body reports false
    // and no result is added to the one from before.
    EXPECT_FALSE(run_body(suite, [](zelvan_utf_suite *) {
        ZELVAN_UTF_ASSERT_EQ(0, 0, "holds");
        ZELVAN_UTF_ASSERT_STR_EQ("a", "a", "");
        ZELVAN_UTF_ASSERT(true, "");
        went_on = true;
    }));
    EXPECT_TRUE(went_on);
    EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(Checks, ContinuingCheckGoesOn)
{
    static bool went_on;
    went_on = false;
    // The counterpart of the ending check: a failure is recorded, yet the body reaches its last
    // line and run_body reports that no jump took place.
    EXPECT_FALSE(run_body(suite, [](zelvan_utf_suite *) {
        ZELVAN_UTF_CHECK_EQ(0, 1, "");
        went_on = true;
    }));
    EXPECT_TRUE(went_on);
}

TEST_F(Checks, EndingCheckOnAnotherThreadRecordsAndReturns)
{
    // The worker stores how far it got. Reaching 2 shows that both failing checks returned to
    // their caller, so code after an ending check does run on such a thread.
    std::atomic<int> after{0};
    std::thread worker([&after] {
        ZELVAN_UTF_ASSERT_EQ(1, 2, "worker");
        after = 1;
        ZELVAN_UTF_ASSERT(false, "again");
        after = 2;
    });
    worker.join();
    EXPECT_EQ(after.load(), 2);
    const std::vector<RecordedResult> got = recorded();
    // The size is asserted before the elements are used, since an index beyond the end would be
    // undefined.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(got[0].message.rfind("1==2 fail [1==2]", 0), 0u);
    EXPECT_EQ(got[1].message.rfind("Fail false fail", 0), 0u);
    EXPECT_EQ(suite->status, ZELVAN_UTF_RESULT_FAIL);
}

TEST_F(Checks, ContinuingChecksFromManyThreadsAreAllRecorded)
{
    // Eight threads with 50 checks each must give 400 results. Both numbers are constant
    // expressions, which lets the lambda use per_thread without capturing it.
    constexpr int threads = 8, per_thread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([] {
            // The index runs from 0 to 49 and so never equals -1: each check fails and must be
            // recorded.
            for (int i = 0; i < per_thread; ++i)
                ZELVAN_UTF_CHECK_EQ(i, -1, "");
        });
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(recorded().size(), static_cast<size_t>(threads * per_thread));
    // The counter is kept apart from the list, so a lost increment would show here even if all 400
    // results were linked in.
    EXPECT_EQ(results->message_counts[ZELVAN_UTF_RESULT_FAIL],
              static_cast<zelvan_tpi_uint32>(threads * per_thread));
}

// Plain assertions.

TEST_F(Checks, PlainAssertionsRecordAtTheirLevel)
{
    // A condition that is not zero holds at each level, so the text "no" must not turn up in the
    // results.
    zelvan_utf_assert_warn(1, "no");
    zelvan_utf_assert_fail(1, "no");
    zelvan_utf_assert_fatal(1, "no");
    zelvan_utf_assert_warn(0, "w");
    zelvan_utf_assert_fail(0, "f");
    zelvan_utf_assert_fatal(0, "x");
    zelvan_utf_assert_little_endian(); // the hosts and boards are little endian
    EXPECT_EQ(recorded(),
              (std::vector<RecordedResult>{{ZELVAN_UTF_RESULT_WARN, "w", "first", 0},
                                           {ZELVAN_UTF_RESULT_FAIL, "f", "first", 0},
                                           {ZELVAN_UTF_RESULT_FATAL, "x", "first", 0}}));
}

TEST_F(Checks, StringStartsWith)
{
    zelvan_utf_assert_string_starts_with("prefix-rest", "prefix", "f.c", 3);
    EXPECT_EQ(results->first_result, nullptr);
    // A null string ends the function after one message, as there is nothing to compare.
    zelvan_utf_assert_string_starts_with(nullptr, "p", "f.c", 4);
    // A string that is too short gives two messages: the length complaint does not end the
    // function, and the comparison after it fails as well. That is why three failing calls make
    // four messages.
    zelvan_utf_assert_string_starts_with("ab", "abc", "f.c", 5);
    zelvan_utf_assert_string_starts_with("xyz", "xa", "f.c", 6);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "string is NULL (f.c:4)",
                              "string too short: \"ab\" (len 2), expected \"abc\" (len 3) (f.c:5)",
                              "string \"ab\" does not start with \"abc\" (f.c:5))",
                              "string \"xyz\" does not start with \"xa\" (f.c:6))",
                          }));
}

// One comparison and the sign of its result. Both strings may be null.
struct StrcmpCase {
    const char *s1;
    const char *s2;
    int sign;
};

// GoogleTest finds this function through the namespace of its argument. Null is replaced by a word
// because streaming a null character pointer is undefined.
void PrintTo(const StrcmpCase &c, std::ostream *os)
{
    *os << (c.s1 ? c.s1 : "NULL") << " vs " << (c.s2 ? c.s2 : "NULL");
}

class WhitespaceStrcmp : public testing::TestWithParam<StrcmpCase>
{
};

TEST_P(WhitespaceStrcmp, IgnoresWhitespace)
{
    const StrcmpCase c = GetParam();
    const int got = zelvan_utf_whitespace_strcmp(c.s1, c.s2);
    // Reduces any result to -1, 0 or 1, since the size of the difference depends on the
    // characters.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << got;
}

// The sign is the reverse of strcmp: "abc" against "abd" is positive. A string that ends early
// counts as a zero character, so "ab" against "a b c" gives the value of 'c'. Null differs from
// the empty string.
INSTANTIATE_TEST_SUITE_P(Table, WhitespaceStrcmp,
                         testing::Values(StrcmpCase{"a b\tc", "abc", 0},
                                         StrcmpCase{" \n\v\f\r", "", 0},
                                         StrcmpCase{"abc", "abd", 1}, // s2 - s1
                                         StrcmpCase{"abd", "abc", -1}, StrcmpCase{"ab", "a b c", 1},
                                         StrcmpCase{"abc", "ab ", -1},
                                         StrcmpCase{nullptr, nullptr, 0},
                                         StrcmpCase{nullptr, "", -1}, StrcmpCase{"", nullptr, 1}));

TEST(WhitespaceStrcmpValue, IsTheDifferenceOfTheCharacters)
{
    // The blank is skipped, so 'c' meets 'e' and the result is 2.
    EXPECT_EQ(zelvan_utf_whitespace_strcmp("a c", "ae"), 'e' - 'c');
    EXPECT_EQ(zelvan_utf_whitespace_strcmp("ab", "a"), -'b');
    // Characters are compared as unsigned: 0xe9 counts as 233, where a signed character would give
    // -23.
    EXPECT_EQ(zelvan_utf_whitespace_strcmp("a", "a\xe9"), 0xe9);
}

// Last in the file: the file name stays changed from here on.
TEST_F(Checks, PercentInTheFileNameIsText)
{
#line 7 "build%s%n%x/dir%%/check.cpp"
    ZELVAN_UTF_CHECK_EQ(1, 2, "%s %n");
    // The directive numbers the line directly after it as 7, so nothing may stand between it and
    // the check. The percent signs of the file name and the user text must come out as they are,
    // not be taken as conversions.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"1==2 fail [1==2] (build%s%n%x/dir%%/check.cpp:7) %s %n"}));
}

} // namespace
