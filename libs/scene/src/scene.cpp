// Scene allocation and release.
#include "zelvandp_scene.h"
#include "zelvandp_scene_alloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{

// Expects zeroed memory and sets only the fields whose default is not zero. Descriptors need -1
// because 0 is a valid descriptor, and overlay index 0 is a real overlay.
void layer_defaults(zelvandp_layer *layer, bool is_mem_output)
{
    layer->acquire_fence = -1;
    layer->release_fence = -1;
    layer->overlay_idx = -1;
    layer->zpos = -1;
    layer->is_mem_output = is_mem_output;
    layer->channel_scaling = 0x3fffffff;
    layer->plane_alpha = 255;
    layer->vp_info_id = -1;
    for (auto &plane : layer->buffer.planes)
        plane.fd = -1;
}

// Resetting to -1 keeps a later call from closing the same number again, which could by then
// belong to another open file.
void close_fence(int32_t *fence)
{
    if (*fence >= 0)
        close(*fence);
    *fence = -1;
}

void clean_layer(const zelvandp_allocator *allocator, zelvandp_layer *layer)
{
    close_fence(&layer->release_fence);
    // Without an allocator the buffer is left alone and `has_buffer` stays set. Clearing the flag
    // after a free keeps the buffer from being freed twice.
    if (layer->has_buffer && allocator) {
        allocator->free(allocator, &layer->buffer);
        layer->has_buffer = false;
    }
}

// Bytes of a scene block with `n` layers, or 0 when that does not fit.
size_t scene_block_size(size_t n)
{
    // Zero can stand for overflow because a real size includes at least the scene struct itself.
    size_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(zelvandp_layer), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(zelvandp_scene), &bytes))
        return 0;
    return bytes;
}

} // namespace

zelvandp_scene *zelvandp_alloc_scene(int n_layers, bool has_output)
{
    if (n_layers < 0)
        return nullptr;
    // The output layer takes an extra slot behind the normal ones: with 3 layers and an output
    // there are 4 slots, the output is `layers[3]`, and `n_layers` stays 3.
    const size_t slots = static_cast<size_t>(n_layers) + (has_output ? 1 : 0);
    const size_t bytes = scene_block_size(slots);
    if (bytes == 0)
        return nullptr;
    auto *scene = static_cast<zelvandp_scene *>(calloc(1, bytes));
    if (!scene)
        return nullptr;

    for (int i = 0; i < n_layers; i++)
        layer_defaults(&scene->layers[i], false);
    if (has_output) {
        scene->output_layer = &scene->layers[n_layers];
        layer_defaults(scene->output_layer, true);
    }
    scene->present_fence = -1;
    scene->display_id = -1;
    scene->n_layers = static_cast<uint32_t>(n_layers);
    scene->new_scene = true;
    return scene;
}

zelvandp_scene *zelvandp_alloc_xr_scene(int n_layers, int n_xr_layers, bool has_output)
{
    if (n_layers < 0 || n_xr_layers < 0)
        return nullptr;
    auto *xr_layers = static_cast<zelvandp_xr_layer *>(
        calloc(static_cast<size_t>(n_xr_layers), sizeof(zelvandp_xr_layer)));
    // `calloc` may return null for a count of zero, so null means failure only when XR layers were
    // asked for.
    if (!xr_layers && n_xr_layers > 0)
        return nullptr;
    zelvandp_scene *scene = zelvandp_alloc_scene(n_layers, has_output);
    if (!scene) {
        free(xr_layers);
        return nullptr;
    }
    for (int i = 0; i < n_xr_layers; i++)
        for (auto &layer : xr_layers[i].vp_layer)
            layer_defaults(&layer, false);
    scene->n_xr_layers = static_cast<uint32_t>(n_xr_layers);
    scene->xr_layers = xr_layers;
    return scene;
}

void zelvandp_destroy_scene(const zelvandp_allocator *allocator, zelvandp_scene *scene,
                            bool only_free_struct)
{
    if (!scene)
        return;
    if (!only_free_struct) {
        close_fence(&scene->present_fence);
        // The output layer lies beyond `n_layers`, so the loop below does not reach it.
        if (scene->output_layer)
            clean_layer(allocator, scene->output_layer);
        for (uint32_t i = 0; i < scene->n_layers; i++)
            clean_layer(allocator, &scene->layers[i]);
        for (uint32_t i = 0; i < scene->n_xr_layers; i++) {
            clean_layer(allocator, &scene->xr_layers[i].vp_layer[VP_RIGHT]);
            clean_layer(allocator, &scene->xr_layers[i].vp_layer[VP_LEFT]);
        }
    }
    // XR layers are a block of their own, null in a plain scene. The normal and output layers
    // share the scene's block and go with it.
    free(scene->xr_layers);
    free(scene);
}

void scene_set_name(zelvandp_scene *scene, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Text that does not fit is cut and still terminated.
    vsnprintf(scene->name, sizeof(scene->name), fmt, args);
    va_end(args);
}

// Index -2 rules out an overlay for any layer, while -1 does so only for a framebuffer target. A
// freshly allocated layer has -1 and no target flag, so it counts as using one.
bool zelvandp_layer_uses_overlay(zelvandp_layer *layer)
{
    if (layer->overlay_idx == -2)
        return false;
    return !(layer->is_fb_target && layer->overlay_idx == -1);
}
