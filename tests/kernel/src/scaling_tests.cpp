// Scaling: one layer of half the screen swept up and down in size on every
// overlay with a scaler, and three-layer compositions written back at four
// output scales, in the display's mode and in offline modes that split the
// picture between scalers.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <drm_fourcc.h>

#include "kernel_test_common.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_test_common_gamma.h"
#include "zelvandp_test_common_color_conversion.h"

namespace
{

// The values are bits, and SCALE_TARGET_BOTH is 1 | 2. Setup only tests for that value: it makes
// the write-back buffer as large as the display, while the other two give it the size of the
// source.
enum scale_target {
    SCALE_TARGET_PRIMARY = 1,
    SCALE_TARGET_MEMORY = 2,
    SCALE_TARGET_BOTH = 3,
};

// What one sweep needs. `source_r` stays fixed and gives the input buffer its size, while
// one_layer_test_sweep changes `dest_r` from step to step; setup turns both into the layers'
// rectangles.
struct one_layer_test {
    scale_target scale_targets;
    // In the layer's own format, so it may be a YUV value, while dest_color is the RGB value
    // expected in the written picture.
    zelvandp_test_pixel source_color;
    zelvandp_test_pixel dest_color;
    zelvandp_test_rect source_r;
    zelvandp_test_rect dest_r;
    // Only the low 16 bits are used in the comparison.
    uint32_t threshold;
    // Also held by the fixture's scene state, which releases it. The test's teardown frees the
    // layers' buffers and leaves the scene alone.
    zelvandp_scene *scene;
    // Turns the expectation round: a post that succeeds is then the failure.
    bool must_fail;
};

// One bit for each axis and one for each direction. A sweep needs at least one of both kinds, such
// as SWEEP_VERTICAL | SWEEP_UP.
enum : uint32_t { SWEEP_VERTICAL = 1, SWEEP_HORIZONTAL = 2, SWEEP_UP = 4, SWEEP_DOWN = 8 };

// Runs at every sweep step, since dest_r has changed, and allocates both buffers. Each call must
// be paired with one_layer_test_teardown.
void one_layer_test_setup(zelvandp_kernel_test_fixture *kfix, one_layer_test *test)
{
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    zelvandp_scene *scene = test->scene;
    scene->n_layers = 1;
    zelvandp_layer *layer = &scene->layers[0];
    const zelvandp_test_rect &src = test->source_r;
    const zelvandp_test_rect &dst = test->dest_r;
    rect_set(&layer->source_crop, static_cast<int32_t>(src.left), static_cast<int32_t>(src.top),
             src.width, src.height);
    rect_set(&layer->display_rect, static_cast<int32_t>(dst.left), static_cast<int32_t>(dst.top),
             dst.width, dst.height);
    layer->buffer.width = src.width;
    layer->buffer.height = src.height;

    zelvandp_layer *out = scene->output_layer;
    // dest_r may grow up to the display's size, so the write-back must cover the whole display to
    // show the rectangle and what surrounds it.
    if (test->scale_targets == SCALE_TARGET_BOTH) {
        out->buffer.width = mode.hdisplay;
        out->buffer.height = mode.vdisplay;
        rect_set(&out->source_crop, static_cast<int32_t>(src.left), static_cast<int32_t>(src.top),
                 mode.hdisplay, mode.vdisplay);
    } else {
        out->buffer.width = src.width;
        out->buffer.height = src.height;
        rect_set(&out->source_crop, static_cast<int32_t>(src.left), static_cast<int32_t>(src.top),
                 src.width, src.height);
    }
    // Equal rectangles mean that the write-back itself doesn't scale, so the only scaling is that
    // of the input layer.
    out->display_rect = out->source_crop;

    int res = zelvandp_test_common_alloc_layer(kfix, out);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to allocate writeback buffer");
    res = zelvandp_test_common_alloc_layer(kfix, layer);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to allocate input buffer");
    res = zelvandp_test_common_fillrect(kfix, &layer->buffer, src, test->source_color);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to fill input buffer");
}

// Posts the prepared scene once on each overlay able to show it and checks the written picture.
// Returns 1 at the first failure and 0 otherwise, also when every overlay was skipped.
int one_layer_test_each_layer(zelvandp_kernel_test_fixture *kfix, one_layer_test *test)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    zelvandp_scene *scene = test->scene;
    zelvandp_layer *layer = &scene->layers[0];
    zelvandp_layer *out = scene->output_layer;
    const uint16_t threshold = static_cast<uint16_t>(test->threshold & 0xFFFF);
    const uint32_t n = be->get_n_layers(be);
    for (uint32_t i = 0; i < n; ++i) {
        // Feature 1 is the scaler; an overlay without one can't take part.
        if (!be->layer_supports_features(be, static_cast<int>(i), 1))
            continue;
        // Overlays 2, 3, 6 and 7 scale lines of at most 2048 pixels.
        if ((i == 2 || i == 3 || i == 6 || i == 7) &&
            (test->source_r.width > 2048 || test->dest_r.width > 2048))
            continue;
        if (!zelvandp_test_common_layer_supports_format(kfix, static_cast<int>(i),
                                                        layer->buffer.format)) {
            // Room for a four-character format code and its terminator.
            char name[8];
            zelvandp_pixel_format_value_to_str(layer->buffer.format, name, sizeof name);
            zelvan_utf_logdbg("Skipping layer %i, doesn't support format %s\n", i, name);
            continue;
        }
        layer->overlay_idx = static_cast<int32_t>(i);
        zelvandp_test_rect whole;
        test_rect_set(&whole, 0, 0, out->buffer.width, out->buffer.height);
        // The buffer is made white before each post, so nothing written for the previous overlay
        // can pass. The black expected around the rectangle has to come from this write-back.
        const int res = zelvandp_test_common_fillrect(kfix, &out->buffer, whole,
                                                      ZELVANDP_TEST_PIXEL_WHITE_RGB);
        ZELVAN_UTF_ASSERT_EQ(res, 0, "Failed to fill writeback buffer");
        zelvan_utf_logdbg("Test layer %d\n", i);
        const int post = be->post_scene(be, scene, backend_post_flags{});
        // Closed whether or not the post worked. Completion is awaited through the write-back
        // below, so this fence isn't needed.
        kernel_close_fence(&scene->present_fence);
        if (test->must_fail) {
            if (post == 0) {
                zelvan_utf_logerr("Post succeeded, but should have failed\n");
                zelvan_utf_test_fail("Invalid post was accepted");
                return 1;
            }
            // Refused as expected: nothing was written back to check.
            continue;
        }
        if (post != 0) {
            zelvan_utf_logerr("Post failed\n");
            zelvan_utf_test_fail("Post failed");
            return 1;
        }
        const int wait = be->wait_for_writeback(be, scene, 1000);
        // Closed before the result is looked at, so a timeout doesn't leak the descriptor.
        kernel_close_fence(&out->release_fence);
        if (wait != 0) {
            zelvan_utf_logerr("Memory fence timeout or error\n");
            zelvan_utf_test_fail("Memory fence timeout or error");
            return 1;
        }
        // The two corner checks together fix the size and the place of the rectangle. One drawn
        // too small lacks the colour at its inner corners, and one drawn too large covers the
        // black just outside them.
        if (!zelvandp_test_common_check_rectangle_corners(kfix, &out->buffer, test->dest_r,
                                                          test->dest_color, threshold, false)) {
            zelvan_utf_logerr("inner corner mismatch\n");
            zelvan_utf_test_fail("Written buffer mismatch");
            return 1;
        }
        if (!zelvandp_test_common_check_rectangle_corners(kfix, &out->buffer, test->dest_r,
                                                          ZELVANDP_TEST_PIXEL_BLACK_RGB, threshold,
                                                          true)) {
            zelvan_utf_logerr("outer corner mismatch\n");
            zelvan_utf_test_fail("Written buffer mismatch");
            return 1;
        }
    }
    return 0;
}

