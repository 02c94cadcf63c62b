// Suite creation and the registration rules of tests.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utf_run.h"

namespace
{

using utf_test::HandMadeRun;

// Tests inspect the suite and test records directly: fresh() makes a suite from suite_pool, the
// zelvan_utf_add_test family fills it, and tests_of() reads the chain back for comparison. Nothing
// is executed, so only registration decides the outcome.
class Registration : public HandMadeRun
{
  protected:
    // Passing an earlier suite as prev links the new one into its chain; with null it stands
    // alone. The result is null when the pool cannot supply the memory.
    zelvan_utf_suite *fresh(const char *name, zelvan_utf_suite *prev = nullptr)
    {
        return zelvan_utf_create_suite(&suite_pool, name, 2, nullptr, nullptr, results, prev);
    }

    // Follows next_test from first_test, so the output keeps chain order. Names are copied into
    // std::string to make comparisons go by text and not by pointer.
    static std::vector<std::pair<zelvan_tpi_uint32, std::string>>
    tests_of(const zelvan_utf_suite *s)
    {
        std::vector<std::pair<zelvan_tpi_uint32, std::string>> out;
        for (const zelvan_utf_test *t = s->first_test; t != nullptr; t = t->next_test)
            out.emplace_back(t->id, t->name);
        return out;
    }
};

// This function and the next two only supply addresses to store and compare; no test here runs a
// suite that would call them.
void *make_fixture(zelvan_utf_suite *)
{
    return nullptr;
}
void drop_fixture(zelvan_utf_suite *) {}
void body(zelvan_utf_suite *) {}

TEST_F(Registration, CreateSuiteFillsTheRecord)
{
    zelvan_utf_suite *s = zelvan_utf_create_suite(&suite_pool, "kernel", 3, make_fixture,
                                                  drop_fixture, results, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "kernel");
    EXPECT_EQ(s->fixture_variants, 3u);
    EXPECT_EQ(s->create_fixture, make_fixture);
    EXPECT_EQ(s->remove_fixture, drop_fixture);
    // Creation without filters gives 0x20. Tests added without flags of their own inherit this
    // field, as the 0x6 suite in FiltersBecomeTheDefaultFlags shows.
    EXPECT_EQ(s->suite_default_flags, 0x20u);
    EXPECT_EQ(s->parent_pool, &suite_pool);
    EXPECT_EQ(s->results, results);
    // UNKNOWN is the state before any fault; the rule tests below depend on it to recognise a
    // registration that went wrong, which turns it into FATAL.
    EXPECT_EQ(s->status, ZELVAN_UTF_RESULT_UNKNOWN);
    EXPECT_EQ(s->abort_handler, nullptr);
    EXPECT_EQ(s->next_suite, nullptr);
    EXPECT_EQ(s->first_test, nullptr);
    EXPECT_EQ(s->fixture, nullptr);
}

TEST_F(Registration, NewSuitesGoToTheEndOfTheChain)
{
    zelvan_utf_suite *a = fresh("a");
    zelvan_utf_suite *b = fresh("b", a);
    // Handing the first suite still appends behind the last one.
    zelvan_utf_suite *c = fresh("c", a);
    // Linking c directly behind the suite passed in would make a->next_suite c and break this
    // check; creation has to walk to the tail first.
    EXPECT_EQ(a->next_suite, b);
    EXPECT_EQ(b->next_suite, c);
    EXPECT_EQ(c->next_suite, nullptr);
}

TEST_F(Registration, ResfailRunRenamesTheSuite)
{
    // The option must be set before fresh(), because the name is settled while the suite is being
    // created.
    spec.options |= ZELVAN_UTFP_OPTION_RESFAIL;
    const char *name = "kernel";
    zelvan_utf_suite *s = fresh(name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "kernel_resfail");
    // The suffix goes into separately allocated text, so the caller's string stays as it was.
    EXPECT_STREQ(name, "kernel");
}

TEST_F(Registration, FiltersBecomeTheDefaultFlags)
{
    zelvan_utf_suite *s = zelvan_utf_create_suite_with_filters(&suite_pool, "f", 1, nullptr,
                                                               nullptr, results, nullptr, 0x6);
    ASSERT_NE(s, nullptr);
    zelvan_utf_add_test(s, 1, "plain", body);
    zelvan_utf_add_test_with_filters(s, 2, "smoke", body, 0x2);
    // The record keeps the pointer itself, as the comparisons with &data show, so the object has
    // to outlive every use of the record.
    static const int data = 7;
    zelvan_utf_add_test_with_user_data(s, 3, "data", body, &data);
    zelvan_utf_add_test_with_user_data_and_filters(s, 4, "both", body, &data, 0x100);
    const zelvan_utf_test *t = s->first_test;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags, 0x6u);
    EXPECT_EQ(t->user_data, nullptr);
    EXPECT_EQ(t->execute, body);
    EXPECT_EQ(t->running_time, 0u);
    t = t->next_test;
    // Explicit flags replace the default, they are not combined with it.
    EXPECT_EQ(t->flags, 0x2u);
    t = t->next_test;
    EXPECT_EQ(t->flags, 0x6u);
    EXPECT_EQ(t->user_data, &data);
    t = t->next_test;
    // Merging with the default would give 0x106 here, and 0x6 for "smoke" above, so both checks
    // can tell replacing from combining.
    EXPECT_EQ(t->flags, 0x100u);
    EXPECT_EQ(t->user_data, &data);
    EXPECT_EQ(t->next_test, nullptr);
    EXPECT_EQ(s->last_test, t);
    EXPECT_EQ(s->status, ZELVAN_UTF_RESULT_UNKNOWN);
}

