// What each display-processor product can do per overlay.
#pragma once

#include <cstdint>

#include "zelvandp_config_id.h"

struct zelvandp_range {
    uint32_t start;
    uint32_t end;
};

struct zelvandp_scaler_caps {
    zelvandp_range hsize;
    zelvandp_range vsize;
};

struct zelvandp_overlay_info {
    uint32_t line_size;     // maximum line width of the overlay
    uint32_t yuv_line_size; // maximum line width for YUV input; 0 = no YUV
};

// Transform masks: bit t set when transform code t (0x1 r90, 0x2 r180, 0x4 reflect x,
// 0x8 reflect y, combined) is supported.
struct zelvandp_format_caps {
    uint32_t fourcc;
    uint32_t supported_transforms;
    uint32_t supported_afbc_transforms;
};

bool zelvandp_overlay_is_rich(zelvandp_config_id hw_cfg, uint32_t overlay_idx);
// The product's format table and its length; null and 0 for an unknown product.
const zelvandp_format_caps *zelvandp_get_format_caps(uint32_t product, uint32_t *n);
uint32_t zelvandp_overlay_avail_inverse_luts(uint32_t product, zelvandp_config_id hw_cfg,
                                             uint32_t overlay_idx);
uint32_t zelvandp_overlay_avail_forward_luts(uint32_t product);
// Scaler mask of the overlay; 0 = none.
uint32_t zelvandp_overlay_avail_scalers(uint32_t product, zelvandp_config_id hw_cfg,
                                        uint32_t overlay_idx);
// 0, or -1 when the configuration has no scaler.
int zelvandp_get_scaler_caps(zelvandp_config_id hw_cfg, zelvandp_scaler_caps *caps);
// 0, or -1 for an unknown product.
int zelvandp_get_overlay_caps(uint32_t product, zelvandp_config_id hw_cfg, uint32_t overlay_idx,
                              zelvandp_overlay_info *info);
void set_range(zelvandp_range *range, uint32_t start, uint32_t end);
