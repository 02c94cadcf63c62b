// Runtime power management of the display processor: the readers of its sysfs
// power files and its clock counters, the wait for runtime suspend and the
// post-and-check step after a resume. Shared by the runtime-PM and system
// suspend tests.
#pragma once

#include <drm_mode.h>

#include "pm_files.h"
#include "zelvandp_test_common_pixel_access.h"
#include "zelvandp_test_common_scenes.h"

struct zelvandp_kernel_test_fixture;

// 1 when the device's power directory holds a runtime-PM entry, 0 when not, -1
// (a failed test) when the directory cannot be opened.
int pm_runtime_probe(const char *sysfs_dir);
// pm_runtime_probe() is 1.
bool pm_runtime_available(const char *sysfs_dir);
// The usage count, 0 when unreadable (a failed check).
int pm_runtime_usage(const char *sysfs_dir);
// The runtime status, RPM_UNKNOWN when unreadable (a failed check).
rpm_status pm_runtime_status(const char *sysfs_dir);
// Display off, wait until runtime-suspended, then the main clock must be off.
void pm_runtime_suspend(zelvandp_kernel_test_fixture *kfix);
// Counts of the display processor's main clock, -1 when unreadable.
int get_aclk_prepare_count(int device_id);
int get_aclk_enable_count(int device_id);
// A half-screen layer of one colour on overlay 0, checked with threshold 5.
multi_layer_scene pm_half_screen_scene(const drm_mode_modeinfo &mode, const char *name,
                                      zelvandp_test_pixel colour, bool write_composition);
// Builds, posts, checks and destroys one composition.
void setup_post_check_and_teardown(zelvandp_kernel_test_fixture *kfix, multi_layer_scene *ml_scene);
