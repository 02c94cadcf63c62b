// The scene player's XML scene configuration: scenes, displays and poses read from one
// file. The file is outside input: every reader either builds a valid record or
// refuses with a message naming the element.
#pragma once

#include <cstdint>

#include <libxml/tree.h>

#include "image_parser.h"
#include "zelvandp_allocator.h"
#include "zelvandp_scene.h"

struct zelvandp_pose_provider;

#define VESK_CONFIG_PATH_MAX 4096

#define ZELVANDP_CORE_ID(product, major, minor, status)                                         \
    (((product) << 16) | (((major) << 12) & 0xffff) | (((minor) * 16) & 0xff0) | ((status) & 15))
#define ZELVANDP_CORE_ID_PRODUCT_ID(id) ((id) >> 16)

struct vesk_config_reader {
    const zelvandp_allocator *allocator; // borrowed
    image_parser *iparser;               // owned
    uint32_t vesk_hw_id;                 // the `product` element's core id
    xmlDocPtr doc;
    xmlNodePtr root;
    int n_scenes;
    char image_dir[VESK_CONFIG_PATH_MAX];
    char vesk_dir[VESK_CONFIG_PATH_MAX];
    char vesk_path[VESK_CONFIG_PATH_MAX];
};

// A reader of the configuration at `vesk_path`, or none after a message. `hw_id`
// (optional) receives the core id; `image_dir` (optional, else ".") is searched for
// relative image names before the configuration's own directory.
vesk_config_reader *vesk_config_reader_create(const zelvandp_allocator *allocator,
                                              uint32_t *hw_id, const char *image_dir,
                                              const char *vesk_path);
// None is allowed.
void vesk_config_reader_destroy(vesk_config_reader *reader);

// The number of scenes, or -1 for no reader.
int vesk_config_reader_get_scene_num(vesk_config_reader *reader);
// Scene `scene_idx` with its layers (their image files read when `read_input_image`)
// and, when `read_output_image`, an output layer; its "name" into `name` when given.
zelvandp_scene *vesk_config_reader_get_scene(vesk_config_reader *reader, int scene_idx,
                                             bool read_input_image, bool read_output_image,
                                             char *name, int name_len);
void vesk_config_reader_free_scene(vesk_config_reader *reader, zelvandp_scene *scene);
// 0 and the scene's display (-1 = the default display); -1 for no reader or scene.
int vesk_config_reader_get_scene_display_id(vesk_config_reader *reader, int scene_idx,
                                            int *disp_id);
// The scene's dump overrides, each changed only when present: 0 when all three are
// given, -1 when some are missing, -22 for no reader, no such scene or a bad value.
int vesk_config_reader_get_output_prop(vesk_config_reader *reader, int scene_idx,
                                       int *image_type, uint32_t *format, char *fname,
                                       int fname_len);
// Fills up to two zeroed display records: 0, or -1 (a display described twice or a
// malformed display).
int vesk_config_reader_get_display(vesk_config_reader *reader, int n_disp,
                                   zelvandp_display_info *disp_info);
// Frees and clears the coefficient blocks of a display record's viewports.
void vesk_config_free_display_info(zelvandp_display_info *info);
// A started pose provider over the first `xr_sensor` element's records, or none.
zelvandp_pose_provider *vesk_config_reader_get_sensor_data_provider(vesk_config_reader *reader);
