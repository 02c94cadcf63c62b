// Suite and test records and the registration rules.
#include <cstring>

#include "zelvan_utf_private.h"

namespace
{

constexpr char resfail_suffix[] = "_resfail";

// Without a run request this is false, so suites created outside a run keep their plain names.
bool is_resfail_run()
{
    return zelvan_utfp_current_spec != nullptr &&
           (zelvan_utfp_current_spec->options & ZELVAN_UTFP_OPTION_RESFAIL) != 0;
}

} // namespace

// Both allocations come before the suite is linked, so a failure returns null and leaves the
// caller's chain as it was. Outside a resfail run the record keeps the caller's name pointer
// rather than a copy, so that string must outlive the suite.
zelvan_utf_suite *zelvan_utf_create_suite(zelvan_utf_mempool *pool, const char *name,
                                          zelvan_tpi_uint32 fixture_count,
                                          zelvan_utf_create_func create_fixture,
                                          zelvan_utf_remove_func remove_fixture,
                                          zelvan_utf_result_set *results,
                                          zelvan_utf_suite *prev_suite)
{
    // A name holding the list delimiter could not be given whole in a name list, because
    // zelvan_utfp_get_list would cut it into two entries.
    ZELVAN_TPI_ASSERT(NULL != name);
    ZELVAN_TPI_ASSERT(0 < fixture_count);
    ZELVAN_TPI_ASSERT(0xF0000000 > fixture_count);
    ZELVAN_TPI_ASSERT(NULL != results);
    // clang-format off
    ZELVAN_TPI_ASSERT(NULL == strchr(name, ZELVAN_UTFP_ARG_LIST_DELIM ));
    // clang-format on

    auto *suite =
        static_cast<zelvan_utf_suite *>(zelvan_utf_mempool_alloc(pool, sizeof(zelvan_utf_suite)));
    if (suite == nullptr) {
        zelvan_utf_logerr("Create suite mempool allocation failed\n");
        return nullptr;
    }

    if (is_resfail_run()) {
        const size_t len = strlen(name);
        // sizeof counts the terminator as well, so the suffix needs 9 bytes: a 4-character name
        // takes 13, and the second memcpy below also ends the string.
        auto *renamed =
            static_cast<char *>(zelvan_utf_mempool_alloc(pool, len + sizeof(resfail_suffix)));
        if (renamed == nullptr) {
            zelvan_utf_logerr("Create suite name allocation failed\n");
            return nullptr;
        }
        memcpy(renamed, name, len);
        memcpy(renamed + len, resfail_suffix, sizeof(resfail_suffix));
        name = renamed;
    }

    // The walk to the tail lets the caller pass any suite of the chain: given A of A -> B, the new
    // suite goes after B instead of cutting B off. With a null prev_suite it starts a chain of its
    // own.
    if (prev_suite != nullptr) {
        while (prev_suite->next_suite != nullptr)
            prev_suite = prev_suite->next_suite;
        prev_suite->next_suite = suite;
    }

    // Code elsewhere depends on these zeros: next_suite ends the walk above, null first_test and
    // last_test mark an empty test list, and a null remove_user_state means there is nothing to
    // clean up.
    memset(static_cast<void *>(suite), 0, sizeof(*suite));
    suite->name = name;
    suite->fixture_variants = fixture_count;
    suite->create_fixture = create_fixture;
    suite->remove_fixture = remove_fixture;
    suite->suite_default_flags = ZELVAN_UTF_FLAG_GENERIC;
    suite->parent_pool = pool;
    suite->results = results;
    suite->status = ZELVAN_UTF_RESULT_UNKNOWN;
    suite->expected_status = ZELVAN_UTF_RESULT_UNKNOWN;
    suite->abort_handler = nullptr;
    return suite;
}

// The filters replace the generic default set by zelvan_utf_create_suite. A test copies the
// suite's default when it is added, so the filters must be in place before the first test is
// registered, as they are here.
zelvan_utf_suite *zelvan_utf_create_suite_with_filters(
    zelvan_utf_mempool *pool, const char *name, zelvan_tpi_uint32 fixture_count,
    zelvan_utf_create_func create_fixture, zelvan_utf_remove_func remove_fixture,
    zelvan_utf_result_set *results, zelvan_utf_suite *prev_suite, zelvan_tpi_uint32 filters)
{
    zelvan_utf_suite *suite = zelvan_utf_create_suite(pool, name, fixture_count, create_fixture,
                                                      remove_fixture, results, prev_suite);
    if (suite != nullptr)
        suite->suite_default_flags = filters;
    return suite;
}

// Builds the record without linking it or checking for duplicates; zelvan_utfp_setup_new_test does
// both. The name and user_data pointers are stored as given, so what they point to must live as
// long as the test.
zelvan_utf_test *zelvan_utfp_create_test(zelvan_utf_mempool *pool, zelvan_tpi_uint32 id,
                                         const char *name, zelvan_utf_test_func execute,
                                         zelvan_tpi_uint32 filters, const void *user_data)
{
    // clang-format off
    ZELVAN_TPI_ASSERT(NULL == strchr(name, ZELVAN_UTFP_ARG_LIST_DELIM ));
    // clang-format on
    auto *test =
        static_cast<zelvan_utf_test *>(zelvan_utf_mempool_alloc(pool, sizeof(zelvan_utf_test)));
    if (test == nullptr)
        return nullptr;
    *test = zelvan_utf_test{};
    test->id = id;
    test->name = name;
    test->execute = execute;
    test->user_data = user_data;
    test->flags = filters;
    test->running_time = 0;
    return test;
}

