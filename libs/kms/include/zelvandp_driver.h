// What the display-processor DRM driver offers by name: its properties and files.
// Properties are found by name once per device; a missing optional one is skipped.
#pragma once

// CRTC properties.
inline constexpr char ZELVANDP_CRTC_PROP_ACTIVE[] = "ACTIVE";
inline constexpr char ZELVANDP_CRTC_PROP_MODE_ID[] = "MODE_ID";
// The value is the address of a signed 32-bit variable, not a descriptor: the kernel stores the
// new fence descriptor there during the atomic commit, so the variable must stay valid until the
// ioctl returns.
inline constexpr char ZELVANDP_CRTC_PROP_OUT_FENCE_PTR[] = "OUT_FENCE_PTR";
inline constexpr char ZELVANDP_CRTC_PROP_GAMMA_LUT[] = "GAMMA_LUT";
// Read-only entry count for the table in GAMMA_LUT. The blob holds that many 8-byte drm_color_lut
// records, so a size of 256 means 2048 bytes.
inline constexpr char ZELVANDP_CRTC_PROP_GAMMA_LUT_SIZE[] = "GAMMA_LUT_SIZE";
inline constexpr char ZELVANDP_CRTC_PROP_DEGAMMA_LUT[] = "DEGAMMA_LUT";
inline constexpr char ZELVANDP_CRTC_PROP_DEGAMMA_LUT_SIZE[] = "DEGAMMA_LUT_SIZE";
inline constexpr char ZELVANDP_CRTC_PROP_CTM[] = "CTM";
// Takes a color_ctm_ext blob of 12 values (96 bytes), whereas the standard CTM takes 9 values (72
// bytes); the two blobs are not interchangeable.
inline constexpr char ZELVANDP_CRTC_PROP_CTM_EXT[] = "CTM_EXT";
inline constexpr char ZELVANDP_CRTC_PROP_HDR_FRAMEDATA[] = "hdr_framedata";
inline constexpr char ZELVANDP_CRTC_PROP_ASSERTIVENESS[] = "assertiveness";
inline constexpr char ZELVANDP_CRTC_PROP_STRENGTH_LIMIT[] = "strength_limit";
inline constexpr char ZELVANDP_CRTC_PROP_DRC[] = "drc";
inline constexpr char ZELVANDP_CRTC_PROP_COPROCESSOR[] = "coprocessor";
inline constexpr char ZELVANDP_CRTC_PROP_SENSOR_BUF_INFO[] = "sensor_buf_info";
inline constexpr char ZELVANDP_CRTC_PROP_PROTECTED_MODE[] = "PROTECTED_MODE";
inline constexpr char ZELVANDP_CRTC_PROP_VRR_ENABLED[] = "VRR_ENABLED";

