// Fences: a layer's acquire fence holds its commit back, each commit's present
// fence gates the next, and the writeback's release fence tells when the output
// was written.
#include <pthread.h>
#include <unistd.h>

#include <drm_fourcc.h>

#include "kernel_test_common.h"
#include "test_state.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_sw_sync.h"
#include "zelvandp_scene_alloc.h"

namespace
{

// Tests that fences order commits and mark finished writebacks, by posting scenes whose fences the
// test signals itself or hands from one scene to the next. Each test attaches a state record to
// the fixture before it allocates, so the release function paired with the record also cleans up
// after an early return. The records own the sw_sync descriptors and a layer's acquire_fence only
// borrows one, so scenes are destroyed first and fences closed afterwards. In the threaded test a
// mutex held across the post keeps the second thread from reading the release fence too early.
void destroy_scene(zelvandp_kernel_test_fixture *kfix, zelvandp_scene **scene)
{
    // Acquire fences are left alone: each test closes the fences it made.
    if (*scene != nullptr)
        zelvandp_destroy_scene(kfix->alloc, *scene, false);
    *scene = nullptr;
}

// A full-screen XR24 layer on overlay 0 and, when there is one, the output layer.
void configure_full_screen(zelvandp_scene *scene, const drm_mode_modeinfo &mode)
{
    layer_fast_config(&scene->layers[0], mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888, 0);
    scene->layers[0].overlay_idx = 0;
    if (scene->output_layer != nullptr)
        layer_fast_config(scene->output_layer, mode.hdisplay, mode.vdisplay,
                          DRM_FORMAT_XRGB8888, 0);
}

// The descriptors start at -1 because 0 is a valid descriptor and could not stand for "none".
struct two_scenes {
    zelvandp_scene *scene1;
    zelvandp_scene *scene2;
    int fence_fd = -1;
    int timeline_fd = -1;
};

void release_two_scenes(zelvandp_kernel_test_fixture *kfix, two_scenes *s)
{
    destroy_scene(kfix, &s->scene1);
    destroy_scene(kfix, &s->scene2);
    kernel_close_fence(&s->fence_fd);
    kernel_close_fence(&s->timeline_fd);
}

// Allocates both scenes, one layer each and an output layer when asked.
bool alloc_two_scenes(two_scenes *s, const drm_mode_modeinfo &mode, bool has_output)
{
    s->scene1 = zelvandp_alloc_scene(1, has_output);
    if (s->scene1 == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene1");
        return false;
    }
    s->scene2 = zelvandp_alloc_scene(1, has_output);
    // scene1 stays in the record on this path; release_two_scenes destroys it, so it must not be
    // freed here.
    if (s->scene2 == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene2");
        return false;
    }
    configure_full_screen(s->scene1, mode);
    configure_full_screen(s->scene2, mode);
    return true;
}

} // namespace

// Scene 1 is posted without a fence and its writeback awaited, so no commit is outstanding when
// scene 2 follows with an unsignalled acquire fence. Scene 2's release fence must then stay
// pending until the timeline is advanced.
void test_acquire_fence(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    if (!zelvandp_test_common_has_sw_sync()) {
        zelvan_utf_test_skip_msg("Unable to find sw_sync file");
        return;
    }
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    auto *s = zelvandp_kernel_test_state<two_scenes, release_two_scenes>(kfix);
    if (!alloc_two_scenes(s, mode, true))
        return;

    s->timeline_fd = zelvandp_sw_sync_timeline_create();
    const int sync_timeline_fd = s->timeline_fd;
    ZELVAN_UTF_ASSERT_GE(sync_timeline_fd, 0, "Create zelvandp_sw_sync_timeline error!");

    // The two scenes get different fills, so the comparison at the end cannot be met by scene 1's
    // picture.
    int res = zelvandp_test_common_alloc_and_fill_layer(
        kfix, &s->scene1->layers[0], ZELVANDP_TEST_PATTERN_CONSTANT_WORDS, 0x00FFFF00);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating display buffer (0x00FFFF00) failed\n");
    res = zelvandp_test_common_alloc_layer(kfix, s->scene1->output_layer);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating output buffer failed\n");
    res = zelvandp_test_common_alloc_and_fill_layer(kfix, &s->scene2->layers[0],
                                                    ZELVANDP_TEST_PATTERN_DEFAULT, 0);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating display buffer failed\n");
    res = zelvandp_test_common_alloc_layer(kfix, s->scene2->output_layer);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating output buffer failed\n");

    // A new sw_sync timeline starts at 0 and this fence signals once it reaches 2. The later
    // increment by 2 gets exactly there; an increment by 1 would leave the fence pending.
    s->fence_fd = zelvandp_sw_sync_fence_create(s->timeline_fd, "POST FENCE", 2);
    const int fence_fd = s->fence_fd;
    ZELVAN_UTF_CHECK_GE(fence_fd, 0, "Create fence error!\n");

    if (be->post_scene(be, s->scene1, backend_post_flags{}) != 0) {
        zelvan_utf_test_fail("Post scene 1 failed");
        return;
    }
    res = be->wait_for_writeback(be, s->scene1, 1000);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Should not time out");

    // The layer borrows the descriptor. The record still owns it and closes it after the scene is
    // destroyed.
    s->scene2->layers[0].acquire_fence = s->fence_fd;
    // Non-blocking, because this same thread signals the acquire fence further down; a blocking
    // post could wait on a fence that nobody else will signal.
    if (be->post_scene(be, s->scene2, BACKEND_POST_NONBLOCK) != 0) {
        zelvan_utf_test_fail("Post scene 2 failed");
        return;
    }
    // Accepted, but held back until the timeline reaches the fence's value.
    res = sync_wait(s->scene2->output_layer->release_fence, 1000);
    // sync_wait gives -1 when the 1000 ms run out. A 0 here would mean the output was written
    // while the acquire fence was still pending.
    ZELVAN_UTF_CHECK_EQ(res, -1, "Should time out!");
    zelvandp_sw_sync_timeline_inc(s->timeline_fd, 2);
    res = sync_wait(s->scene2->output_layer->release_fence, 1000);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Should not time out!");

    // Read back only after the release fence has been waited for; until it signals, the writeback
    // may still be filling the buffer.
    const bool match = zelvandp_test_common_compare_pattern(
        kfix, &s->scene2->output_layer->buffer, nullptr, ZELVANDP_TEST_PATTERN_DEFAULT, 0, 4);
    ZELVAN_UTF_CHECK(match, "NO match\n");
}

