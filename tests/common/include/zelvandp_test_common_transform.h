// The transform table of the kernel tests: rotations and reflections of a layer
// in their canonical form.
#pragma once

#include <cstdint>

// Transform bits as in zelvandp_layer: 1, 2, 3 rotate by 90, 180, 270 degrees;
// 4 flips horizontally, 8 vertically.
extern const uint32_t transforms_simplified[16];

// The canonical form of a transform (one of 0, 1, 2, 3, 4, 5, 7, 8); 0 above 15.
uint32_t zelvandp_test_common_simplify_transform(uint32_t transform);
