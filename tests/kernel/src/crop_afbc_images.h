// The prebuilt 64x64 AFBC bodies of the source-crop test: green with a fuchsia
// square (16, 16, 32, 32); 16x16 superblocks, no split blocks, YUV transform on for
// the RGB images.
#pragma once

#include <cstdint>

struct source_crop_afbc_image {
    uint32_t w;
    uint32_t h;
    uint32_t format; // DRM fourcc; 0 ends the table
    uint32_t data_size;
    const uint8_t *data;
};

// VU24, VU30, YU10, YU08, YUYV, BG16, BG24 and AB24, then an entry whose format is 0.
extern const source_crop_afbc_image afbc_test_images[];

// The first image of `format`, or null.
const source_crop_afbc_image *find_source_crop_afbc_image(uint32_t format);
