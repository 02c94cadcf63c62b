// Scene allocation and release, and the layer helpers of the scene library.
#pragma once

#include <cstdint>

#include "zelvandp_allocator.h"
#include "zelvandp_scene.h"

// A new scene with its layers set to their defaults, or null.
zelvandp_scene *zelvandp_alloc_scene(int n_layers, bool has_output);
zelvandp_scene *zelvandp_alloc_xr_scene(int n_layers, int n_xr_layers, bool has_output);
// Closes the present and release fences and frees owned buffers through `allocator`,
// unless `only_free_struct`; then frees the scene. Acquire fences are never closed.
void zelvandp_destroy_scene(const zelvandp_allocator *allocator, zelvandp_scene *scene,
                            bool only_free_struct);
// printf-style; never pass outside text as the format.
void scene_set_name(zelvandp_scene *scene, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
bool zelvandp_layer_uses_overlay(zelvandp_layer *layer);

inline void layer_fast_config(zelvandp_layer *layer, uint32_t w, uint32_t h, uint32_t format,
                              uint32_t flags)
{
    rect_set(&layer->source_crop, 0, 0, w, h);
    rect_set(&layer->display_rect, 0, 0, w, h);
    buffer_init(&layer->buffer, w, h, format, flags);
}
