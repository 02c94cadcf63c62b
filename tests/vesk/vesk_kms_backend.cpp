// The KMS backend of the scene player: up to two displays, each one kernel test
// backend, and the DMA-heap allocator every buffer of the run comes from.
#include "vesk_kms_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dma_heap_allocator.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_scene.h"
#include "zelvandp_scene_alloc.h"

namespace
{

constexpr char kAliasBase[] = "zelvandp";

// Indices below `n_displays` are all usable, because kms_init_backend fills the slots from 0
// without gaps.
bool valid_display(const vesk_backend_context *ctx, int d)
{
    return ctx && d >= 0 && d < ctx->n_displays;
}

// Also cleans up after a failed kms_init_backend, when the allocator may still be null.
// `n_displays` counts only backends that were created, so the loop never reaches an empty slot.
void kms_destroy_backend(vesk_backend_context *ctx)
{
    if (!ctx)
        return;
    dma_heap_allocator_destroy(ctx->allocator);
    for (int i = 0; i < ctx->n_displays; i++)
        ctx->displays[i]->destroy(ctx->displays[i]);
    delete ctx;
}

vesk_backend_context *kms_init_backend()
{
    auto *ctx = new (std::nothrow) vesk_backend_context{};
    if (!ctx)
        return nullptr;
    // Stops at the first backend that can't be created, which keeps display d tied to the name
    // ending in d (zelvandp0, zelvandp1). One display is enough to run; none is a failure, even if
    // a later name might have worked.
    for (int i = 0; i < VESK_KMS_MAX_DISPLAYS; i++) {
        char name[32];
        std::snprintf(name, sizeof(name), "%s%d", kAliasBase, i);
        zelvandp_kernel_test_backend *be = zelvandp_kernel_test_backend_create(name);
        if (!be) {
            std::printf("Couldn't instantiate backend for %s\n", name);
            break;
        }
        ctx->displays[ctx->n_displays++] = be;
    }
    if (ctx->n_displays == 0) {
        std::fprintf(stderr, "Couldn't find any displays.\n");
        kms_destroy_backend(ctx);
        return nullptr;
    }
    ctx->allocator = dma_heap_allocator_create(DMA_HEAP_MASK_SYSTEM, false);
    if (!ctx->allocator) {
        std::fprintf(stderr, "Couldn't create an allocator\n");
        kms_destroy_backend(ctx);
        return nullptr;
    }
    return ctx;
}

// The allocator still belongs to the context and is destroyed with it, so callers must not destroy
// it or use it afterwards.
zelvandp_allocator *kms_get_memory_interface(vesk_backend_context *ctx)
{
    return ctx ? ctx->allocator : nullptr;
}

int kms_num_displays(vesk_backend_context *ctx)
{
    return ctx->n_displays;
}

// The returned list holds its own copies of the modes, so the array from `get_modes` is freed here
// whether or not the list could be built. Zero modes give an empty list, not null; null means
// failure.
vesk_backend_modelist *kms_get_modelist(vesk_backend_context *ctx, int d)
{
    if (!valid_display(ctx, d)) {
        std::fprintf(stderr, "Display %i not available\n", d);
        return nullptr;
    }
    zelvandp_kernel_test_backend *be = ctx->displays[d];
    drm_mode_modeinfo *modes = nullptr;
    const int n = be->get_modes(be, &modes);
    if (n < 0) {
        std::fprintf(stderr, "Failed to get modes.\n");
        return nullptr;
    }
    vesk_backend_modelist *list = vesk_modelist_alloc(n);
    // A failed copy frees the whole list and nulls it, which also ends the loop through its
    // condition.
    for (int i = 0; list && i < n; i++) {
        if (vesk_mode_fill(&list->modes[i], &modes[i]) != 0) {
            vesk_modelist_free(list);
            list = nullptr;
        }
    }
    free(modes);
    return list;
}

void kms_destroy_modelist(vesk_backend_context *, vesk_backend_modelist *list)
{
    vesk_modelist_free(list);
}

int kms_mode_set(vesk_backend_context *ctx, int d, vesk_backend_mode_blob mode, bool en_coproc)
{
    if (!valid_display(ctx, d)) {
        std::fprintf(stderr, "Display %i not available\n", d);
        return -22;
    }
    zelvandp_kernel_test_backend *be = ctx->displays[d];
    return be->set_mode(be, mode, en_coproc);
}

int kms_offline_mode_set(vesk_backend_context *ctx, int d, int width, int height, int refresh)
{
    if (!valid_display(ctx, d)) {
        std::fprintf(stderr, "Display %i isn't available\n", d);
        return -22;
    }
    zelvandp_kernel_test_backend *be = ctx->displays[d];
    return be->offline_set_mode(be, width, height, refresh);
}

// Overlay numbers are written into the scene itself before posting. Posting the same scene again
// finds its layers already numbered and keeps those numbers.
int kms_scene_set(vesk_backend_context *ctx, int d, zelvandp_scene *scene)
{
    if (!valid_display(ctx, d)) {
        std::fprintf(stderr, "Display %i not available\n", d);
        return -22;
    }
    zelvandp_kernel_test_backend *be = ctx->displays[d];
    const int ret = vesk_number_overlays(scene, be->get_n_layers(be));
    if (ret)
        return ret;
    // The numbering has already been applied to the scene when a backend without this hook is
    // turned down.
    if (!be->post_scene) {
        std::fprintf(stderr, "Display %i cannot post scenes\n", d);
        return -38;
    }
    return be->post_scene(be, scene, static_cast<backend_post_flags>(0));
}

int kms_blank(vesk_backend_context *ctx, int d, vesk_backend_blank_state state)
{
    if (!valid_display(ctx, d)) {
        std::fprintf(stderr, "Display %i not available\n", d);
        return -1;
    }
    zelvandp_kernel_test_backend *be = ctx->displays[d];
    // There is no default label; a value outside the two cases falls through to the message and
    // the -1 below.
    switch (state) {
    case VESK_BACKEND_UNBLANK:
        return be->set_dpms(be, 0);
    case VESK_BACKEND_BLANK:
        return be->set_dpms(be, 3);
    }
    std::printf("Unknown blank state\n");
    return -1;
}

// Returns at once without looking at its arguments, so a 0 here says nothing about whether a fence
// has signalled.
int kms_fence_wait(vesk_backend_context *, int, int)
{
    return 0;
}

int kms_set_gamma(vesk_backend_context *ctx, int d, vesk_backend_gamma_setting gamma)
{
    if (!valid_display(ctx, d)) {
        std::fprintf(stderr, "Display %i not available\n", d);
        return -1;
    }
    zelvandp_kernel_test_backend *be = ctx->displays[d];
    switch (gamma) {
    case VESK_BACKEND_GAMMA_AUTO:
        return be->set_gamma(be, BACKEND_GAMMA_AUTO, 0.0f);
    case VESK_BACKEND_GAMMA_NONE:
        return be->set_gamma(be, BACKEND_GAMMA_NONE, 0.0f);
    }
    std::fprintf(stderr, "Unknown gamma state\n");
    return -1;
}

int kms_register_dump(vesk_backend_context *, const char *, int)
{
    return 0;
}

// Initialised by position: the entries must stay in the order of the members of
// vesk_backend_interface.
vesk_backend_interface kms_interface = {
    "KMS",
    kms_init_backend,
    kms_destroy_backend,
    kms_get_memory_interface,
    kms_num_displays,
    kms_get_modelist,
    kms_calculate_mode,
    kms_destroy_modelist,
    kms_mode_set,
    kms_offline_mode_set,
    kms_scene_set,
    kms_blank,
    kms_fence_wait,
    kms_set_gamma,
    kms_register_dump,
};

} // namespace

