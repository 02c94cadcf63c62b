// One opened display-processor DRM device: its identity, CRTCs, planes and outputs,
// with the property handles everything above addresses the hardware through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <drm_mode.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "array_u32.h"
#include "zelvandp_config_id.h"
#include "zelvandp_driver.h"
#include "zelvandp_gamut.h"
#include "zelvandp_scene.h"

struct zelvandp_kms_dev;
struct zelvandp_crtc;
struct zelvandp_output;

// Display events handed to the CRTC and output callbacks.
enum zelvandp_event_type : uint32_t {
    ZELVANDP_EVENT_VSYNC = 0,
    ZELVANDP_EVENT_HOTPLUG = 1,
    ZELVANDP_EVENT_FLIP = 2,
};
typedef zelvandp_event_type zelvandp_event_type_t;

struct zelvandp_event {
    zelvandp_event_type event_type;
    union {
        uint64_t timestamp; // vsync and flip: nanoseconds of the kernel's clock
        bool hotplug;       // hot-plug: the output is now connected
    };
};
typedef zelvandp_event zelvandp_event_t;

// Runs on the event thread; `event` lives for the duration of the call.
typedef void (*PFN_ON_CRTC_EVENT_CB)(zelvandp_crtc *crtc, void *data, zelvandp_event_t *event);
// Status: 0 forced report of the current state, 2 now connected, 3 now disconnected.
typedef void (*PFN_ON_HOTPLUG_CB)(zelvandp_output *output, void *data, uint32_t status);

enum : uint32_t {
    ZELVANDP_HOTPLUG_FORCED = 0,
    ZELVANDP_HOTPLUG_CONNECTED = 2,
    ZELVANDP_HOTPLUG_DISCONNECTED = 3,
};

struct zelvandp_crtc {
    zelvandp_kms_dev *dev;
    uint32_t id;  // DRM object id
    uint32_t idx; // position in the resources' CRTC list
    bool side_by_side;
    uint32_t slave_planes; // bit i: plane i is a slave plane of this CRTC
    uint32_t gamma_lut_size;
    uint32_t degamma_lut_size;
    uint64_t aclk_rate; // Hz
    drm_mode_modeinfo mode;
    // Null when the CRTC lacks the property.
    drmModePropertyPtr prop_active;
    drmModePropertyPtr prop_mode_id;
    drmModePropertyPtr prop_out_fence_ptr;
    drmModePropertyPtr prop_gamma_lut;
    drmModePropertyPtr prop_degamma_lut;
    drmModePropertyPtr prop_ctm;
    drmModePropertyPtr prop_ctm_ext;
    drmModePropertyPtr prop_hdr_framedata;
    drmModePropertyPtr prop_assertiveness;
    drmModePropertyPtr prop_strength;
    drmModePropertyPtr prop_drc;
    drmModePropertyPtr prop_coproc;
    drmModePropertyPtr prop_sensor_buf;
    drmModePropertyPtr prop_protected_mode;
    drmModePropertyPtr prop_vrr_enable;
    // Written by the controlling thread, read by the event thread.
    std::atomic<bool> en_vsync;
    std::atomic<bool> en_flip;
    // A vblank request of the vsync chain is queued and has not fired yet.
    std::atomic<bool> vsync_pending;
    void *cb_data;
    PFN_ON_CRTC_EVENT_CB on_event_cb;
};

