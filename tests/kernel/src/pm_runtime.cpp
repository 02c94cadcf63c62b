/*
 * Reads the device's runtime-PM state from sysfs and its clock counters from debugfs, and drives
 * the display through a suspend and a check afterwards. The small readers build a path and turn a
 * failed read into a fixed value; those for usage and status also record a failed check.
 * pm_runtime_suspend combines them: display off, usage count, status polling, then clock counters.
 * After the display is on again, a scene from pm_half_screen_scene can go to
 * setup_post_check_and_teardown, which posts it and compares the output.
 */
#include "pm_runtime.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <drm_fourcc.h>

#include "file_utils.h"
#include "kernel_test_common.h"
#include "test_state.h"
#include "zelvandp_scene_alloc.h"

namespace
{

std::string power_file(const char *sysfs_dir, const char *name)
{
    return std::string(sysfs_dir) + "/power/" + name;
}

std::string aclk_dir(int device_id)
{
    return "/sys/kernel/debug/clk/dpu" + std::to_string(device_id) + "_aclk";
}

int aclk_count(int device_id, const char *name)
{
    // The start value is never taken for a real count, and callers comparing with 0 or asking for
    // more than 0 both reject -1.
    int count = -1;
    if (fread_val_dir(aclk_dir(device_id).c_str(), name, "%d", &count) != 0)
        return -1;
    return count;
}

} // namespace

bool pm_runtime_available(const char *sysfs_dir)
{
    // False covers an unreadable directory as well as a missing entry; callers that must tell them
    // apart use the probe itself.
    return pm_runtime_probe(sysfs_dir) == 1;
}

int pm_runtime_probe(const char *sysfs_dir)
{
    const std::string dir = std::string(sysfs_dir) + "/power";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        zelvan_utf_test_fail("Couldn't open directory");
        return -1;
    }
    bool found = false;
    while (const dirent *e = readdir(d)) {
        // Any entry whose name contains "runtime" is enough, such as runtime_status; the single
        // files are not checked one by one.
        if (e->d_name[0] != '.' && strstr(e->d_name, "runtime") != nullptr) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found ? 1 : 0;
}

int pm_runtime_usage(const char *sysfs_dir)
{
    int usage = 0;
    const int ret =
        zelvandp_test_common_fs_read_int(power_file(sysfs_dir, "runtime_usage").c_str(), &usage);
    ZELVAN_UTF_CHECK_EQ(ret, 0, "");
    // A failed read returns 0, which equals the count expected with the display off, so the check
    // above is what reports it.
    return ret == 0 ? usage : 0;
}

rpm_status pm_runtime_status(const char *sysfs_dir)
{
    char text[31] = "";
    const int ret = zelvandp_test_common_fs_read_str(
        power_file(sysfs_dir, "runtime_status").c_str(), text, sizeof text);
    ZELVAN_UTF_CHECK_EQ(ret, 0, "");
    return ret == 0 ? rpm_status_from_text(text) : RPM_UNKNOWN;
}

int get_aclk_prepare_count(int device_id)
{
    return aclk_count(device_id, "clk_prepare_count");
}

int get_aclk_enable_count(int device_id)
{
    return aclk_count(device_id, "clk_enable_count");
}

