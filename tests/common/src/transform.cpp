// The transform table.
#include "zelvandp_test_common_transform.h"

const uint32_t transforms_simplified[16] = {0, 1, 2, 3, 4, 5, 8, 7, 8, 7, 4, 5, 2, 3, 0, 1};

uint32_t zelvandp_test_common_simplify_transform(uint32_t transform)
{
    // Values from 16 up have no entry and become 0; 6 becomes 8.
    return transform < 16 ? transforms_simplified[transform] : 0;
}
