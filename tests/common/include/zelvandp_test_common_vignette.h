// Vignette layers: black, transparent inside one or two circles and opaque
// outside them, with a linear ramp `strength` pixels wide beyond each radius.
// Only alpha carries the shape. A radius of 0 or less disables its circle.
#pragma once

#include "zelvandp_allocator.h"
#include "zelvandp_buffer.h"

// Draws into the part of region `r` that lies inside `buf`; `ox`, `oy`, `radius`
// and `strength` each point to two ints (circle 0, circle 1). Maps the buffer
// with `alloc` for the duration: 0, or -1 when the mapping fails.
int zelvandp_test_common_dual_global_vignette(const zelvandp_allocator *alloc, zelvandp_buffer *buf,
                                              zelvandp_rect_t r, const int *ox, const int *oy,
                                              const int *radius, const int *strength);
// The one-circle form.
int zelvandp_test_common_global_vignette(const zelvandp_allocator *alloc, zelvandp_buffer *buf,
                                         zelvandp_rect_t r, int ox, int oy, int radius,
                                         int strength);