// Frees the pixel buffers but keeps the scene, so the next step can allocate into the same layers.
void one_layer_test_teardown(zelvandp_kernel_test_fixture *kfix, one_layer_test *test)
{
    zelvandp_test_common_free_layers(kfix, test->scene);
}

// One sweep step; false when its check failed, which ends the sweep.
bool sweep_step(zelvandp_kernel_test_fixture *kfix, one_layer_test *test)
{
    one_layer_test_setup(kfix, test);
    const int ret = one_layer_test_each_layer(kfix, test);
    // Runs after a failed check too, so that ending the sweep doesn't leave buffers behind.
    one_layer_test_teardown(kfix, test);
    return ret == 0;
}

// Starts each chosen sweep at the source size and resizes dest_r step by step until it passes a
// limit or a step fails. Growing ends at the display size, shrinking at the strongest downscaling
// the hardware takes.
void one_layer_test_sweep(zelvandp_kernel_test_fixture *kfix, one_layer_test *test,
                          uint32_t sweep_params)
{
    // The hardware description holds twice the factor, so that halves fit in an integer: 7 stands
    // for 3.5.
    const float max_downscaling = static_cast<float>(kfix->hw_info->max_downscale_x2) / 2.0f;
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    // Rounded up so that the smallest width stays within the factor: 1000 pixels at a factor of 3
    // give 334, since 333 would already need a little more than 3.
    const auto min_w = static_cast<uint32_t>(
        std::ceil(static_cast<float>(test->source_r.width) / max_downscaling));
    const auto min_h = static_cast<uint32_t>(
        std::ceil(static_cast<float>(test->source_r.height) / max_downscaling));
    const zelvandp_test_rect &src = test->source_r;
    // Captures by reference, so each call judges the current dest_r and not the one the sweep
    // began with.
    const auto supported = [&] {
        return zelvandp_test_common_is_downscaling_supported(
            kfix, static_cast<int>(test->dest_r.width), static_cast<int>(test->dest_r.height),
            static_cast<int>(src.width), static_cast<int>(src.height));
    };
    // `bits` says which flags select the sweep, and `down` picks the limits to apply.
    struct sweep {
        uint32_t bits;
        int dw, dh; // step change
        bool down;
    };
    // One entry for each pairing of axes and direction. The steps of -21 make the size switch
    // between even and odd, as in 540, 519, 498, while a step of 20 keeps it even or odd as it
    // began.
    const sweep sweeps[] = {
        {SWEEP_HORIZONTAL | SWEEP_UP, 20, 0, false},
        {SWEEP_HORIZONTAL | SWEEP_DOWN, -20, 0, true},
        {SWEEP_VERTICAL | SWEEP_UP, 0, 20, false},
        {SWEEP_VERTICAL | SWEEP_DOWN, 0, -21, true},
        {SWEEP_VERTICAL | SWEEP_HORIZONTAL | SWEEP_UP, 20, 20, false},
        {SWEEP_VERTICAL | SWEEP_HORIZONTAL | SWEEP_DOWN, -21, -21, true},
    };
    for (const sweep &sw : sweeps) {
        // All bits of the entry must be asked for. 15 selects all six sweeps, while 5, vertical
        // and up, selects just the third: the entry that grows both axes needs the horizontal bit
        // as well.
        if ((sweep_params & sw.bits) != sw.bits)
            continue;
        // Every sweep begins unscaled, whatever size the one before it ended with.
        test->dest_r = src;
        for (;;) {
            // Signed and wider than the rectangle's fields, so that adding a negative step can go
            // below zero and be noticed instead of wrapping to a huge size.
            const int64_t w = test->dest_r.width;
            const int64_t h = test->dest_r.height;
            if (!sw.down) {
                // Only an axis that moves is compared. On a display 1920 wide the source is 960,
                // so the sweep posts 960, 980 and so on up to 1920, and stops at 1940.
                if ((sw.dw && w > mode.hdisplay) || (sw.dh && h > mode.vdisplay))
                    break;
            } else {
                // With a source 960 wide and a factor of 4 the limit is 240. That width is still
                // posted, and 220 ends the sweep.
                if ((sw.dw && w < min_w) || (sw.dh && h < min_h))
                    break;
                // The smallest sizes don't settle everything the hardware needs, so the size pair
                // is also put to this check. A refusal ends the sweep quietly, not as a failure.
                if (!supported())
                    break;
            }
            // Ends this sweep only; the remaining entries of the table still run.
            if (!sweep_step(kfix, test))
                break;
            // Stops before a negative size is stored in the unsigned fields: 10 with a step of -21
            // would be -11.
            if (w + sw.dw < 0 || h + sw.dh < 0)
                break;
            test->dest_r.width = static_cast<uint32_t>(w + sw.dw);
            test->dest_r.height = static_cast<uint32_t>(h + sw.dh);
        }
    }
}

