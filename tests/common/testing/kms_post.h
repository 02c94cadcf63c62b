// The atomic scene commit and the per-plane property setters it uses, shared by
// their two sources and their checks.
#pragma once

#include <cstdint>
#include <vector>

#include <xf86drmMode.h>

#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_scene.h"

// Blobs made for one post only (a LUT of a size the cache does not hold); destroyed
// once the commit is done, when the committed state holds its own references.
using kms_frame_blobs = std::vector<uint32_t>;

// Slot 18 of the backend table.
int kms_backend_post_scene(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                           backend_post_flags flags);

// DRM atomic flags of a post.
uint32_t get_atomic_flags(backend_post_flags flags);
// Both eyes shown from the left eye's buffer.
bool is_xr_single_buffer(const zelvandp_xr_layer *xr);

int kms_fixture_add_layer_property(kms_fixture *fix, drmModeAtomicReq *req, zelvandp_layer *layer,
                                   uint32_t fb_id, kms_frame_blobs &frame_blobs);
int kms_backend_set_frame_data(kms_fixture *fix, drmModeAtomicReq *req,
                               const zelvandp_scene_hdr *hdr);
int kms_fixture_add_connectors(kms_fixture *fix, drmModeAtomicReq *req, bool active);

// The 26-byte HDR infoframe of a scene's HDR record.
void kms_hdr_infoframe(const zelvandp_scene_hdr *hdr, uint8_t out[26]);

// Per-plane steps of a layer (plane colour, XR viewport, rotation, YUV encoding and
// range, blending, alpha): 0 or more, or negative.
int kms_plane_set_color_mgmt(kms_fixture *fix, drmModeAtomicReq *req, zelvandp_plane *plane,
                             const zelvandp_layer *layer, kms_frame_blobs &frame_blobs);
int create_igamma_blob(kms_fixture *fix, int lut_size, uint32_t transfer, uint32_t *out);
int create_fgamma_blob(kms_fixture *fix, int lut_size, uint32_t transfer, uint32_t *out);
int zelvandp_kms_backend_atomic_set_vr(kms_fixture *fix, drmModeAtomicReq *req,
                                       const zelvandp_layer *layer, kms_overlay *ovl);
int kms_plane_set_rotation(drmModeAtomicReq *req, const zelvandp_plane *plane,
                           const zelvandp_layer *layer);
int kms_plane_set_color_encoding(drmModeAtomicReq *req, const zelvandp_plane *plane,
                                 const zelvandp_buffer *buffer);
int kms_output_set_color_encoding(drmModeAtomicReq *req, const zelvandp_output *output,
                                  const zelvandp_buffer *buffer);
int kms_plane_set_blend_mode(drmModeAtomicReq *req, const zelvandp_plane *plane,
                             const zelvandp_layer *layer);
int kms_plane_set_plane_alpha(drmModeAtomicReq *req, const zelvandp_plane *plane,
                              const zelvandp_layer *layer);

inline uint16_t expand_8_to_16(uint8_t v)
{
    return uint16_t(v * 257);
}
