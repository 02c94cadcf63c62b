// The library's reference model of the display's degamma and gamma stages.
#pragma once

#include <cstdint>

#include "zelvandp_test_common_pixel_access.h"

// The pixel after the degamma (inv) or gamma curve of transfer `gamma`
// (ZelvanDPColorSpaceTransfer), through a 1024-entry LUT reduced to 10 bits.
// LINEAR returns the input unchanged; otherwise the fourth component is 0. A LUT
// that cannot be made gives all zeros after a message.
zelvandp_test_pixel zelvandp_test_common_gamma_core(zelvandp_test_pixel in, uint32_t gamma,
                                                    bool inv);
zelvandp_test_pixel zelvandp_test_common_inverse_gamma(zelvandp_test_pixel in, uint32_t gamma);
zelvandp_test_pixel zelvandp_test_common_forward_gamma(zelvandp_test_pixel in, uint32_t gamma);
