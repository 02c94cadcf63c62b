// Source crop: a layer read from a cropped window of its buffer (linear through
// the plane's source rectangle, AFBC through the buffer's crop margins), shown 1:1
// at the top-left and checked just inside and outside every colour boundary.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <drm_fourcc.h>

#include "array_u32.h"
#include "crop_afbc_images.h"
#include "crop_sides.h"
#include "kernel_test_common.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_scene_alloc.h"
#include "zelvandp_test_common_color_conversion.h"

namespace
{

// One crop sweep, as data for do_crop_test. rects[0] is the whole uncropped picture and gives the
// buffer its size; a later rectangle must lie inside the one before it, and rects[k] takes entry k
// of the colour tables.
struct crop_test_descriptor {
    char name[255];
    // When set, amounts grow in steps of crop_increment up to the picture's width less 2;
    // otherwise crop_increment is the only amount tried.
    bool incremental;
    bool combine_sides;
    bool compressed;
    uint8_t crop_increment;
    uint8_t n_test_rects;
    zelvandp_test_rect rects[2];
    uint8_t n_formats;
    uint32_t formats[8];
    // Null makes do_crop_test allocate the layer and paint the rectangles itself; a callback has
    // to do both and return 0.
    int (*buffer_alloc_fill)(zelvandp_kernel_test_fixture *fixture, zelvandp_layer *layer);
};

int buffer_alloc_fill_afbc(zelvandp_kernel_test_fixture *fixture, zelvandp_layer *layer);

// The fixed crop of 14 has to stay below the 16 pixel green margin around the inner square.
// Cropping 14 on the right leaves a picture 50 wide with the square ending at 48, so pixel 48 is
// still green; a crop of 16 would put black there and fail the outside check.
const crop_test_descriptor integration_tests[2] = {
    {"YUV incremental crop", true, false, false, 1, 1, {{0, 0, 32, 32}, {}}, 8,
     {DRM_FORMAT_YUYV, DRM_FORMAT_XYUV8888, DRM_FORMAT_XVYU2101010, DRM_FORMAT_NV12,
      DRM_FORMAT_YUV420, DRM_FORMAT_X0L2, DRM_FORMAT_X0L0, DRM_FORMAT_P010},
     nullptr},
    {"RGB AFBC fixed crop", false, true, true, 14, 2, {{0, 0, 64, 64}, {16, 16, 32, 32}}, 3,
     {DRM_FORMAT_BGR565, DRM_FORMAT_BGR888, DRM_FORMAT_ABGR8888}, buffer_alloc_fill_afbc},
};

// Also the expected colours for YUV layers, because the writeback buffer that gets checked is RGB.
// The YUV table below is used only for painting.
const zelvandp_test_pixel test_colors_rgb[2] = {ZELVANDP_TEST_PIXEL_GREEN_RGB,
                                                ZELVANDP_TEST_PIXEL_FUCHSIA_RGB};
const zelvandp_test_pixel test_colors_yuv[2] = {ZELVANDP_TEST_PIXEL_GREEN_YUV,
                                                ZELVANDP_TEST_PIXEL_FUCHSIA_YUV};
// Largest accepted difference per component; a difference equal to the limit still passes.
const zelvandp_test_pixel crop_threshold = {{7, 15, 7, 0}};

// Applies a crop to a layer: 0, or -1 when it is off the chroma grid or leaves
// less than the hardware's smallest layer.
int crop_buffer(zelvandp_kernel_test_fixture *fixture, zelvandp_layer *layer, uint32_t top,
                uint32_t left, uint32_t bottom, uint32_t right)
{
    zelvandp_buffer *buf = &layer->buffer;
    const uint32_t hsub = zelvandp_pixel_format_horz_chroma_subsampling(buf->format);
    const uint32_t vsub = zelvandp_pixel_format_vert_chroma_subsampling(buf->format);
    // A crop has to start and end on whole chroma samples: with a horizontal subsampling of 2, a
    // left crop of 3 is refused and 4 is accepted.
    if (top % vsub || bottom % vsub || left % hsub || right % hsub)
        return -1;
    // Has to come before the subtractions below, which are unsigned and would wrap when the
    // margins use up the whole picture.
    if (left + right >= buf->width || top + bottom >= buf->height)
        return -1;
    const uint32_t w = buf->width - left - right;
    const uint32_t h = buf->height - top - bottom;
    if (w < fixture->hw_info->min_layer_w || h < fixture->hw_info->min_layer_h)
        return -1;
    // For AFBC the buffer's own width and height shrink to the visible part, so the source
    // rectangle starts at 0, 0. This changes the layer in place: calling again on the same layer
    // would crop the already cropped size, which is why the caller restores the layer from its
    // template first.
    if (buf->flags & 1) {
        buf->afbc_crop.top = top;
        buf->afbc_crop.bottom = bottom;
        buf->afbc_crop.left = left;
        buf->afbc_crop.right = right;
        buf->width = w;
        buf->height = h;
        rect_set(&layer->source_crop, 0, 0, w, h);
    } else {
        // A linear buffer keeps its full size; only the window read from it moves.
        rect_set(&layer->source_crop, static_cast<int32_t>(left), static_cast<int32_t>(top), w, h);
    }
    // The same size as the source window, so no scaling blends colours across the boundaries being
    // checked.
    rect_set(&layer->display_rect, 0, 0, w, h);
    return 0;
}

int buffer_alloc_fill_afbc(zelvandp_kernel_test_fixture *fixture, zelvandp_layer *layer)
{
    const source_crop_afbc_image *img = find_source_crop_afbc_image(layer->buffer.format);
    if (img == nullptr) {
        // Without its picture the format cannot be tested: that is a failure, not a pass.
        zelvan_utf_test_fail("No AFBC image for the format");
        return -1;
    }
    // The flags influence the allocation, so they are set before it. Bit 1 is also what makes
    // crop_buffer use the crop margins.
    if (!zelvandp_pixel_format_is_yuv(layer->buffer.format))
        layer->buffer.flags |= 1 | 8;
    int ret = zelvandp_test_common_alloc_layer(fixture, layer);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "AFBC alloc failed");
    zelvandp_allocator *alloc = fixture->alloc;
    if (alloc->mmap(alloc, &layer->buffer) != 0) {
        zelvan_utf_test_fail("AFBC mmap failed");
        return -1;
    }
    // The image already holds headers and bodies in their final layout, so it is copied as one
    // block to the plane's offset. The copy is capped at the plane's size.
    zelvandp_color_plane_t &plane = layer->buffer.planes[0];
    memcpy(static_cast<uint8_t *>(plane.vaddr) + plane.offset, img->data,
           std::min<size_t>(img->data_size, plane.size));
    alloc->munmap(alloc, &layer->buffer);
    return 0;
}