// 15 is the four sweep bits together.
void one_layer_test_full_sweep(zelvandp_kernel_test_fixture *kfix, one_layer_test *test)
{
    one_layer_test_sweep(kfix, test, 15);
}

// The one-layer sweep frame; `format` 0 keeps the template's XR24.
void run_one_layer_sweep(zelvan_utf_suite *suite, uint32_t format, zelvandp_test_pixel source,
                         bool predict_yuv, zelvandp_test_pixel dest, uint32_t threshold)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    if (kfix->hw_info->n_scalers == 0) {
        zelvan_utf_test_skip_msg("Doesn't have scaler.");
        return;
    }
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    kernel_scene_state *s = kernel_scene_state_of(kfix);
    // Zeroed, so must_fail is false, and dest_r stays empty until the sweep sets it.
    one_layer_test test{};
    test.scale_targets = SCALE_TARGET_BOTH;
    // Half the display on each side leaves room to double in size before the display's edge is
    // reached.
    test_rect_set(&test.source_r, 0, 0, mode.hdisplay / 2u, mode.vdisplay / 2u);
    test.threshold = threshold;
    test.source_color = source;
    test.scene = zelvandp_test_common_get_template_scene(1);
    s->scene = test.scene;
    if (test.scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_layer *layer = &test.scene->layers[0];
    // The data space has to be set before dest_color is worked out below, because the prediction
    // reads it from the layer.
    if (format != 0) {
        layer->buffer.format = format;
        set_data_space(&layer->buffer.data_space, 0, 2, 1);
    }
    // The expected colour is either given by the caller or predicted from the source: converted
    // from YUV to RGB with the layer's data space, then passed through the inverse gamma of that
    // same space.
    test.dest_color =
        predict_yuv ? zelvandp_test_common_inverse_gamma(
                          zelvandp_test_common_convert_yuv2rgb(kfix, format, source,
                                                               layer->buffer.data_space),
                          layer->buffer.data_space.gamma)
                    : dest;
    one_layer_test_full_sweep(kfix, &test);
    kernel_release_scene(kfix, s);
}

