// Scenes and what they hold: layers, XR layers, smart-layer and HDR data, the output.
#include "vesk_config_elements.h"

#include "zelvandp_enum.h"
#include "zelvandp_scene_alloc.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace
{

// Overlay indices the keyword tables can name: -2 unsupported, -1 numbered later,
// then the planes of two displays and the XR viewports.
constexpr int MIN_OVERLAY = -2;
constexpr int MAX_OVERLAY = 23;

// The table that maps target keywords to overlay indices is picked by the product id found in the
// reader's hardware id, so the same target text can give a different index on different hardware.
const char *overlay_table(const vesk_config_reader *reader)
{
    return zelvandp_enum_value_to_str("product_id",
                                      static_cast<int>(ZELVANDP_CORE_ID_PRODUCT_ID(reader->vesk_hw_id)));
}

// Range check shared by plain and XR layers. Both limits are allowed: -2 and 23 pass, 24 is
// reported and gives -22. The readers here use -22 for a value that is present but refused, and
// mostly -1 for one that is absent.
int check_overlay(const xmlNode *node, const char *target, int overlay)
{
    if (overlay < MIN_OVERLAY || overlay > MAX_OVERLAY) {
        printf("%s: target %s names no overlay (%d).\n", vesk_config_node_name(node), target,
               overlay);
        return -22;
    }
    return 0;
}

// A layer may leave out its target. The missing attribute (-1) then becomes overlay -1 and
// success, while a malformed or out-of-range target stays an error and stops the layer.
int read_overlay(const vesk_config_reader *reader, const xmlNode *node, int *overlay)
{
    const int ret = vesk_config_get_keyword_prop(node, "target", overlay_table(reader), overlay);
    if (ret == -1) {
        *overlay = -1;
        return 0;
    }
    return ret == 0 ? check_overlay(node, "", *overlay) : ret;
}

// Reads one rectangle into the layer and hands its mask back through the pointer that belongs to
// the name. An unknown name is reported but is no error and leaves both masks alone. A negative
// mask is an error code and is passed on.
int read_layer_rect(const xmlNode *c, zelvandp_layer *layer, int *src_mask, int *disp_mask)
{
    int mask = 0;
    if (is_prop_vstr_equal(c, "name", "source_crop"))
        mask = *src_mask = vesk_config_get_rect(c, &layer->source_crop);
    else if (is_prop_vstr_equal(c, "name", "display_rect"))
        mask = *disp_mask = vesk_config_get_rect(c, &layer->display_rect);
    else
        printf("unknown layer rect node.\n");
    return mask < 0 ? mask : 0;
}

// Finds the field whose row carries the element's name attribute and stores the looked-up value
// there. vesk_config_get_enum uses the same name to choose its keyword table, so a new row needs a
// name that is both the attribute text and a table name.
void read_layer_enum(const xmlNode *c, zelvandp_layer *layer)
{
    static const struct {
        const char *name;
        uint32_t zelvandp_layer::*field;
    } enums[] = {
        {"transform", &zelvandp_layer::transform},
        {"blending", &zelvandp_layer::blending},
        {"dst_gamma", &zelvandp_layer::dst_gamma},
        {"dst_gamut", &zelvandp_layer::dst_gamut},
    };
    for (const auto &e : enums) {
        if (is_prop_vstr_equal(c, "name", e.name)) {
            layer->*e.field = static_cast<uint32_t>(vesk_config_get_enum(c));
            return;
        }
    }
    printf("unknown layer enum node.\n");
}

// Works like read_layer_enum, but for switches. Just the exact text "on" sets the field; another
// value or a missing value attribute sets it to false, so naming a feature without a value turns
// it off.
void read_layer_feature(const xmlNode *c, zelvandp_layer *layer)
{
    static const struct {
        const char *name;
        bool zelvandp_layer::*field;
    } features[] = {
        {"image_enhancement", &zelvandp_layer::en_image_enh},
        {"layer_split", &zelvandp_layer::en_layer_split},
        {"aeu_enable", &zelvandp_layer::en_aeu},
    };
    for (const auto &f : features) {
        if (is_prop_vstr_equal(c, "name", f.name)) {
            layer->*f.field = is_prop_vstr_equal(c, "value", "on");
            return;
        }
    }
    printf("unknown layer feature node.\n");
}

// The matrix name decides the layer type: projection gives 1, quad gives 2. Another name is
// reported and skipped with 0, leaving type and matrix as they were, whereas a matrix that cannot
// be read fails the whole layer.
int read_vp_matrix(const xmlNode *c, zelvandp_layer *layer)
{
    if (is_prop_vstr_equal(c, "name", "projection"))
        layer->layer_type = 1;
    else if (is_prop_vstr_equal(c, "name", "quad"))
        layer->layer_type = 2;
    else {
        printf("tranform matrix name in layer is not right");
        return 0;
    }
    return vesk_config_get_matrix_float_4x4(c, layer->transform_matrix);
}

// Reads the children of a layer or vp_layer element, in whatever order they stand. The loop
// gathers rectangles, options and the image description; loading the pixels and completing the
// rectangles wait until the loop is over. Unknown children are reported for plain layers and
// passed over silently for viewport layers. The first non-zero result ends the read and leaves the
// layer partly filled for the caller to discard.
int vesk_config_get_layer_node(vesk_config_reader *reader, const xmlNode *node,
                               zelvandp_layer *layer, bool read_fdata, bool is_vp_layer)
{
    int src_mask = 0, disp_mask = 0;
    const xmlNode *image = nullptr;
    bool has_content = false;
    for (const xmlNode *c = node->children; c; c = c->next) {
        // Text between the tags and XML comments are siblings of the elements too; without this
        // test they would be reported as unknown children.
        if (c->type != XML_ELEMENT_NODE)
            continue;
        int ret = 0;
        if (is_node_matched(c, "rect")) {
            ret = read_layer_rect(c, layer, &src_mask, &disp_mask);
        } else if (is_node_matched(c, "enum")) {
            read_layer_enum(c, layer);
        } else if (is_node_matched(c, "feature")) {
            read_layer_feature(c, layer);
        } else if (is_node_matched(c, "compositor")) {
            ret = vesk_config_get_compositor(c, layer);
        } else if (is_node_matched(c, "image") || is_node_matched(c, "vignette")) {
            // Image and vignette both fill layer->buffer, so the first one wins and later ones are
            // reported and skipped. The flag is set before the content is read.
            if (has_content) {
                printf("Only one image node or vignette node can be supported in a layer node\n");
                continue;
            }
            has_content = true;
            if (is_node_matched(c, "image")) {
                // The loader is checked when the file is read.
                ret = vesk_config_get_image(c, &layer->buffer);
                image = c;
            } else {
                // A vignette is drawn at once, even when read_fdata is false, because there is no
                // file to load later. has_buffer is set here for that reason, while an image gets
                // it after the loop. The blending set here can still be replaced by a blending
                // enum that follows in the same layer.
                ret = vesk_config_get_vignette(reader->allocator, c, &layer->buffer);
                if (ret == 0) {
                    layer->has_buffer = true;
                    layer->blending = 1;
                }
            }
        } else if (!is_vp_layer) {
            printf("unknown child node: %s. in layer.\n", vesk_config_node_name(c));
        } else if (is_node_matched(c, "matrix")) {
            ret = read_vp_matrix(c, layer);
        }
        if (ret != 0)
            return ret;
    }
    // The image file is loaded unless the layer is a framebuffer target with a negative overlay
    // index. With is_fb_target set and overlay_idx -1, the description is kept but no pixels are
    // read and has_buffer is left alone. overlay_idx must therefore be settled before this point.
    if (!(layer->is_fb_target && layer->overlay_idx < 0) && read_fdata && image) {
        const int ret = vesk_config_read_image_fdata(reader, image, false, &layer->buffer);
        layer->has_buffer = ret == 0;
        if (ret != 0) {
            printf("%s: read Image file data failed.\n", "vesk_config_get_layer_node");
            return ret;
        }
    }
    // Has to come last: a rect element may stand before the image element, and the default
    // rectangles depend on the buffer size. A mask still at 0 means that no rectangle of that kind
    // was read.
    vesk_config_fixup_rectangles(layer, src_mask, disp_mask);
    return 0;
}

// Works on copies that start from the layer's present values, so an absent attribute keeps the
// default, and a bad alpha does not leave a new zpos behind. Alpha is hexadecimal and limited to
// 0xff, which makes the narrowing cast lossless: "80" is stored as 128.
int read_zpos_alpha(const xmlNode *node, zelvandp_layer *layer)
{
    int zpos = layer->zpos;
    uint32_t alpha = layer->plane_alpha;
    if (vesk_config_get_int_prop(node, "zpos", &zpos, -1, INT_MAX) == -22 ||
        vesk_config_get_hex_prop(node, "alpha", &alpha, 0xff) == -22)
        return -22;
    layer->zpos = zpos;
    layer->plane_alpha = static_cast<uint8_t>(alpha);
    return 0;
}

// Reads a plain layer in three steps, each run only if the one before succeeded. The overlay comes
// first because vesk_config_get_layer_node looks at overlay_idx when it decides whether to load
// the image.
int vesk_config_get_layer(vesk_config_reader *reader, const xmlNode *node, zelvandp_layer *layer,
                          bool read_fdata)
{
    int ret = read_overlay(reader, node, &layer->overlay_idx);
    layer->layer_type = 0;
    if (ret == 0)
        ret = read_zpos_alpha(node, layer);
    if (ret == 0)
        ret = vesk_config_get_layer_node(reader, node, layer, read_fdata, false);
    if (ret != 0)
        printf("Func %s parse node: %s failed.\n", "vesk_config_get_layer",
               vesk_config_node_name(node));
    return ret;
}

// Reads an xr_layer in two passes. The first collects the blending and finds the body of each
// viewport; the second reads the bodies by rising viewport number. Two passes are needed because
// the right eye's handling depends on the complete mode mask and on the left eye's size. mode must
// be 0 on entry, since the second pass expects a body for each bit that is set.
int vesk_config_get_xr_layer(vesk_config_reader *reader, const xmlNode *node,
                             zelvandp_xr_layer *xr_layer, bool read_fdata)
{
    char target[128];
    const int has_target = vesk_config_get_prop_vstr(node, "target", target, sizeof(target));
    // Unlike a plain layer, an XR layer cannot do without a target, because the viewport overlay
    // names are built from it. The message here covers the missing attribute;
    // vesk_config_get_prop_vstr has already reported one that is too long.
    if (has_target != 0) {
        if (has_target == -1)
            printf("Get target failed.\n");
        return has_target;
    }
    // A scratch layer that carries the defaults, zpos -1 and opaque alpha, through
    // read_zpos_alpha. The results are copied into each viewport layer below.
    zelvandp_layer shape = {};
    shape.zpos = -1;
    shape.plane_alpha = 255;
    if (read_zpos_alpha(node, &shape) != 0)
        return -22;
    uint32_t blending = 0;
    const xmlNode *bodies[VP_NUM] = {};
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (is_node_matched(c, "enum")) {
            if (is_prop_vstr_equal(c, "name", "blending"))
                blending = static_cast<uint32_t>(vesk_config_get_enum(c));
            else
                printf("Unknown layer enum node.\n");
        } else if (is_node_matched(c, "vp_layer")) {
            int v = 0;
            const int ret = vesk_config_get_keyword_prop(c, "name", "vp_id", &v);
            if (ret != 0) {
                if (ret == -1)
                    printf("Get vp_id failed.\n");
                return ret;
            }
            // v is used as a shift count and as an index into bodies and vp_layer, so it must be
            // checked before either use.
            if (v < 0 || v >= VP_NUM) {
                printf("vp_layer: no viewport %d.\n", v);
                return -22;
            }
            // One bit per viewport: viewports 0 and 1 together give mode 3. If a viewport is named
            // twice the bit stays set and the later body replaces the earlier one.
            xr_layer->mode |= 1u << v;
            bodies[v] = c;
        }
    }
    const char *table = overlay_table(reader);
    for (int v = 0; v < VP_NUM; v++) {
        if (!(xr_layer->mode & (1u << v)))
            continue;
        zelvandp_layer *layer = &xr_layer->vp_layer[v];
        // Both eyes shown: the right one shares the left one's image, so the sizes its
        // rectangles default to are the left image's.
        const bool shared = v == VP_RIGHT && xr_layer->mode == XR_BOTH_LEFT_RIGHT;
        // The size is copied before the body is read so that the rectangle defaults can use it.
        // This relies on the left viewport having been handled in an earlier turn of the loop.
        if (shared) {
            layer->buffer.width = xr_layer->vp_layer[VP_LEFT].buffer.width;
            layer->buffer.height = xr_layer->vp_layer[VP_LEFT].buffer.height;
        }
        // A shared right eye loads no image file of its own; its image element is still parsed.
        const bool read = read_fdata && !shared;
        int ret = vesk_config_get_layer_node(reader, bodies[v], layer, read, true);
        if (ret == 0) {
            char name[160];
            // Viewport overlays have their own keywords, formed from the target, "-vp" and the
            // viewport number: target "A" and viewport 1 give "A-vp1". The target holds at most
            // 127 characters, so the name fits the array without being cut.
            snprintf(name, sizeof(name), "%s-vp%d", target, v);
            // The keyword is looked up directly here and not through vesk_config_get_keyword_prop,
            // so the ban on combined keywords has to be repeated.
            if (strchr(target, '|')) {
                printf("%s: target %s must name one overlay.\n", vesk_config_node_name(node),
                       target);
                ret = -22;
            } else {
                layer->overlay_idx = zelvandp_enum_str_to_value(table, name);
                ret = check_overlay(node, name, layer->overlay_idx);
            }
        }
        if (ret != 0) {
            printf("Func %s parse node: %s failed.\n", "vesk_config_get_xr_layer",
                   vesk_config_node_name(bodies[v]));
            return ret;
        }
        // These values belong to the xr_layer element and are the same for all its viewports. They
        // are written after the body has been read and so replace anything the body put into these
        // fields.
        layer->zpos = shape.zpos;
        layer->vp_info_id = v;
        layer->blending = blending;
        layer->plane_alpha = shape.plane_alpha;
    }
    return 0;
}

