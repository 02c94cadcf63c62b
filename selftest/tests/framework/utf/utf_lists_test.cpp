// The '|'-separated name lists of the command line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_limit.h"
#include "zelvan_utf_private.h"

namespace
{

std::vector<std::string> entries(const char **list, zelvan_tpi_uint32 n)
{
    return std::vector<std::string>(list, list + n);
}

TEST(NameList, SplitsInPlaceAndKeepsEmptyEntries)
{
    char value[] = "a||b";
    const char **list = nullptr;
    zelvan_tpi_uint32 n = 0;
    ASSERT_EQ(zelvan_utfp_get_list(value, &list, &n), ZELVAN_UTF_RESULT_PASS);
    EXPECT_EQ(entries(list, n), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(list[0], value); // points into the argument
    EXPECT_EQ(list[2], value + 3);

    // A later list replaces (and frees) the earlier one.
    char single[] = "kernel";
    ASSERT_EQ(zelvan_utfp_get_list(single, &list, &n), ZELVAN_UTF_RESULT_PASS);
    EXPECT_EQ(entries(list, n), std::vector<std::string>{"kernel"});
    char trailing[] = "x|";
    ASSERT_EQ(zelvan_utfp_get_list(trailing, &list, &n), ZELVAN_UTF_RESULT_PASS);
    EXPECT_EQ(entries(list, n), (std::vector<std::string>{"x", ""}));
    zelvan_tpi_free(static_cast<void *>(list));
}

#ifndef UTF_TEST_UNDER_ASAN
// Splits `value` with a data limit just above what is in use; exits 0 when the
// split failed the run as it must, 1 when it did not, 2 when no limit was set.
[[noreturn]] void split_under_data_limit(std::string &value)
{
    if (!utf_test::limit_data_above_use(8192))
        exit(2);
    const char **list = nullptr;
    zelvan_tpi_uint32 n = 7;
    const zelvan_utf_result_status rc = zelvan_utfp_get_list(value.data(), &list, &n);
    exit(rc == ZELVAN_UTF_RESULT_FATAL && list == nullptr && n == 0 ? 0 : 1);
}
#endif

TEST(NameListDeathTest, ListThatCannotBeHeldFailsTheRun)
{
#ifdef UTF_TEST_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator ignores the data limit";
#else
    // 4 M entries need 32 MiB, which the limit refuses.
    std::string value(4u << 20, '|');
    EXPECT_EXIT(split_under_data_limit(value), testing::ExitedWithCode(0), "");
#endif
}

} // namespace
