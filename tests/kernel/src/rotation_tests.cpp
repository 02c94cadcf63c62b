// Layer transforms: a 64x64 picture of four single-coloured quadrants, on every
// overlay that can transform it, must come back with each quadrant where the
// transform moves it.
#include <unistd.h>

#include <drm_fourcc.h>

#include "kernel_test_common.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_scene_alloc.h"
#include "zelvandp_test_common_transform.h"

namespace
{

// Colours by identity: the entries of `quadrant_colors`.
enum quadrant_color : int { GREEN, BLUE, RED, WHITE, NONE };

// Indexed by quadrant_color, so the order must follow that enum. NONE is 4 and has no entry here.
const zelvandp_test_pixel quadrant_colors[4] = {
    ZELVANDP_TEST_PIXEL_GREEN_RGB, ZELVANDP_TEST_PIXEL_BLUE_RGB, ZELVANDP_TEST_PIXEL_RED_RGB,
    ZELVANDP_TEST_PIXEL_WHITE_RGB};

// Top-left, top-right, bottom-left, bottom-right.
const zelvandp_test_rect buffer_test_rectangles[4] = {
    {0, 0, 32, 32}, {0, 32, 32, 32}, {32, 0, 32, 32}, {32, 32, 32, 32}};

// Row s: the colour at each position after a transform whose simplified value is
// s. Row 0 is the source picture; row 6 is never reached.
const quadrant_color buffer_test_transforms2[9][4] = {
    {GREEN, BLUE, RED, WHITE}, {BLUE, WHITE, GREEN, RED}, {WHITE, RED, BLUE, GREEN},
    {RED, GREEN, WHITE, BLUE}, {BLUE, GREEN, WHITE, RED}, {GREEN, RED, BLUE, WHITE},
    {NONE, NONE, NONE, NONE},  {WHITE, BLUE, RED, GREEN}, {RED, WHITE, GREEN, BLUE},
};

// Each source quadrant's colour at the position transform `t` moves it to.
void check_quadrants(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *out, uint32_t t)
{
    // Brings the transform value down to a row of buffer_test_transforms2, so the result must stay
    // below 9.
    const uint32_t s = zelvandp_test_common_simplify_transform(t);
    for (int q = 0; q < 4; ++q) {
        // Row 0 is the picture as painted, so `c` is the colour that started out in quadrant q.
        const quadrant_color c = buffer_test_transforms2[0][q];
        int k = 0;
        // Looks for where that colour ended up. In row 1, green from the top left is found at k =
        // 2, so the bottom-left rectangle, which starts at top 32 and left 0, must be green.
        while (k < 4 && buffer_test_transforms2[s][k] != c)
            ++k;
        // Keeps the index inside the array for a row without the colour. Row 6 is the only such
        // row; the others hold each of the four colours once.
        if (k == 4)
            k = 0;
        if (!zelvandp_test_common_compare_pixel_area(kfix, out, buffer_test_rectangles[k],
                                                     quadrant_colors[c], 3)) {
            zelvan_utf_logerr("Transform 0x%08x, output rectangle %d does not match\n", t, k);
            zelvan_utf_test_fail("Input and output rectangles did not match");
        }
    }
}

// Every transform of `transforms` on every overlay with `features`; the number
// of overlays tried.
int run_transforms(zelvandp_kernel_test_fixture *kfix, zelvandp_scene *scene, uint32_t features,
                   uint32_t step)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const uint32_t n = be->get_n_layers(be);
    // Counts overlays, not posts. Zero tells the caller that nothing was tested, which it reports
    // as a skip instead of a pass.
    int tried = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A missing feature isn't an error, since overlays may differ in what they can do. The
        // uncompressed test asks for 2, the AFBC test for 4.
        if (!be->layer_supports_features(be, static_cast<int>(i), features)) {
            if (features == 2)
                zelvan_utf_logdbg("Overlay %i doesn't support rotation, skipping.\n", i);
            else
                zelvan_utf_logdbg("Overlay %i doesn't support features %08x, skipping.\n", i,
                                  features);
            continue;
        }
        ++tried;
        // A step of 2 gives the eight values 0, 2, 4 up to 14; a step of 1 gives all sixteen.
        for (uint32_t t = 0; t < 16; t += step) {
            // The same scene and buffers serve every post; only the transform, the overlay and the
            // scene's name change.
            zelvandp_layer *layer = &scene->layers[0];
            layer->transform = t;
            layer->overlay_idx = static_cast<int32_t>(i);
            scene_set_name(scene, "Transform 0x%08x, layer = %u + write composition", t, i);
            if (be->post_scene(be, scene, backend_post_flags{}) != 0) {
                zelvan_utf_logerr("Transform 0x%08x failed\n", t);
                zelvan_utf_test_fail("Could not post scene");
            } else {
                // The write-back has to be finished before its pixels are compared, or the check
                // could read a partly written picture.
                if (kernel_finish_post(be, scene, 1000) != 0)
                    zelvan_utf_test_fail("time out");
                check_quadrants(kfix, &scene->output_layer->buffer, t);
            }
            // Half a second per transform, so an overlay takes at least four seconds with a step
            // of 2 and eight with a step of 1.
            usleep(500 * 1000);
        }
    }
    return tried;
}

} // namespace