// Fills the scene's smart-layer fields. Both parts are optional and have a flag of their own. The
// colour is hexadecimal and may use all 32 bits; an absent colour leaves its flag untouched, a
// malformed one fails the scene.
int vesk_config_get_smart_layer(const xmlNode *node, zelvandp_scene *scene)
{
    const int has_bg = vesk_config_get_hex_prop(node, "bg_color", &scene->smart_bg_color, UINT32_MAX);
    if (has_bg == -22)
        return -22;
    if (has_bg == 0)
        scene->has_smart_bg_color = true;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!is_node_matched(c, "rect")) {
            printf("unknown child node: %s. in smart layer.\n", vesk_config_node_name(c));
            continue;
        }
        const int mask = vesk_config_get_rect(c, &scene->smart_bbox_rect);
        if (mask < 0)
            return mask;
        // A rectangle with an empty mask does not count as a box. When there are several rect
        // elements, the last one decides the flag.
        scene->has_smart_bbox = mask != 0;
    }
    return 0;
}

// Reads the region and the transfer function keyword. Unsupported children are reported and
// skipped; a bad rectangle or a malformed keyword gives -22, and the caller then leaves has_hdr
// false.
int vesk_config_get_hdr_metadata(const xmlNode *node, zelvandp_scene_hdr *hdr)
{
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (is_node_matched(c, "rect") && is_prop_vstr_equal(c, "name", "roi")) {
            if (vesk_config_get_rect(c, &hdr->roi) < 0)
                return -22;
        } else if (is_node_matched(c, "enum") && is_prop_vstr_equal(c, "name", "eotf")) {
            // Starts from what the table yields for no keyword, so an eotf element without a value
            // attribute stores that result and is not treated as an error.
            int eotf = zelvandp_enum_str_to_value("eotf", nullptr);
            if (vesk_config_get_keyword_prop(c, "value", "eotf", &eotf) == -22)
                return -22;
            hdr->eotf = eotf;
        } else {
            printf("Unsupported node %s in HDR metadata.\n", vesk_config_node_name(c));
        }
    }
    return 0;
}

