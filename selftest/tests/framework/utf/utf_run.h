// A hand-made run for white-box tests: a result set, a run request with the
// command line's defaults and one running suite, as the run engine would leave
// them while a test body runs.
#pragma once

#include <csetjmp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvan_utf_private.h"

namespace utf_test
{

struct RecordedResult {
    zelvan_utf_result_status status;
    std::string message;
    std::string test_name;
    int fixture_index;
    bool operator==(const RecordedResult &) const = default;
};

inline void PrintTo(const RecordedResult &r, std::ostream *os)
{
    *os << "{" << r.status << ", \"" << r.message << "\", " << r.test_name << ", "
        << r.fixture_index << "}";
}

class HandMadeRun : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(zelvan_utf_mempool_init(&result_pool, 1024), ZELVAN_UTF_MEM_OK);
        ASSERT_EQ(zelvan_utf_mempool_init(&suite_pool, 1024), ZELVAN_UTF_MEM_OK);
        results = zelvan_utf_create_result_set(&result_pool);
        ASSERT_NE(results, nullptr);
        spec.options = 12;
        spec.log_mask = 0xFD;
        spec.min_error_level = 4;
        spec.include_flags = 0xFFFFFFFF;
        zelvan_utfp_current_spec = &spec;
        suite =
            zelvan_utf_create_suite(&suite_pool, "alpha", 1, nullptr, nullptr, results, nullptr);
        ASSERT_NE(suite, nullptr);
        zelvan_utf_add_test(suite, 1, "first", nullptr);
        zelvan_utf_add_test(suite, 2, "second", nullptr);
        start(suite, suite->first_test, 0);
    }

    void TearDown() override
    {
        zelvan_utfp_current_suite = nullptr;
        zelvan_utfp_current_spec = nullptr;
        zelvan_utf_destroy_result_set(results);
        zelvan_utf_mempool_destroy(&suite_pool);
        zelvan_utf_mempool_destroy(&result_pool);
    }

    // What the run engine does at the start of a fixture run.
    void start(zelvan_utf_suite *s, zelvan_utf_test *test, zelvan_tpi_uint32 fixture)
    {
        s->test_spec = &spec;
        s->jump_thread = zelvan_tpi_thread_id();
        s->this_test = test;
        s->fixture_index = fixture;
        s->fixture_name = nullptr;
        s->status = ZELVAN_UTF_RESULT_UNKNOWN;
        s->expected_status = ZELVAN_UTF_RESULT_UNKNOWN;
        s->abort_handler = nullptr;
        test->start_time = zelvan_tpi_get_time_ns();
        zelvan_utfp_current_suite = s;
    }

    std::vector<RecordedResult> recorded() const
    {
        std::vector<RecordedResult> out;
        for (const zelvan_utf_result *r = results->first_result; r != nullptr; r = r->next_result)
            out.push_back({r->status, r->message, r->test_name, r->fixture_index});
        return out;
    }

    zelvan_utf_mempool result_pool{};
    zelvan_utf_mempool suite_pool{};
    zelvan_utf_result_set *results = nullptr;
    zelvan_utf_test_specifier spec{};
    zelvan_utf_suite *suite = nullptr;
};

// Runs body(suite) under the suite's jump point, as the run engine runs a test
// body; true when it came back through the jump point.
__attribute__((noinline)) inline bool run_body(zelvan_utf_suite *suite,
                                               void (*body)(zelvan_utf_suite *))
{
    if (setjmp(suite->jump_dest) != 0)
        return true;
    body(suite);
    return false;
}

} // namespace utf_test
