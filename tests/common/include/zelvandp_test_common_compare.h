// Checks of written-back buffers on the CPU: a pixel, an area, a rectangle's
// corners, the colour bars, a golden image. Tolerances are in 10-bit scale; a
// pixel matches when none of its first three component differences exceeds the
// threshold. Off the chroma grid only luma is compared. Each check maps the
// buffer for its own duration; a bad rectangle fails the running test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvandp_buffer.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_pixel_access.h"

struct zelvandp_kernel_test_fixture;

// `difference` receives |read - expected| per compared component: 0 or -1.
int zelvandp_test_common_compare_pixel(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf,
                                       uint32_t x, uint32_t y, zelvandp_test_pixel value,
                                       zelvandp_test_pixel *difference);
// True when every pixel of `r` matches; the first mismatch is logged.
bool zelvandp_test_common_compare_pixel_area(zelvandp_kernel_test_fixture *kfix,
                                             zelvandp_buffer *buf, zelvandp_test_rect r,
                                             zelvandp_test_pixel value, uint16_t threshold);
// True when the four corner pixels of `r` match, or with `outer_corner` the four
// pixels just outside them (those outside the buffer are skipped).
bool zelvandp_test_common_check_rectangle_corners(zelvandp_kernel_test_fixture *kfix,
                                                  zelvandp_buffer *buf, zelvandp_test_rect r,
                                                  zelvandp_test_pixel value, uint16_t threshold,
                                                  bool outer_corner);
// True when region `r` (the whole buffer when null) holds the colour bars.
bool zelvandp_test_common_compare_pattern(zelvandp_kernel_test_fixture *kfix,
                                          zelvandp_buffer *buf, const zelvandp_test_rect *r,
                                          zelvandp_test_pattern pattern, uint32_t arg,
                                          uint16_t threshold);
// True when samples of `r1` in `buf1` match the corresponding samples of `r2` in
// the golden buffer `buf2`; every mismatch is logged (in 8-bit scale). Steps must
// not be 0. With `buf2_mapped` the golden planes' addresses are used as they are.
bool zelvandp_test_common_compare_buf_with_golden_img_buf(
    zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf1, zelvandp_test_rect r1,
    zelvandp_buffer *buf2, zelvandp_test_rect r2, uint32_t step_x1, uint32_t step_y1,
    uint32_t step_x2, uint32_t step_y2, bool buf2_mapped, uint16_t threshold);
// Reads the pixels of `r` row by row into `pixs`, which holds `n_pixs` pixels:
// 0, or -1 (rectangle outside the buffer or larger than `pixs`, mapping failed).
int zelvandp_test_common_get_buf_pixels(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf,
                                        zelvandp_test_rect r, zelvandp_test_pixel *pixs,
                                        size_t n_pixs);
// A test buffer over planes that already carry CPU addresses, freed with
// zelvandp_test_common_destroy_tbuf_without_map. Null on failure.
zelvandp_test_buffer *zelvandp_test_common_create_tbuf_without_map(const zelvandp_buffer *buf);
void zelvandp_test_common_destroy_tbuf_without_map(zelvandp_test_buffer *tbuf);
// Plane i's offset plus pitch times its rows.
size_t zelvandp_test_common_plane_size(const zelvandp_buffer *buf, int i);