// 0 when no component differs by more than its threshold.
int check_threshold(zelvandp_test_pixel difference, zelvandp_test_pixel threshold)
{
    // Stops at the first component over its limit, so the debug log names only that one.
    for (int i = 0; i < 4; ++i) {
        if (difference.comp[i] > threshold.comp[i]) {
            zelvan_utf_logdbg("Component %i, %i > %i\n", i, difference.comp[i], threshold.comp[i]);
            return -1;
        }
    }
    return 0;
}

void check_pixel(zelvandp_kernel_test_fixture *fixture, zelvandp_buffer *buf, uint32_t x,
                 uint32_t y, zelvandp_test_pixel expected, zelvandp_test_pixel threshold,
                 const char *message)
{
    zelvandp_test_pixel difference{};
    // The return value only tells whether the comparison could be made; the colour verdict comes
    // from the difference, judged against the threshold afterwards.
    const int ret = zelvandp_test_common_compare_pixel(fixture, buf, x, y, expected, &difference);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Failed to check pixel\n");
    const int res = check_threshold(difference, threshold);
    ZELVAN_UTF_CHECK_EQ(res, 0, message);
}

// Samples up to eight pixels in output coordinates: one outside each corner, each across a
// different edge, and one inside each corner. An outside sample is dropped when it would fall off
// the output buffer, so a rectangle at 0, 0 is tested outside only on its right and bottom. With
// linear chroma interpolation, colours mix near vertical edges, so the left outside and right
// inside samples move one pixel further from the edge.
void check_boundary(zelvandp_kernel_test_fixture *fixture, zelvandp_buffer *buf,
                    zelvandp_test_rect r, zelvandp_test_pixel outside, zelvandp_test_pixel inside,
                    zelvandp_test_pixel threshold, bool interpolated)
{
    const uint32_t right = r.left + r.width;
    const uint32_t bottom = r.top + r.height;
    if (r.left > 0 && !interpolated)
        check_pixel(fixture, buf, r.left - 1, r.top, outside, threshold,
                    "Pixel mismatch at top-left corner (outside)");
    // Two pixels out needs a left of at least 2; at 1 the subtraction would wrap.
    if (r.left > 1 && interpolated)
        check_pixel(fixture, buf, r.left - 2, r.top, outside, threshold,
                    "Pixel mismatch at top-left corner (outside)");
    if (r.top > 0)
        check_pixel(fixture, buf, right - 1, r.top - 1, outside, threshold,
                    "Pixel mismatch at top-right corner (outside)");
    if (right < buf->width)
        check_pixel(fixture, buf, right, bottom - 1, outside, threshold,
                    "Pixel mismatch at bottom-right corner (outside)");
    if (bottom < buf->height)
        check_pixel(fixture, buf, r.left, bottom, outside, threshold,
                    "Pixel mismatch at bottom-left corner (outside)");
    // An empty rectangle has no inside pixels, and right - 1 would no longer lie within it.
    if (r.width == 0 || r.height == 0)
        return;
    check_pixel(fixture, buf, r.left, r.top, inside, threshold,
                "Pixel mismatch at top-left corner (inside)");
    if (!interpolated) {
        check_pixel(fixture, buf, right - 1, r.top, inside, threshold,
                    "Pixel mismatch at top-right corner (inside)");
        // The right and bottom values are exclusive, so the last pixel inside is one less: a
        // square at 2 with width 32 has right 34 and is sampled at 33.
        check_pixel(fixture, buf, right - 1, bottom - 1, inside, threshold,
                    "Pixel mismatch at bottom-right corner (inside)");
    } else if (r.width > 1) {
        // A rectangle one pixel wide has no second column from the right, so these two samples are
        // left out for it.
        check_pixel(fixture, buf, right - 2, r.top, inside, threshold,
                    "Pixel mismatch at top-right corner (inside)");
        check_pixel(fixture, buf, right - 2, bottom - 1, inside, threshold,
                    "Pixel mismatch at bottom-right corner (inside)");
    }
    check_pixel(fixture, buf, r.left, bottom - 1, inside, threshold,
                "Pixel mismatch at bottom-left corner (inside)");
}