struct zelvandp_plane {
    drmModePlanePtr p;
    uint32_t id;
    uint32_t idx;            // position in the plane resources
    uint32_t possible_crtcs; // bit mask of CRTC indexes
    uint32_t type;           // DRM_PLANE_TYPE_OVERLAY 0, PRIMARY 1, CURSOR 2
    uint32_t caps;
    uint32_t degamma_lut_size;
    uint32_t gamma_lut_size;
    uint32_t n_modifiers;
    drm_format_modifier *modifiers; // copy of the IN_FORMATS modifier records
    array_u32 *formats;             // the IN_FORMATS fourccs
    uint32_t ctm_blob;
    uint32_t degamma_blob;
    uint32_t gamma_blob;
    // Null when the plane lacks the property.
    drmModePropertyPtr prop_crtc_id;
    drmModePropertyPtr prop_crtc_x;
    drmModePropertyPtr prop_crtc_y;
    drmModePropertyPtr prop_crtc_w;
    drmModePropertyPtr prop_crtc_h;
    drmModePropertyPtr prop_src_x;
    drmModePropertyPtr prop_src_y;
    drmModePropertyPtr prop_src_w;
    drmModePropertyPtr prop_src_h;
    drmModePropertyPtr prop_in_fence_fd;
    drmModePropertyPtr prop_fb_id;
    drmModePropertyPtr prop_rotation;
    drmModePropertyPtr prop_color_range;
    drmModePropertyPtr prop_color_encoding;
    drmModePropertyPtr prop_plane_alpha;
    drmModePropertyPtr prop_zpos;
    drmModePropertyPtr prop_blend_mode;
    drmModePropertyPtr prop_in_formats;
    drmModePropertyPtr prop_degamma_lut;
    drmModePropertyPtr prop_gamma_lut;
    drmModePropertyPtr prop_ctm;
    drmModePropertyPtr prop_ctm_ext;
    drmModePropertyPtr prop_viewport_outrect;
    drmModePropertyPtr prop_viewport_trans;
    drmModePropertyPtr prop_layer_projection;
    drmModePropertyPtr prop_layer_quad;
    drmModePropertyPtr prop_spline_coeff_r;
    drmModePropertyPtr prop_spline_coeff_g;
    drmModePropertyPtr prop_spline_coeff_b;
    drmModePropertyPtr prop_viewport_clamp;
    drmModePropertyPtr prop_img_enhancement;
    drmModePropertyPtr prop_channel_scaling;
    drmModePropertyPtr prop_split;
};

// What the rest of the system needs from a sink's EDID.
struct zelvandp_edid {
    float gamma;
    // 10-bit CIE chromaticity, value / 1024.
    uint16_t red_x, red_y;
    uint16_t green_x, green_y;
    uint16_t blue_x, blue_y;
    uint16_t white_x, white_y;
    uint32_t edid_data_length;
    zelvandp_ext_hdr_properties_t hdr_prop;
    uint8_t *edid_data; // owned copy of the raw EDID, or null
};

struct zelvandp_output {
    uint32_t id;  // connector id
    uint32_t idx; // position in the device's connector list
    uint32_t possible_crtcs;
    zelvandp_crtc *crtc;      // the CRTC that claimed the output, null while free
    drmModeConnectorPtr conn; // the latest connector record
    zelvandp_edid edid;
    array_u32 *wb_formats; // writeback fourccs, null when absent or invalid
    uint32_t subconnector;
    bool vrr_capable;
    int min_vfreq; // Hz, from the EDID
    int max_vfreq;
    // Null when the connector lacks the property.
    drmModePropertyPtr prop_edid;
    drmModePropertyPtr prop_dpms;
    drmModePropertyPtr prop_crtc_id;
    drmModePropertyPtr prop_wb_formats;
    drmModePropertyPtr prop_wb_fb_id;
    drmModePropertyPtr prop_wb_out_fence_ptr;
    drmModePropertyPtr prop_wb_in_fence_fd;
    drmModePropertyPtr prop_vrr; // range: minimum and maximum vertical front porch
    drmModePropertyPtr prop_wb_color_encoding;
    drmModePropertyPtr prop_wb_color_range;
    drmModePropertyPtr prop_hdr_output_metadata;
    drmModePropertyPtr prop_hdr_dynamic_metadata;
    drmModePropertyPtr prop_colorspace;
    drmModePropertyPtr prop_max_bpc;
    drmModePropertyPtr prop_content_type;
    drmModePropertyPtr prop_path;
    void *cb_data;
    PFN_ON_HOTPLUG_CB on_hotplug_cb;
};

#define ZELVANDP_N_GAMMA_BLOBS 7

