// Bounded u32 arrays.
#include <gtest/gtest.h>

#include "array_u32.h"

namespace
{

TEST(ArrayU32, FillsUpToItsCapacity)
{
    array_u32 *a = array_u32_alloc(3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->max_element, 3u);
    EXPECT_EQ(a->n_elements, 0u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(a->elements[i], 0u);

    EXPECT_EQ(array_u32_add(a, 10), 0);
    EXPECT_EQ(array_u32_add(a, 20), 0);
    EXPECT_EQ(array_u32_add(a, 10), 0);
    // The fourth add exceeds the capacity of 3: it is refused and the count stays. The repeated 10
    // has used up a slot of its own.
    EXPECT_EQ(array_u32_add(a, 30), -1);
    EXPECT_EQ(a->n_elements, 3u);

    EXPECT_EQ(array_u32_lookup(a, 10), 0); // first of two
    EXPECT_EQ(array_u32_lookup(a, 20), 1);
    EXPECT_EQ(array_u32_lookup(a, 30), -1);
    array_u32_free(a);
}

TEST(ArrayU32, EmptyAndNullArrays)
{
    // A capacity of zero still gives an array to free, not null; it refuses its first add.
    array_u32 *a = array_u32_alloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(array_u32_add(a, 1), -1);
    EXPECT_EQ(array_u32_lookup(a, 0), -1);
    EXPECT_EQ(array_u32_lookup(a, 1), -1);
    array_u32_free(a);

    EXPECT_EQ(array_u32_lookup(nullptr, 0), -1);
    EXPECT_EQ(array_u32_add(nullptr, 0), -1);
    array_u32_free(nullptr);
}

TEST(ArrayU32, LookupSeesOnlyUsedElements)
{
    // One slot of four is used, so a search running on to max_element would find the 0 at index 1.
    array_u32 *a = array_u32_alloc(4);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(array_u32_add(a, 5), 0);
    EXPECT_EQ(array_u32_lookup(a, 0), -1); // unused slots hold 0
    array_u32_free(a);
}

} // namespace