// Returns nothing: a registration error shows only as a log line and as FATAL in the suite's
// status, and tests added earlier stay in the list. The checks run before the allocation, so a
// refused test takes no pool memory.
void zelvan_utfp_setup_new_test(zelvan_utf_suite *suite, zelvan_tpi_uint32 id, const char *name,
                                zelvan_utf_test_func execute, zelvan_tpi_uint32 filters,
                                const void *user_data)
{
    // The limit itself is still a valid ID; only larger ones are refused.
    if (id > ZELVAN_UTF_MAX_TEST_ID) {
        zelvan_utf_logerr("UTF: Test ID in reserved range [%#08x]\n", id);
        suite->status = ZELVAN_UTF_RESULT_FATAL;
        return;
    }
    // Reported, but the test is still registered.
    if (strncmp(name, "QA_", 3) == 0) {
        zelvan_utf_logerr("UTF: Test Name in reserved space [%s]\n", name);
        suite->status = ZELVAN_UTF_RESULT_FATAL;
    }
    // IDs and names must each be unique within this suite, while other suites are not looked at.
    // Each call scans the whole list, so the cost of registering grows with the square of the
    // number of tests.
    for (const zelvan_utf_test *t = suite->first_test; t != nullptr; t = t->next_test) {
        if (t->id == id) {
            zelvan_utf_logerr("UTF: Duplicate Test ID %d / %#08x\n", id, id);
            suite->status = ZELVAN_UTF_RESULT_FATAL;
            return;
        }
        if (strcmp(t->name, name) == 0) {
            zelvan_utf_logerr("UTF: Duplicate Test Name %s\n", name);
            suite->status = ZELVAN_UTF_RESULT_FATAL;
            return;
        }
    }
    zelvan_utf_test *test =
        zelvan_utfp_create_test(suite->parent_pool, id, name, execute, filters, user_data);
    if (test == nullptr) {
        zelvan_utf_logerr("UTF: Create test mempool allocation failed\n");
        suite->status = ZELVAN_UTF_RESULT_FATAL;
        return;
    }
    // Appending at the tail keeps the tests in registration order, and last_test saves a second
    // walk. first_test changes only when the list was empty.
    if (suite->last_test != nullptr)
        suite->last_test->next_test = test;
    else
        suite->first_test = test;
    suite->last_test = test;
}

void zelvan_utf_add_test(zelvan_utf_suite *suite, zelvan_tpi_uint32 id, const char *name,
                         zelvan_utf_test_func execute)
{
    zelvan_utfp_setup_new_test(suite, id, name, execute, suite->suite_default_flags, nullptr);
}

// test_flags stands in for the suite's default flags and is not combined with them, so a flag
// wanted from the default must be passed again.
void zelvan_utf_add_test_with_filters(zelvan_utf_suite *suite, zelvan_tpi_uint32 id,
                                      const char *name, zelvan_utf_test_func execute,
                                      zelvan_tpi_uint32 test_flags)
{
    zelvan_utfp_setup_new_test(suite, id, name, execute, test_flags, nullptr);
}

void zelvan_utf_add_test_with_user_data(zelvan_utf_suite *suite, zelvan_tpi_uint32 id,
                                        const char *name, zelvan_utf_test_func execute,
                                        const void *user_data)
{
    zelvan_utfp_setup_new_test(suite, id, name, execute, suite->suite_default_flags, user_data);
}

void zelvan_utf_add_test_with_user_data_and_filters(zelvan_utf_suite *suite, zelvan_tpi_uint32 id,
                                                    const char *name, zelvan_utf_test_func execute,
                                                    const void *user_data,
                                                    zelvan_tpi_uint32 test_flags)
{
    zelvan_utfp_setup_new_test(suite, id, name, execute, test_flags, user_data);
}

// Only stores the two pointers. The cleanup runs later from zelvan_utf_destroy_suite, which hands
// it the suite, so remove_data has to fetch the data through user_state.
void zelvan_utf_set_suite_user_data(zelvan_utf_suite *suite, void *user_data,
                                    zelvan_utf_remove_func remove_data)
{
    suite->user_state = user_data;
    suite->remove_user_state = remove_data;
}

// Releases the user data only; the suite and its tests lie in the pool and go with it. The
// callback pointer is not cleared, so a second call would run it again.
void zelvan_utf_destroy_suite(zelvan_utf_suite *suite)
{
    if (suite->remove_user_state != nullptr)
        suite->remove_user_state(suite);
}

void zelvan_utf_set_suite_fixture_name(const char *name)
{
    zelvan_utf_suite *suite = zelvan_utfp_current_suite;
    if (suite == nullptr) {
        // Nothing to name; the caller's mistake is shown, the run goes on.
        zelvan_utf_logerr("UTF: Fixture name set outside suite\n");
        return;
    }
    // Only the pointer is kept, so the string must stay valid for as long as the suite may use it.
    suite->fixture_name = name;
}