// Plane properties.
inline constexpr char ZELVANDP_PLANE_PROP_TYPE[] = "type";
// Must change together with FB_ID: the kernel rejects an atomic state in which a plane has a CRTC
// without a framebuffer, or the reverse.
inline constexpr char ZELVANDP_PLANE_PROP_CRTC_ID[] = "CRTC_ID";
inline constexpr char ZELVANDP_PLANE_PROP_CRTC_X[] = "CRTC_X";
inline constexpr char ZELVANDP_PLANE_PROP_CRTC_Y[] = "CRTC_Y";
inline constexpr char ZELVANDP_PLANE_PROP_CRTC_W[] = "CRTC_W";
inline constexpr char ZELVANDP_PLANE_PROP_CRTC_H[] = "CRTC_H";
// The source rectangle is in 16.16 fixed point, while CRTC_X to CRTC_H are whole pixels: a source
// width of 1920 is sent as 1920 << 16 = 125829120.
inline constexpr char ZELVANDP_PLANE_PROP_SRC_X[] = "SRC_X";
inline constexpr char ZELVANDP_PLANE_PROP_SRC_Y[] = "SRC_Y";
inline constexpr char ZELVANDP_PLANE_PROP_SRC_W[] = "SRC_W";
inline constexpr char ZELVANDP_PLANE_PROP_SRC_H[] = "SRC_H";
// -1 means no fence to wait for, the same convention as acquire_fence in a layer.
inline constexpr char ZELVANDP_PLANE_PROP_IN_FENCE_FD[] = "IN_FENCE_FD";
inline constexpr char ZELVANDP_PLANE_PROP_FB_ID[] = "FB_ID";
// A DRM bit mask in which "no rotation" is bit 0, so the value is 1 and not 0. Layer transform
// codes differ (there 1 is r90, which DRM codes as 2) and need translating.
inline constexpr char ZELVANDP_PLANE_PROP_ROTATION[] = "rotation";
inline constexpr char ZELVANDP_PLANE_PROP_COLOR_RANGE[] = "COLOR_RANGE";
inline constexpr char ZELVANDP_PLANE_PROP_COLOR_ENCODING[] = "COLOR_ENCODING";
inline constexpr char ZELVANDP_PLANE_PROP_ALPHA[] = "alpha";
inline constexpr char ZELVANDP_PLANE_PROP_ZPOS[] = "zpos";
// The spaces belong to the name. The DRM enum numbers pre-multiplied 0, coverage 1 and none 2,
// unlike the layer's blending field, where none is 0.
inline constexpr char ZELVANDP_PLANE_PROP_BLEND_MODE[] = "pixel blend mode";
// An immutable blob with a fourcc list and modifier records. Each record covers 64 formats from
// its offset: bit 3 with offset 64 means format 67.
inline constexpr char ZELVANDP_PLANE_PROP_IN_FORMATS[] = "IN_FORMATS";
inline constexpr char ZELVANDP_PLANE_PROP_DEGAMMA_LUT[] = "PLANE_DEGAMMA_LUT";
inline constexpr char ZELVANDP_PLANE_PROP_DEGAMMA_LUT_SIZE[] = "PLANE_DEGAMMA_LUT_SIZE";
inline constexpr char ZELVANDP_PLANE_PROP_GAMMA_LUT[] = "PLANE_GAMMA_LUT";
inline constexpr char ZELVANDP_PLANE_PROP_GAMMA_LUT_SIZE[] = "PLANE_GAMMA_LUT_SIZE";
inline constexpr char ZELVANDP_PLANE_PROP_CTM[] = "PLANE_CTM";
inline constexpr char ZELVANDP_PLANE_PROP_CTM_EXT[] = "PLANE_CTM_EXT";
inline constexpr char ZELVANDP_PLANE_PROP_VIEWPORT_OUTRECT[] = "VIEWPORT_OUTRECT";
inline constexpr char ZELVANDP_PLANE_PROP_VIEWPORT_TRANS[] = "VIEWPORT_TRANS";
inline constexpr char ZELVANDP_PLANE_PROP_LAYER_PROJECTION[] = "LAYER_PROJECTION";
inline constexpr char ZELVANDP_PLANE_PROP_LAYER_QUAD[] = "LAYER_QUAD";
inline constexpr char ZELVANDP_PLANE_PROP_SPLINE_COEFF_R[] = "SPLINE_COEFF_R";
inline constexpr char ZELVANDP_PLANE_PROP_SPLINE_COEFF_G[] = "SPLINE_COEFF_G";
inline constexpr char ZELVANDP_PLANE_PROP_SPLINE_COEFF_B[] = "SPLINE_COEFF_B";
inline constexpr char ZELVANDP_PLANE_PROP_VIEWPORT_CLAMP[] = "VIEWPORT_CLAMP";
inline constexpr char ZELVANDP_PLANE_PROP_IMG_ENHANCEMENT[] = "img_enhancement";
inline constexpr char ZELVANDP_PLANE_PROP_CHANNEL_SCALING[] = "channel_scaling";
inline constexpr char ZELVANDP_PLANE_PROP_LAYER_SPLIT[] = "LAYER_SPLIT";

