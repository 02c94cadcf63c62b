// The scene player's command line: the configuration it fills, its validation and
// print-out, the -l listing, and the records a run is made of.
#pragma once

#include <cstdint>

#include "vesk_backend.h"
#include "zelvandp_scene.h"

struct vesk_config_reader;
struct image_parser;

// Every field is as the command line gave it; strings point into argv or are the
// defaults, `images` is a copied array of argv pointers.
struct config_t {
    int simple_enable;
    int width;
    int height;
    int refresh; // Hz; 0 = not given
    int offline;
    int delay; // seconds after each frame
    int preload;
    int poweroff;
    int loop;
    int display; // 0 or 1
    int calculate_mode;
    vesk_backend_gamma_setting gamma;
    const char *backend;
    const char *importer;
    const char *exporter;
    const char *config;
    const char *dump_path; // dumping is on when set
    const char *dpu_number;
    int n_images;
    char **images;
    uint32_t format; // fourcc forced on imported images; 0 = none
    int reg_enable;
    int dump_width; // 0 = the display's size
    int dump_height;
    const char *keyboard_node; // null = no keyboard
};

// The one configuration of the program.
extern config_t config;

// Defaults of unset strings.
inline constexpr char VESK_DEFAULT_BACKEND[] = "KMS";
inline constexpr char VESK_DEFAULT_IMAGE_MODULE[] = "TGA";
inline constexpr char VESK_DEFAULT_DPU[] = "dpu2";
inline constexpr char VESK_DEFAULT_KEYBOARD[] = "/dev/input/event0";

// The scene source of a run.
struct config_instance_t {
    vesk_config_reader *vesk_reader; // none in simple mode
    uint32_t n_frames;
    uint32_t image_type; // the simple-mode importer
    char **images;
};

// One display of a run.
struct zelvandp_display_ctrl {
    zelvandp_display_info display_info;
    int gamma; // vesk_backend_gamma_setting
    int dump_type;
    int dump_width;
    int dump_height;
    bool valid; // the display takes part in the run
};

struct run_config_t {
    config_instance_t cfg;
    vesk_backend_interface *backend;
    vesk_backend_context *backend_ctx;
    int default_display;
    zelvandp_display_ctrl disp_ctrl[2];
    int reg_dump;
    const char *dump_path;
    zelvandp_allocator *allocator;
    image_parser *iparser;
    uint32_t format;
    int delay;
    int preload;
    int loop;
};

// 0 run, 1 error, help or version (exit status 1), 2 listing (exit status 0).
int parse_command_line(int argc, char **argv);
// Unset strings get their defaults.
void fill_config_defaults();
void print_version(const char *argv0);
void print_usage(const char *argv0);
// The backend of that exact name, or null.
vesk_backend_interface *main_backend_find(const char *name);
// 0, or -1 after every failed check printed its message.
int validate_config();
void dump_config();
// The -l listing of backends and their displays' modes.
void dump_info(vesk_backend_module_list *module_list);

// The dump size of a display: -W and -H when both were given, else the display's
// own (final) size. Called whenever the display's size is set.
void vesk_display_ctrl_set_dump_size(zelvandp_display_ctrl *ctrl);
