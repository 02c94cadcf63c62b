// Questions the kernel tests ask about the display: the mode they drive, a layer's
// formats, the refresh rate measured and whether a downscale is possible.
#pragma once

#include <cstdint>

#include <drm_mode.h>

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