// Paints the quadrants itself into a plain buffer, then hands the scene to run_transforms. The
// scene sits in the fixture's state while it is in use.
void test_rotation_non_compressed(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode, "Couldn't get current mode"))
        return;
    kernel_scene_state *s = kernel_scene_state_of(kfix);
    s->scene = zelvandp_test_common_get_template_scene(1);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't get template scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    zelvandp_layer *out = scene->output_layer;
    // The output takes the size of the display mode, so the written picture has display
    // coordinates and the quadrant rectangles apply to it unchanged.
    rect_set(&out->source_crop, 0, 0, mode.hdisplay, mode.vdisplay);
    rect_set(&out->display_rect, 0, 0, mode.hdisplay, mode.vdisplay);
    out->buffer.width = mode.hdisplay;
    out->buffer.height = mode.vdisplay;
    zelvandp_layer *layer = &scene->layers[0];
    // Placed at the origin, where check_quadrants looks, and square, so that a quarter turn still
    // fits the same display rectangle.
    rect_set(&layer->source_crop, 0, 0, 64, 64);
    rect_set(&layer->display_rect, 0, 0, 64, 64);
    layer->buffer.width = 64;
    layer->buffer.height = 64;

    int ret = zelvandp_test_common_alloc_and_fill_layer(kfix, out,
                                                        ZELVANDP_TEST_PATTERN_CONSTANT_BYTES, 0xff);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Failed to output layer");
    ret = zelvandp_test_common_alloc_layer(kfix, layer);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Allocating layer failed\n");
    // Painting from the same tables that check_quadrants reads keeps the source and the expected
    // result in step: green, blue, red and white in reading order.
    for (int q = 0; q < 4; ++q) {
        ret = zelvandp_test_common_fillrect(kfix, &layer->buffer, buffer_test_rectangles[q],
                                            quadrant_colors[buffer_test_transforms2[0][q]]);
        ZELVAN_UTF_ASSERT_EQ(ret, 0, "Could not fill rectangle\n");
    }
    // Linear buffers take the even transforms only (no quarter turns).
    const int tried = run_transforms(kfix, scene, 2, 2);
    kernel_release_scene(kfix, s);
    if (tried == 0)
        zelvan_utf_test_skip_msg("No overlay supports rotation");
}

// The same check on a compressed buffer. It can't be painted with rectangles like the linear one,
// so the image is made with its quadrants already in it.
void test_rotation_afbc_compressed(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode, "Couldn't get current mode"))
        return;
    kernel_scene_state *s = kernel_scene_state_of(kfix);
    s->scene = zelvandp_alloc_scene(1, true);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    layer_fast_config(scene->output_layer, mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888, 0);
    zelvandp_layer *layer = &scene->layers[0];
    layer->overlay_idx = 0;
    layer_fast_config(layer, 64, 64, DRM_FORMAT_BGR888, 1);
    // The pattern must have its colours in the order of row 0 of buffer_test_transforms2, because
    // check_quadrants takes that row as the source picture.
    int ret = zelvandp_afbc_alloc_and_fill(kfix, 64, 64, DRM_FORMAT_BGR888,
                                           ZELVANDP_AFBC_PATTERN_QUADRANTS, -1, 1, 0, layer);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Couldn't alloc and fill AFBC image\n");
    ret = zelvandp_test_common_alloc_and_fill_layer(kfix, scene->output_layer,
                                                    ZELVANDP_TEST_PATTERN_CONSTANT_BYTES, 0xff);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Failed to output layer");
    // Unlike the linear case this includes the odd transforms, so quarter turns are tested here.
    const int tried = run_transforms(kfix, scene, 4, 1);
    kernel_release_scene(kfix, s);
    if (tried == 0)
        zelvan_utf_test_skip_msg("No overlay supports AFBC format modifiers");
}
