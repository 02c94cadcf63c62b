// A bounded array of 32-bit values in one allocation; it never grows.
#pragma once

#include <cstdint>

struct array_u32 {
    uint32_t max_element; // capacity
    uint32_t n_elements;  // used
    uint32_t elements[];
};

// Capacity `n_elements`, nothing used; null when memory runs out.
array_u32 *array_u32_alloc(uint32_t n_elements);
void array_u32_free(array_u32 *array);
// Index of the first equal value; -1 when absent or `array` is null.
int array_u32_lookup(const array_u32 *array, uint32_t element);

// -1 when the array is full, else appends and returns 0.
inline int array_u32_add(array_u32 *array, uint32_t val)
{
    if (!array || array->n_elements >= array->max_element)
        return -1;
    array->elements[array->n_elements++] = val;
    return 0;
}
