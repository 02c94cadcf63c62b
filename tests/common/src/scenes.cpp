// Test scenes: the template, declarative compositions and their output check, the
// simple scene, and small fixture helpers.
#include "zelvandp_test_common_scenes.h"

#include "report.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_test_common_afbc_images.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_scene_alloc.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

using namespace zelvandp::test_common;

namespace
{

// Builds scenes for display tests and checks composed output against expected colours. In the
// composition and simple scenes, layers are configured, given buffers and then filled, in that
// order, since filling needs an allocated buffer. The composition builder works from a
// multi_layer_scene, whose check regions the output check later compares with the composed buffer.
// When a step fails, these builders destroy the scene they had begun and return null, so the
// caller gets a finished scene or nothing. Smaller helpers pick layers by feature, allocate a
// plain dma-buf and look for sw_sync.
constexpr uint32_t kXR24 = 0x34325258; // "XR24"
constexpr uint32_t kAB30 = 0x30334241; // "AB30"
constexpr uint32_t kR8 = 0x20203852;   // "R8  "

zelvandp_rect_t to_rect(const zelvandp_test_rect &r)
{
    zelvandp_rect_t out{};
    rect_set(&out, int32_t(r.left), int32_t(r.top), r.width, r.height);
    return out;
}

// The current mode; any answer but a valid mode fails the running test.
bool current_mode(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *mode)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    if (be && be->get_current_mode(be, mode) == 0)
        return true;
    report::fail("Couldn't get current mode.");
    return false;
}

// Writes a layer's built-in AFBC bytes into plane 0; the checks come after the
// buffer is unmapped, so a failing one leaves nothing mapped.
bool write_filldata(zelvandp_kernel_test_fixture *kfix, zelvandp_layer *layer,
                    const layer_description &d)
{
    zelvandp_buffer &b = layer->buffer;
    if (kfix->alloc->mmap(kfix->alloc, &b) != 0) {
        report::error("Zelvandp buffer map failed.\n");
        return false;
    }
    auto *plane = static_cast<uint8_t *>(b.planes[0].vaddr) + b.planes[0].offset;
    // The min keeps the unsigned subtraction from wrapping: an offset of 8192 in a 4096-byte plane
    // leaves a room of 0, so raw data is refused instead of copied.
    const size_t room = b.planes[0].size - std::min(b.planes[0].offset, b.planes[0].size);
    size_t used = 0;
    const uint8_t *in = d.filldata;
    const bool fits = d.data_is_rle || d.filldata_len <= room;
    if (d.data_is_rle)
        used = zelvandp_test_common_rle_decode(&in, d.filldata_len, plane, room);
    else if (fits)
        std::memcpy(plane, d.filldata, d.filldata_len);
    kfix->alloc->munmap(kfix->alloc, &b);
    if (!fits) {
        report::error("Layer data of %u bytes does not fit its %zu-byte buffer\n", d.filldata_len,
                      room);
        return false;
    }
    if (!d.data_is_rle)
        return true;
    // The decoder moves `in` forward, so it must have produced output and also stopped exactly at
    // the end of the input; leftover input fails the check.
    return ZDP_TC_CHECK_TRUE(used != 0, "used != 0", "") &&
           ZDP_TC_CHECK_TRUE(in == d.filldata + d.filldata_len,
                             "in_data == layer->filldata + layer->filldata_len",
                             "Failed decompressing data\n");
}

// May return false with the layer partly set up and already allocated; nothing is undone here,
// because the caller destroys the whole scene.
bool build_layer(zelvandp_kernel_test_fixture *kfix, zelvandp_layer *layer,
                 const layer_description &d, int i)
{
    layer->overlay_idx = int32_t(d.overlay);
    layer->source_crop = to_rect(d.source);
    layer->display_rect = to_rect(d.dest);
    buffer_init(&layer->buffer, d.width, d.height, d.format, d.flags);
    layer->blending = d.blending;
    // Zero stands for an unset alpha and becomes opaque 255, so a description cannot ask for a
    // fully transparent layer.
    layer->plane_alpha = d.layer_alpha ? d.layer_alpha : 255;
    if (zelvandp_test_common_alloc_layer(kfix, layer) != 0) {
        report::error("Buffer allocation failed on layer %i\n", i);
        return false;
    }
    if (d.flags & ZELVANDP_BUFFER_FLAG_AFBC) {
        if (!write_filldata(kfix, layer, d))
            return false;
    } else {
        // Regions are filled in table order, so a later one covers an earlier one where they
        // overlap.
        for (uint32_t r = 0; r < d.n_regions; ++r)
            if (zelvandp_test_common_fillrect(kfix, &layer->buffer, d.regions[r].region,
                                              d.regions[r].color) != 0) {
                report::error("Failed filling region %i of layer %i\n", int(r), i);
                return false;
            }
    }
    if (zelvandp_pixel_format_is_yuv(d.format))
        set_data_space(&layer->buffer.data_space, ZELVANDP_DS_STANDARD_BT601_625,
                       ZELVANDP_DS_TRANSFER_SMPTE_170M, ZELVANDP_DS_COLOR_DEPTH_NARROW);
    return true;
}

} // namespace

