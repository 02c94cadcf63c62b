// What the kernel tests use of the common test library and the framework.
#pragma once

#include "zelvan_utf.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_kms_dev.h"
#include "zelvandp_scene.h"
#include "zelvandp_test_common_afbc_images.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_test_common_display.h"
#include "zelvandp_test_common_hw_info.h"
#include "zelvandp_test_common_kernel_files.h"
#include "zelvandp_test_common_kernel_log.h"
#include "zelvandp_test_common_pixel_access.h"
#include "zelvandp_test_common_scenes.h"

// The suite's kernel test fixture.
inline zelvandp_kernel_test_fixture *kernel_fixture(zelvan_utf_suite *suite)
{
    return static_cast<zelvandp_kernel_test_fixture *>(suite->fixture);
}

// The backend's current mode into `mode`; false after failing the test with
// `failure` when there is none.
bool kernel_current_mode(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *mode,
                         const char *failure = "Couldn't get current mode.");

// Closes a fence descriptor that is open and marks it closed.
void kernel_close_fence(int32_t *fd);

// After a post: the present fence closed, the writeback waited for `timeout_ms`,
// the output's release fence closed. The wait's result.
int kernel_finish_post(zelvandp_kernel_test_backend *be, zelvandp_scene *scene, int timeout_ms);

// A test's one scene, released by the fixture's remover when the test could not:
// its layers' buffers and fences, then the scene.
struct kernel_scene_state {
    zelvandp_scene *scene;
};
kernel_scene_state *kernel_scene_state_of(zelvandp_kernel_test_fixture *kfix);
// Releases the scene now (the remover then finds nothing left).
void kernel_release_scene(zelvandp_kernel_test_fixture *kfix, kernel_scene_state *s);