// source_rects give each layer's buffer size and its place on the display. check_rects give the
// part of it that no later layer covers. Both are in display pixels, before the output is scaled.
struct composition_scene {
    uint32_t n_layers;
    zelvandp_test_rect source_rects[9];
    zelvandp_test_rect check_rects[9];
};

// Size of the written picture as a fraction of the display's, for each axis.
struct scale_factor {
    float horizontal;
    float vertical;
};

// Unscaled, then halved on one axis, on the other and on both, so an error in a single direction
// shows by itself.
const scale_factor scale_factors[4] = {{1.0f, 1.0f}, {1.0f, 0.5f}, {0.5f, 1.0f}, {0.5f, 0.5f}};

// Indexed by layer number. The six entries after blue are zero, so a scene of more than three
// layers would need further colours here to be told apart.
const zelvandp_test_pixel layer_colors[9] = {
    ZELVANDP_TEST_PIXEL_RED_RGB, ZELVANDP_TEST_PIXEL_GREEN_RGB, ZELVANDP_TEST_PIXEL_BLUE_RGB};

// Composes each scene at each output scale and compares the visible part of every layer in the
// written picture. The layers keep their size, so all scaling happens on the way to the write-back
// buffer. With must_reject the post has to fail and no pixels are compared.
void test_scaled_composition(zelvandp_kernel_test_fixture *kfix, int n_scenes,
                             const composition_scene *scenes, int n_scale_factors,
                             const scale_factor *factors, bool must_reject)
{
    if (kfix->hw_info->n_scalers == 0) {
        zelvan_utf_test_skip_msg("Doesn't have scaler.");
        return;
    }
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    // One template scene serves all compositions, so it is made for the largest of them. n_layers
    // is then set to what the current scene uses.
    uint32_t max_layers = 0;
    for (int i = 0; i < n_scenes; ++i)
        max_layers = std::max(max_layers, scenes[i].n_layers);
    kernel_scene_state *s = kernel_scene_state_of(kfix);
    s->scene = zelvandp_test_common_get_template_scene(static_cast<int>(max_layers));
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    zelvandp_layer *out = scene->output_layer;
    for (int i = 0; i < n_scenes; ++i) {
        const composition_scene &cs = scenes[i];
        scene->n_layers = cs.n_layers;
        for (uint32_t j = 0; j < cs.n_layers; ++j) {
            zelvandp_layer *layer = &scene->layers[j];
            // The buffer is exactly as large as the rectangle it is shown in, so the layer itself
            // isn't scaled.
            layer->buffer.width = cs.source_rects[j].width;
            layer->buffer.height = cs.source_rects[j].height;
            rect_set(&layer->source_crop, 0, 0, layer->buffer.width, layer->buffer.height);
        }
        for (int k = 0; k < n_scale_factors; ++k) {
            const scale_factor f = factors[k];
            for (uint32_t j = 0; j < cs.n_layers; ++j) {
                zelvandp_layer *layer = &scene->layers[j];
                const zelvandp_test_rect &r = cs.source_rects[j];
                rect_set(&layer->display_rect, static_cast<int32_t>(r.left),
                         static_cast<int32_t>(r.top), r.width, r.height);
                int res = zelvandp_test_common_alloc_layer(kfix, layer);
                ZELVAN_UTF_ASSERT_EQ(res, 0, "Couldn't allocate buffer");
                zelvandp_test_rect whole;
                test_rect_set(&whole, 0, 0, r.width, r.height);
                res = zelvandp_test_common_fillrect(kfix, &layer->buffer, whole, layer_colors[j]);
                ZELVAN_UTF_ASSERT_EQ(res, 0, "Couldn't fill buffer");
            }
            // The fraction is dropped: a width of 853 at 0.5 gives 426.
            const auto out_w = static_cast<uint32_t>(static_cast<float>(mode.hdisplay) * f.horizontal);
            const auto out_h = static_cast<uint32_t>(static_cast<float>(mode.vdisplay) * f.vertical);
            out->buffer.width = out_w;
            out->buffer.height = out_h;
            // Both rectangles take the reduced size, while the layers above are still placed in
            // full display coordinates. That difference is what calls for scaling.
            rect_set(&out->source_crop, 0, 0, out_w, out_h);
            rect_set(&out->display_rect, 0, 0, out_w, out_h);
            int res = zelvandp_test_common_alloc_layer(kfix, out);
            ZELVAN_UTF_ASSERT_EQ(res, 0, "Couldn't allocate buffer");
            zelvandp_test_rect whole;
            test_rect_set(&whole, 0, 0, out_w, out_h);
            // White is none of the three layer colours, so an area that the write-back missed
            // fails the comparison.
            res = zelvandp_test_common_fillrect(kfix, &out->buffer, whole,
                                                ZELVANDP_TEST_PIXEL_WHITE_RGB);
            ZELVAN_UTF_ASSERT_EQ(res, 0, "Couldn't fill buffer");

            const int post = be->post_scene(be, scene, backend_post_flags{});
            if (must_reject) {
                if (post == 0) {
                    zelvan_utf_logerr("Post succeeded, but should have failed\n");
                    zelvan_utf_test_fail("Invalid post was accepted");
                }
            } else if (post == 0) {
                // Must come before the comparison, which reads the buffer this waits for.
                if (kernel_finish_post(be, scene, 1000) != 0)
                    zelvan_utf_test_fail("Fence timeout or error");
                for (uint32_t j = 0; j < cs.n_layers; ++j) {
                    const zelvandp_test_rect &c = cs.check_rects[j];
                    zelvandp_test_rect r;
                    // Moves the visible part into the scaled picture. Top 60, left 80, 320 by 60
                    // at a vertical factor of 0.5 becomes top 30, left 80, 320 by 30. Trimmed
                    // below, that is top 34, left 84, 312 by 22.
                    test_rect_set(&r, static_cast<uint32_t>(static_cast<float>(c.top) * f.vertical),
                                  static_cast<uint32_t>(static_cast<float>(c.left) * f.horizontal),
                                  static_cast<uint32_t>(static_cast<float>(c.width) * f.horizontal),
                                  static_cast<uint32_t>(static_cast<float>(c.height) * f.vertical));
                    // Taking 4 pixels from each side of 8 or fewer would leave nothing, or wrap
                    // round in the unsigned fields. Such an area is compared whole, with a warning
                    // that blended edges may upset the result.
                    if (r.width <= 8 || r.height <= 8) {
                        zelvan_utf_test_warn(
                            "Compare area is too small to keep away from interpolation area.");
                    } else {
                        // Away from the edges, where scaling blends neighbouring colours.
                        test_rect_set(&r, r.top + 4, r.left + 4, r.width - 8, r.height - 8);
                    }
                    if (!zelvandp_test_common_compare_pixel_area(kfix, &out->buffer, r,
                                                                 layer_colors[j], 3))
                        zelvan_utf_test_fail("Output buffer mismatch");
                }
            } else {
                zelvan_utf_test_fail("Post failed");
            }
            // The buffers last for one scale only; the next turn allocates new ones, as the output
            // size changes with the factor.
            for (uint32_t j = 0; j < cs.n_layers; ++j)
                zelvandp_test_common_free_layer(kfix, &scene->layers[j]);
            zelvandp_test_common_free_layer(kfix, out);
            sleep(1);
        }
        for (uint32_t j = 0; j < cs.n_layers; ++j)
            zelvandp_test_common_free_layer(kfix, &scene->layers[j]);
    }
    kernel_release_scene(kfix, s);
}

