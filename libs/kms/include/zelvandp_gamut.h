// The extended colour matrices of the four supported gamut conversions.
#pragma once

#include <cstdint>

// The driver's extended colour matrix blob: 12 sign-magnitude values (bit 63 = sign),
// the 3x3 matrix row by row in entries 0-8, then three zeros.
struct color_ctm_ext {
    uint64_t matrix[12];
};
static_assert(sizeof(color_ctm_ext) == 96);

// 3x3, row by row, signed fixed point with 32 fractional bits; the display processor's
// tuned coefficients, used exactly as stored.
extern const int64_t rgb2rgb_bt709_bt2020[9]; // blob index 0
extern const int64_t rgb2rgb_bt2020_bt709[9]; // blob index 1
extern const int64_t rgb2rgb_bt709_dci_p3[9]; // blob index 2
extern const int64_t rgb2rgb_dci_p3_bt709[9]; // blob index 3

#define ZELVANDP_N_GAMUT_BLOBS 4
// The matrices in blob index order.
extern const int64_t *const zelvandp_rgb2rgb_matrices[ZELVANDP_N_GAMUT_BLOBS];

int64_t to_sign_magnitude(int64_t v);
void zelvandp_convert_to_sign_magnitude(color_ctm_ext *dst, const int64_t *src);

// Index of the blob converting `src_gamut` to `dst_gamut` (ZelvanDPColorSpace values)
// in the device's gamut blob array; -1, after a message, for an unsupported pair.
int zelvandp_rgb2rgb_blob_index(uint32_t src_gamut, uint32_t dst_gamut);

struct zelvandp_kms_dev;
// Creates the four conversion blobs on the device, in blob index order: 0, or the
// failing creation's negative result (the blobs made so far stay with the device).
int zelvandp_dev_build_gamut_table(zelvandp_kms_dev *dev);
// The device's blob converting `src_gamut` to `dst_gamut`; 0, after a message, for an
// unsupported pair.
uint32_t zelvandp_select_rgb2rgb_blob(zelvandp_kms_dev *dev, uint32_t src_gamut,
                                      uint32_t dst_gamut);