void get_test_scene(zelvandp_scene **scene, uint32_t width, uint32_t height)
{
    zelvandp_scene *s = zelvandp_alloc_scene(1, true);
    *scene = s;
    // The pointer is stored even when null, since the caller detects the failed allocation through
    // it.
    if (s == nullptr)
        return;
    s->n_layers = 1;
    zelvandp_layer *out = s->output_layer;
    out->is_mem_output = true;
    // Descriptor 0 counts as a fence, so having none must be written as -1.
    out->acquire_fence = -1;
    layer_fast_config(out, width, height, DRM_FORMAT_XBGR8888, 0);
    out->buffer.n_planes = 1;
    zelvandp_layer *layer = &s->layers[0];
    layer->overlay_idx = 0;
    layer->acquire_fence = -1;
    // Only starting values: do_crop_test replaces the buffer's size and format, and crop_buffer
    // the rectangles, before anything is posted.
    layer_fast_config(layer, width, height, DRM_FORMAT_XRGB8888, 0);
    layer->buffer.n_planes = 1;
}

// Posts the cropped layer and checks every rectangle's boundary; false when the
// post or its writeback failed, which ends the side set.
bool post_and_check(zelvandp_kernel_test_fixture *kfix, const crop_test_descriptor *test,
                    zelvandp_scene *scene, uint32_t top, uint32_t left, uint32_t bottom,
                    uint32_t right)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    zelvandp_layer *out = scene->output_layer;
    if (be->post_scene(be, scene, BACKEND_POST_ALLOW_MODESET) != 0) {
        zelvan_utf_test_fail("Post failed");
        return false;
    }
    // The output buffer may be read only after the writeback has finished, so this wait has to
    // stay ahead of the pixel checks.
    if (kernel_finish_post(be, scene, 1000) != 0) {
        zelvan_utf_test_fail("Fence timeout or error");
        return false;
    }
    // The size of the picture left after the crop, which bounds each expected rectangle below.
    const uint32_t total_w = test->rects[0].width - left - right;
    const uint32_t total_h = test->rects[0].height - top - bottom;
    const bool interpolated = zelvandp_test_common_get_interpolation_method(
                                  scene->layers[0].buffer.format) == CHROMA_INTERP_LINEAR;
    for (int k = 0; k < test->n_test_rects; ++k) {
        const zelvandp_test_rect &rect = test->rects[k];
        zelvandp_test_rect r;
        // The two axes are mapped independently. With 14 cut off the left and top, the square at
        // 16 moves to 2 and keeps its 32 pixels.
        crop_expected_span(rect.left, rect.width, left, total_w, &r.left, &r.width);
        crop_expected_span(rect.top, rect.height, top, total_h, &r.top, &r.height);
        // Around the whole picture the output is black; around a nested rectangle it has the
        // colour of the one before, which is why the rectangles must be listed from the outside
        // in.
        const zelvandp_test_pixel outside =
            k == 0 ? zelvandp_test_pixel(ZELVANDP_TEST_PIXEL_BLACK_RGB) : test_colors_rgb[k - 1];
        check_boundary(kfix, &out->buffer, r, outside, test_colors_rgb[k], crop_threshold,
                       interpolated);
    }
    usleep(200 * 1000);
    // True even if a pixel was wrong: mismatches are reported by check_pixel and do not stop the
    // sweep.
    return true;
}