// Prepares the output layer from attributes of the scene element itself. A missing format keeps
// the one already in the buffer. The rectangles are set after the image read so that they cover
// the buffer at the size it has by then.
int read_output_layer(vesk_config_reader *reader, const xmlNode *node, zelvandp_layer *out)
{
    if (vesk_config_get_format_prop(node, "format", &out->buffer.format) == -22)
        return -22;
    const int ret = vesk_config_read_image_fdata(reader, node, true, &out->buffer);
    if (ret != 0)
        return ret;
    rect_set(&out->source_crop, 0, 0, out->buffer.width, out->buffer.height);
    rect_set(&out->display_rect, 0, 0, out->buffer.width, out->buffer.height);
    out->has_buffer = true;
    return 0;
}

// Reads the scene's own attributes and then its children in document order, passing each to its
// reader. The first failure stops the read and leaves the scene partly filled;
// vesk_config_reader_get_scene then releases it.
int vesk_config_get_scene(vesk_config_reader *reader, const xmlNode *node,
                          zelvandp_scene *scene, bool read_input, bool read_output)
{
    int display = -1;
    int ret = vesk_config_get_keyword_prop(node, "target", "display_id", &display);
    if (ret == -22)
        return ret;
    // A missing target leaves display at -1, which is accepted along with 0 and 1. Keywords that
    // map to other numbers are refused here, because the keyword reader does not judge the value
    // it looks up.
    if (display < -1 || display > 1) {
        printf("scene: target names no display (%d).\n", display);
        return -22;
    }
    scene->display_id = display;
    int type = 0;
    // When the output is asked for, an exporter nothing can write is refused now, not
    // at the first dump.
    if (read_output && vesk_config_get_image_type(node, "dumpexporter", &type) == -22)
        return -22;
    uint32_t n_layers = 0, n_xr = 0;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        ret = 0;
        if (is_node_matched(c, "layer")) {
            // There is no bounds check on the two counters. The arrays were allocated from
            // vesk_config_count_children on the same node, which matches names with the same
            // function as this loop, so the index stays below the count. Keep both sides in step
            // when changing what counts as a layer.
            ret = vesk_config_get_layer(reader, c, &scene->layers[n_layers++], read_input);
        } else if (is_node_matched(c, "xr_layer")) {
            ret = vesk_config_get_xr_layer(reader, c, &scene->xr_layers[n_xr++], read_input);
        } else if (is_node_matched(c, "smartlayer")) {
            ret = vesk_config_get_smart_layer(c, scene);
        } else if (is_node_matched(c, "hdr-metadata")) {
            ret = vesk_config_get_hdr_metadata(c, &scene->hdr);
            scene->has_hdr = ret == 0;
        } else {
            printf("unknown child node: %s. in scene.\n", vesk_config_node_name(c));
        }
        if (ret != 0) {
            printf("func %s parse node: %s failed.\n", "vesk_config_get_scene",
                   vesk_config_node_name(c));
            return ret;
        }
    }
    // The output layer is filled only if the caller asked for it, the scene has one, and a
    // dumpfilename attribute exists. Without that attribute the scene still loads successfully.
    if (read_output && scene->output_layer &&
        xmlHasProp(node, reinterpret_cast<const xmlChar *>("dumpfilename")))
        return read_output_layer(reader, node, scene->output_layer);
    return 0;
}