// Posts two scenes in turn, each commit's present fence becoming the acquire fence of the scene
// posted next. It needs neither sw_sync nor an output layer, since the fences come from the
// commits themselves.
void test_present_fence(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    auto *s = zelvandp_kernel_test_state<two_scenes, release_two_scenes>(kfix);
    if (!alloc_two_scenes(s, mode, false))
        return;

    int res = zelvandp_test_common_alloc_and_fill_layer(
        kfix, &s->scene1->layers[0], ZELVANDP_TEST_PATTERN_CONSTANT_WORDS, 0x00FFFF00);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating display buffer (0x00FFFF00) failed\n");
    res = zelvandp_test_common_alloc_and_fill_layer(
        kfix, &s->scene2->layers[0], ZELVANDP_TEST_PATTERN_CONSTANT_WORDS, 0x0000FFFF);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating display buffer (0x0000FFFF) failed\n");

    struct side {
        zelvandp_scene *self;
        zelvandp_scene *other;
        const char *post_failed;
        const char *wait_failed;
    };
    // Both directions of the exchange, so one loop body serves either scene and still reports
    // which one failed.
    const side sides[2] = {
        {s->scene1, s->scene2, "Post failed scene1!!", "WAIT FAILED scene1!!"},
        {s->scene2, s->scene1, "Post failed scene2!!", "WAIT FAILED scene2!!"},
    };
    // 100 rounds of two posts make 200 commits. In round 0 scene1 is posted and its present fence
    // goes to scene2's layer, then scene2 is posted and its fence goes back to scene1 for round 1.
    for (int i = 0; i < 100; ++i) {
        for (const side &sd : sides) {
            // A scene's present fence is closed only just before the scene is
            // posted again: until then it is the other scene's acquire fence.
            kernel_close_fence(&sd.self->present_fence);
            res = be->post_scene(be, sd.self, BACKEND_POST_NONBLOCK);
            ZELVAN_UTF_CHECK_EQ(res, 0, sd.post_failed);
            // Replaces a descriptor that was closed just above, so it has to happen before the
            // other scene is posted.
            sd.other->layers[0].acquire_fence = sd.self->present_fence;
            zelvan_tpi_printf("%s - fence %d \n", "test_present_fence", sd.self->present_fence);
            // Paces the loop: the next non-blocking post follows only after this wait has
            // returned.
            res = be->wait_fence(be, sd.self->present_fence, 1000);
            ZELVAN_UTF_CHECK_EQ(res, 0, sd.wait_failed);
        }
    }
}

namespace
{

struct _thread_value {
    zelvandp_kernel_test_fixture *kfix;
    zelvandp_scene *pscene;
    int sw_timeline_fd = -1;
    pthread_mutex_t scene_lock;
    // Records that scene_lock was initialised, which the mutex itself cannot tell; destroying one
    // that never was is undefined.
    bool lock_made = false;
    int fence_fd = -1;
};

// The test unlocks the mutex before each return that follows its creation, so it is never
// destroyed while locked. The thread must be finished by then, as it works on this record and its
// scene.
void release_thread_value(zelvandp_kernel_test_fixture *kfix, _thread_value *t)
{
    destroy_scene(kfix, &t->pscene);
    kernel_close_fence(&t->fence_fd);
    kernel_close_fence(&t->sw_timeline_fd);
    if (t->lock_made)
        pthread_mutex_destroy(&t->scene_lock);
    t->lock_made = false;
}

} // namespace