// Configures 320x240 XR24 layers and an output layer but does not allocate their buffers, which is
// left to the caller. Layer i gets overlay i.
zelvandp_scene *zelvandp_test_common_get_template_scene(int n_layers)
{
    zelvandp_scene *scene = zelvandp_alloc_scene(n_layers, true);
    if (!scene)
        return nullptr;
    for (int i = 0; i < n_layers; ++i) {
        layer_fast_config(&scene->layers[i], 320, 240, kXR24, 0);
        scene->layers[i].overlay_idx = i;
    }
    layer_fast_config(scene->output_layer, 320, 240, kXR24, 0);
    return scene;
}

zelvandp_scene *zelvandp_test_common_build_multi_layer_composition_scene(
    zelvandp_kernel_test_fixture *kfix, const multi_layer_scene *ml)
{
    // The counts drive the loops over ml's arrays, so they are checked before the first element is
    // read.
    if (ml->n_layers > ZELVANDP_COMPOSITION_MAX_LAYERS ||
        ml->n_check_regions > ZELVANDP_COMPOSITION_MAX_REGIONS) {
        report::error("Composition '%.254s' has more layers or regions than it can hold\n", ml->name);
        return nullptr;
    }
    for (uint32_t i = 0; i < ml->n_layers; ++i)
        if (ml->input_layers[i].n_regions > ZELVANDP_COMPOSITION_MAX_REGIONS) {
            report::error("Layer %u of '%.254s' has more regions than it can hold\n", i, ml->name);
            return nullptr;
        }
    drm_mode_modeinfo mode{};
    if (!current_mode(kfix, &mode))
        return nullptr;
    zelvandp_scene *scene = zelvandp_alloc_scene(int(ml->n_layers), ml->write_composition);
    if (!scene) {
        report::fail("Couldn't allocate scene.");
        return nullptr;
    }
    scene_set_name(scene, "%.254s", ml->name);
    for (uint32_t i = 0; i < ml->n_layers; ++i)
        if (!build_layer(kfix, &scene->layers[i], ml->input_layers[i], int(i))) {
            // Earlier layers may already have buffers, so the scene is given up as a whole, along
            // with the allocator.
            zelvandp_destroy_scene(kfix->alloc, scene, false);
            return nullptr;
        }
    if (ml->write_composition) {
        zelvandp_layer *out = scene->output_layer;
        // The output follows the display mode, scaled and truncated: 1920x1080 with a factor of
        // 0.5 gives 960x540.
        const auto w = uint32_t(float(mode.hdisplay) * ml->comp_scale_factor);
        const auto h = uint32_t(float(mode.vdisplay) * ml->comp_scale_factor);
        out->overlay_idx = 0;
        layer_fast_config(out, w, h, kXR24, 0);
        if (zelvandp_test_common_alloc_layer(kfix, out) != 0) {
            report::error("Output buffer allocation failed\n");
            zelvandp_destroy_scene(kfix->alloc, scene, false);
            return nullptr;
        }
    }
    return scene;
}

bool zelvandp_test_common_check_composition_output(zelvandp_kernel_test_fixture *kfix,
                                                   const multi_layer_scene *ml,
                                                   zelvandp_buffer *buf)
{
    const float f = ml->comp_scale_factor;
    // A mismatch clears this but the loop goes on, so one run reports each failing region.
    bool ok = true;
    for (uint32_t i = 0; i < std::min<uint32_t>(ml->n_check_regions, ZELVANDP_COMPOSITION_MAX_REGIONS);
         ++i) {
        zelvandp_test_rect r = ml->check_regions[i].region;
        if (f != 1.0f) {
            // Keep 4 pixels away from each edge, where scaling blends neighbours; a
            // region too small for that is only scaled.
            const bool room = r.width > 8 && r.height > 8;
            const float inset = room ? 4.0f : 0.0f, shrink = room ? 8.0f : 0.0f;
            // Starts round up and sizes round down, to stay inside the scaled region: at factor
            // 0.5, left 100 and width 50 become ceil(104 * 0.5) = 52 and floor(42 * 0.5) = 21,
            // within the scaled span of 50 to 75.
            r.top = uint32_t(std::ceil((float(r.top) + inset) * f));
            r.left = uint32_t(std::ceil((float(r.left) + inset) * f));
            r.width = uint32_t(std::floor((float(r.width) - shrink) * f));
            r.height = uint32_t(std::floor((float(r.height) - shrink) * f));
        }
        if (!zelvandp_test_common_check_rectangle_corners(kfix, buf, r, ml->check_regions[i].color,
                                                          uint16_t(ml->threshold), false)) {
            report::error("Pixel compare failed on region %i\n", int(i));
            ok = false;
        }
    }
    return ok;
}

