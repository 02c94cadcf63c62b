// A stream of commits of demanding scenes: every flip event must come with a
// vsync event within 100 us, no vsync may be missed and all flips must arrive.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <drm_fourcc.h>

#include "kernel_test_common.h"
#include "test_state.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_scene_alloc.h"

namespace
{

// Posts per scene. The same number caps the vsync count and is the number of flip events required
// at the end of a run.
constexpr int n_posts = 500;

// The listener's context. It lives in the fixture, not on the test's stack: the
// backend keeps the listener until it is destroyed, after the test has returned.
struct performance_fixture {
    zelvandp_kernel_test_fixture *kfix;
    // Largest accepted distance between the two timestamps, in nanoseconds. Atomic, like the
    // counters and the failure flag, because the test thread and the event thread both use it.
    std::atomic<int64_t> vsync_flip_max_delta;
    uint32_t period;
    bool posting;
    std::atomic<int> n_vsync_events;
    std::atomic<int> n_flip_events;
    std::atomic<bool> test_failed;
    // Touched on the event thread only; reset by the test thread per counting run
    // while both event types are off.
    bool compare_ts;
    uint64_t last_vsync_ts;
    uint64_t last_flip_ts;
    zelvandp_scene *scene; // the scene being posted, for the remover
};

// Does nothing after a normal run, since post_built_scene has already cleared the pointer. It
// matters when a test ends while its scene is still being posted.
void release_performance(zelvandp_kernel_test_fixture *kfix, performance_fixture *p)
{
    if (p->scene != nullptr)
        zelvandp_destroy_scene(kfix->alloc, p->scene, false);
    p->scene = nullptr;
}

// Pairs each flip with a vsync, whichever of the two arrives first. A flip stores its timestamp
// and arms the comparison; this event and later ones then compare the latest vsync with it until
// one lies within the limit, which disarms it, or a vsync is too late, which fails the test.
void on_display_event(void *context, int, zelvandp_event_t *event)
{
    auto *p = static_cast<performance_fixture *>(context);
    if (event->event_type == ZELVANDP_EVENT_FLIP) {
        ++p->n_flip_events;
        p->last_flip_ts = event->timestamp;
        p->compare_ts = true;
    } else if (event->event_type == ZELVANDP_EVENT_VSYNC) {
        ++p->n_vsync_events;
        p->last_vsync_ts = event->timestamp;
    }
    if (!p->compare_ts)
        return;
    // The unsigned difference is cast to signed, so a vsync older than the flip gives a negative
    // delta. With a flip at 21,000,000 and the last vsync at 5,000,000 it is -16,000,000: neither
    // branch below runs and the comparison stays armed. A next vsync at 21,030,000 gives 30,000
    // and matches, while one at 21,200,000 gives 200,000, above the limit of 100,000, and fails.
    const int64_t delta = static_cast<int64_t>(p->last_vsync_ts - p->last_flip_ts);
    const int64_t max_delta = p->vsync_flip_max_delta;
    if (delta <= max_delta && delta >= -max_delta) {
        p->compare_ts = false;
    } else if (delta > max_delta) {
        zelvan_utf_logerr("%s: Couldn't find a matching vsync for flip event (%lu), delta%ld\n",
                          "on_display_event", static_cast<unsigned long>(p->last_flip_ts),
                          static_cast<long>(delta));
        zelvan_utf_test_fail("Couldn't find a matching vsync for flip event.");
        // Read by the posting loop on the test thread, which then stops before its next post.
        p->test_failed = true;
    }
}

void enable_events_and_post(performance_fixture *pfix, zelvandp_scene *scene)
{
    zelvandp_kernel_test_backend *be = pfix->kfix->backend;
    drm_mode_modeinfo mode;
    // The mode's contents are not used here; the call ends the run early when there is no current
    // mode.
    if (!kernel_current_mode(pfix->kfix, &mode, "Could not get mode"))
        return;
    // All of this is reset before the events are switched on, because from then on the callback
    // changes it on another thread.
    pfix->n_flip_events = 0;
    pfix->n_vsync_events = 0;
    pfix->test_failed = false;
    pfix->vsync_flip_max_delta = 100000;
    // A flip left unmatched by the previous run must not count against this one.
    pfix->compare_ts = false;
    pfix->last_vsync_ts = 0;
    pfix->last_flip_ts = 0;
    be->event_control(be, ZELVANDP_EVENT_VSYNC, true);
    be->event_control(be, ZELVANDP_EVENT_FLIP, true);

    int last_present_fence = -1;
    for (int i = 0; i < n_posts && !pfix->test_failed; ++i) {
        if (be->post_scene(be, scene, BACKEND_POST_GET_FLIP_EVENT) != 0) {
            zelvan_utf_logerr("Scene '%s' failed\n", scene->name);
            zelvan_utf_test_fail("Could not post scene");
            break;
        }
        if (last_present_fence >= 0)
            close(last_present_fence);
        // The descriptor is moved out of the scene, and the one from the post before has just been
        // closed. So one present fence is held at a time instead of up to 500, and the last is
        // still there to wait on after the loop.
        last_present_fence = scene->present_fence;
        scene->present_fence = -1;
        zelvandp_layer *out = scene->output_layer;
        // A release fence of -1 means there is no writeback to wait for. Otherwise the same scene,
        // and so the same output buffer, is posted again only after this wait.
        if (out != nullptr && out->release_fence != -1) {
            const int res = be->wait_for_writeback(be, scene, 1000);
            ZELVAN_UTF_CHECK_EQ(res, 0, "Writeback timeout");
            if (out->release_fence >= 0)
                close(out->release_fence);
            out->release_fence = -1;
        }
    }
    be->wait_fence(be, last_present_fence, 100);
    if (last_present_fence >= 0)
        close(last_present_fence);
    // Gives events still under way time to arrive before both types are switched off and the
    // counters are read.
    sleep(1);
    be->event_control(be, ZELVANDP_EVENT_VSYNC, false);
    be->event_control(be, ZELVANDP_EVENT_FLIP, false);

    int n_vsync = pfix->n_vsync_events;
    const int n_flip = pfix->n_flip_events;
    // Vsyncs go on during the sleep, so more than one per post is normal. With 560 vsyncs and 500
    // flips the count is cut to 500 and misses is 0; with 498 flips it is 2, and both checks below
    // fail.
    if (n_vsync > n_posts)
        n_vsync = n_posts;
    const int misses = n_vsync - n_flip;
    zelvan_utf_log("Got %d vsync events and %d flip events, %d misses\n", n_vsync, n_flip, misses);
    if (misses != 0)
        zelvan_utf_test_fail("One or more vsync events missed");
    if (n_flip < n_posts) {
        zelvan_utf_logerr("Only received %d/%d flip events\n", n_flip, n_posts);
        zelvan_utf_test_fail("Not all flip events received");
    }
}

// Three overlapping ARGB squares on overlays 0 to 2, unscaled: 100 pixels at (3,3), 98 at (7,7)
// and 96 at (11,11). Colours are left to the caller, since the AFBC scene brings image data
// instead.
multi_layer_scene base_scene(const zelvandp_kernel_test_fixture *kfix)
{
    multi_layer_scene ml{};
    ml.n_layers = 3;
    const uint32_t sizes[3] = {100, 98, 96};
    const uint32_t offsets[3] = {3, 7, 11};
    for (int i = 0; i < 3; ++i) {
        layer_description &l = ml.input_layers[i];
        l.overlay = static_cast<uint32_t>(i);
        l.format = DRM_FORMAT_ARGB8888;
        l.width = l.height = sizes[i];
        test_rect_set(&l.source, 0, 0, sizes[i], sizes[i]);
        test_rect_set(&l.dest, offsets[i], offsets[i], sizes[i], sizes[i]);
        l.n_regions = 1;
        test_rect_set(&l.regions[0].region, 0, 0, sizes[i], sizes[i]);
    }
    // The 0.75 writeback needs a scaler.
    ml.write_composition = kfix->hw_info->n_scalers != 0;
    ml.comp_scale_factor = 0.75f;
    return ml;
}

// The scene is kept in the fixture while it is posted, so the remover can destroy it if the test
// ends midway. Clearing the pointer after the normal destroy prevents a second one.
void post_built_scene(performance_fixture *pfix, multi_layer_scene *ml, const char *failure)
{
    zelvandp_kernel_test_fixture *kfix = pfix->kfix;
    pfix->scene = zelvandp_test_common_build_multi_layer_composition_scene(kfix, ml);
    if (pfix->scene == nullptr) {
        zelvan_utf_test_fail(failure);
        return;
    }
    enable_events_and_post(pfix, pfix->scene);
    zelvandp_destroy_scene(kfix->alloc, pfix->scene, false);
    pfix->scene = nullptr;
}

void set_colours(multi_layer_scene *ml)
{
    ml->input_layers[0].regions[0].color = ZELVANDP_TEST_PIXEL_GREEN_RGB;
    ml->input_layers[1].regions[0].color = ZELVANDP_TEST_PIXEL_RED_RGB;
    ml->input_layers[2].regions[0].color = ZELVANDP_TEST_PIXEL_BLUE_RGB;
}

void do_max_bpp_scene(performance_fixture *pfix)
{
    multi_layer_scene ml = base_scene(pfix->kfix);
    snprintf(ml.name, sizeof ml.name, "%s", "Complex scene max bpp");
    set_colours(&ml);
    post_built_scene(pfix, &ml, "Could not create max bpp scene");
}

void do_max_plane_scene(performance_fixture *pfix)
{
    multi_layer_scene ml = base_scene(pfix->kfix);
    snprintf(ml.name, sizeof ml.name, "%s", "Complex scene 3 plane");
    set_colours(&ml);
    // Only the bottom overlay changes format. Its colour has to be replaced after set_colours,
    // which stored an RGB value that does not suit a YUV buffer.
    ml.input_layers[0].format = DRM_FORMAT_YUV420;
    ml.input_layers[0].regions[0].color = ZELVANDP_TEST_PIXEL_GREEN_YUV;
    post_built_scene(pfix, &ml, "Could not create 3 plane scene");
}

void do_afbc_scene(performance_fixture *pfix)
{
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(pfix->kfix, &mode, "Could not get mode"))
        return;
    const afbc_image *img = zelvandp_test_afbc_image_get(
        DRM_FORMAT_ABGR8888, ZELVANDP_AFBC_PATTERN_QUADRANTS, 0, 1, 0);
    if (img == nullptr) {
        zelvan_utf_test_fail("Could not get AFBC image");
        return;
    }
    // 11 is the largest layer offset in base_scene, so this keeps the third layer on the screen:
    // an image 100 pixels wide needs a mode at least 111 wide.
    if (mode.hdisplay < img->w + 11 || mode.vdisplay < img->h + 11) {
        zelvan_utf_test_fail("The mode is not big enough for the AFBC buffer");
        return;
    }
    multi_layer_scene ml = base_scene(pfix->kfix);
    snprintf(ml.name, sizeof ml.name, "%s", "Complex scene afbc");
    for (int i = 0; i < 3; ++i) {
        layer_description &l = ml.input_layers[i];
        l.format = DRM_FORMAT_ABGR8888;
        l.flags |= 9;
        l.width = l.height = img->w;
        l.height = img->h;
        // Source and destination take the image's size but keep the positions from base_scene, so
        // the layers stay unscaled and staggered.
        l.source.width = l.dest.width = img->w;
        l.source.height = l.dest.height = img->h;
        l.filldata = img->data;
        l.filldata_len = img->data_size;
        l.data_is_rle = img->rle;
        // The pixels come from the image data, so the colour region set by base_scene is dropped.
        l.n_regions = 0;
    }
    post_built_scene(pfix, &ml, "Could not create afbc scene");
}

} // namespace

void test_performance_complex_scenes(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    auto *pfix = zelvandp_kernel_test_state<performance_fixture, release_performance>(kfix);
    // Set before the listener is installed and the scenes are posted, as the helpers reach the
    // backend through this pointer.
    pfix->kfix = kfix;
    zelvandp_kernel_test_backend *be = kfix->backend;
    if (be->set_event_listener(be, on_display_event, pfix) != 0) {
        zelvan_utf_test_fail("Couldn't set event listener.");
        return;
    }
    do_max_bpp_scene(pfix);
    do_max_plane_scene(pfix);
    do_afbc_scene(pfix);
}