// Connector properties.
inline constexpr char ZELVANDP_CONN_PROP_EDID[] = "EDID";
inline constexpr char ZELVANDP_CONN_PROP_DPMS[] = "DPMS";
inline constexpr char ZELVANDP_CONN_PROP_CRTC_ID[] = "CRTC_ID";
inline constexpr char ZELVANDP_CONN_PROP_WB_PIXEL_FORMATS[] = "WRITEBACK_PIXEL_FORMATS";
// Not kept across commits and reads back as 0, so it has to be set again for every frame to be
// written back.
inline constexpr char ZELVANDP_CONN_PROP_WB_FB_ID[] = "WRITEBACK_FB_ID";
// Also takes the address of a signed 32-bit variable. The kernel refuses the request when the same
// commit sets no writeback framebuffer.
inline constexpr char ZELVANDP_CONN_PROP_WB_OUT_FENCE_PTR[] = "WRITEBACK_OUT_FENCE_PTR";
inline constexpr char ZELVANDP_CONN_PROP_WB_IN_FENCE_ID[] = "WRITEBACK_IN_FENCE_ID";
// A range property whose limits carry the minimum and maximum vertical front porch; the plain
// yes/no ability is vrr_capable.
inline constexpr char ZELVANDP_CONN_PROP_VARIABLE_REFRESH_RATE[] = "variable_refresh_rate";
inline constexpr char ZELVANDP_CONN_PROP_COLOR_ENCODING[] = "COLOR_ENCODING";
inline constexpr char ZELVANDP_CONN_PROP_COLOR_RANGE[] = "COLOR_RANGE";
inline constexpr char ZELVANDP_CONN_PROP_HDR_OUTPUT_METADATA[] = "HDR_OUTPUT_METADATA";
inline constexpr char ZELVANDP_CONN_PROP_HDR_DYNAMIC_METADATA[] = "HDR_DYNAMIC_METADATA";
inline constexpr char ZELVANDP_CONN_PROP_COLORSPACE[] = "Colorspace";
inline constexpr char ZELVANDP_CONN_PROP_MAX_BPC[] = "max bpc";
inline constexpr char ZELVANDP_CONN_PROP_CONTENT_TYPE[] = "content type";
inline constexpr char ZELVANDP_CONN_PROP_PATH[] = "PATH";
inline constexpr char ZELVANDP_CONN_PROP_VRR_CAPABLE[] = "vrr_capable";
inline constexpr char ZELVANDP_CONN_PROP_SUBCONNECTOR[] = "subconnector";

// Files. The directory formats take the DRM minor number; they are macros so that
// the compiler checks them as printf formats.
#define ZELVANDP_SYSFS_DEVICE_DIR "/sys/class/drm/card%d/device"
#define ZELVANDP_DEBUGFS_DRI_ROOT "/sys/kernel/debug/dri"
// Adjacent literals join into one format: minor 0 gives "/sys/kernel/debug/dri/0".
#define ZELVANDP_DEBUGFS_DEVICE_DIR ZELVANDP_DEBUGFS_DRI_ROOT "/%d"
// Under the debugfs device directory: the plane index, the writeback number
// (CRTC index + 1), the CRTC index.
#define ZELVANDP_DEBUGFS_PLANE_DIR ZELVANDP_DEBUGFS_DRI_ROOT "/%d/plane-%d"
// Takes the finished device directory as a string, not the minor: "/sys/kernel/debug/dri/0" and
// CRTC index 1 give "/sys/kernel/debug/dri/0/Writeback-2".
#define ZELVANDP_DEBUGFS_WRITEBACK_DIR "%s/Writeback-%d"
#define ZELVANDP_DEBUGFS_CRC_DIR ZELVANDP_DEBUGFS_DRI_ROOT "/%d/crtc-%d/crc"
#define ZELVANDP_DEBUGFS_ROTMEM_SIZE ZELVANDP_DEBUGFS_DRI_ROOT "/%d/rotmem_size"
#define ZELVANDP_DEBUGFS_ATU_STATUS ZELVANDP_DEBUGFS_DRI_ROOT "/%d/mirvek_atu_status"

inline constexpr char ZELVANDP_SYSFS_CORE_ID[] = "core_id";     // hexadecimal
// The default 0xBA1000 shows the layout: the low 16 bits are 0x1000 = 4096 pixels, and 0xBA above
// them splits from the low end into 2 pipelines, 2 scalers, 3 layers and 1 rich layer.
inline constexpr char ZELVANDP_SYSFS_CONFIG_ID[] = "config_id"; // hexadecimal
inline constexpr char ZELVANDP_SYSFS_ACLK_HZ[] = "aclk_hz";
inline constexpr char ZELVANDP_DEBUGFS_FORCE_LAYER_SPLIT[] = "force_layer_split";
inline constexpr char ZELVANDP_DEBUGFS_FORCE_SCALING_SPLIT[] = "force_scaling_split";
// Write the CRC source here before opening "data", because opening that file starts the capture.
inline constexpr char ZELVANDP_DEBUGFS_CRC_CONTROL[] = "control";
inline constexpr char ZELVANDP_DEBUGFS_CRC_DATA[] = "data";
// Relative to the debugfs mount point.
inline constexpr char ZELVANDP_DEBUGFS_REG_FOLDER[] = "zelvandp/reg";
// Already absolute, unlike the folder above, so it must not be appended to a mount point.
inline constexpr char ZELVANDP_DEBUGFS_REGISTER_FILE[] = "/sys/kernel/debug/mirvek/register";

// The uevent that announces a hot-plug.
inline constexpr char ZELVANDP_UEVENT_HOTPLUG[] = "HOTPLUG=1";
