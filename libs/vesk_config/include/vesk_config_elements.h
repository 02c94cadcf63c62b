// Element access and the readers of the configuration's leaf elements. Results: 0 (or
// a found-mask), -1 for a missing required part, -22 for a value that is malformed or
// out of range; each refusal prints one line naming the element.
#pragma once

#include <cstdint>

#include <libxml/tree.h>

#include "vesk_config_reader.h"

enum vesk_rect_dimension {
    VESK_RECT_TOP = 1,
    VESK_RECT_LEFT = 2,
    VESK_RECT_WIDTH = 4,
    VESK_RECT_HEIGHT = 8,
    VESK_RECT_RIGHT = 16,
    VESK_RECT_BOTTOM = 32,
};

// Children, in document order, that are elements named `name`.
bool is_node_matched(const xmlNode *node, const char *name);
int vesk_config_count_children(const xmlNode *parent, const char *name);
xmlNode *vesk_config_get_child_by_idx(const xmlNode *parent, const char *name, int idx);
xmlNode *vesk_config_get_child_by_prop(const xmlNode *parent, const char *name,
                                       const char *value);

bool is_prop_vstr_equal(const xmlNode *node, const char *attribute, const char *text);
// -1 when absent; -22 when longer than n - 1 characters; else copied, 0.
int vesk_config_get_prop_vstr(const xmlNode *node, const char *attribute, char *buffer, int n);

// Numbers as scanf reads them: the number at the start of the text, a trailing part
// read past with a warning line. `format` is "%d" (int), "%x" (unsigned), "%f" (float)
// or "%lf" (double); -1 when the attribute (or the content) is absent, else 0 whatever
// the scan gives: text that does not scan leaves the target as it was. -22 for
// another format.
int vesk_config_get_numeric_prop_value(const xmlNode *node, const char *attribute,
                                       const char *format, void *target);
int vesk_config_get_content_value(const xmlNode *node, const char *format, void *target);

// Typed numbers, read the same way: the text must start with a number that lies in
// [lo, hi]: 0, -1 absent, -22 otherwise.
int vesk_config_get_int_prop(const xmlNode *node, const char *attribute, int *target,
                             int lo, int hi);
int vesk_config_get_hex_prop(const xmlNode *node, const char *attribute, uint32_t *target,
                             uint32_t hi);
int vesk_config_get_float_prop(const xmlNode *node, const char *attribute, float *target);
int vesk_config_get_double_prop(const xmlNode *node, const char *attribute, double *target);
// The element's text as a float: 0, -1 without content, -22 when no number starts it.
int vesk_config_get_content_float(const xmlNode *node, float *target);

// The node's "value" in the table named by its "name" (unknown text: the default).
int vesk_config_get_enum(const xmlNode *node);
// -1 when absent (out unchanged); else out = the value in `table`, 0.
int vesk_config_get_enum_prop(const xmlNode *node, const char *attribute, const char *table,
                              int *out);
// As above for tables of targets and indices: one keyword only (-22 for a '|').
int vesk_config_get_keyword_prop(const xmlNode *node, const char *attribute, const char *table,
                                 int *out);

int vesk_config_read_image_fdata(vesk_config_reader *reader, const xmlNode *node, bool output,
                                 zelvandp_buffer *buffer);
// The image type named by `attribute` (refusing unknown names): 0, -1 absent, -22.
int vesk_config_get_image_type(const xmlNode *node, const char *attribute, int *type);
// The fourcc named by `attribute`: 0, -1 absent, -22 longer than 4 characters.
int vesk_config_get_format_prop(const xmlNode *node, const char *attribute, uint32_t *format);

int vesk_config_get_image(const xmlNode *node, zelvandp_buffer *buffer);
int vesk_config_get_afbc(const xmlNode *node, zelvandp_buffer *buffer);
// The mask of the attributes found, or -22.
int vesk_config_get_rect(const xmlNode *node, zelvandp_rect_t *rect);
int vesk_config_get_compositor(const xmlNode *node, zelvandp_layer *layer);
void vesk_config_fixup_rectangles(zelvandp_layer *layer, int src_mask, int disp_mask);
int vesk_config_get_vignette(const zelvandp_allocator *allocator, const xmlNode *node,
                             zelvandp_buffer *buffer);
int vesk_config_get_pose_position(const xmlNode *node, zelvandp_position *pos);
int vesk_config_get_pose_quaternion(const xmlNode *node, zelvandp_quaternion *quat);
int vesk_config_get_sensor_data(const xmlNode *node, zelvandp_sensor_data *record);
int vesk_config_get_matrix_float_4x4(const xmlNode *node, float *matrix);
int vesk_config_get_viewport(const xmlNode *node, zelvandp_viewport_info *viewport_info);
int vesk_config_get_viewport_gdc(const xmlNode *node, zelvandp_viewport_info *viewport_info);
int vesk_config_get_static_spline_coeff(const xmlNode *node, zelvandp_viewport_info *info);
int vesk_config_get_dynamic_spline_coeff(const xmlNode *node, zelvandp_viewport_info *info);
// Frees and clears the three coefficient blocks of a viewport.
void vesk_config_free_gdc(zelvandp_viewport_info *info);

// The element's name for messages.
const char *vesk_config_node_name(const xmlNode *node);
