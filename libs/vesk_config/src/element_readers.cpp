// Readers of the leaf elements: images and their planes, AFBC, rectangles,
// compositor hints, poses and matrices.
#include "vesk_config_elements.h"

#include "zelvandp_enum.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// Inclusive limit for an image's width and height, which must also be at least 1.
constexpr int MAX_IMAGE_SIZE = 16384;

// The first of `names` that `node` carries, or -1.
int first_present(const xmlNode *node, const char *const *names, int n)
{
    for (int i = 0; i < n; i++)
        if (xmlHasProp(node, reinterpret_cast<const xmlChar *>(names[i])))
            return i;
    return -1;
}

// Each numeric child supplies one field. When it carries several of the names, the first in the
// order of the fields array wins and the others are not read.
int read_plane(const xmlNode *node, zelvandp_color_plane_t *plane)
{
    static const char *const fields[] = {"offset", "pitch", "pgsz", "size"};
    // Runs parallel to fields: the index found by first_present selects both the attribute name
    // and its target, so the two arrays must keep the same order.
    uint32_t *targets[] = {&plane->offset, &plane->pitch, &plane->pgsz, &plane->size};
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!is_node_matched(c, "numeric")) {
            printf("unknown child node of image_plane.\n");
            continue;
        }
        const int f = first_present(c, fields, 4);
        if (f < 0) {
            printf("unknown plane->numeric.\n");
            continue;
        }
        // The value is read as an int limited to 0..INT_MAX, which rules out negative text before
        // the cast to the unsigned field.
        int v = 0;
        if (vesk_config_get_int_prop(c, fields[f], &v, 0, INT_MAX) != 0)
            return -22;
        *targets[f] = static_cast<uint32_t>(v);
    }
    return 0;
}

// Bit i of seen records that plane i has been described. The caller starts it at 0 for each image
// and passes the same mask for all of that image's planes.
int read_image_plane(const xmlNode *node, zelvandp_buffer *buffer, unsigned *seen)
{
    int index = 0;
    // The range keeps both the shift and the access to buffer->planes within bounds.
    const int ret = vesk_config_get_int_prop(node, "index", &index, 0, ZELVANDP_MAX_PLANES - 1);
    if (ret == -1)
        return 0; // a plane without index describes nothing
    if (ret != 0)
        return ret;
    if (*seen & (1u << index)) {
        printf("image: plane %d is described twice.\n", index);
        return -22;
    }
    *seen |= 1u << index;
    // The count follows the highest index, not the number of elements, so planes may come in any
    // order: index 2 followed by index 0 gives n_planes 3 after both.
    if (buffer->n_planes < static_cast<uint32_t>(index) + 1)
        buffer->n_planes = static_cast<uint32_t>(index) + 1;
    return read_plane(node, &buffer->planes[index]);
}

// Reads n floats into parallel arrays of names and targets. A malformed number always stops the
// reading; a missing one stops it only when required is set, and otherwise the target keeps its
// value. Targets filled before a stop stay written.
int read_xyz(const xmlNode *node, const char *const *names, float *const *targets, int n,
             bool required)
{
    for (int i = 0; i < n; i++) {
        const int ret = vesk_config_get_float_prop(node, names[i], targets[i]);
        if (ret == -22 || (ret == -1 && required))
            return ret;
    }
    return 0;
}

} // namespace

int vesk_config_get_image(const xmlNode *node, zelvandp_buffer *buffer)
{
    // Only a malformed format is refused here; an absent one (-1) is accepted and the children are
    // still read.
    if (vesk_config_get_format_prop(node, "format", &buffer->format) == -22)
        return -22;
    unsigned planes_seen = 0;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        int ret = 0;
        if (is_node_matched(c, "numeric")) {
            int v = 0;
            // The chain tries height only when width is absent (-1). A width of 0 gives -22, which
            // skips both later branches and is returned below. An element with both attributes
            // sets the width alone.
            if ((ret = vesk_config_get_int_prop(c, "width", &v, 1, MAX_IMAGE_SIZE)) == 0)
                buffer->width = static_cast<uint32_t>(v);
            else if (ret == -1 &&
                     (ret = vesk_config_get_int_prop(c, "height", &v, 1, MAX_IMAGE_SIZE)) == 0)
                buffer->height = static_cast<uint32_t>(v);
            else if (ret == -1) {
                printf("unknown image->numeric.\n");
                // Clears the -1 left by the two lookups, so an unknown numeric is reported without
                // ending the image.
                ret = 0;
            }
        } else if (is_node_matched(c, "afbc")) {
            ret = vesk_config_get_afbc(c, buffer);
        } else if (is_node_matched(c, "plane")) {
            ret = read_image_plane(c, buffer, &planes_seen);
        } else if (is_prop_vstr_equal(c, "name", "gamma")) {
            // Gamma and gamut are recognised by their name attribute, not by the element name, so
            // these tests come after those for numeric, afbc and plane.
            buffer->data_space.gamma = static_cast<uint8_t>(vesk_config_get_enum(c));
        } else if (is_prop_vstr_equal(c, "name", "gamut")) {
            buffer->data_space.gamut = static_cast<uint8_t>(vesk_config_get_enum(c));
        } else {
            printf("unknown child node of image.\n");
        }
        if (ret != 0)
            return ret;
    }
    return 0;
}

