// The display mode that moves the most pixels per second.
#pragma once

#include <cstddef>

#include <drm_mode.h>

struct zelvandp_kernel_test_fixture;

// The index of the mode with the largest hdisplay x vdisplay x vrefresh (64-bit);
// the first of equal modes wins, mode 0 when every product is 0. `n` must be > 0.
size_t zelvandp_highest_bandwidth_index(const drm_mode_modeinfo *modes, size_t n);

// Copies the backend's highest-bandwidth mode into `out`: 0, or -1 (logged) when the
// connector lists no mode. The mode list is released inside.
int find_highest_bandwidth_mode(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *out);
