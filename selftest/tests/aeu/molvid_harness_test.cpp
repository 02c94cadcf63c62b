// The message streams and the harness, inside a hand-made framework run: what the
// streams deliver, which test ids and names are registered, the fixture slot's
// contract, and that nothing thrown in a test leaves the framework's callbacks.
#include "AeuKernelSuites.h"
#include "AeuPowerManagement.h"
#include "ZelvanAeuKernelTest.h"
#include "molvid.h"
#include "utf_run.h"

#include <gtest/gtest.h>

#include <stdexcept>

using utf_test::HandMadeRun;
using utf_test::RecordedResult;

namespace
{

// Drives the log streams, messageProcess, suite creation and the test runner inside a hand-made
// run, then reads back through recorded() the results that reached the framework. AeuHarness needs
// nothing beyond HandMadeRun and covers text going into results. AeuSuiteRun, further down, builds
// suites from stub cases, starts one test at a time with a chosen fixture in the slot, and
// destroys the suites before the run itself is torn down.
class AeuHarness : public HandMadeRun
{
};

TEST_F(AeuHarness, FailStreamRecordsTheMessageWithoutItsNewline)
{
    // std::endl appends a newline and then flushes. The flush is what delivers the message, and
    // the newline is dropped on the way, so "abc\n" arrives as "abc".
    AeuLog::fail << "abc" << std::endl;
    const auto r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(r[0].message, "abc");
    // The result keeps the stream's own copy, which stays put as messages follow.
    const char *kept = results->first_result->message;
    // The addresses are compared, not the texts: the result points into the stream's own message
    // list, so that list has to outlive the results.
    EXPECT_EQ(kept, AeuLog::fail.messages().back().c_str());
    // A hundred further messages make the list grow. If growing moved the strings, a text as short
    // as "abc", which usually sits inside the string object itself, would leave the kept pointer
    // dangling.
    for (int i = 0; i < 100; ++i)
        AeuLog::fail << "more " << i << std::endl;
    EXPECT_STREQ(kept, "abc");
}

TEST_F(AeuHarness, StreamsDeliverAtTheirLevels)
{
    AeuLog::warn << "w" << std::endl;
    AeuLog::skip << "s" << std::endl;
    AeuLog::fatal << "f" << std::endl;
    const auto r = recorded();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, ZELVAN_UTF_RESULT_WARN);
    EXPECT_EQ(r[0].message, "w");
    // The text of the skip is not compared here. The routing test below likewise only looks for
    // its text somewhere within the recorded message.
    EXPECT_EQ(r[1].status, ZELVAN_UTF_RESULT_SKIP);
    EXPECT_EQ(r[2].status, ZELVAN_UTF_RESULT_FATAL);
    EXPECT_EQ(r[2].message, "f");
}

TEST_F(AeuHarness, UnflushedTextJoinsTheNextMessage)
{
    // The streams are globals that outlive a single test, so the counts are taken relative to what
    // the stream already holds.
    const size_t before = AeuLog::info.messages().size();
    AeuLog::info << "abc";
    EXPECT_EQ(AeuLog::info.messages().size(), before);
    AeuLog::info << "def" << std::endl;
    ASSERT_EQ(AeuLog::info.messages().size(), before + 1);
    EXPECT_EQ(AeuLog::info.messages().back(), "abcdef");
    EXPECT_TRUE(recorded().empty()) << "information is no result";
}

TEST_F(AeuHarness, EmptyFlushDeliversNothingAndAFlushKeepsItsLastCharacter)
{
    const size_t before = AeuLog::fail.messages().size();
    // With nothing buffered, a flush must add neither a message nor a result, otherwise a stray
    // std::flush on the fail stream would fail a passing test.
    AeuLog::fail << std::flush;
    EXPECT_EQ(AeuLog::fail.messages().size(), before);
    EXPECT_TRUE(recorded().empty());
    // No newline ends this text, so the stripping has to look at the last character before
    // removing it. Cutting blindly would deliver "xy".
    AeuLog::fail << "xyz" << std::flush;
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(recorded()[0].message, "xyz");
}

// A test whose run does what the table gives it.
enum class Act { Nothing, Replace, Clear, ThrowText, ThrowStd, ThrowOther };

// Raised by each CountedFixture destructor. Tests set it to 0 before the part they count.
int gFixturesDeleted = 0;