struct Add {
    zelvan_tpi_uint32 id;
    const char *name;
};

// The adds are made in order; registered is the chain that must remain and fatal the mark on the
// suite. The two are independent: a test named "QA_smoke" is kept, yet the suite is marked.
struct RegistrationCase {
    const char *what;
    std::vector<Add> adds;
    std::vector<std::pair<zelvan_tpi_uint32, std::string>> registered;
    bool fatal;
};

// Googletest finds this overload by argument lookup and prints the case's description in failure
// messages instead of a dump of its bytes.
void PrintTo(const RegistrationCase &c, std::ostream *os)
{
    *os << c.what;
}

class RegistrationRules : public Registration, public testing::WithParamInterface<RegistrationCase>
{
};

TEST_P(RegistrationRules, RegistersAndMarks)
{
    const RegistrationCase &c = GetParam();
    zelvan_utf_suite *s = fresh("rules");
    for (const Add &a : c.adds)
        zelvan_utf_add_test(s, a.id, a.name, body);
    EXPECT_EQ(tests_of(s), c.registered);
    // The status is read after the last add, so the mark must persist: in the "reserved id" case
    // "b" registers normally after the refusal and the suite is still FATAL.
    EXPECT_EQ(s->status, c.fatal ? ZELVAN_UTF_RESULT_FATAL : ZELVAN_UTF_RESULT_UNKNOWN);
}

