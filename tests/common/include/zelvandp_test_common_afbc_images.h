// The built-in AFBC test images (64x64 quadrant pictures, 32x32 red and white
// pictures with a transparent area), their lookup, the byte RLE that packs the
// larger ones, and filling a layer from an image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvandp_scene.h"

struct zelvandp_kernel_test_fixture;

struct afbc_image {
    uint32_t w;
    uint32_t h;
    uint32_t format; // DRM fourcc
    uint32_t data_size;
    uint32_t yuv_transform;
    const uint8_t *data; // headers then body, RLE-packed when `rle`
    int flavor;          // zelvandp_afbc_pattern_hole_flavors for HOLE, 0 for QUADRANTS
    bool rle;
    bool block_split;
    bool tile_header;
    bool wide_block;
    bool sparse_mode;
};

// A fixed underlying type keeps any value from a caller a valid enum value.
enum afbc_test_pattern : int {
    ZELVANDP_AFBC_PATTERN_QUADRANTS = 0,
    ZELVANDP_AFBC_PATTERN_HOLE = 1,
};

enum zelvandp_afbc_pattern_hole_flavors : int {
    AFBC_FLAVOR_TRANSPARENT_WHITE = 0,
    AFBC_FLAVOR_TRANSPARENT_FULLY_PREMULTIPLIED = 1,
    AFBC_FLAVOR_TRANSPARENT_2_3_PREMULTIPLIED = 2,
    AFBC_FLAVOR_TRANSPARENT_3_PREMULTIPLIED = 3,
    AFBC_FLAVOR_OPAQUE_WHITE = 4,
};

struct afbc_image_pattern {
    afbc_test_pattern pattern;
    const afbc_image *images;
    uint32_t n_images;
};

extern const afbc_image afbc_quadrant_images[41];
extern const afbc_image afbc_hole_images[15];
extern const afbc_image afbc_tiled_headers_image_table[8];
extern const afbc_image afbc_tiled_headers_and_wideblock_image_table[5];
extern const afbc_image_pattern afbc_image_patterns[2];

// Byte RLE: a byte not followed by an equal one is a literal; two equal bytes and
// a count n stand for n copies. Decodes at most `in_size` bytes from `*in` into at
// most `out_size` bytes of `out`; stops early at a truncated run or one that does
// not fit. Advances `*in` past what it consumed and returns the bytes written.
size_t zelvandp_test_common_rle_decode(const uint8_t **in, size_t in_size, uint8_t *out,
                                       size_t out_size);

// The first image of the pattern's table in `format` that passes the filters
// (a negative filter accepts anything), or null.
const afbc_image *zelvandp_test_afbc_image_get(uint32_t format, afbc_test_pattern pattern,
                                               int flavor, int ytr, int bs);
const afbc_image *zelvandp_test_afbc_tiled_headers_rle_image_get(uint32_t format);
const afbc_image *zelvandp_test_afbc_tiled_headers_and_wideblock_rle_image_get(uint32_t format);

// Configures the layer as the image (w, h of 0 take the image's size; another
// size is refused), allocates its buffer and writes the image into it: 0 or -1.
// A buffer allocated before a failure stays with the layer.
int zelvandp_afbc_alloc_and_fill(zelvandp_kernel_test_fixture *kfix, uint32_t w, uint32_t h,
                                 uint32_t fmt, afbc_test_pattern pattern, int flavor, int ytr,
                                 int bs, zelvandp_layer *layer);
int zelvandp_afbc_alloc_and_fill_img(zelvandp_kernel_test_fixture *kfix, const afbc_image *img,
                                     zelvandp_layer *layer);
