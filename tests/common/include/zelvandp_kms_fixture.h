// The KMS fixture: the private state of one kernel test backend. One CRTC of a DRM
// device shared with every other fixture of the same bus id, the overlays that CRTC
// drives numbered as the tests number layers, the outputs it claimed, its format
// lists, and what is on screen.
#pragma once

#include <cstdint>
#include <mutex>

#include <drm_mode.h>

#include "array_u32.h"
#include "zelvandp_buffer.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_dev.h"
#include "zelvandp_kms_events.h"

// Overlay slots: 0-15 ordinary (LPU) overlays, 16-23 XR viewport (ATU-only) overlays.
inline constexpr uint32_t KMS_MAX_OVERLAYS = 24;
inline constexpr uint32_t KMS_MAX_LPU_OVERLAYS = 16;
inline constexpr uint32_t KMS_ATU_OVERLAY_BASE = 16;

// What an overlay can do (`ovl_features`).
enum kms_overlay_feature : uint32_t {
    KMS_OVL_FEATURE_SCALER = 0x1,
    KMS_OVL_FEATURE_ROTATION = 0x2,
    KMS_OVL_FEATURE_FORMAT_MODIFIERS = 0x4,
    KMS_OVL_FEATURE_HW_TABLE = 0x8, // only the hardware-information table reports it
    KMS_OVL_FEATURE_DEGAMMA = 0x10,
    KMS_OVL_FEATURE_CTM = 0x20,
    KMS_OVL_FEATURE_GAMMA = 0x40,
    KMS_OVL_FEATURE_CHANNEL_SCALING = 0x80,
    KMS_OVL_FEATURE_SLAVE = 0x80000000u,
};

// What the fixture's display can do (`features`).
enum kms_fixture_feature : uint32_t {
    KMS_FIXTURE_FEATURE_VRR = 0x1,
    KMS_FIXTURE_FEATURE_SIDE_BY_SIDE = 0x2,
};

// zelvandp_plane_type results.
enum : int {
    ZELVANDP_PLANE_TYPE_LPU = 1,
    ZELVANDP_PLANE_TYPE_ATU = 2,
    ZELVANDP_PLANE_TYPE_LPU_ATU = 3,
};

struct kms_overlay {
    zelvandp_plane *plane; // null: free slot
    uint32_t spline_blob_ids[3]; // red, green, blue
    uint32_t outrect_blob_id;
    uint32_t vp_trans_blob_id;
    uint32_t lt_blob_id; // layer transform: projection or quad
    uint32_t lrp_blob_id;
    uint32_t ovl_features;
};

// The state of one wait_vsync, kept per device and CRTC for as long as the device is
// open, so that an event still pending when a wait gave up finds it.
struct kms_vblank_waiter;

struct kms_fixture {
    zelvandp_kms_dev *dev; // shared
    char *busid;           // owned
    zelvandp_crtc *crtc;
    uint32_t n_overlays;     // LPU overlays mapped
    uint32_t n_atu_overlays; // ATU overlays mapped
    kms_overlay overlays[KMS_MAX_OVERLAYS];
    zelvandp_output *primary; // claimed display output, or null
    zelvandp_output *wb_conn; // claimed writeback output, or null
    array_u32 *afbc_formats;
    array_u32 *splitblk_formats;
    uint32_t mode_blob; // the mode last set
    zelvandp_output *output_target; // the output of the last mode set
    array_u32 *onscreen_fbs;
    uint32_t igamma_blob_ids[8]; // by transfer function
    uint32_t fgamma_blob_ids[8];
    uint32_t igamma_lut_sizes[8]; // entries of the cached blobs: a plane of another
    uint32_t fgamma_lut_sizes[8]; // LUT size gets a blob of its own
    uint32_t active_overlays; // bit n: overlay n may be enabled on screen
    uint32_t features;
    uint32_t vfp_min; // under the device lock
    uint32_t vfp_max;
    uint32_t hdr_framedata_blob;
    uint32_t sensor_buffer_blob;
    zelvandp_kms_event_monitor *evt;
    // The listener and its context change only under `listener_lock`, which the
    // event thread holds while calling it.
    zelvandp_event_cb event_cb;
    void *cb_context;
    std::mutex listener_lock;
    kms_vblank_waiter *vblank_waiter; // owned by the device's registry slot
};

// The fixture of display `alias` ("zelvandp%d"), or null after a message.
kms_fixture *kms_fixture_create(const char *alias);
void kms_fixture_destroy(kms_fixture *fix);

// The shared device of `busid`, opened and reset by its first user, or null.
zelvandp_kms_dev *kms_fixture_get_dev(char *busid);
void kms_fixture_put_dev(zelvandp_kms_dev *dev);
// The wait state of the device's CRTC `crtc_idx`; null for a device not from the registry.
kms_vblank_waiter *kms_fixture_vblank_waiter(zelvandp_kms_dev *dev, uint32_t crtc_idx);

// The overlay of slot `idx`, or null (out of range or free).
kms_overlay *kms_get_overlay(kms_fixture *fix, uint32_t idx);

// A framebuffer of a dma-buf backed buffer (AFBC crops included in its size); 0 on failure.
uint32_t kms_fixture_import_buffer(kms_fixture *fix, const zelvandp_buffer *buffer);
int kms_fixture_rmfb(kms_fixture *fix, uint32_t fb_id);
int kms_fixture_create_dumb_buffer(kms_fixture *fix, drm_mode_create_dumb *create);
int kms_fixture_destroy_dumb_buffer(kms_fixture *fix, uint32_t handle);
int kms_fixture_get_crtc(kms_fixture *fix, drm_mode_crtc *crtc, uint32_t id);

// Property additions to an atomic request, each printing the line that names the
// object and property when the request refuses it: 0 or the negative result.
// A null property (the object lacks it) is refused with -ENOENT.
int kms_add_plane_property(drmModeAtomicReq *req, const zelvandp_plane *plane,
                           const drmModePropertyRes *prop, uint64_t value);
int kms_add_crtc_property(drmModeAtomicReq *req, const zelvandp_crtc *crtc,
                          const drmModePropertyRes *prop, uint64_t value);
int kms_add_conn_property(drmModeAtomicReq *req, const zelvandp_output *output,
                          const drmModePropertyRes *prop, uint64_t value);
// Switches off (CRTC_ID and FB_ID 0) the overlays of `mask`: 0 or the negative result.
int kms_fixture_disable_overlays(kms_fixture *fix, drmModeAtomicReq *req, uint32_t mask);

// ZELVANDP_PLANE_TYPE_LPU, _ATU or _LPU_ATU.
int zelvandp_plane_type(zelvandp_kms_dev *dev, zelvandp_plane *plane);

// Handed to the display library: CRTC events and the primary output's hot-plugs
// reach the fixture's listener.
void kms_backend_display_on_event(zelvandp_crtc *crtc, void *fix, zelvandp_event_t *event);
void kms_backend_output_on_hotplug(zelvandp_output *output, void *fix, uint32_t status);
