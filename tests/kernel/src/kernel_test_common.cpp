/*
 * Shared steps of the kernel tests: reading the mode, closing fences after a post and releasing a
 * test's scene. Closed descriptors become -1 and released scenes null, so running either cleanup
 * twice does no harm.
 */
#include "kernel_test_common.h"

#include <unistd.h>

#include "test_state.h"
#include "zelvandp_scene_alloc.h"

bool kernel_current_mode(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *mode,
                         const char *failure)
{
    if (kfix->backend->get_current_mode(kfix->backend, mode) == 0)
        return true;
    zelvan_utf_test_fail(failure);
    return false;
}

void kernel_close_fence(int32_t *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int kernel_finish_post(zelvandp_kernel_test_backend *be, zelvandp_scene *scene, int timeout_ms)
{
    kernel_close_fence(&scene->present_fence);
    const int ret = be->wait_for_writeback(be, scene, timeout_ms);
    // Closed whatever the wait returned, so a timeout does not leak the descriptor. The scene must
    // have an output layer.
    kernel_close_fence(&scene->output_layer->release_fence);
    return ret;
}

void kernel_release_scene(zelvandp_kernel_test_fixture *kfix, kernel_scene_state *s)
{
    if (s->scene != nullptr) {
        zelvandp_test_common_free_layers(kfix, s->scene);
        zelvandp_destroy_scene(kfix->alloc, s->scene, true);
    }
    s->scene = nullptr;
}

kernel_scene_state *kernel_scene_state_of(zelvandp_kernel_test_fixture *kfix)
{
    return zelvandp_kernel_test_state<kernel_scene_state, kernel_release_scene>(kfix);
}
