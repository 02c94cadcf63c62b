// The scene player's display backends: a named table of fourteen operations over an
// opaque context, the list of backends, and the gamma settings.
#pragma once

#include <cstdint>

#include <drm_mode.h>

struct zelvandp_allocator;
struct zelvandp_scene;
struct vesk_backend_context; // each backend's own

enum vesk_backend_gamma_setting : int {
    VESK_BACKEND_GAMMA_AUTO = 0,
    VESK_BACKEND_GAMMA_NONE = 1,
};

enum vesk_backend_blank_state : int {
    VESK_BACKEND_BLANK = 0,
    VESK_BACKEND_UNBLANK = 1,
};

// One heap copy of a 68-byte drm_mode_modeinfo.
typedef drm_mode_modeinfo *vesk_backend_mode_blob;

struct vesk_backend_mode {
    int xres;
    int yres;
    int refresh;
    vesk_backend_mode_blob mode;
};

// Owned by whoever received it; released with destroy_modelist.
struct vesk_backend_modelist {
    int n_modes;
    vesk_backend_mode *modes;
};

struct vesk_backend_interface {
    char name[255];
    vesk_backend_context *(*init_backend)();
    void (*destroy_backend)(vesk_backend_context *ctx);
    zelvandp_allocator *(*get_memory_interface)(vesk_backend_context *ctx);
    int (*num_displays)(vesk_backend_context *ctx);
    vesk_backend_modelist *(*get_modelist)(vesk_backend_context *ctx, int display);
    vesk_backend_modelist *(*calculate_mode)(vesk_backend_context *ctx, int width, int height,
                                             int refresh);
    void (*destroy_modelist)(vesk_backend_context *ctx, vesk_backend_modelist *list);
    int (*mode_set)(vesk_backend_context *ctx, int display, vesk_backend_mode_blob mode,
                    bool en_coproc);
    int (*offline_mode_set)(vesk_backend_context *ctx, int display, int width, int height,
                            int refresh);
    int (*scene_set)(vesk_backend_context *ctx, int display, zelvandp_scene *scene);
    int (*blank)(vesk_backend_context *ctx, int display, vesk_backend_blank_state state);
    int (*fence_wait)(vesk_backend_context *ctx, int fence, int timeout_ms);
    // Null: the backend has no gamma control.
    int (*set_gamma)(vesk_backend_context *ctx, int display, vesk_backend_gamma_setting gamma);
    // Null: the backend writes no register files.
    int (*register_dump)(vesk_backend_context *ctx, const char *folder, int frame);
};

struct vesk_backend {
    int n_backends;
    vesk_backend_interface **backends;
};
typedef vesk_backend vesk_backend_module_list;

// Built on first use, kept until exit; null only when memory runs out.
vesk_backend_module_list *vesk_backend_get_module_list();
// "auto" or "none", exactly: 0; anything else -1 with `out` untouched.
int vesk_backend_parse_gamma(const char *text, vesk_backend_gamma_setting *out);
const char *vesk_backend_gamma_string(vesk_backend_gamma_setting setting);

// The KMS backend's table.
vesk_backend_interface *kms_get_interface();