int vesk_config_get_afbc(const xmlNode *node, zelvandp_buffer *buffer)
{
    // The presence of the element is enough to mark the buffer as AFBC, even without children.
    // Hints are then added with OR, so their order and repetition do not matter.
    buffer->flags |= ZELVANDP_BUFFER_FLAG_AFBC;
    static const struct {
        const char *name;
        uint32_t flag;
    } hints[] = {
        {"wideblk", ZELVANDP_BUFFER_FLAG_WIDEBLK},
        {"splitblk", ZELVANDP_BUFFER_FLAG_SPLITBLK},
        {"ytr", ZELVANDP_BUFFER_FLAG_YTR},
        {"sparse_mode", ZELVANDP_BUFFER_FLAG_SPARSE},
    };
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (is_node_matched(c, "usage_hint")) {
            bool known = false;
            for (const auto &h : hints) {
                if (is_prop_vstr_equal(c, "name", h.name)) {
                    buffer->flags |= h.flag;
                    known = true;
                }
            }
            if (!known)
                printf("unknown plane->usage_flags.\n");
        } else if (is_node_matched(c, "rect")) {
            // The table is built on each pass because its pointers refer to this call's buffer.
            struct {
                const char *name;
                uint16_t *field;
            } sides[] = {
                {"left", &buffer->afbc_crop.left},
                {"top", &buffer->afbc_crop.top},
                {"right", &buffer->afbc_crop.right},
                {"bottom", &buffer->afbc_crop.bottom},
            };
            for (const auto &s : sides) {
                int v = 0;
                // The limit matches the 16-bit fields, so the cast below loses nothing. A missing
                // side leaves its field as it was.
                const int ret = vesk_config_get_int_prop(c, s.name, &v, 0, UINT16_MAX);
                if (ret == -22)
                    return ret;
                if (ret == 0)
                    *s.field = static_cast<uint16_t>(v);
            }
        } else {
            printf("unknown child node: %s in afbc.\n", vesk_config_node_name(c));
        }
    }
    return 0;
}

// Each side found is stored and adds its bit; a missing side leaves both field and mask alone.
// Left and width alone give 2 | 4 = 6, and no sides give 0. A malformed side returns -22 at once,
// so callers must test for a negative result before using the bits.
int vesk_config_get_rect(const xmlNode *node, zelvandp_rect_t *rect)
{
    int mask = 0, v = 0, ret = 0;
    // Positions may be negative, whereas width and height below start at 0 because they are stored
    // unsigned.
    if ((ret = vesk_config_get_int_prop(node, "left", &v, INT_MIN, INT_MAX)) == 0) {
        rect->x = v;
        mask |= VESK_RECT_LEFT;
    }
    if (ret == -22)
        return ret;
    if ((ret = vesk_config_get_int_prop(node, "top", &v, INT_MIN, INT_MAX)) == 0) {
        rect->y = v;
        mask |= VESK_RECT_TOP;
    }
    if (ret == -22)
        return ret;
    if ((ret = vesk_config_get_int_prop(node, "width", &v, 0, INT_MAX)) == 0) {
        rect->w = static_cast<uint32_t>(v);
        mask |= VESK_RECT_WIDTH;
    }
    if (ret == -22)
        return ret;
    if ((ret = vesk_config_get_int_prop(node, "height", &v, 0, INT_MAX)) == 0) {
        rect->h = static_cast<uint32_t>(v);
        mask |= VESK_RECT_HEIGHT;
    }
    if (ret == -22)
        return ret;
    return mask;
}

