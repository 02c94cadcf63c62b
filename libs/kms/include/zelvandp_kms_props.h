// Buffer flags to DRM AFBC format modifiers and back, and synthetic display modes.
#pragma once

#include <cstdint>

#include <drm_mode.h>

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