// The ids sit on both sides of the limit: 0xEFFFFFFF is accepted and 0xF0000000 refused. For
// duplicates the first registration wins and the later one is dropped, whether id or name
// collides.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationRules,
    testing::Values(
        RegistrationCase{"registration order, not id order",
                         {{5, "e"}, {1, "a"}, {3, "c"}},
                         {{5, "e"}, {1, "a"}, {3, "c"}},
                         false},
        RegistrationCase{"highest id", {{0xEFFFFFFF, "top"}}, {{0xEFFFFFFF, "top"}}, false},
        RegistrationCase{
            "reserved id", {{1, "a"}, {0xF0000000, "res"}, {2, "b"}}, {{1, "a"}, {2, "b"}}, true},
        RegistrationCase{
            "reserved name still registered", {{1, "QA_smoke"}}, {{1, "QA_smoke"}}, true},
        RegistrationCase{
            "QA_ is a prefix rule only", {{1, "xQA_"}, {2, "QA"}}, {{1, "xQA_"}, {2, "QA"}}, false},
        RegistrationCase{"duplicate id", {{1, "a"}, {1, "b"}}, {{1, "a"}}, true},
        RegistrationCase{"duplicate name", {{1, "a"}, {2, "a"}}, {{1, "a"}}, true},
        RegistrationCase{"reserved name with a duplicate id is refused",
                         {{1, "a"}, {1, "QA_b"}},
                         {{1, "a"}},
                         true}),
    [](const testing::TestParamInfo<RegistrationCase> &info) {
        std::string name = info.param.what;
        // Googletest accepts only letters, digits and underscores here, so "highest id" becomes
        // "highest_id". The cast matters because isalnum is undefined for negative char values.
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(Registration, TestRecordAllocationFailureMarksTheSuite)
{
    zelvan_utf_suite *s = fresh("small");
    zelvan_utf_add_test(s, 1, "kept", body);
    // A limit of the current count plus one makes the very next allocation fail, which is the
    // record for "lost".
    suite_pool.max_allocations = static_cast<int32_t>(suite_pool.allocations + 1);
    zelvan_utf_add_test(s, 2, "lost", body);
    suite_pool.max_allocations = -1;
    EXPECT_EQ(tests_of(s), (std::vector<std::pair<zelvan_tpi_uint32, std::string>>{{1, "kept"}}));
    EXPECT_EQ(s->status, ZELVAN_UTF_RESULT_FATAL);
}

TEST_F(Registration, SuiteAllocationFailureGivesNull)
{
    suite_pool.max_allocations = static_cast<int32_t>(suite_pool.allocations + 1);
    EXPECT_EQ(fresh("none"), nullptr);
    suite_pool.max_allocations = -1;
    // Under resfail the renamed text is a second allocation, which may fail alone.
    spec.options |= ZELVAN_UTFP_OPTION_RESFAIL;
    // The limit is computed again from the current count. Plus two lets the first allocation
    // through and fails the second, and creation must then return null and not a suite lacking its
    // new name.
    suite_pool.max_allocations = static_cast<int32_t>(suite_pool.allocations + 2);
    EXPECT_EQ(fresh("none"), nullptr);
    suite_pool.max_allocations = -1;
}

// The removal callback receives only the suite, so it reports through these two globals. A test
// reading the counter has to reset it first.
int removals = 0;
zelvan_utf_suite *removed_from = nullptr;
void remove_state(zelvan_utf_suite *s)
{
    ++removals;
    removed_from = s;
}

TEST_F(Registration, DestroyRemovesUserStateOnly)
{
    zelvan_utf_suite *s = fresh("state");
    zelvan_utf_add_test(s, 1, "t", body);
    int state = 0;
    removals = 0;
    zelvan_utf_destroy_suite(s); // nothing attached: nothing to call
    EXPECT_EQ(removals, 0);
    // The suite is used again after being destroyed, which works because destroying it leaves the
    // records in suite_pool.
    zelvan_utf_set_suite_user_data(s, &state, remove_state);
    EXPECT_EQ(s->user_state, &state);
    zelvan_utf_destroy_suite(s);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(removed_from, s);
    EXPECT_EQ(s->first_test->id, 1u); // the records stay in their pool
}

TEST_F(Registration, FixtureNameGoesToTheRunningSuite)
{
    zelvan_utf_set_suite_fixture_name("variant A");
    EXPECT_STREQ(suite->fixture_name, "variant A");
    // The function takes no suite argument and finds its target through this global, so clearing
    // it simulates a call outside a run.
    zelvan_utfp_current_suite = nullptr;
    zelvan_utf_set_suite_fixture_name("nobody"); // no suite runs: ignored, no crash
    EXPECT_STREQ(suite->fixture_name, "variant A");
}

using RegistrationDeathTest = Registration;

// Each death statement runs in a child process, so the abort does not end this test. The patterns
// match the text of the failed condition, with parentheses escaped for the regex; rewording a
// condition in the framework means changing them here too.
TEST_F(RegistrationDeathTest, PreconditionsStopTheProgram)
{
    EXPECT_DEATH(fresh("a|b"), "NULL == strchr\\(name, ZELVAN_UTFP_ARG_LIST_DELIM \\)");
    EXPECT_DEATH(
        zelvan_utf_create_suite(&suite_pool, nullptr, 1, nullptr, nullptr, results, nullptr),
        "NULL != name");
    EXPECT_DEATH(zelvan_utf_create_suite(&suite_pool, "z", 0, nullptr, nullptr, results, nullptr),
                 "0 < fixture_count");
    // This is the first count refused at the upper end, as zero is at the lower; the last check of
    // this test covers the value just below it.
    EXPECT_DEATH(
        zelvan_utf_create_suite(&suite_pool, "z", 0xF0000000, nullptr, nullptr, results, nullptr),
        "0xF0000000 > fixture_count");
    EXPECT_DEATH(zelvan_utf_create_suite(&suite_pool, "z", 1, nullptr, nullptr, nullptr, nullptr),
                 "NULL != results");
    zelvan_utf_suite *s = fresh("ok");
    EXPECT_DEATH(zelvan_utf_add_test(s, 9, "x|y", body),
                 "NULL == strchr\\(name, ZELVAN_UTFP_ARG_LIST_DELIM \\)");
    // 0xEFFFFFFF variants is still a valid count.
    EXPECT_NE(
        zelvan_utf_create_suite(&suite_pool, "big", 0xEFFFFFFF, nullptr, nullptr, results, nullptr),
        nullptr);
}

} // namespace
