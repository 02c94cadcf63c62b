// The reference model of the display processor's YUV/RGB conversion, used to
// predict written-back colours: coefficient tables by data space, the
// conversions, and how chroma is filled between samples.
#pragma once

#include <cstdint>

#include "zelvandp_buffer.h"
#include "zelvandp_test_common_pixel_access.h"

struct zelvandp_kernel_test_fixture;

// A coefficient table: a 3x3 matrix row by row, then three offsets.
typedef int32_t zelvandp_coeffs[12];

enum zelvandp_chroma_interpol_method : int {
    CHROMA_INTERP_REPLICATE = 0,
    CHROMA_INTERP_LINEAR = 1,
    CHROMA_INTERP_NONE = 2,
};

// The coefficient selectors and conversions of the product table, for callers
// with no fixture. A gamut without a table gives null.
const int32_t *get_yuv2rgb_coeffs(zelvandp_data_space_t ds);
const int32_t *get_rgb2yuv_coeffs_12bit(zelvandp_data_space_t ds);
const int32_t *get_rgb2yuv_coeffs(zelvandp_data_space_t ds); // 8-bit tables
// The hardware's YUV to RGB conversion and its 8-bit output path; a format without
// channel depth or null coefficients give black with zero alpha.
zelvandp_test_pixel convert_yuv2rgb_kx4(zelvandp_test_pixel pix, uint32_t fourcc,
                                        const int32_t *coeffs);
zelvandp_test_pixel convert_rgb2yuv_12bit(zelvandp_test_pixel pix, const int32_t *coeffs);

// The RGB the hardware writes for a YUV pixel of `format` in data space `ds`.
// A data space or format without a conversion fails the running test and gives
// zeros.
zelvandp_test_pixel zelvandp_test_common_convert_yuv2rgb(zelvandp_kernel_test_fixture *kfix,
                                                         uint32_t format, zelvandp_test_pixel pix,
                                                         zelvandp_data_space_t ds);
zelvandp_test_pixel zelvandp_test_common_convert_rgb2yuv(zelvandp_kernel_test_fixture *kfix,
                                                         zelvandp_test_pixel pix,
                                                         zelvandp_data_space_t ds);

// How the hardware fills chroma between samples of `format`.
zelvandp_chroma_interpol_method zelvandp_test_common_get_interpolation_method(uint32_t format);
