// The KMS backend's context and the pieces of it the mode functions share.
#pragma once

#include <cstdint>

#include "vesk_backend.h"

struct zelvandp_kernel_test_backend;

inline constexpr int VESK_KMS_MAX_DISPLAYS = 2;

struct vesk_backend_context {
    int n_displays; // 1 or 2
    zelvandp_kernel_test_backend *displays[VESK_KMS_MAX_DISPLAYS];
    zelvandp_allocator *allocator;
};

// A list of `n_modes` empty entries (none for 0), or null.
vesk_backend_modelist *vesk_modelist_alloc(int n_modes);
// The entry becomes a copy of `mode`: 0, or -12.
int vesk_mode_fill(vesk_backend_mode *entry, const drm_mode_modeinfo *mode);
void vesk_modelist_free(vesk_backend_modelist *list);

// Numbers the scene's unassigned overlay layers from 0 in array order, skipping the
// overlays that preset layers and XR viewports hold; a preset layer after a numbered
// one, or a layer beyond the display's `n_overlays`, is refused with -22.
int vesk_number_overlays(zelvandp_scene *scene, uint32_t n_overlays);

// A mode with CVT-style timings for h x v at r Hz, as a one-entry list; null for
// inputs that give no valid timing.
vesk_backend_modelist *kms_calculate_mode(vesk_backend_context *ctx, int h, int v, int r);
