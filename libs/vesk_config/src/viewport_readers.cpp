// Viewports of XR displays and their lens-distortion coefficients.
#include "vesk_config_elements.h"

#include "zelvandp_ldc_coeff.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The commit always sends this many bytes per channel.
constexpr size_t BLOCK_BYTES = ZELVANDP_LDC_COEFFS_PER_CHANNEL * sizeof(uint32_t);

// Allocates the full fixed size whatever the grid, because take_block compares whole blocks and
// the commit sends whole blocks. The words start at zero. The caller owns the block until
// take_block receives it; null means out of memory.
uint32_t *new_block()
{
    return static_cast<uint32_t *>(calloc(ZELVANDP_LDC_COEFFS_PER_CHANNEL, sizeof(uint32_t)));
}

// Gives `block` to the channel unless it already holds the same bytes.
void take_block(zelvandp_viewport_info *info, int channel, uint32_t *block)
{
    // A reference to the pointer inside info, so the assignment below updates the channel itself.
    // The new block is used up on both paths: freed when equal, stored otherwise. The caller must
    // not touch it afterwards.
    uint32_t *&slot = info->gdc_buffer[channel];
    if (slot && memcmp(slot, block, BLOCK_BYTES) == 0) {
        free(block);
        return;
    }
    free(slot);
    slot = block;
    info->gdc_buffer_changed = true;
}

// Lets unique_ptr close the coefficient file on each return path. unique_ptr does not call it for
// a null pointer, so a failed fopen needs no special care.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// The position in the list is the channel's index in gdc_buffer, so the order of the names
// matters. The match is exact; an unknown name gives -1.
int channel_of(const char *name)
{
    static const char *const names[LDC_CHANNEL_NUM] = {"red", "green", "blue"};
    for (int i = 0; i < LDC_CHANNEL_NUM; i++)
        if (strcmp(name, names[i]) == 0)
            return i;
    return -1;
}

} // namespace

// Resets the pointers after freeing, so it can be called again or on a viewport that has no
// blocks. The grid size and the changed flag are left to the callers.
void vesk_config_free_gdc(zelvandp_viewport_info *info)
{
    for (auto &block : info->gdc_buffer) {
        free(block);
        block = nullptr;
    }
}

// Loads one channel's coefficients from the file the element names. The grid is checked before
// anything is allocated or read, and the block reaches info only after at least one whole word was
// read. The recorded grid size is not undone on failure here; vesk_config_get_viewport_gdc clears
// it.
int vesk_config_get_static_spline_coeff(const xmlNode *node, zelvandp_viewport_info *info)
{
    int w = 0, h = 0;
    int ret = vesk_config_get_int_prop(node, "width", &w, 0, ZELVANDP_LDC_COEFFS_PER_CHANNEL);
    if (ret == 0)
        ret = vesk_config_get_int_prop(node, "height", &h, 0, ZELVANDP_LDC_COEFFS_PER_CHANNEL);
    if (ret != 0)
        return ret;
    if (w == 0 || h == 0) {
        printf("gdc spline coefficient's width or height shouldn't be 0.\n");
        return -1;
    }
    // Each channel's block is one fixed size; a larger grid would not reach the display.
    if (w * h > ZELVANDP_LDC_COEFFS_PER_CHANNEL) {
        printf("gdc spline coefficient grid %dx%d holds more than %d words.\n", w, h,
               ZELVANDP_LDC_COEFFS_PER_CHANNEL);
        return -22;
    }
    // The first channel fixes the grid and the following ones must match it. 0 by 0 stands for
    // "not set yet", which works because zero sizes were refused above and
    // vesk_config_get_viewport_gdc resets both before its loop.
    if (info->gdc_width == 0 && info->gdc_height == 0) {
        info->gdc_width = w;
        info->gdc_height = h;
    } else if (info->gdc_width != w || info->gdc_height != h) {
        printf("the width or height of the different gdc channel are not equal.\n");
        return -1;
    }
    char channel_name[32], filename[256];
    if (vesk_config_get_prop_vstr(node, "channel", channel_name, sizeof(channel_name)) != 0 ||
        channel_of(channel_name) < 0) {
        printf("unknown channel of spline coefficient.\n");
        return -1;
    }
    const int channel = channel_of(channel_name);
    if ((ret = vesk_config_get_prop_vstr(node, "filename", filename, sizeof(filename))) != 0) {
        printf("spline-coeff: no filename.\n");
        return -1;
    }
    std::unique_ptr<FILE, file_closer> file(fopen(filename, "rb"));
    if (!file) {
        printf("cannot open correct data from coeff file, skip it\n");
        return -1;
    }
    uint32_t *block = new_block();
    if (!block) {
        printf("failed to alloc gdc buffer.\n");
        return -1;
    }
    // The grid check above keeps this within the block. A short file is accepted: a 3x2 grid wants
    // 24 bytes, and a file of 10 bytes gives 2 whole words, so everything from byte 8 on is
    // zeroed.
    const size_t wanted = static_cast<size_t>(w) * h * sizeof(uint32_t);
    const size_t got = fread(block, 1, wanted, file.get());
    const size_t words = got / sizeof(uint32_t);
    // A partly read word carries no value: the rest of the block stays zero.
    memset(reinterpret_cast<unsigned char *>(block) + words * sizeof(uint32_t), 0,
           BLOCK_BYTES - words * sizeof(uint32_t));
    if (words == 0) {
        free(block);
        printf("cannot read correct data from coeff file, skip it\n");
        return -1;
    }
    take_block(info, channel, block);
    return 0;
}

