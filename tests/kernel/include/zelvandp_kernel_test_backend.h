// The kernel test backend: the one table of display operations through which the
// kernel tests and the scene player drive one display processor's CRTC.
//
// Every operation takes the table itself first. Results are 0 or negative (-1 for a
// missing precondition, -12 for memory, -22 for a bad argument, the DRM library's
// negative result otherwise) unless the slot says otherwise. Slots 22-24 are null
// without dumb-buffer support and slot 33 without the CRTC's CRC files: check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <drm_mode.h>

#include "array_u32.h"

struct zelvandp_buffer;
struct zelvandp_scene;
struct zelvandp_event;
typedef zelvandp_event zelvandp_event_t;
struct kms_fixture;
struct zelvandp_kernel_test_backend;

// A test's display-event listener; runs on the event thread. `display` is always 0.
typedef void (*zelvandp_event_cb)(void *ctx, int display, zelvandp_event_t *event);

// Flags of post_scene; they combine.
enum backend_post_flags : uint32_t {
    BACKEND_POST_CHECK_ONLY = 1,
    BACKEND_POST_ALLOW_MODESET = 2,
    BACKEND_POST_GET_FLIP_EVENT = 4,
    BACKEND_POST_NONBLOCK = 8,
};

enum backend_gamma_flags : uint32_t {
    BACKEND_GAMMA_NONE = 0,
    BACKEND_GAMMA_AUTO = 1,   // the gamma of the primary output's EDID
    BACKEND_GAMMA_MANUAL = 2, // the given value
};

enum fs_node : uint32_t {
    ZELVANDP_FSNODE_ROTMEM_SIZE = 0,
    ZELVANDP_FSNODE_ATU_STATUS = 1,
};

enum backend_query_type : int {
    BACKEND_QUERY_VRR_RANGE = 0,
};

struct backend_query_info {
    int type; // backend_query_type
    union {
        struct {
            uint32_t min;
            uint32_t max;
        } vfp; // vertical front porch range of variable refresh
    };
};

// Layer numbers are overlay slots of the fixture: 0-15 ordinary overlays, 16-23 XR
// viewport overlays; get_supported_formats also takes this for the writeback output.
inline constexpr int ZELVANDP_BACKEND_WRITEBACK_LAYER = -3;

struct zelvandp_kernel_test_backend {
    const char *(*get_device_name)(zelvandp_kernel_test_backend *be); // the bus id
    const char *(*get_module_name)(zelvandp_kernel_test_backend *be); // the DRM driver
    int (*get_sysfs)(zelvandp_kernel_test_backend *be, char *out);
    // A new array of the primary output's modes in `*out` (the caller frees it) and
    // their count, or negative.
    int (*get_modes)(zelvandp_kernel_test_backend *be, drm_mode_modeinfo **out);
    int (*set_mode)(zelvandp_kernel_test_backend *be, const drm_mode_modeinfo *mode,
                    bool en_coproc);
    // Writeback only; refresh 0 means 60 Hz.
    int (*offline_set_mode)(zelvandp_kernel_test_backend *be, int hdisplay, int vdisplay,
                            int vrefresh);
    // 0 valid mode, 1 no mode, -1 error.
    int (*get_current_mode)(zelvandp_kernel_test_backend *be, drm_mode_modeinfo *out);
    const array_u32 *(*get_supported_formats)(zelvandp_kernel_test_backend *be, int layer);
    // The overlay 0 AFBC fourccs (owned by the backend) and their count in `*n`.
    uint32_t *(*get_supported_afbc_formats)(zelvandp_kernel_test_backend *be, uint32_t *n);
    uint32_t (*get_n_layers)(zelvandp_kernel_test_backend *be);
    bool (*layer_supports_features)(zelvandp_kernel_test_backend *be, int layer, uint32_t mask);
    // Display-processor clock / pixel clock, 32.32 fixed point; 0 when unknown.
    uint64_t (*get_clock_ratio)(zelvandp_kernel_test_backend *be);
    // 0 switches the display on in its last mode, anything else off.
    int (*set_dpms)(zelvandp_kernel_test_backend *be, uint8_t dpms);
    int (*set_gamma)(zelvandp_kernel_test_backend *be, backend_gamma_flags flags, float value);
    // Until the n-th vblank from now: 0, -62 when the time-out passed, -1 on error.
    // A negative time-out waits without limit.
    int (*wait_vsync)(zelvandp_kernel_test_backend *be, unsigned n, int timeout_ms);
    int (*get_fsnode_path)(zelvandp_kernel_test_backend *be, fs_node node, size_t len, char *out);
    int (*disable_and_flush)(zelvandp_kernel_test_backend *be);
    int (*post_scene)(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                      backend_post_flags flags);
    bool (*format_supports_splitblk)(zelvandp_kernel_test_backend *be, uint32_t fourcc);
    int (*wait_for_writeback)(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                              int timeout_ms);
    // 0 when the fence signalled in time, -1 otherwise; any descriptor >= 0 is a fence.
    int (*wait_fence)(zelvandp_kernel_test_backend *be, int fence, int timeout_ms);
    int (*device_alloc)(zelvandp_kernel_test_backend *be, zelvandp_buffer *buffer);
    int (*device_alloc_exact)(zelvandp_kernel_test_backend *be, zelvandp_buffer *buffer);
    void (*device_free)(zelvandp_kernel_test_backend *be, zelvandp_buffer *buffer);
    void (*destroy)(zelvandp_kernel_test_backend *be);
    int (*get_layer_zpos_range)(zelvandp_kernel_test_backend *be, int layer, uint32_t *min,
                                uint32_t *max);
    int (*get_n_slaves)(zelvandp_kernel_test_backend *be);
    // Installs the listener (a null one removes an installed listener); it is called
    // until it is removed or the backend is destroyed.
    int (*set_event_listener)(zelvandp_kernel_test_backend *be, zelvandp_event_cb cb,
                              void *context);
    int (*event_control)(zelvandp_kernel_test_backend *be, uint32_t event_type, bool enable);
    int (*supports_features)(zelvandp_kernel_test_backend *be, uint32_t mask);
    int (*dump_register)(zelvandp_kernel_test_backend *be, FILE *stream);
    int (*query_info)(zelvandp_kernel_test_backend *be, backend_query_info *info);
    // The CRC words of the next frame after `fence` (negative: none), as 64-bit pairs;
    // `*n` is the capacity of `values` on entry and the count on return.
    int (*get_crc)(zelvandp_kernel_test_backend *be, int fence, uint64_t *values, uint32_t *n);
    kms_fixture *priv;
};

// The backend of display `device_alias` ("zelvandp%d"), or null.
zelvandp_kernel_test_backend *zelvandp_kernel_test_backend_create(const char *device_alias);
// The DRM descriptor of a KMS backend; -1 for any other table.
int zelvandp_kms_backend_get_fd(zelvandp_kernel_test_backend *be);
