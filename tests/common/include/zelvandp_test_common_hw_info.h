// Facts about the display processor that DRM does not give (scalers, overlay
// features, smallest layer, deepest downscale, widest line), by product and
// configuration.
#pragma once

#include <cstdint>

#include "zelvandp_buffer.h"
#include "zelvandp_test_common_pixel_access.h"

// Product id of a core id (bits 16-31).
#define ZELVANDP_CORE_ID_PRODUCT_ID(core_id) ((uint32_t)(core_id) >> 16)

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

// The record of the core id's product pruned for `config_id`, or null for an
// unknown product. Records live until the program ends; each (product,
// configuration) pair has its own, so a lookup never changes another's answer.
const zelvandp_hw_info *zelvandp_test_common_get_hw_info(uint32_t core_id, uint32_t config_id);

// The widest line of display processor `dev_id` (the configuration's max_line_sz);
// failures fail the running test.
uint16_t zelvandp_test_common_get_max_width(int dev_id);
uint32_t zelvandp_test_common_get_max_height();
