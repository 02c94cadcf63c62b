// Bounded arrays of 32-bit values.
#include "array_u32.h"

#include <cstdlib>

array_u32 *array_u32_alloc(uint32_t n_elements)
{
    // The count is widened before the multiplication so that it is not done in 32 bits. calloc
    // leaves n_elements at 0, so only the capacity is set.
    auto *array = static_cast<array_u32 *>(
        calloc(1, sizeof(array_u32) + size_t{n_elements} * sizeof(uint32_t)));
    if (array)
        array->max_element = n_elements;
    return array;
}

void array_u32_free(array_u32 *array)
{
    free(array);
}

int array_u32_lookup(const array_u32 *array, uint32_t element)
{
    if (!array)
        return -1;
    for (uint32_t i = 0; i < array->n_elements; i++)
        if (array->elements[i] == element)
            return static_cast<int>(i);
    return -1;
}