// Counts just the scene elements directly below the root, starting at 0. A negative index or one
// past the last scene prints the message and gives null.
const xmlNode *scene_node(vesk_config_reader *reader, int scene_idx)
{
    const xmlNode *node = vesk_config_get_child_by_idx(reader->root, "scene", scene_idx);
    if (!node)
        printf("Could not get the %dth scene in xml config %s.\n", scene_idx, reader->vesk_path);
    return node;
}

} // namespace

// Loads one scene and returns it to the caller, who gives it back with
// vesk_config_reader_free_scene; null means nothing was kept. The name is copied out before the
// scene is allocated, so it can be filled even when loading fails afterwards.
zelvandp_scene *vesk_config_reader_get_scene(vesk_config_reader *reader, int scene_idx,
                                             bool read_input_image, bool read_output_image,
                                             char *name, int name_len)
{
    if (!reader)
        return nullptr;
    const xmlNode *node = scene_node(reader, scene_idx);
    if (!node)
        return nullptr;
    if (name && name_len > 0) {
        // Cleared first so that a scene without a name gives an empty string and not old buffer
        // contents. A longer name is cut to name_len - 1 characters.
        name[0] = '\0';
        xmlChar *text = xmlGetProp(node, reinterpret_cast<const xmlChar *>("name"));
        if (text)
            snprintf(name, static_cast<size_t>(name_len), "%s", reinterpret_cast<char *>(text));
        xmlFree(text);
    }
    const int n_layers = vesk_config_count_children(node, "layer");
    zelvandp_scene *scene = zelvandp_alloc_xr_scene(
        n_layers, vesk_config_count_children(node, "xr_layer"), read_output_image);
    if (!scene) {
        printf("Allocated scene failed. num layers: %d.\n", n_layers);
        return nullptr;
    }
    if (vesk_config_get_scene(reader, node, scene, read_input_image, read_output_image) != 0) {
        printf("vesk_reader get scene failed.\n");
        vesk_config_reader_free_scene(reader, scene);
        return nullptr;
    }
    return scene;
}

