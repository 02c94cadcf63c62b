// Facts about the display processor that DRM does not give (scalers, overlay
// features, smallest layer, deepest downscale), and the reference model of its
// YUV/RGB conversion used to predict written-back colours.
#pragma once

#include <cstdint>

#include "zelvandp_buffer.h"
#include "zelvandp_test_common_pixel_access.h"

struct zelvandp_kernel_test_fixture;

// Product id of a core id (bits 16-31).
#define ZELVANDP_CORE_ID_PRODUCT_ID(core_id) ((uint32_t)(core_id) >> 16)

// A coefficient table: a 3x3 matrix row by row, then three offsets.
typedef int32_t zelvandp_coeffs[12];

struct zelvandp_hw_info {
    char name[255];
    char compatible[255];
    uint32_t product_id;
    uint32_t n_scalers; // for the whole display processor
    uint32_t layer_features[8];
    uint32_t max_downscale_x2; // deepest downscale, doubled
    bool stride_share;
    // Null when the data space's gamut has no table.
    const int32_t *(*get_yuv2rgb_coeffs)(zelvandp_data_space_t ds);
    const int32_t *(*get_rgb2yuv_coeffs)(zelvandp_data_space_t ds);
    zelvandp_test_pixel (*convert_yuv2rgb)(zelvandp_test_pixel pix, uint32_t fourcc,
                                           const int32_t *coeffs);
    zelvandp_test_pixel (*convert_rgb2yuv)(zelvandp_test_pixel pix, const int32_t *coeffs);
    uint32_t min_layer_w;
    uint32_t min_layer_h;
};

enum zelvandp_chroma_interpol_method : int {
    CHROMA_INTERP_REPLICATE = 0,
    CHROMA_INTERP_LINEAR = 1,
    CHROMA_INTERP_NONE = 2,
};

// The record of the core id's product pruned for `config_id`, or null for an
// unknown product. Records live until the program ends; each (product,
// configuration) pair has its own, so a lookup never changes another's answer.
const zelvandp_hw_info *zelvandp_test_common_get_hw_info(uint32_t core_id, uint32_t config_id);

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

// The widest line of display processor `dev_id` (the configuration's max_line_sz);
// failures fail the running test.
uint16_t zelvandp_test_common_get_max_width(int dev_id);
uint32_t zelvandp_test_common_get_max_height();
