// Layers, XR layers, scenes and the requested display set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include <drm_mode.h>

#include "zelvandp_allocator.h"
#include "zelvandp_buffer.h"
#include "zelvandp_ldc.h"

enum ZELVANDP_VP_IDX {
    VP_LEFT = 0,
    VP_RIGHT = 1,
    VP_NUM = 2,
};

// Bit i set: eye i is shown.
enum ZELVANDP_XR_MODE {
    XR_ONLY_LEFT = 1,
    XR_ONLY_RIGHT = 2,
    XR_BOTH_LEFT_RIGHT = 3,
};

// One XR viewport of a display.
struct zelvandp_viewport_info {
    zelvandp_rect_t viewport_rect;
    int gdc_width; // distortion grid of a static coefficient file; 0 when computed
    int gdc_height;
    uint32_t *gdc_buffer[LDC_CHANNEL_NUM]; // 1024 words per channel, borrowed; null = none
    bool gdc_buffer_changed;
    float transform_matrix[16]; // row by row
    bool clamp;
};

// Requested set-up of one display.
struct zelvandp_display_info {
    int width;
    int height;
    int refresh;
    bool is_xr_display;
    bool en_coproc;
    zelvandp_viewport_info viewport_info[VP_NUM];
};

// One layer of a composition.
struct zelvandp_layer {
    uint32_t transform; // 1 r90, 2 r180, 3 r270, 4 flip_h, 8 flip_v
    uint32_t blending;  // 0 none, 1 pre-multiplied, 2 coverage
    uint32_t background_color;
    uint32_t dst_gamma; // ZelvanDPColorSpaceTransfer
    uint32_t dst_gamut; // ZelvanDPColorSpace
    uint32_t channel_scaling;
    uint8_t plane_alpha;
    bool is_cursor : 1;
    bool is_background : 1;
    bool is_sideband : 1;
    bool is_skip : 1;
    bool is_fb_target : 1;
    bool is_mem_output : 1; // the writeback output of the scene
    bool en_image_enh;
    bool en_layer_split;
    bool en_aeu;
    zelvandp_rect_t source_crop;
    zelvandp_rect_t display_rect;
    int32_t acquire_fence; // -1 none
    int32_t release_fence; // -1 none
    int32_t overlay_idx;   // -1 not assigned yet, -2 unsupported
    int32_t zpos;          // -1 = use the overlay index
    bool has_buffer;       // the scene owns buffer's memory
    zelvandp_buffer buffer;
    int layer_type; // 0 plain, 1 projection, 2 quad
    int viewport_mode;
    int vp_info_id;             // -1 none
    zelvandp_viewport_info *vp; // borrowed from the display set-up
    float transform_matrix[16];
};

struct zelvandp_xr_layer {
    uint32_t mode; // ZELVANDP_XR_MODE
    zelvandp_layer vp_layer[VP_NUM];
};

typedef struct zelvandp_hdr_primaries {
    uint16_t x;
    uint16_t y;
} zelvandp_hdr_primaries_t;

typedef struct zelvandp_hdr_dynamic_metadata {
    uint64_t hdr_plus_payload; // address of an HDR10+ payload
    uint32_t hdr_plus_payload_size;
} zelvandp_hdr_dynamic_metadata_t;

enum zelvandp_hdr_function : int32_t {
    ZELVANDP_EOTF_GAMMA_SDR = 0,
    ZELVANDP_EOTF_GAMMA_HDR = 1,
    ZELVANDP_EOTF_ST2084 = 2,
    ZELVANDP_EOTF_HLG = 3,
    ZELVANDP_HDR_LAST = 4,
};

typedef struct zelvandp_hdr_info {
    zelvandp_hdr_primaries_t r;
    zelvandp_hdr_primaries_t g;
    zelvandp_hdr_primaries_t b;
    zelvandp_hdr_primaries_t w;
    uint16_t minDisplayLuminance;
    uint16_t maxDisplayLuminance;
    uint16_t maxContentLightLevel;
    uint16_t maxFrameAverageLightLevel;
    zelvandp_hdr_function eotf;
    zelvandp_hdr_dynamic_metadata_t dynamic_metadata;
} zelvandp_hdr_info_t;

// The display driver's transfer code in its HDR infoframe.
enum zelvandp_hdr_eotf {
    ZELVANDP_HDR_NONE = 0,
    ZELVANDP_HDR_ST2084 = 1,
    ZELVANDP_HDR_HLG = 2,
};

struct zelvandp_scene_hdr {
    zelvandp_rect_t roi;
    int32_t eotf; // zelvandp_hdr_eotf coding
    zelvandp_hdr_info_t hdr_info;
};

// A sink's HDR abilities as its EDID gives them (the KMS output model fills it).
typedef struct zelvandp_ext_hdr_properties {
    uint32_t hdr_supported;
    uint32_t hdr_PQ; // ST 2084
    uint32_t hdr_HLG;
    float hdr_max_luminance; // cd/m2
    float hdr_avg_luminance;
    float hdr_min_luminance;
    uint32_t hdr_plus_supported;
} zelvandp_ext_hdr_properties_t;

// Shared with the display driver byte for byte (little-endian).
struct zelvandp_sensor_buffer_info {
    int32_t dma_fd; // -1 detaches
    uint32_t offset;
    uint32_t element_size;
    uint32_t element_num;
    uint32_t left_offset;
    uint32_t right_offset;
};
static_assert(sizeof(zelvandp_sensor_buffer_info) == 24);

struct zelvandp_position {
    float x;
    float y;
    float z;
};

struct zelvandp_quaternion {
    float x;
    float y;
    float z;
    float w;
};

// One pose record.
struct zelvandp_sensor_data {
    uint32_t timestamp;
    zelvandp_position pos;
    zelvandp_quaternion quat;
};
static_assert(sizeof(zelvandp_sensor_data) == 32);
static_assert(offsetof(zelvandp_sensor_data, pos) == 4);
static_assert(offsetof(zelvandp_sensor_data, quat) == 16);

// A composition for one display, allocated in one block with its layers (and its
// output layer when one was asked for).
struct zelvandp_scene {
    char name[256];
    int display_id; // -1 = the default display
    bool new_scene;
    uint32_t n_layers;
    uint32_t n_xr_layers;
    int32_t present_fence; // -1 none
    bool has_smart_bbox;
    zelvandp_rect_t smart_bbox_rect;
    bool has_smart_bg_color;
    uint32_t smart_bg_color;
    bool has_hdr;
    bool has_assertiveness;
    uint32_t assertiveness;
    bool has_strength;
    uint32_t strength;
    bool has_drc;
    uint32_t drc;
    bool has_sensor_buffer;
    bool change_mode;
    drm_mode_modeinfo mode;
    zelvandp_scene_hdr hdr;
    zelvandp_xr_layer *xr_layers; // owned by the scene
    zelvandp_layer *output_layer; // into the scene's own block, or null
    zelvandp_sensor_buffer_info sensor_buffer;
    zelvandp_layer layers[];
};