// Computes the coefficients from lens parameters instead of reading them from a file. One element
// supplies all channels, whereas a static element supplies one.
int vesk_config_get_dynamic_spline_coeff(const xmlNode *node, zelvandp_viewport_info *info)
{
    zelvandp_atu_ldc ldc = {};
    // All five attributes are required and all are read before the first result is checked. A
    // malformed number gives -22, a missing one -1.
    const int rets[] = {
        vesk_config_get_int_prop(node, "width", &ldc.w, INT32_MIN, INT32_MAX),
        vesk_config_get_int_prop(node, "height", &ldc.h, INT32_MIN, INT32_MAX),
        vesk_config_get_int_prop(node, "fov_x", &ldc.fov_x, INT32_MIN, INT32_MAX),
        vesk_config_get_int_prop(node, "fov_y", &ldc.fov_y, INT32_MIN, INT32_MAX),
        vesk_config_get_double_prop(node, "cac", &ldc.cac),
    };
    for (int r : rets) {
        if (r == -22)
            return r;
        if (r != 0) {
            printf("fail to get prop value for spline-coeff.\n");
            return -1;
        }
    }
    auto coeffs = std::make_unique<zelvandp_atu_ldc_coeffs>();
    if (zelvandp_ldc_coeff(&ldc, coeffs.get()) != 0) {
        printf("spline-coeff: the lens cannot be fitted.\n");
        return -22;
    }
    // Each channel gets a block of its own because take_block takes ownership and blocks are freed
    // one by one. If an allocation fails midway, the channels already stored stay in info until
    // the caller drops them.
    for (int c = 0; c < LDC_CHANNEL_NUM; c++) {
        uint32_t *block = new_block();
        if (!block) {
            printf("failed to alloc gdc buffer.\n");
            return -1;
        }
        memcpy(block, coeffs->coeffs[c], BLOCK_BYTES);
        take_block(info, c, block);
    }
    return 0;
}

// Replaces the viewport's whole correction. It starts from no blocks and a 0 by 0 grid, reads the
// spline-coeff children, and ends with either every child accepted or nothing kept.
int vesk_config_get_viewport_gdc(const xmlNode *node, zelvandp_viewport_info *info)
{
    // Blocks of an earlier read are released, not forgotten.
    vesk_config_free_gdc(info);
    info->gdc_width = info->gdc_height = 0;
    const bool is_static = is_prop_vstr_equal(node, "type", "static");
    const bool is_dynamic = is_prop_vstr_equal(node, "type", "dynamic");
    // Starts as a failure, so an unknown type or an element without any spline-coeff child ends in
    // the cleanup below.
    int ret = -1;
    if (!is_static && !is_dynamic) {
        printf("unknown gdc node type.\n");
    } else {
        bool any = false;
        for (const xmlNode *c = node->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE)
                continue;
            if (!is_node_matched(c, "spline-coeff")) {
                printf("unknown child node xr-display->viewport->gdc.\n");
                continue;
            }
            ret = is_static ? vesk_config_get_static_spline_coeff(c, info)
                            : vesk_config_get_dynamic_spline_coeff(c, info);
            any = true;
            if (ret != 0)
                break; // a partial set of channels is no correction
        }
        if (!any)
            printf("gdc: no spline-coeff.\n");
    }
    // The flag is raised although no block remains: the blocks of an earlier read were released at
    // the top, so the correction may have changed from something to nothing.
    if (ret != 0) {
        info->gdc_buffer_changed = true;
        vesk_config_free_gdc(info);
        info->gdc_width = info->gdc_height = 0;
    }
    return ret;
}

// Reads the clamp option, then the rectangle, gdc and matrix children. An absent or unknown clamp
// leaves info->clamp as it was; one too long for the buffer fails the viewport.
int vesk_config_get_viewport(const xmlNode *node, zelvandp_viewport_info *info)
{
    char clamp[128];
    const int has_clamp = vesk_config_get_prop_vstr(node, "clamp", clamp, sizeof(clamp));
    if (has_clamp == -22)
        return -22;
    if (has_clamp == 0) {
        // Any prefix of the keyword names it; the empty text and "o" mean on.
        const size_t n = strlen(clamp);
        // The length test keeps strncmp from accepting longer words. "of" differs from "on" at the
        // second letter and so means off, while "onx" has three letters, does not match "off", and
        // is reported.
        if (n <= 2 && strncmp(clamp, "on", n) == 0)
            info->clamp = true;
        else if (n <= 3 && strncmp(clamp, "off", n) == 0)
            info->clamp = false;
        else
            printf("unknown clamp option for viewport.\n");
    }
    bool has_gdc = false;
    int ret = 0;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (is_node_matched(c, "rect")) {
            if (vesk_config_get_rect(c, &info->viewport_rect) < 0) {
                ret = -22;
                break;
            }
        } else if (is_node_matched(c, "gdc")) {
            ret = vesk_config_get_viewport_gdc(c, info);
            has_gdc = ret == 0;
        } else if (is_node_matched(c, "matrix")) {
            ret = vesk_config_get_matrix_float_4x4(c, info->transform_matrix);
        } else {
            printf("unknown child node of xr-display->viewport.\n");
        }
    }
    // A viewport whose gdc is absent or failed must not keep the blocks of an earlier read, so
    // they are dropped and the change is flagged.
    if (!has_gdc) {
        info->gdc_width = info->gdc_height = 0;
        vesk_config_free_gdc(info);
        info->gdc_buffer_changed = true;
    }
    return ret;
}