// Builds four scenes for the given mode and runs them at all four output scales. The fixed sizes
// reach 480 pixels across and 360 down, so the mode must be at least that large.
void run_scaling_composition_three_layers(zelvan_utf_suite *suite, drm_mode_modeinfo mode)
{
    const uint32_t W = mode.hdisplay;
    const uint32_t H = mode.vdisplay;
    const uint32_t Q = W / 4;
    const uint32_t R = H / 4;
    // Rectangles are top, left, width, height, and later layers lie on top. The first scene
    // staggers three layers by 60 down and 80 right, leaving a strip 80 wide of the first. The
    // second puts two strips over a full-screen layer. The third nests three layers at the origin:
    // the 300 rows of the first less the 240 of the second leave a band of 60. In the fourth,
    // three quarter-size layers lie side by side in the lower right without overlapping, so each
    // is checked whole.
    const composition_scene scenes[4] = {
        {3,
         {{0, 0, 320, 240}, {60, 80, 320, 240}, {120, 160, 320, 240}},
         {{0, 0, 80, 240}, {60, 80, 320, 60}, {120, 160, 320, 240}}},
        {3,
         {{0, 0, W, H}, {0, 0, W / 2, 32}, {H - 32, 0, W, 32}},
         {{32, 0, 32, H - 64}, {0, 0, W / 2, 32}, {H - 32, 0, W, 32}}},
        {3,
         {{0, 0, 400, 300}, {0, 0, 320, 240}, {0, 0, 256, 192}},
         {{240, 0, 400, 60}, {0, 256, 64, 240}, {0, 0, 256, 192}}},
        {3,
         {{2 * R, 2 * Q, Q, R}, {2 * R, 3 * Q, Q, R}, {3 * R, 2 * Q, Q, R}},
         {{2 * R, 2 * Q, Q, R}, {2 * R, 3 * Q, Q, R}, {3 * R, 2 * Q, Q, R}}},
    };
    test_scaled_composition(kernel_fixture(suite), 4, scenes, 4, scale_factors, false);
}

} // namespace

