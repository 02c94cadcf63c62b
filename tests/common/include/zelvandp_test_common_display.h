// Questions the kernel tests ask about the display, and the library's reference
// models of its gamma stages and of rotation/reflection.
#pragma once

#include <cstdint>

#include "zelvandp_buffer.h"
#include "zelvandp_test_common_pixel_access.h"

// Transform bits as in zelvandp_layer: 1, 2, 3 rotate by 90, 180, 270 degrees;
// 4 flips horizontally, 8 vertically.
extern const uint32_t transforms_simplified[16];

// The canonical form of a transform (one of 0, 1, 2, 3, 4, 5, 7, 8); 0 above 15.
uint32_t zelvandp_test_common_simplify_transform(uint32_t transform);

// The pixel after the degamma (inv) or gamma curve of transfer `gamma`
// (ZelvanDPColorSpaceTransfer), through a 1024-entry LUT reduced to 10 bits.
// LINEAR returns the input unchanged; otherwise the fourth component is 0. A LUT
// that cannot be made gives all zeros after a message.
zelvandp_test_pixel zelvandp_test_common_gamma_core(zelvandp_test_pixel in, uint32_t gamma,
                                                    bool inv);
zelvandp_test_pixel zelvandp_test_common_inverse_gamma(zelvandp_test_pixel in, uint32_t gamma);
zelvandp_test_pixel zelvandp_test_common_forward_gamma(zelvandp_test_pixel in, uint32_t gamma);
