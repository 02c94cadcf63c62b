// Test buffers and layers: allocation and release through the fixture's
// allocator, mapping with a pixel-access context, the fill patterns with their
// colour tables, the named test colours and a checked rectangle fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvandp_allocator.h"
#include "zelvandp_scene.h"
#include "zelvandp_test_common_pixel_access.h"

struct zelvandp_kernel_test_fixture;

// A fixed underlying type keeps any value from a caller a valid enum value.
enum zelvandp_test_pattern : int {
    ZELVANDP_TEST_PATTERN_DEFAULT = 0,        // colour bars (RGB) or the YUV ramp (YUV); arg: flip
    ZELVANDP_TEST_PATTERN_COLOR_BARS = 1,     // arg: flip
    ZELVANDP_TEST_PATTERN_CONSTANT_BYTES = 2, // arg: the byte
    ZELVANDP_TEST_PATTERN_CONSTANT_WORDS = 3, // arg: the 32-bit word; 32-bit formats only
    ZELVANDP_TEST_PATTERN_RAMP_RGB = 4,       // RGB formats only; arg unused
};

// Eight bars, leftmost first, in 10-bit scale.
extern const zelvandp_test_pixel color_bars[8];     // R, G, B, A
extern const zelvandp_test_pixel color_bars_yuv[8]; // Y, U, V, A

// The named test colours. The RGB ones are not conversions of the YUV ones.
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_GREEN_YUV = {{512, 0, 0, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_GREEN_RGB = {{0, 1023, 0, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_BLUE_YUV = {{512, 1023, 0, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_BLUE_RGB = {{0, 498, 1023, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_RED_YUV = {{512, 0, 1023, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_RED_RGB = {{1023, 72, 0, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_FUCHSIA_YUV = {{512, 1023, 1023, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_FUCHSIA_RGB = {{1023, 0, 1023, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_BLACK_YUV = {{0, 512, 512, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_BLACK_RGB = {{0, 0, 0, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_WHITE_YUV = {{1023, 512, 512, 1023}};
inline constexpr zelvandp_test_pixel ZELVANDP_TEST_PIXEL_WHITE_RGB = {{1023, 1023, 1023, 1023}};

// Allocates the layer's buffer (sizes computed by the allocator, pitch alignment
// 64) and sets has_buffer. The allocator's result.
int zelvandp_test_common_alloc_layer(zelvandp_kernel_test_fixture *kfix, zelvandp_layer *layer);
// Allocates plane i with sizes[i] bytes; -1 at the first zero size.
int zelvandp_test_common_alloc_layer_alloc_exact(zelvandp_kernel_test_fixture *kfix,
                                                 zelvandp_layer *layer, const size_t *sizes);
// Frees the buffer once, and closes and clears the release fence. The acquire
// fence belongs to whoever made it and is left alone.
void zelvandp_test_common_free_layer(zelvandp_kernel_test_fixture *kfix, zelvandp_layer *layer);
// Every layer of the scene, then its output layer.
void zelvandp_test_common_free_layers(zelvandp_kernel_test_fixture *kfix, zelvandp_scene *scene);

// A mapped copy of `buf` with its pixel-access context, or null (nothing left
// mapped). The caller's record is not changed.
zelvandp_test_buffer *zelvandp_test_common_map(const zelvandp_allocator *alloc,
                                               const zelvandp_buffer *buf);
void zelvandp_test_common_unmap(const zelvandp_allocator *alloc, zelvandp_test_buffer *tbuf);

// Fills a mapped test buffer with a pattern: 0, or -1 for an unknown pattern or
// one the format cannot take (which fails the running test).
int fill_with_pattern(zelvandp_test_buffer *tbuf, zelvandp_test_pattern pattern, uint32_t arg);

// Allocates the layer as it is described (sizes kept), maps it and fills it with
// the pattern. The allocator's result, -1 when the mapping fails (the buffer stays
// with the layer), else the fill's result.
int zelvandp_test_common_alloc_and_fill_layer(zelvandp_kernel_test_fixture *kfix,
                                              zelvandp_layer *layer, zelvandp_test_pattern pattern,
                                              uint32_t arg);

// Fills `r` of `buf` with `value` after checking it lies inside the buffer and on
// the chroma grid (a failed check fails the running test): 0 or -1.
int zelvandp_test_common_fillrect(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf,
                                  zelvandp_test_rect r, zelvandp_test_pixel value);
