// Questions the kernel tests ask about the display, and the library's reference
// models of its gamma stages and of rotation/reflection.
#pragma once

#include <cstdint>

#include <drm_mode.h>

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

struct zelvandp_kernel_test_fixture;

// The mode the tests drive: the list's preferred mode, or its smallest one when
// there is none or ZELVANDP_USE_SMALL_MODE names `device_alias`; 640x480 without
// a list.
drm_mode_modeinfo zelvandp_test_common_get_preferred_mode(const drm_mode_modeinfo *mode_list,
                                                          int n_modes, const char *device_alias);
// True when `format` is in the layer's list (an error without a list).
bool zelvandp_test_common_layer_supports_format(zelvandp_kernel_test_fixture *kfix, int layer,
                                                uint32_t format);
// The refresh rate measured over a few frames, in Hz, or -1.
int zelvandp_test_common_check_rate_vsync(zelvandp_kernel_test_fixture *kfix);
// Whether the clock allows scaling an h_in x v_in source to h_out x v_out at the
// current mode; a missing mode or clock fails the test.
bool zelvandp_test_common_is_downscaling_supported(zelvandp_kernel_test_fixture *kfix, int h_out,
                                                   int v_out, int h_in, int v_in);
