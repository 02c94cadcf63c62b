// Runtime power management: enabled, the usage count follows DPMS, active while
// the display is on, suspended by itself once it is off, and composing again
// after it resumed.
#include <string>

#include "kernel_test_common.h"
#include "pm_runtime.h"
#include "zelvandp_kernel_integration.h"

namespace
{

// True when the runtime-PM files are there; otherwise the test ends, skipped when
// they are missing, failed (and not skipped) when the directory could not be read.
bool runtime_pm_files(zelvandp_kernel_test_fixture *kfix)
{
    const int probe = pm_runtime_probe(kfix->sysfs_dir);
    // Only 0 leads to a skip. At -1 the probe has already failed the test, and a skip message
    // would hide that.
    if (probe == 0)
        zelvan_utf_test_skip_msg("Runtime PM files not found");
    return probe == 1;
}

} // namespace

void test_pm_runtime_enabled(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    if (!runtime_pm_files(kfix))
        return;
    const std::string file = std::string(kfix->sysfs_dir) + "/power/runtime_enabled";
    const int ret = zelvandp_test_common_fs_match_word(file.c_str(), "enabled") ? 1 : 0;
    ZELVAN_UTF_CHECK_EQ(ret, 1, "Runtime PM not shown as enabled");
}

// Sets the display off, on and off again and expects a usage count of 0, 1 and 0. The first off
// makes the result independent of the state at the start, and the last shows that the reference
// taken by switching on is given back.
void test_pm_runtime_usage(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    if (!runtime_pm_files(kfix))
        return;
    // DPMS levels: 3 is off and 0 is on. Each entry pairs with the expected count at the same
    // index.
    const int dpms_sequence[3] = {3, 0, 3};
    const int expected_usage[3] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
        const int ret = be->set_dpms(be, static_cast<uint8_t>(dpms_sequence[i]));
        ZELVAN_UTF_CHECK_GE(ret, 0, "");
        const int usage = pm_runtime_usage(kfix->sysfs_dir);
        ZELVAN_UTF_CHECK_EQ(usage, expected_usage[i], "");
    }
}

// Sets no DPMS state itself, so it relies on the display being on when the test starts.
void test_pm_runtime_active(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    if (!runtime_pm_files(kfix))
        return;
    const rpm_status status = pm_runtime_status(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(status, RPM_ACTIVE, "");
}

void test_pm_runtime_suspended(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    if (!runtime_pm_files(kfix))
        return;
    // Confirms the starting point, one user and an active device. Without it, a device that was
    // suspended all along would pass the wait below.
    const int usage = pm_runtime_usage(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(usage, 1, "");
    const rpm_status status = pm_runtime_status(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(status, RPM_ACTIVE, "");
    pm_runtime_suspend(kfix);
}

// Goes through a whole cycle: active, suspended, display on again, then a composition. The
// counters show that the device and its clock are back, and the composition shows that it still
// produces the right pixels.
void test_pm_runtime_suspend_resume(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    // This is just a description held by value; the real scene is built in the last step, so
    // returning before that leaves nothing to free.
    multi_layer_scene ml = pm_half_screen_scene(mode, "runtime_suspend_resume",
                                                ZELVANDP_TEST_PIXEL_GREEN_RGB, true);

    if (!runtime_pm_files(kfix))
        return;
    int ret = pm_runtime_usage(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(ret, 1, "");
    rpm_status status = pm_runtime_status(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(status, RPM_ACTIVE, "");
    pm_runtime_suspend(kfix);
    // Switching the display on takes the usage reference again, which resumes the device; the
    // checks below must follow this call.
    ret = be->set_dpms(be, 0);
    ZELVAN_UTF_CHECK_GE(ret, 0, "");
    const int usage = pm_runtime_usage(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(usage, 1, "");
    ret = get_aclk_enable_count(kfix->device_id);
    // Asks for more than 0 instead of exactly 1, as a clock can have several users. An unreadable
    // counter gives -1 and fails too.
    ZELVAN_UTF_CHECK_GT(ret, 0, "ACLK is not enabled.\n");
    ret = get_aclk_prepare_count(kfix->device_id);
    ZELVAN_UTF_CHECK_GT(ret, 0, "ACLK prepare counter should be greater than 0.\n");
    // The scene was described with writeback on, so the output is compared and not merely posted.
    setup_post_check_and_teardown(kfix, &ml);
}