// Hands out the one static table, which the caller must not free.
vesk_backend_interface *kms_get_interface()
{
    return &kms_interface;
}

// Everything is zeroed, so a list can go to vesk_modelist_free at any stage of filling: entries
// not yet filled have a null `mode`. With no modes, `modes` itself stays null.
vesk_backend_modelist *vesk_modelist_alloc(int n_modes)
{
    auto *list = static_cast<vesk_backend_modelist *>(calloc(1, sizeof(vesk_backend_modelist)));
    if (!list)
        return nullptr;
    if (n_modes > 0) {
        list->modes = static_cast<vesk_backend_mode *>(calloc(n_modes, sizeof(vesk_backend_mode)));
        if (!list->modes) {
            free(list);
            return nullptr;
        }
    }
    list->n_modes = n_modes;
    return list;
}

// The entry owns a private copy of the mode, released by vesk_modelist_free. On failure `mode` is
// null and the other fields are left alone.
int vesk_mode_fill(vesk_backend_mode *entry, const drm_mode_modeinfo *mode)
{
    entry->mode = static_cast<drm_mode_modeinfo *>(malloc(sizeof(drm_mode_modeinfo)));
    if (!entry->mode)
        return -12;
    std::memcpy(entry->mode, mode, sizeof(*mode));
    entry->xres = mode->hdisplay;
    entry->yres = mode->vdisplay;
    entry->refresh = static_cast<int>(mode->vrefresh);
    return 0;
}

