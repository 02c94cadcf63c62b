// Lens-distortion parameters and coefficient blocks of XR viewports.
#pragma once

#include <cstdint>

enum LDC_CHANNELS {
    DMC_RED = 0,
    DMC_GREEN = 1,
    DMC_BLUE = 2,
    LDC_CHANNEL_NUM = 3,
};

#define ZELVANDP_LDC_COEFFS_PER_CHANNEL 1024

struct zelvandp_atu_ldc {
    int w; // viewport size in pixels
    int h;
    int fov_x; // field of view in degrees
    int fov_y;
    double cac; // chromatic-aberration factor, 0 = none
};

struct zelvandp_atu_ldc_coeffs {
    uint32_t coeffs[LDC_CHANNEL_NUM][ZELVANDP_LDC_COEFFS_PER_CHANNEL];
};
