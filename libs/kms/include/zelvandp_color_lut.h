// Degamma and gamma LUTs for the DRM colour LUT properties.
#pragma once

#include <cstdint>

#include <drm_mode.h>

#include "zelvandp_buffer.h"

// `lut_size` entries with red = green = blue; the caller frees the table with free().
// Null for an unsupported transfer (after a message), a size below 1 or no memory.
drm_color_lut *zelvandp_generate_igamma_lut(ZelvanDPColorSpaceTransfer gamma, int lut_size);
drm_color_lut *zelvandp_generate_fgamma_lut(ZelvanDPColorSpaceTransfer gamma, int lut_size);
// A 16-bit LUT value reduced, with rounding, to `bit_precision` bits (1 to 16).
uint32_t drm_color_lut_extract(uint32_t user_input, uint32_t bit_precision);