zelvandp_scene *zelvandp_test_common_alloc_simple_scene(zelvandp_kernel_test_fixture *kfix,
                                                        int ove_idx, uint32_t w, uint32_t h,
                                                        uint32_t format, bool has_output,
                                                        const zelvandp_test_pixel *p_value)
{
    // The mode is asked for even without an output layer, so this fails when no valid mode is
    // available.
    drm_mode_modeinfo mode{};
    if (!current_mode(kfix, &mode))
        return nullptr;
    zelvandp_scene *scene = zelvandp_alloc_scene(1, has_output);
    if (!scene) {
        report::fail("Couldn't allocate scene");
        return nullptr;
    }
    // Common exit once the scene exists: it reports, destroys the scene and yields the null to
    // return. Messages must be literals, as report::fail needs them to outlive the run.
    auto fail = [&](const char *message) {
        report::fail(message);
        zelvandp_destroy_scene(kfix->alloc, scene, false);
        return nullptr;
    };
    zelvandp_layer *layer = &scene->layers[0];
    layer_fast_config(layer, w, h, format, 0);
    layer->overlay_idx = ove_idx;
    if (zelvandp_test_common_alloc_layer(kfix, layer) != 0)
        return fail("Couldn't allocate buffer");
    zelvandp_test_rect all{};
    test_rect_set(&all, 0, 0, w, h);
    if (zelvandp_test_common_fillrect(kfix, &layer->buffer, all, *p_value) != 0)
        return fail("Filling planes error");
    if (has_output) {
        // The output has the mode's size, not w by h, and ten bits per colour component, so it can
        // hold 10-bit results.
        layer_fast_config(scene->output_layer, mode.hdisplay, mode.vdisplay, kAB30, 0);
        if (zelvandp_test_common_alloc_layer(kfix, scene->output_layer) != 0)
            return fail("Couldn't allocate output layer.");
    }
    return scene;
}

// Null means either that allocation failed or that no layer has the features, so a non-null list
// holds at least one index. The caller frees it with array_u32_free.
array_u32 *zelvandp_test_common_get_featured_layers(zelvandp_kernel_test_fixture *kfix,
                                                    uint32_t features)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const uint32_t n = be->get_n_layers(be);
    array_u32 *layers = array_u32_alloc(n);
    if (!layers)
        return nullptr;
    for (uint32_t i = 0; i < n; ++i)
        if (be->layer_supports_features(be, int(i), features))
            array_u32_add(layers, i);
    if (layers->n_elements == 0) {
        array_u32_free(layers);
        return nullptr;
    }
    return layers;
}

int zelvandp_test_common_alloc_dma_buf(zelvandp_kernel_test_fixture *kfix, size_t size)
{
    // One byte per row of a one-pixel-wide R8 buffer: exactly `size` bytes.
    zelvandp_buffer b{};
    buffer_init(&b, 1, uint32_t(size), kR8, 0);
    b.n_planes = 1;
    b.planes[0].fd = -1;
    b.planes[0].pitch = 1;
    b.planes[0].size = uint32_t(size);
    // The casts above cut a size over 32 bits, but the || chain stops before alloc_exact in that
    // case, as it does for size 0.
    if (size == 0 || size > UINT32_MAX || kfix->alloc->alloc_exact(kfix->alloc, &b) != 0) {
        report::fail("alloc dma buffer failed");
        return -1;
    }
    // The local buffer ends with this return, so the descriptor is all the caller gets to use or
    // release the memory.
    return b.planes[0].fd;
}

// F_OK asks just whether the node exists, so true does not promise that it can be opened. Either
// path is enough.
bool zelvandp_test_common_has_sw_sync()
{
    return access("/sys/kernel/debug/sync/sw_sync", F_OK) == 0 || access("/dev/sw_sync", F_OK) == 0;
}

int zelvandp_test_common_get_ldc_coeff(const zelvandp_atu_ldc *, zelvandp_atu_ldc_coeffs *)
{
    return 0;
}