class CountedFixture : public ZelvanAeuKernelTestFixture
{
public:
    // The tag is passed as both the second and third argument and read back through getWidth(),
    // which is how a test tells a replacement (64) from the fixture it handed in (32).
    explicit CountedFixture(int tag) : ZelvanAeuKernelTestFixture(1, tag, tag, 0) {}
    ~CountedFixture() override { ++gFixturesDeleted; }
};

class StubTest : public ZelvanAeuKernelTestCase
{
public:
    StubTest(const char *name, Act act) : name(name), act(act) {}
    void run(ZelvanAeuKernelTestFixture **fixture) override
    {
        // Noted before acting, so the pointer is known even when the run throws or deletes the
        // fixture. Afterwards it serves for comparison only.
        seen = *fixture;
        switch (act) {
        case Act::Nothing:
            break;
        // A test that swaps the fixture deletes the old one itself. The slot then owns the new
        // one, which removeFixture deletes later.
        case Act::Replace:
            delete *fixture;
            *fixture = new CountedFixture(64);
            break;
        // The slot must be nulled after the delete, or removeFixture would delete the same fixture
        // a second time.
        case Act::Clear:
            delete *fixture;
            *fixture = nullptr;
            break;
        case Act::ThrowText:
            throw "device went away";
        case Act::ThrowStd:
            throw std::runtime_error("out of something");
        // An int carries no text, so it stands for exceptions that are neither a C string nor a
        // std::exception.
        case Act::ThrowOther:
            throw 42;
        }
    }
    // The registered test name comes from here: suite creation sees the stub only through its base
    // class, which is never given the name.
    const char *desc() override { return name; }
    const char *name;
    Act act;
    ZelvanAeuKernelTestFixture *seen = nullptr;
};

class AeuSuiteRun : public HandMadeRun
{
protected:
    // The returned suite is destroyed in TearDown, so callers must not destroy it. The stubs have
    // to stay alive as long as the suite, since tests read them after running it.
    zelvan_utf_suite *make(std::vector<ZelvanAeuKernelTestCase *> tests)
    {
        zelvan_utf_suite *s = aeuCreateSuite(&suite_pool, results, nullptr, "stub_suite", std::move(tests));
        if (s != nullptr)
            made.push_back(s);
        return s;
    }
    void TearDown() override
    {
        // Suites go first because they were created from the base fixture's suite_pool and
        // results, which must still exist at this point.
        for (zelvan_utf_suite *s : made)
            zelvan_utf_destroy_suite(s);
        HandMadeRun::TearDown();
    }
    // Runs test `id` of `s` the way the run engine would, with `fixture` in the slot.
    void runTest(zelvan_utf_suite *s, uint32_t id, ZelvanAeuKernelTestFixture *fixture)
    {
        zelvan_utf_test *t = s->first_test;
        while (t != nullptr && t->id != id)
            t = t->next_test;
        // A failed ASSERT leaves only this helper. The calling test carries on, with nothing
        // executed.
        ASSERT_NE(t, nullptr);
        // Starting the test first makes it the current one, so that results recorded during
        // execute() carry its name. The slot is filled after that and left as the test leaves it,
        // for the caller to inspect or remove.
        start(s, t, 0);
        s->fixture = fixture;
        t->execute(s);
    }
    std::vector<zelvan_utf_suite *> made;
};

TEST_F(AeuSuiteRun, TestsGetIdsInOrderUnderTheirNames)
{
    zelvan_utf_suite *s = make({new StubTest("a", Act::Nothing), new StubTest("b", Act::Nothing),
                                new StubTest("c", Act::Nothing)});
    ASSERT_NE(s, nullptr);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (zelvan_utf_test *t = s->first_test; t != nullptr; t = t->next_test)
        got.emplace_back(t->id, t->name);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{0, "a"}, {1, "b"}, {2, "c"}}));
    // The suite object hangs off user_state and finds its cases by test id. Id 3 is one past the
    // last of three and gives null, and smoke cases are looked up apart, so smoke id 0 is null
    // although case 0 exists.
    auto *object = static_cast<AeuKernelTestSuite *>(s->user_state);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->getCase(2)->desc(), "c");
    EXPECT_EQ(object->getCase(3), nullptr);
    EXPECT_EQ(object->getCaseSmoke(0), nullptr);
}