void do_crop_test(zelvandp_kernel_test_fixture *kfix, const crop_test_descriptor *test)
{
    ZELVAN_UTF_ASSERT(!(test->combine_sides && test->incremental),
                      "Cannot do incremental testing with combined sides");
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    kernel_scene_state *s = kernel_scene_state_of(kfix);
    get_test_scene(&s->scene, mode.hdisplay, mode.vdisplay);
    if (s->scene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    zelvandp_scene *scene = s->scene;
    // An unallocated base layer, copied afresh for each format so that flags, planes and colour
    // settings of one format do not carry over to the next.
    zelvandp_layer source_layer = scene->layers[0];
    if (test->compressed)
        source_layer.buffer.flags |= 1;
    source_layer.buffer.width = test->rects[0].width;
    source_layer.buffer.height = test->rects[0].height;
    zelvandp_layer *display = &scene->layers[0];
    zelvandp_layer *out = scene->output_layer;

    // A null list counts as supporting nothing, so every format is passed over and the test ends
    // as skipped.
    const array_u32 *supported = be->get_supported_formats(be, 0);
    int n_tested = 0;
    for (int f = 0; f < test->n_formats; ++f) {
        const uint32_t format = test->formats[f];
        if (supported == nullptr || array_u32_lookup(supported, format) < 0) {
            zelvan_utf_logdbg("Format not supported, skipping\n");
            continue;
        }
        ++n_tested;
        zelvandp_layer tmpl = source_layer;
        tmpl.buffer.format = format;
        const bool yuv = zelvandp_pixel_format_is_yuv(format);
        const zelvandp_test_pixel *colors = yuv ? test_colors_yuv : test_colors_rgb;
        if (yuv)
            set_data_space(&tmpl.buffer.data_space, 0, 2, 1);

        // The scene's display layer holds the buffer from the moment it exists, so
        // that the fixture's remover frees it whatever ends the test.
        int ret;
        if (test->buffer_alloc_fill == nullptr) {
            ret = zelvandp_test_common_alloc_layer(kfix, &tmpl);
            *display = tmpl;
            ZELVAN_UTF_ASSERT_EQ(ret, 0, "Allocating reference buffer failed\n");
            // Painted in table order, so the inner rectangle has to come later or the outer one
            // would cover it.
            for (int k = 0; k < test->n_test_rects; ++k) {
                ret = zelvandp_test_common_fillrect(kfix, &tmpl.buffer, test->rects[k], colors[k]);
                ZELVAN_UTF_ASSERT_EQ(ret, 0, "Fillrect failed\n");
            }
        } else {
            ret = test->buffer_alloc_fill(kfix, &tmpl);
            *display = tmpl;
            ZELVAN_UTF_ASSERT_EQ(ret, 0, "Allocating reference buffer failed\n");
        }
        ret = zelvandp_test_common_alloc_and_fill_layer(kfix, out,
                                                        ZELVANDP_TEST_PATTERN_CONSTANT_BYTES, 0);
        ZELVAN_UTF_ASSERT_EQ(ret, 0, "Initializing output buffer failed\n");

        char format_name[8];
        zelvandp_pixel_format_value_to_str(format, format_name, sizeof format_name);
        // Runs through the four single sides or all 15 combinations; the wrap to 0 ends the loop.
        for (uint8_t sides = 1; sides != 0; sides = get_next_side(sides, test->combine_sides)) {
            // The 32 pixel wide incremental picture gives a limit of 31, hence amounts 1 to 30.
            // The fixed test gives 2 * 14 = 28, so the loop runs once, with 14.
            const uint32_t limit = test->incremental ? test->rects[0].width - 1u
                                                     : 2u * test->crop_increment;
            for (uint32_t amount = test->crop_increment; amount < limit;
                 amount += test->crop_increment) {
                const uint32_t top = sides & 1 ? amount : 0;
                const uint32_t left = sides & 2 ? amount : 0;
                const uint32_t bottom = sides & 4 ? amount : 0;
                const uint32_t right = sides & 8 ? amount : 0;
                *display = tmpl;
                // All four side names together take 30 characters and a terminator, which just
                // fits.
                char side_name[32];
                get_crop_string(side_name, sizeof side_name, sides);
                scene_set_name(scene, "%.200s %s %s%u", test->name, format_name, side_name,
                               amount);
                // A refused crop is no failure. NV12, subsampled by 2 both ways, skips every odd
                // amount and carries on with the next even one.
                if (crop_buffer(kfix, display, top, left, bottom, right) != 0) {
                    zelvan_utf_logdbg("Crop amount is incompatible with subsampling, skipping\n");
                    continue;
                }
                // Leaves only the loop over amounts; the next side set is still tried.
                if (!post_and_check(kfix, test, scene, top, left, bottom, right))
                    break;
            }
        }
        // Has to happen before the next format overwrites the display layer, which holds the only
        // remaining reference to the buffer once tmpl goes out of scope.
        zelvandp_test_common_free_layers(kfix, scene);
    }
    kernel_release_scene(kfix, s);
    // Formats are counted before their buffers are allocated, so a skip means that none was even
    // attempted.
    if (n_tested == 0)
        zelvan_utf_test_skip_msg("None of the test's formats is supported");
}

} // namespace

// Posts up to 120 pictures per supported format, 30 amounts on each of four sides, and each one
// checked adds a 200 ms pause.
void test_source_crop_yuv_incremental(zelvan_utf_suite *suite)
{
    do_crop_test(kernel_fixture(suite), &integration_tests[0]);
}

// Posts at most 15 pictures per supported format, one for each side combination.
void test_source_crop_rgb_afbc(zelvan_utf_suite *suite)
{
    do_crop_test(kernel_fixture(suite), &integration_tests[1]);
}