// Hints only switch flags on; none is cleared here, so the layer must arrive with its flags
// initialised. Several hints can be combined, one per usage_hint element. Unknown hints are
// reported and the result is still 0.
int vesk_config_get_compositor(const xmlNode *node, zelvandp_layer *layer)
{
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!is_node_matched(c, "usage_hint")) {
            printf("unknown compositor node.\n");
            continue;
        }
        if (is_prop_vstr_equal(c, "name", "cursor"))
            layer->is_cursor = true;
        else if (is_prop_vstr_equal(c, "name", "background"))
            layer->is_background = true;
        else if (is_prop_vstr_equal(c, "name", "skip"))
            layer->is_skip = true;
        else if (is_prop_vstr_equal(c, "name", "sideband"))
            layer->is_sideband = true;
        else if (is_prop_vstr_equal(c, "name", "fb_target"))
            layer->is_fb_target = true;
        else
            printf("unknown compositor->usage_hint.\n");
    }
    return 0;
}

// Fills in the sizes whose bits are missing from the masks of vesk_config_get_rect. The buffer's
// width and height must be known beforehand. Positions are not touched.
void vesk_config_fixup_rectangles(zelvandp_layer *layer, int src_mask, int disp_mask)
{
    const bool rotated = layer->transform & 1; // 90 or 270 degrees
    // The source crop is completed first because the display size is derived from it. With a
    // 1920x1080 buffer, empty masks and a rotated layer, the crop becomes 1920x1080 and the
    // display rectangle 1080x1920.
    if (!(src_mask & VESK_RECT_WIDTH))
        layer->source_crop.w = layer->buffer.width;
    if (!(src_mask & VESK_RECT_HEIGHT))
        layer->source_crop.h = layer->buffer.height;
    if (!(disp_mask & VESK_RECT_WIDTH))
        layer->display_rect.w = rotated ? layer->source_crop.h : layer->source_crop.w;
    if (!(disp_mask & VESK_RECT_HEIGHT))
        layer->display_rect.h = rotated ? layer->source_crop.w : layer->source_crop.h;
}

// All three coordinates are required, and a missing node counts as a missing part (-1).
int vesk_config_get_pose_position(const xmlNode *node, zelvandp_position *pos)
{
    static const char *const names[] = {"x", "y", "z"};
    float *const targets[] = {&pos->x, &pos->y, &pos->z};
    const int ret = node ? read_xyz(node, names, targets, 3, true) : -1;
    if (ret != 0)
        printf("invalid position node.\n");
    return ret;
}

int vesk_config_get_pose_quaternion(const xmlNode *node, zelvandp_quaternion *quat)
{
    if (!node) {
        printf("invalid quaternion node.\n");
        return -1;
    }
    static const char *const names[] = {"x", "y", "z", "w"};
    float *const targets[] = {&quat->x, &quat->y, &quat->z, &quat->w};
    // Unlike the position, single components may be absent and then keep the value already in
    // quat; only malformed numbers are refused.
    return read_xyz(node, names, targets, 4, false);
}

// Later children of the same kind overwrite earlier ones. A numeric without time-duration falls
// through to the message and is ignored.
int vesk_config_get_sensor_data(const xmlNode *node, zelvandp_sensor_data *record)
{
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        int ret = 0;
        if (is_node_matched(c, "numeric") &&
            xmlHasProp(c, reinterpret_cast<const xmlChar *>("time-duration"))) {
            int ms = 0;
            // A record's duration also bounds how long stopping the posting takes.
            ret = vesk_config_get_int_prop(c, "time-duration", &ms, 0, 1000);
            // Stored before ret is checked; a refused duration still fails the whole record just
            // below.
            record->timestamp = static_cast<uint32_t>(ms);
        } else if (is_node_matched(c, "quaternion")) {
            ret = vesk_config_get_pose_quaternion(c, &record->quat);
        } else if (is_node_matched(c, "position")) {
            ret = vesk_config_get_pose_position(c, &record->pos);
        } else {
            printf("invalid child node of sensor data node.\n");
        }
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Coefficients are stored in document order, the first in matrix[0]. A failure leaves those
// already read in place.
int vesk_config_get_matrix_float_4x4(const xmlNode *node, float *matrix)
{
    int n = 0;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        // The n == 16 test comes before the write, so a seventeenth coefficient is refused instead
        // of being written past the array. Unlike in most readers here, an unknown child is an
        // error too, not just a message.
        if (!is_node_matched(c, "coeff") || n == 16) {
            printf("unknown xr-display->viewport->matrix->coeff.\n");
            return -1;
        }
        const int ret = vesk_config_get_content_float(c, &matrix[n]);
        if (ret == -1)
            printf("wrong content value of coeff node.\n");
        if (ret != 0)
            return ret;
        n++;
    }
    return 0;
}