// Does nothing when either pointer is null. The scene is destroyed with the reader's allocator, so
// scenes have to be released while their reader still exists.
void vesk_config_reader_free_scene(vesk_config_reader *reader, zelvandp_scene *scene)
{
    if (reader && scene)
        zelvandp_destroy_scene(reader->allocator, scene, false);
}

// Finds the display without loading the scene. A scene with no target succeeds with display -1; -1
// as the return value means failure, and *disp_id is then left unchanged.
int vesk_config_reader_get_scene_display_id(vesk_config_reader *reader, int scene_idx,
                                            int *disp_id)
{
    if (!reader)
        return -1;
    const xmlNode *node = scene_node(reader, scene_idx);
    if (!node)
        return -1;
    int display = -1;
    if (vesk_config_get_keyword_prop(node, "target", "display_id", &display) == -22 ||
        display < -1 || display > 1)
        return -1;
    *disp_id = display;
    return 0;
}

// Collects where and how a scene's output is dumped. Absent attributes do not stop it: the
// remaining ones are still read and the result is -1. A refused value returns -22 at once, and
// outputs handled before it may already be written.
int vesk_config_reader_get_output_prop(vesk_config_reader *reader, int scene_idx,
                                       int *image_type, uint32_t *format, char *fname,
                                       int fname_len)
{
    if (!reader)
        return -22;
    const xmlNode *node = scene_node(reader, scene_idx);
    if (!node)
        return -22;
    int missing = 0;
    char name[256];
    int ret = vesk_config_get_prop_vstr(node, "dumpfilename", name, sizeof(name));
    if (ret == 0) {
        // The dump goes into the dump directory whatever path the template has.
        const char *slash = strrchr(name, '/');
        // Keeps what follows the last slash: "a/b.png" becomes "b.png", while "a/" leaves an empty
        // name and is refused like "." and "..". A name as long as fname_len is refused too, since
        // the terminating zero needs a place.
        const char *base = slash ? slash + 1 : name;
        if (!*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0 ||
            static_cast<int>(strlen(base)) >= fname_len) {
            printf("scene %d: dumpfilename %s names no file in the dump directory.\n", scene_idx,
                   name);
            return -22;
        }
        memmove(fname, base, strlen(base) + 1);
    }
    missing |= ret == -1;
    if (ret == -22)
        return ret;
    if ((ret = vesk_config_get_image_type(node, "dumpexporter", image_type)) == -22)
        return ret;
    missing |= ret == -1;
    if ((ret = vesk_config_get_format_prop(node, "dumppixelfmt", format)) == -22)
        return ret;
    missing |= ret == -1;
    return missing ? -1 : 0;
}
