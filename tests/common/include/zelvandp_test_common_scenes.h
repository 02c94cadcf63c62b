// Test scenes: the template scene, declarative multi-layer compositions with the
// regions checked in their written-back image, the one-colour simple scene, and a
// few fixture helpers (layers with given features, a raw dma buffer, sw_sync).
#pragma once

#include <cstddef>
#include <cstdint>

#include "array_u32.h"
#include "zelvandp_ldc.h"
#include "zelvandp_scene.h"
#include "zelvandp_test_common_pixel_access.h"

struct zelvandp_kernel_test_fixture;

#define ZELVANDP_COMPOSITION_MAX_LAYERS 8
#define ZELVANDP_COMPOSITION_MAX_REGIONS 13

struct zelvandp_display_region {
    zelvandp_test_rect region;
    zelvandp_test_pixel color;
};

// One input layer of a composition.
struct layer_description {
    uint32_t overlay;
    uint32_t format;
    uint32_t blending;   // as zelvandp_layer.blending
    uint8_t layer_alpha; // 0 means 255
    uint32_t flags;      // buffer flags; 0x1: `filldata` holds built-in AFBC data
    uint32_t width;
    uint32_t height;
    const uint8_t *filldata;
    bool data_is_rle;
    uint32_t filldata_len;
    zelvandp_test_rect source;
    zelvandp_test_rect dest;
    uint32_t n_regions; // solid fills, for layers without AFBC data
    zelvandp_display_region regions[ZELVANDP_COMPOSITION_MAX_REGIONS];
};

struct multi_layer_scene {
    char name[255];
    uint32_t n_layers;
    layer_description input_layers[ZELVANDP_COMPOSITION_MAX_LAYERS];
    uint32_t n_check_regions;
    zelvandp_display_region check_regions[ZELVANDP_COMPOSITION_MAX_REGIONS];
    uint32_t threshold; // 10-bit scale; the low 16 bits are used
    bool write_composition; // add a writeback output layer
    float comp_scale_factor; // writeback size relative to the mode
};

// n 320x240 XR24 layers on overlays 0..n-1 and a 320x240 XR24 output layer, nothing
// allocated; null when the scene cannot be allocated.
zelvandp_scene *zelvandp_test_common_get_template_scene(int n_layers);
// The scene of a description with its buffers allocated and filled; null (after a
// message or a test failure) with nothing left behind.
zelvandp_scene *zelvandp_test_common_build_multi_layer_composition_scene(
    zelvandp_kernel_test_fixture *kfix, const multi_layer_scene *ml_scene);
// True when every check region matches in the written-back buffer `buf`.
bool zelvandp_test_common_check_composition_output(zelvandp_kernel_test_fixture *kfix,
                                                   const multi_layer_scene *ml_scene,
                                                   zelvandp_buffer *buf);
// One w x h layer in `format` on overlay `ove_idx` filled with *p_value; with
// `has_output` also an AB30 output layer of the current mode's size. Null after a
// test failure.
zelvandp_scene *zelvandp_test_common_alloc_simple_scene(zelvandp_kernel_test_fixture *kfix,
                                                        int ove_idx, uint32_t w, uint32_t h,
                                                        uint32_t format, bool has_output,
                                                        const zelvandp_test_pixel *p_value);
// The layers that have every feature of `features`; null when none. The caller
// frees the array.
array_u32 *zelvandp_test_common_get_featured_layers(zelvandp_kernel_test_fixture *kfix,
                                                    uint32_t features);
// A dma-buf of exactly `size` bytes from the fixture's allocator, owned by the
// caller; -1 after a test failure.
int zelvandp_test_common_alloc_dma_buf(zelvandp_kernel_test_fixture *kfix, size_t size);
// True when the software sync timeline is there.
bool zelvandp_test_common_has_sw_sync();
// Lens-distortion coefficients for the kernel tests: none are computed here (the scene
// player fits its own); returns 0 and leaves `spline_coeffs` as it is.
int zelvandp_test_common_get_ldc_coeff(const zelvandp_atu_ldc *ldc,
                                       zelvandp_atu_ldc_coeffs *spline_coeffs);