TEST_F(AeuSuiteRun, ProgramSuitesRegisterTheirTests)
{
    zelvan_utf_suite *s = aeuKernelExampleCreateSuite(&suite_pool, results, nullptr);
    ASSERT_NE(s, nullptr);
    // This suite does not come from make(), so it has to be added by hand for TearDown to destroy
    // it.
    made.push_back(s);
    EXPECT_STREQ(s->name, "aeu_kernel_example_test");
    ASSERT_NE(s->first_test, nullptr);
    EXPECT_EQ(s->first_test->id, 0u);
    EXPECT_STREQ(s->first_test->name, "aeu_kernel_example_test");
    EXPECT_EQ(s->first_test->next_test, nullptr);
}

TEST_F(AeuSuiteRun, EverySuiteRegistersItsTestsInOrder)
{
    struct Row {
        func_create_suite create;
        const char *suite;
        std::vector<std::string> tests;
    };
    // Order matters within a row, because a test's position becomes its id. The last integration
    // name also appears in the format suite, so a test name alone does not identify a test across
    // suites.
    const Row rows[] = {
        {aeuKernelStabilityCreateSuite,
         "aeu_kernel_stability_test",
         {"aeu_kernel_stability_test", "aeu_kernel_stability_post_test", "aeu_kernel_multi_open_test"}},
        {aeuKernelAfbcCreateSuite, "aeu_kernel_afbc_test", {"aeu_kernel_afbc_test"}},
        {aeuKernelFormatsCreateSuite,
         "aeu_kernel_format_test",
         {"aeu_kernel_formats_rgb_test", "aeu_kernel_formats_yuv_test",
          "aeu_kernel_formats_invalid_buffer_size_test", "aeu_kernel_formats_invalid_buffer_queue_size_test"}},
        {aeuKernelTileCreateSuite,
         "aeu_kernel_tile_test",
         {"aeu_kernel_tile_no_solid_yuv_test", "aeu_kernel_tile_solid_rgb_test"}},
        {aeuKernelPMCreateSuite,
         "aeu_kernel_power_management_test",
         {"aeu_kernel_runtime_pm_enabled_test", "aeu_kernel_runtime_pm_usage_test",
          "aeu_kernel_runtime_pm_active_test", "aeu_kernel_runtime_pm_suspended_test",
          "aeu_kernel_runtime_pm_suspended_resume_test", "aeu_kernel_system_pm_suspend_stream_on_test",
          "aeu_kernel_system_pm_suspend_stream_off_test"}},
        {aeuKernelIOMMUCreateSuite, "aeu_kernel_iommu_test", {"aeu_kernel_iommu_different_memory_test"}},
        {aeuKernelIntegrationCreateSuite,
         "aeu_kernel_integration_test",
         {"aeu_kernel_integration_stability_test", "aeu_kernel_integration_stability_post_test",
          "aeu_kernel_integration_multi_open_test", "aeu_kernel_integration_formats_rgb_test",
          "aeu_kernel_integration_formats_yuv_test", "aeu_kernel_formats_invalid_buffer_queue_size_test"}},
    };
    for (const Row &r : rows) {
        zelvan_utf_suite *s = r.create(&suite_pool, results, nullptr);
        ASSERT_NE(s, nullptr) << r.suite;
        made.push_back(s);
        EXPECT_STREQ(s->name, r.suite);
        std::vector<std::string> names;
        uint32_t id = 0;
        for (zelvan_utf_test *t = s->first_test; t != nullptr; t = t->next_test, ++id) {
            EXPECT_EQ(t->id, id) << r.suite;
            names.push_back(t->name);
        }
        EXPECT_EQ(names, r.tests) << r.suite;
    }
}

