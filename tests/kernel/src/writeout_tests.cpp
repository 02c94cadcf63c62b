// Composition into the memory-writeout output: two quadrant layers, and three
// full-screen ARGB layers with nested transparent windows at the mode of the
// highest bandwidth.
#include <unistd.h>

#include <cstdlib>

#include <drm_fourcc.h>

#include "bandwidth.h"
#include "kernel_test_common.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_scene_alloc.h"

// Checks composition by posting scenes whose output layer is a memory buffer and comparing the
// pixels written there. Each test settles on a mode, allocates and fills its layers, posts the
// scene and waits for it to finish before it reads the output. The scene is kept in a state record
// reached through the fixture, not just in a local, so that a check ending the test early does not
// lose it. One test places two patterned layers in opposite quadrants; the other stacks three
// full-screen layers whose nested transparent windows let the lower ones show through.
int find_highest_bandwidth_mode(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *out)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo *modes = nullptr;
    const int n = be->get_modes(be, &modes);
    // An empty list and an error are treated alike: the caller's mode is left unwritten, so it
    // must not be used after -1.
    if (n <= 0) {
        zelvan_utf_log("No valid mode found, use default mode\n");
        free(modes);
        return -1;
    }
    *out = modes[zelvandp_highest_bandwidth_index(modes, static_cast<size_t>(n))];
    // The chosen mode was copied out by value, so the list can go.
    free(modes);
    return 0;
}

void test_memory_writeout_composition(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    // A mode of 1920 x 1080 gives layers of 960 x 540, a quarter of the screen each.
    const uint32_t overlay_w = mode.hdisplay / 2;
    const uint32_t overlay_h = mode.vdisplay / 2;
    kernel_scene_state *s = kernel_scene_state_of(kfix);
    s->scene = zelvandp_alloc_scene(2, true);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    const int video_layer_index = 0;
    const int graphics_layer_index = 1;
    zelvandp_layer *video = &scene->layers[video_layer_index];
    zelvandp_layer *graphics = &scene->layers[graphics_layer_index];
    layer_fast_config(video, overlay_w, overlay_h, DRM_FORMAT_XRGB8888, 0);
    video->overlay_idx = video_layer_index;
    layer_fast_config(graphics, overlay_w, overlay_h, DRM_FORMAT_XRGB8888, 0);
    // Moves the second layer to the bottom-right quadrant. This call takes left before top, here
    // 960 and 540, whereas test_rect_set below takes top before left.
    rect_set(&graphics->display_rect, static_cast<int32_t>(overlay_w),
             static_cast<int32_t>(overlay_h), overlay_w, overlay_h);
    graphics->overlay_idx = graphics_layer_index;
    layer_fast_config(scene->output_layer, mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888, 0);

    for (int i = 0; i < 2; ++i) {
        // The layer's index goes in with the pattern, and the comparisons at the end pass the same
        // number: 0 for top-left, 1 for bottom-right.
        const int res = zelvandp_test_common_alloc_and_fill_layer(
            kfix, &scene->layers[i], ZELVANDP_TEST_PATTERN_DEFAULT, static_cast<uint32_t>(i));
        ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating layer failed\n");
    }
    // The output starts out with a fill of its own, so that the comparisons depend on what the
    // composition writes and not on what the buffer held before.
    const int res = zelvandp_test_common_alloc_and_fill_layer(
        kfix, scene->output_layer, ZELVANDP_TEST_PATTERN_CONSTANT_BYTES, 192);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating output buffer failed\n");

    if (be->post_scene(be, scene, backend_post_flags{}) != 0) {
        zelvan_utf_test_fail("Post failed");
        return;
    }
    // The output may be read only after the post has finished; comparing earlier could see a
    // partly written buffer.
    if (kernel_finish_post(be, scene, 1000) != 0) {
        zelvan_utf_test_fail("Time out ");
        return;
    }
    zelvandp_test_rect r;
    test_rect_set(&r, 0, 0, overlay_w, overlay_h);
    if (!zelvandp_test_common_compare_pattern(kfix, &scene->output_layer->buffer, &r,
                                              ZELVANDP_TEST_PATTERN_DEFAULT, 0, 4))
        zelvan_utf_test_fail("Top-left region does not match");
    // Top 540, left 960: the same place as the second layer's display rectangle. The two quadrants
    // without a layer are not compared.
    test_rect_set(&r, overlay_h, overlay_w, overlay_w, overlay_h);
    if (!zelvandp_test_common_compare_pattern(kfix, &scene->output_layer->buffer, &r,
                                              ZELVANDP_TEST_PATTERN_DEFAULT, 1, 4))
        zelvan_utf_test_fail("Bottom-right region does not match");
}