void vesk_modelist_free(vesk_backend_modelist *list)
{
    if (!list)
        return;
    // The copies are freed before the array that holds their pointers; the null test covers a list
    // without an array.
    for (int i = 0; list->modes && i < list->n_modes; i++)
        free(list->modes[i].mode);
    free(list->modes);
    free(list);
}

// Gives each overlay-using layer marked -1 the lowest free index, in layer order. Preset layers
// may come before the automatic ones, but one that follows an automatic number is an error.
// Numbers written before a failure stay in the scene.
int vesk_number_overlays(zelvandp_scene *scene, uint32_t n_overlays)
{
    // Overlays taken by preset layers and XR viewports: automatic numbers skip them.
    uint64_t used = 0;
    auto mark = [&used](int32_t idx) {
        // Skips the -1 of unnumbered layers and anything past the 64-bit mask, since shifting by
        // such a count is undefined.
        if (idx >= 0 && idx < 64)
            used |= uint64_t{1} << idx;
    };
    for (uint32_t i = 0; i < scene->n_layers; i++)
        if (zelvandp_layer_uses_overlay(&scene->layers[i]))
            mark(scene->layers[i].overlay_idx);
    // All presets are collected before any number is given out, so an automatic layer can't take
    // an overlay that a viewport claims.
    for (uint32_t i = 0; scene->xr_layers && i < scene->n_xr_layers; i++)
        for (const zelvandp_layer &vp : scene->xr_layers[i].vp_layer)
            mark(vp.overlay_idx);

    int32_t next = 0;
    bool numbered = false;
    for (uint32_t i = 0; i < scene->n_layers; i++) {
        zelvandp_layer *layer = &scene->layers[i];
        if (!zelvandp_layer_uses_overlay(layer))
            continue;
        if (layer->overlay_idx != -1) {
            if (numbered) {
                std::fprintf(stderr, "Some, but not all layers already have overlay assigned\n");
                return -22;
            }
            continue;
        }
        // `next` never moves back, because every index below it is already taken.
        while (next < 64 && (used & (uint64_t{1} << next)))
            next++;
        // With a preset layer on 0, a viewport on 2 and two layers at -1, the first gets 1 and the
        // second reaches 3: accepted on a display with four overlays, refused with three.
        if (next >= static_cast<int32_t>(n_overlays)) {
            std::fprintf(stderr, "Layer %u has no overlay left: the display has %u\n", i,
                         n_overlays);
            return -22;
        }
        layer->overlay_idx = next;
        used |= uint64_t{1} << next;
        // From here on, a preset layer further down the scene makes the call fail.
        numbered = true;
    }
    return 0;
}
