// Buffer flags to DRM AFBC format modifiers and back, synthetic display modes, and
// the property blob and enum helpers every KMS user shares.
#pragma once

#include <cstdint>

#include <drm_mode.h>
#include <xf86drmMode.h>

// True when no AFBC bit (0x7F) is set, or when the AFBC bit 0x1 is.
bool is_afbc_flag_valid(uint32_t flags);
uint64_t to_drm_modifiers(uint32_t flags);
uint32_t drm_modifier_to_flags(uint64_t modifier);

// A mode with minimal blanking for writeback-only output; refresh 0 means 60.
// Timings that do not fit the mode's 16-bit fields leave a zeroed mode.
void generate_offline_mode(drm_mode_modeinfo *m, uint32_t hdisplay, uint32_t vdisplay,
                           uint32_t vrefresh);
// A copy of `mode` whose vertical total becomes `vfp`, its refresh recomputed.
drm_mode_modeinfo apply_new_vfp_to_mode(const drm_mode_modeinfo *mode, uint32_t vfp);

// Property blobs and enum values. A property is a handle from drmModeGetProperty.

// Copies the blob into `dst` when its length is exactly `expected_size`: 0, or -22.
int property_blob_get_data(int drm_fd, uint32_t blob_id, uint32_t expected_size, void *dst);
// Creates a blob of `size` bytes and adds it to the request for (object, property).
// Returns the addition's result (the request's new property count on success) or the
// failed creation's; `*blob_id` is the new blob, 0 when the addition failed, and is
// untouched when the creation failed. The caller destroys the blob.
int property_add_blob_data(int drm_fd, drmModeAtomicReq *req, uint32_t object_id,
                           const drmModePropertyRes *prop, uint32_t size, const void *data,
                           uint32_t *blob_id);

// What property_get_enum_value gives for a missing entry; never send it.
#define ZELVANDP_ENUM_NOT_FOUND UINT64_MAX
// The value of an enum entry, or 1 << value of a bitmask entry, by its exact name.
uint64_t property_get_enum_value(const drmModePropertyRes *prop, const char *name);
