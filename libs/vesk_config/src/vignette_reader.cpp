// The `vignette` element: a generated black layer, clear inside one or two circles.
#include "vesk_config_elements.h"

#include "zelvandp_pixel_format.h"
#include "zelvandp_test_common_vignette.h"

#include <cmath>
#include <cstdio>

namespace
{

// Upper limit for each side. The largest picture has 8192 * 8192 = 67108864 pixels, which still
// fits a 32-bit integer.
constexpr int MAX_VIGNETTE_SIZE = 8192;
// Centres far outside any buffer still draw the same picture; this keeps them ints.
constexpr float MAX_CENTRE = 1.0e6f;

} // namespace

// Checks all attributes and centres before allocating, so the early errors have nothing to
// release. On success the buffer holds the drawn picture and belongs to the caller; when drawing
// fails it is freed here.
int vesk_config_get_vignette(const zelvandp_allocator *allocator, const xmlNode *node,
                             zelvandp_buffer *buffer)
{
    int radius = 0, strength = 0, width = 0, height = 0;
    // All four attributes are required. Width and height must lie between 1 and the limit, while
    // radius and strength may be any int. The first failing result is returned: -1 for missing,
    // -22 for malformed or out of range.
    const int rets[] = {
        vesk_config_get_int_prop(node, "radius", &radius, INT32_MIN, INT32_MAX),
        vesk_config_get_int_prop(node, "strength", &strength, INT32_MIN, INT32_MAX),
        vesk_config_get_int_prop(node, "width", &width, 1, MAX_VIGNETTE_SIZE),
        vesk_config_get_int_prop(node, "height", &height, 1, MAX_VIGNETTE_SIZE),
    };
    for (int r : rets) {
        if (r != 0) {
            printf("fail to get prop value for vignette.\n");
            return r;
        }
    }
    int ox[2] = {-1, -1}, oy[2] = {-1, -1}, n_centres = 0;
    bool told = false;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!is_node_matched(c, "position")) {
            printf("invalid child node of vignette data node.\n");
            continue;
        }
        zelvandp_position pos = {};
        // The limit is tested before the casts below, because converting a float that does not fit
        // an int is undefined. Positions are read before they are counted, so a malformed third
        // position still fails the vignette although a good one would be ignored.
        if (vesk_config_get_pose_position(c, &pos) != 0 || std::fabs(pos.x) > MAX_CENTRE ||
            std::fabs(pos.y) > MAX_CENTRE) {
            printf("fail to get pose position for vignette.\n");
            return -1;
        }
        if (n_centres == 2) {
            if (!told)
                printf("Only support single or dual vignette.\n");
            // Further positions are skipped, and the message appears once however many there are.
            told = true;
            continue;
        }
        // The cast drops the fraction: 12.9 becomes 12 and -0.5 becomes 0.
        ox[n_centres] = static_cast<int>(pos.x);
        oy[n_centres] = static_cast<int>(pos.y);
        n_centres++;
    }
    if (n_centres == 0) {
        printf("Unable to create vignette.\n");
        return -1;
    }
    buffer_init(buffer, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                zelvandp_pixel_format_str_to_value("R8"), 0);
    buffer->n_planes = 0;
    const int ret = allocator->alloc(allocator, buffer, 64);
    if (ret != 0) {
        printf("failed to alloc buffer.\n");
        return ret;
    }
    // The region spans the whole buffer, so the drawing covers all of it and not just the circles.
    zelvandp_rect_t region = {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    int draw = 0;
    if (n_centres == 1) {
        draw = zelvandp_test_common_global_vignette(allocator, buffer, region, ox[0], oy[0], radius,
                                                    strength);
    } else {
        // The element has a single radius and strength, so both circles get the same values; only
        // their centres differ.
        int radii[2] = {radius, radius}, strengths[2] = {strength, strength};
        draw = zelvandp_test_common_dual_global_vignette(allocator, buffer, region, ox, oy, radii,
                                                         strengths);
    }
    // The drawing error is returned after the buffer is freed. The layer reader sets has_buffer
    // only on 0, so the layer does not claim the released buffer.
    if (draw != 0) {
        printf("vignette: drawing failed.\n");
        allocator->free(allocator, buffer);
    }
    return draw;
}