// A 16.16 fixed-point value as a float.
float fp16_to_float(uint32_t value)
{
    // 65536 stands for 1.0, so 0x18000 gives 1.5. A float holds 24 significant bits, so large
    // values lose their lowest bits.
    return static_cast<float>(value) / 65536.0f;
}

// Format 0 keeps the template's RGB format, so the colour goes in and comes out unchanged.
void test_scaling_composition_sweep_one_plane(zelvan_utf_suite *suite)
{
    run_one_layer_sweep(suite, 0, ZELVANDP_TEST_PIXEL_BLUE_RGB, false, ZELVANDP_TEST_PIXEL_BLUE_RGB,
                        3);
}

// NV12 keeps brightness in one plane and both colour components in a second. The expected RGB
// green is given directly instead of being predicted.
void test_scaling_composition_sweep_two_plane(zelvan_utf_suite *suite)
{
    run_one_layer_sweep(suite, DRM_FORMAT_NV12, ZELVANDP_TEST_PIXEL_GREEN_YUV, false,
                        ZELVANDP_TEST_PIXEL_GREEN_RGB, 3);
}

// YUV420 has a plane for each component. The expected colour is predicted here, so the empty last
// colour isn't used, and the tolerance is 4 where the other two sweeps use 3.
void test_scaling_composition_sweep_three_plane(zelvan_utf_suite *suite)
{
    run_one_layer_sweep(suite, DRM_FORMAT_YUV420, ZELVANDP_TEST_PIXEL_RED_YUV, true, {}, 4);
}