struct zelvandp_kms_dev {
    char debugfs[128]; // "/sys/kernel/debug/dri/<minor>"
    char sysfs[128];   // "/sys/class/drm/card<minor>/device"
    int fd;            // owned once creation succeeded; -1 after release
    uint32_t minor;
    uint32_t core_id;
    uint32_t product_id; // core_id >> 16
    zelvandp_config_id hw_cfg;
    std::mutex lock; // serialises output updates between the event thread and users
    bool supports_dump_create;
    drmVersionPtr version;
    drmModeResPtr res; // held only while the device is being built
    drmModePlaneResPtr plane_res;
    int n_crtcs;
    zelvandp_crtc *crtcs;
    int n_planes;
    zelvandp_plane *planes;
    int n_outputs;
    zelvandp_output *outputs;
    int outputs_capacity;
    uint32_t gamma_blob[ZELVANDP_N_GAMMA_BLOBS];
    uint32_t gamut_blob[ZELVANDP_N_GAMUT_BLOBS]; // in the gamut blob index order
    int n_kms_displays;
    void **kms_displays; // one slot per CRTC
    uint32_t count_connectors;
    uint32_t connectors_capacity;
    uint32_t *connectors; // connector ids seen at the last output probe
};

// The device from an open DRM descriptor, or null; the caller keeps `fd` on null.
zelvandp_kms_dev *zelvandp_dev_create(int fd, int minor);
// Releases everything, the descriptor included; null is ignored.
void zelvandp_dev_free(zelvandp_kms_dev *dev);
void zelvandp_dev_lock(zelvandp_kms_dev *dev);
void zelvandp_dev_unlock(zelvandp_kms_dev *dev);

// New arrays of the plane's fourccs that a non-linear (AFBC) modifier, or one with
// the split-block bit, covers; null when memory runs out. Free with array_u32_free.
array_u32 *zelvandp_plane_get_afbc_formats(const zelvandp_plane *plane);
array_u32 *zelvandp_plane_get_splitblk_formats(const zelvandp_plane *plane);
// Refreshes `aclk_rate` and `mode`: 0, -22 or -19.
int zelvandp_crtc_update_state(zelvandp_kms_dev *dev, zelvandp_crtc *crtc);

// Outputs (connectors, writeback included).
int zelvandp_dev_probe_outputs(zelvandp_kms_dev *dev);
int zelvandp_output_init(zelvandp_kms_dev *dev, zelvandp_output *output, uint32_t id, uint32_t idx);
// 0 (unchanged), ZELVANDP_HOTPLUG_CONNECTED, ZELVANDP_HOTPLUG_DISCONNECTED or -19.
int zelvandp_output_update(zelvandp_kms_dev *dev, zelvandp_output *output, bool force_update);
int zelvandp_output_update_edid(zelvandp_kms_dev *dev, zelvandp_output *output);
void set_default_edid(zelvandp_edid *edid);
int parse_wb_formats_blob(zelvandp_kms_dev *dev, zelvandp_output *output, uint32_t blob_id);
void zelvandp_output_cleanup(zelvandp_output *output);
// True when some callback ran.
bool zelvandp_output_hotplug(zelvandp_kms_dev *dev, bool connect_change, bool force_update);
// Entry point of the event thread on a hot-plug uevent.
void zelvandp_dev_handle_hotplug(zelvandp_kms_dev *dev, bool force_hotplug);

// Register the callbacks before the event monitor starts, or under the device lock:
// the event thread reads each callback with its data under that lock.
inline void zelvandp_output_set_hotplug_cb(zelvandp_output *output, PFN_ON_HOTPLUG_CB cb,
                                           void *data)
{
    output->on_hotplug_cb = cb;
    output->cb_data = data;
}

inline void zelvandp_crtc_set_event_cb(zelvandp_crtc *crtc, PFN_ON_CRTC_EVENT_CB cb, void *data)
{
    crtc->on_event_cb = cb;
    crtc->cb_data = data;
}

// The all-off commit: 0, or the negative result of the first step that failed.
int zelvandp_dev_reset(zelvandp_kms_dev *dev);
// Removes every framebuffer of the list, then frees it; null is ignored.
void zelvandp_free_fbs(int drm_fd, array_u32 *fbs);
// Stores `new_fbs` in `*fbs` and releases the old list, unless they are the same list.
void zelvandp_replace_fbs(int drm_fd, array_u32 **fbs, array_u32 *new_fbs);