void test_multi_layer_worst_case(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (find_highest_bandwidth_mode(kfix, &mode) != 0) {
        // Nothing was tested: that is no pass.
        zelvan_utf_logerr("Find highest bandwidth mode failed. \n");
        zelvan_utf_test_fail("Find highest bandwidth mode failed.");
        return;
    }
    const uint32_t mode_w = mode.hdisplay;
    const uint32_t mode_h = mode.vdisplay;
    // Windows are laid out in eighths of the screen. At 1920 x 1080 a step is 240 by 135, so
    // windows[0] starts at left 720, top 405 and measures 480 x 270. Remainders are dropped, but
    // the nesting holds for any size, since the left edges lie at 3, 2 and 1 steps and the right
    // edges at 5, 6 and 7.
    const uint32_t w_grid = mode_w / 8;
    const uint32_t h_grid = mode_h / 8;
    const zelvandp_test_pixel buffer_test_pixels[3] = {
        ZELVANDP_TEST_PIXEL_RED_RGB, ZELVANDP_TEST_PIXEL_BLUE_RGB, ZELVANDP_TEST_PIXEL_GREEN_RGB};
    zelvandp_test_rect windows[3];
    test_rect_set(&windows[0], 3 * h_grid, 3 * w_grid, 2 * w_grid, 2 * h_grid);
    test_rect_set(&windows[1], 2 * h_grid, 2 * w_grid, 4 * w_grid, 4 * h_grid);
    test_rect_set(&windows[2], h_grid, w_grid, 6 * w_grid, 6 * h_grid);
    zelvandp_test_rect full;
    test_rect_set(&full, 0, 0, mode_w, mode_h);

    kernel_scene_state *s = kernel_scene_state_of(kfix);
    s->scene = zelvandp_alloc_scene(3, true);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    // Layer 0, the lowest, gets the smallest window and layer 2, the topmost, the largest. Seen
    // from above, each window therefore uncovers a ring of the layer beneath it.
    for (int i = 0; i < 3; ++i) {
        zelvandp_layer *layer = &scene->layers[i];
        layer->overlay_idx = i;
        layer->blending = 2;
        layer_fast_config(layer, mode_w, mode_h, DRM_FORMAT_ARGB8888, 0);
        if (zelvandp_test_common_alloc_layer(kfix, layer) != 0) {
            zelvan_utf_logerr("Failed to allocate buffer %d\n", i);
            zelvan_utf_test_fail("Failed to allocate buffer");
            return;
        }
        int res = zelvandp_test_common_fillrect(kfix, &layer->buffer, full, buffer_test_pixels[i]);
        ZELVAN_UTF_ASSERT_EQ(res, 0, "Could not fill buffer with color\n");
        // Only alpha is cleared and the colour stays, so a composition that ignored alpha would
        // still show the layer's colour inside its window.
        zelvandp_test_pixel transparent = buffer_test_pixels[i];
        transparent.comp[3] = 0;
        res = zelvandp_test_common_fillrect(kfix, &layer->buffer, windows[i], transparent);
        ZELVAN_UTF_ASSERT_EQ(res, 0, "Could not fill buffer with alpha\n");
    }
    scene_set_name(scene, "%s", "ARGB888 3 layer, pixel level blending, full screen, fully overlapping");
    layer_fast_config(scene->output_layer, mode_w, mode_h, DRM_FORMAT_XRGB8888, 0);
    int res = zelvandp_test_common_alloc_layer(kfix, scene->output_layer);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Couldn't allocate buffer\n");

    if (be->set_mode(be, &mode, false) != 0) {
        zelvan_utf_logerr("Failed to set mode\n");
        zelvan_utf_test_fail("Could not set max bandwidth mode");
    }
    if (be->post_scene(be, scene, backend_post_flags{}) != 0) {
        zelvan_utf_logerr("Scene '%s' failed\n", scene->name);
        zelvan_utf_test_fail("Could not post scene");
        return;
    }
    if (kernel_finish_post(be, scene, 1000) != 0)
        zelvan_utf_test_fail("Output fence timeout or error");

    zelvandp_buffer *out = &scene->output_layer->buffer;
    const zelvandp_test_pixel black = ZELVANDP_TEST_PIXEL_BLACK_RGB;
    struct corner_check {
        zelvandp_test_rect rect;
        bool outer;
        zelvandp_test_pixel colour;
        const char *message;
    };
    // Tests every colour boundary from both sides, going inwards. The green ring of layer 2 must
    // reach the inner corners of the full screen and the outer corners of windows[2]; just inside
    // windows[2] the blue of layer 1 must begin, and inside windows[1] the red of layer 0.
    const corner_check checks[] = {
        {full, false, buffer_test_pixels[2], "Inner corners 1 didn't match\n"},
        {windows[2], true, buffer_test_pixels[2], "Outer corners 1 didn't match\n"},
        {windows[2], false, buffer_test_pixels[1], "Inner corners 2 didn't match\n"},
        {windows[1], true, buffer_test_pixels[1], "Outer corners 2 didn't match\n"},
        {windows[1], false, buffer_test_pixels[0], "Inner corners 3 didn't match\n"},
        {windows[0], true, buffer_test_pixels[0], "Outer corners 3 didn't match\n"},
    };
    for (const corner_check &c : checks) {
        const bool match = zelvandp_test_common_check_rectangle_corners(kfix, out, c.rect,
                                                                        c.colour, 3, c.outer);
        ZELVAN_UTF_CHECK(match, c.message);
    }
    // All three layers are transparent in the innermost window, so nothing but black may remain
    // there. The whole area is compared, not just its corners.
    const bool black_window = zelvandp_test_common_compare_pixel_area(kfix, out, windows[0], black, 0);
    ZELVAN_UTF_CHECK(black_window, "Rectangle not black\n");
}