// Waits for the writeback's release fence once the main thread has posted.
void *thread_set_complete_fence(void *arg)
{
    auto *t_v = static_cast<_thread_value *>(arg);
    // Blocks until the main thread has posted and unlocked; only then does release_fence belong to
    // this commit.
    pthread_mutex_lock(&t_v->scene_lock);
    zelvandp_layer *out = t_v->pscene->output_layer;
    if (out->release_fence >= 0) {
        const int res = sync_wait(out->release_fence, 1000);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Time out");
        // Closed through the layer's own field and under the lock, since this thread is the one
        // that consumes the fence.
        kernel_close_fence(&out->release_fence);
    } else {
        zelvan_utf_test_fail("Get out fence error");
    }
    pthread_mutex_unlock(&t_v->scene_lock);
    return nullptr;
}

// Posts the record's scene again; no test uses it.
[[maybe_unused]] void thread_second_post(_thread_value *t_v)
{
    zelvandp_kernel_test_backend *be = t_v->kfix->backend;
    if (be->post_scene(be, t_v->pscene, backend_post_flags{}) != 0)
        zelvan_utf_test_fail("Failed to post 2nd scene");
}

void test_memory_write_complete_fence(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    // Skip before anything is allocated.
    if (!zelvandp_test_common_has_sw_sync()) {
        zelvan_utf_test_skip_msg("Unable to find sw_sync file");
        return;
    }
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    auto *t_v = zelvandp_kernel_test_state<_thread_value, release_thread_value>(kfix);
    t_v->kfix = kfix;
    t_v->pscene = zelvandp_alloc_scene(1, true);
    if (t_v->pscene == nullptr) {
        zelvan_utf_test_fail("Couldn't allocate scene.");
        return;
    }
    configure_full_screen(t_v->pscene, mode);

    t_v->sw_timeline_fd = zelvandp_sw_sync_timeline_create();
    ZELVAN_UTF_ASSERT_GE(t_v->sw_timeline_fd, 0, "Create zelvandp_sw_sync_timeline error!");
    int res = zelvandp_test_common_alloc_and_fill_layer(kfix, &t_v->pscene->layers[0],
                                                        ZELVANDP_TEST_PATTERN_DEFAULT, 0);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating display buffer failed\n");
    res = zelvandp_test_common_alloc_layer(kfix, t_v->pscene->output_layer);
    ZELVAN_UTF_ASSERT_EQ(res, 0, "Allocating output buffer failed\n");

    // Held by this thread until the post has filled the release fence.
    pthread_mutex_init(&t_v->scene_lock, nullptr);
    t_v->lock_made = true;
    // Taken before pthread_create; otherwise the new thread could get the lock first and look at
    // the release fence before the post.
    pthread_mutex_lock(&t_v->scene_lock);
    pthread_t thread;
    // No thread will take the lock now. It is unlocked here so that release_thread_value, which
    // still sees lock_made set, may destroy it.
    if (pthread_create(&thread, nullptr, thread_set_complete_fence, t_v) != 0) {
        pthread_mutex_unlock(&t_v->scene_lock);
        zelvan_tpi_puts("Create thread fail!!\n");
        zelvan_utf_test_fail("Sync Fence : test_memory_write_complete_fence!");
        return;
    }
    // Signals when the timeline reaches 5, which the single increment by 5 after the post brings
    // about.
    t_v->fence_fd = zelvandp_sw_sync_fence_create(t_v->sw_timeline_fd, "write_out fence", 5);
    const int fence_fd = t_v->fence_fd;
    ZELVAN_UTF_CHECK_GE(fence_fd, 0, "fence_fd error\n");
    t_v->pscene->layers[0].acquire_fence = t_v->fence_fd;
    // Must not block: the increment that signals the acquire fence comes later in this thread. A
    // failure is recorded without returning, because the other thread still has to be let go and
    // joined.
    res = be->post_scene(be, t_v->pscene, BACKEND_POST_NONBLOCK);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Post Error!!");

    // Unlocking before the increment is harmless in either order: the thread waits up to 1000 ms,
    // and a fence already signalled lets it through at once.
    pthread_mutex_unlock(&t_v->scene_lock);
    zelvandp_sw_sync_timeline_inc(t_v->sw_timeline_fd, 5);
    // Joining ensures that the wait on the release fence is over before the output is compared,
    // and that nobody uses the mutex when it is destroyed.
    pthread_join(thread, nullptr);
    pthread_mutex_destroy(&t_v->scene_lock);
    t_v->lock_made = false;
    kernel_close_fence(&t_v->fence_fd);
    // The descriptor has just been closed, so the layer must not keep its number, which a later
    // open could reuse.
    t_v->pscene->layers[0].acquire_fence = -1;

    const bool match = zelvandp_test_common_compare_pattern(
        kfix, &t_v->pscene->output_layer->buffer, nullptr, ZELVANDP_TEST_PATTERN_DEFAULT, 0, 4);
    ZELVAN_UTF_CHECK(match, "NO match\n");
}