void test_scaling_composition_three_layers(zelvan_utf_suite *suite)
{
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kernel_fixture(suite), &mode))
        return;
    run_scaling_composition_three_layers(suite, mode);
}

// Repeats the three-layer scenes in offline modes of growing width, up to the longest line the
// hardware takes. The conditions are checked first, so that hardware unable to split a picture is
// skipped and not failed.
void test_scaling_composition_split_three_layers(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    const uint32_t max_line_size = kfix->hw_cfg.max_line_sz;
    // A split picture is shared between scalers, so one alone isn't enough.
    if (kfix->hw_info->n_scalers < 2) {
        zelvan_utf_test_skip_msg("Doesn't have two or more scalers.");
        return;
    }
    if (be->offline_set_mode == nullptr) {
        zelvan_utf_test_skip_msg("the backend device Doesn't support off-line mode.");
        return;
    }
    if (max_line_size < 1024) {
        // Not one offline mode fits: nothing would be tested.
        zelvan_utf_test_skip_msg("Line size below 1024: no offline mode to split.");
        return;
    }
    // The lower bound of 1024 checked above guarantees at least one turn.
    for (uint32_t line_size = 1024; line_size <= max_line_size; line_size += 1024) {
        // Widths are capped at 4032: with a maximum line of 4096 the modes are 1024, 2048, 3072
        // and 4032 wide, each 800 high.
        if (be->offline_set_mode(be, static_cast<int>(std::min(line_size, 4032u)), 800, 30) != 0) {
            zelvan_utf_test_fail("Offline mode set failed");
            return;
        }
        // Read again after each mode set, because the scenes and the output size are worked out
        // from it.
        drm_mode_modeinfo mode;
        if (!kernel_current_mode(kfix, &mode))
            return;
        run_scaling_composition_three_layers(suite, mode);
    }
}