void pm_runtime_suspend(zelvandp_kernel_test_fixture *kfix)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    int max_poll_time = 0;
    // The device suspends itself only after this delay, so it sets how long to poll; 5000 ms is
    // used when it cannot be read.
    if (zelvandp_test_common_fs_read_int(
            power_file(kfix->sysfs_dir, "autosuspend_delay_ms").c_str(), &max_poll_time) != 0) {
        zelvan_utf_loginf("Failed to read autosuspend delay. Using MAX_POLL_TIME_MS\n");
        max_poll_time = 5000;
    }
    const int ret = be->set_dpms(be, 3);
    ZELVAN_UTF_CHECK_GE(ret, 0, "");
    // The count must drop to 0 first: the kernel does not autosuspend a device that is still in
    // use, and polling would be pointless.
    const int usage = pm_runtime_usage(kfix->sysfs_dir);
    ZELVAN_UTF_ASSERT_EQ(usage, 0, "Runtime usage not 0. Aborting\n");
    // Both ends are included: a delay of 2000 gives up to five status reads, at 0, 500, 1000, 1500
    // and 2000 ms, with a half-second sleep after each unsuccessful one.
    for (int poll_time = 0; poll_time <= max_poll_time; poll_time += 500) {
        if (pm_runtime_status(kfix->sysfs_dir) == RPM_SUSPENDED) {
            zelvan_utf_logdbg("Suspended after ~%d ms\n", poll_time);
            break;
        }
        const timespec half_second = {0, 500 * 1000 * 1000};
        nanosleep(&half_second, nullptr);
    }
    // Read again because the loop also ends when time runs out, and the last sleep may have been
    // the one that sufficed.
    const rpm_status status = pm_runtime_status(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(status, RPM_SUSPENDED, "Device not suspended");
    // The counters are read after the status, since the clock is expected to be off only once the
    // device has suspended.
    const int enable_count = get_aclk_enable_count(kfix->device_id);
    ZELVAN_UTF_ASSERT_EQ(enable_count, 0, "ACLK is not disabled.\n");
    const int prepare_count = get_aclk_prepare_count(kfix->device_id);
    ZELVAN_UTF_ASSERT_EQ(prepare_count, 0, "ACLK prepare counter is not 0.\n");
}

// Fill region and check region are the same rectangle and colour, so the output should show what
// was drawn. A 1920x1080 mode gives a 960x540 layer at the top left corner, unscaled.
multi_layer_scene pm_half_screen_scene(const drm_mode_modeinfo &mode, const char *name,
                              zelvandp_test_pixel colour, bool write_composition)
{
    const uint32_t w = mode.hdisplay / 2u;
    const uint32_t h = mode.vdisplay / 2u;
    multi_layer_scene ml{};
    snprintf(ml.name, sizeof ml.name, "%s", name);
    ml.n_layers = 1;
    layer_description &l = ml.input_layers[0];
    l.format = DRM_FORMAT_XRGB8888;
    l.width = w;
    l.height = h;
    test_rect_set(&l.source, 0, 0, w, h);
    test_rect_set(&l.dest, 0, 0, w, h);
    l.n_regions = 1;
    test_rect_set(&l.regions[0].region, 0, 0, w, h);
    l.regions[0].color = colour;
    ml.n_check_regions = 1;
    test_rect_set(&ml.check_regions[0].region, 0, 0, w, h);
    ml.check_regions[0].color = colour;
    ml.threshold = 5;
    ml.write_composition = write_composition;
    ml.comp_scale_factor = 1.0f;
    return ml;
}

void setup_post_check_and_teardown(zelvandp_kernel_test_fixture *kfix, multi_layer_scene *ml_scene)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    zelvandp_scene *scene = zelvandp_test_common_build_multi_layer_composition_scene(kfix, ml_scene);
    if (scene == nullptr) {
        zelvan_utf_logerr("Failed to build scene\n");
        zelvan_utf_test_fail("Failed to build scene");
        return;
    }
    if (be->post_scene(be, scene, backend_post_flags{}) != 0) {
        zelvan_utf_logerr("Post '%s' failed\n", scene->name);
        zelvan_utf_test_fail("Post failed");
    } else if (ml_scene->write_composition) {
        if (be->wait_for_writeback(be, scene, 1000) != 0) {
            zelvan_utf_logerr("Fence timeout or error\n");
            zelvan_utf_test_fail("Fence timeout or error");
        } else if (!zelvandp_test_common_check_composition_output(kfix, ml_scene,
                                                                  &scene->output_layer->buffer)) {
            zelvan_utf_test_fail("Output buffer mismatch");
        }
    }
    // Reached after success and after every failure past the build, so the scene is destroyed once
    // on each of these paths.
    zelvandp_destroy_scene(kfix->alloc, scene, false);
}