TEST_F(AeuSuiteRun, FixtureSlotContract)
{
    // The raw pointers are kept only to look at the stubs later. make() hands the stubs over to
    // the suite.
    auto *keep = new StubTest("keep", Act::Nothing);
    auto *replace = new StubTest("replace", Act::Replace);
    auto *clear = new StubTest("clear", Act::Clear);
    zelvan_utf_suite *s = make({keep, replace, clear});
    ASSERT_NE(s, nullptr);

    // An untouched fixture stays in the slot after the run, and removeFixture then deletes it once
    // and nulls the slot.
    gFixturesDeleted = 0;
    auto *first = new CountedFixture(32);
    runTest(s, 0, first);
    EXPECT_EQ(keep->seen, first);
    EXPECT_EQ(s->fixture, first);
    removeFixture(s);
    EXPECT_EQ(gFixturesDeleted, 1);
    EXPECT_EQ(s->fixture, nullptr);

    gFixturesDeleted = 0;
    // Two deletions in total: the stub deletes the 32 fixture during the run, and removeFixture
    // deletes the 64 one.
    runTest(s, 1, new CountedFixture(32));
    EXPECT_EQ(gFixturesDeleted, 1) << "the test deleted the framework's fixture";
    ASSERT_NE(s->fixture, nullptr);
    EXPECT_EQ(static_cast<ZelvanAeuKernelTestFixture *>(s->fixture)->getWidth(), 64);
    removeFixture(s);
    EXPECT_EQ(gFixturesDeleted, 2) << "removal deleted the replacement";

    gFixturesDeleted = 0;
    runTest(s, 2, new CountedFixture(32));
    EXPECT_EQ(s->fixture, nullptr);
    // The slot is already null, so the count stays at the one deletion made by the stub.
    removeFixture(s);
    EXPECT_EQ(gFixturesDeleted, 1) << "nothing left to remove";
    EXPECT_TRUE(recorded().empty());
}

TEST_F(AeuSuiteRun, ThrownTextsFailTheTestAndStayInside)
{
    zelvan_utf_suite *s = make({new StubTest("text", Act::ThrowText), new StubTest("std", Act::ThrowStd),
                                new StubTest("other", Act::ThrowOther)});
    ASSERT_NE(s, nullptr);
    // An exception escaping execute() would end this loop early, so three results also prove that
    // each throw was caught.
    for (uint32_t id = 0; id < 3; ++id)
        runTest(s, id, nullptr);
    const auto r = recorded();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (RecordedResult{ZELVAN_UTF_RESULT_FAIL, "device went away", "text", 0}));
    EXPECT_EQ(r[1], (RecordedResult{ZELVAN_UTF_RESULT_FAIL, "out of something", "std", 0}));
    EXPECT_EQ(r[2].status, ZELVAN_UTF_RESULT_FAIL);
    EXPECT_EQ(r[2].test_name, "other");
}

TEST_F(AeuSuiteRun, RunnerOfAnUnknownIdRunsNothing)
{
    // The slot is null in this test, so `seen` would be null even after a run. The throw is what
    // would give a mistaken run away, as a recorded failure.
    auto *keep = new StubTest("keep", Act::ThrowText);
    zelvan_utf_suite *s = make({keep});
    ASSERT_NE(s, nullptr);
    // Id 7 is added straight to the framework's list, so runTest finds it there while the suite
    // object has a case for id 0 only.
    zelvan_utf_add_test(s, 7, "unbound", TestRunner);
    runTest(s, 7, nullptr);
    EXPECT_EQ(keep->seen, nullptr);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(AeuHarness, MessageProcessRoutesTaggedTexts)
{
    messageProcess("[e] broken");
    messageProcess("[s] not here");
    // A well-formed tag with an unknown letter is dropped, which is why six calls give five
    // results.
    messageProcess("[x] ignored");
    messageProcess("untagged text");
    messageProcess("[e]"); // too short for a tag: a failure text of its own
    // A tag is four characters including the space, so "[e]x" is long enough but does not match
    // and is kept whole.
    messageProcess("[e]x");
    const auto r = recorded();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], (RecordedResult{ZELVAN_UTF_RESULT_FAIL, "broken", "first", 0}));
    EXPECT_EQ(r[1].status, ZELVAN_UTF_RESULT_SKIP);
    EXPECT_NE(r[1].message.find("not here"), std::string::npos);
    EXPECT_EQ(r[2].message, "untagged text");
    EXPECT_EQ(r[3].message, "[e]");
    EXPECT_EQ(r[4].message, "[e]x");
}

TEST(MolvidParse, AcceptsLongOptionsOnly)
{
    // An absent argument is accepted like an option. Names are not checked either: the leading
    // "--" alone decides, with or without a value.
    EXPECT_EQ(molvidParseProc(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(molvidParseProc(nullptr, nullptr, "--aeu_anything=3"), 1);
    EXPECT_EQ(molvidParseProc(nullptr, nullptr, "--flag"), 1);
    EXPECT_EQ(molvidParseProc(nullptr, nullptr, "word"), 0);
    EXPECT_EQ(molvidParseProc(nullptr, nullptr, "-x"), 0);
}

} // namespace
