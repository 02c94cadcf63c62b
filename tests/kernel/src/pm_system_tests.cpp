// System suspend to RAM, stopped by the kernel's PM test facility at three
// depths, with the display showing a scene, blanked, or blanked and runtime
// suspended; after each resume the display processor must compose again.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <drm_fourcc.h>

#include "kernel_test_common.h"
#include "pm_files.h"
#include "pm_runtime.h"
#include "test_state.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_scene_alloc.h"

namespace
{

// The values serve as indices into stage_modes and as the order of the stage loop, which runs from
// SYSPM_FREEZER to SYSPM_PLATFORM inclusive. SYSPM_NONE is 3, one past the end of that array, so
// it must not be used as an index.
enum system_pm_stage_t { SYSPM_FREEZER = 0, SYSPM_DEVICES = 1, SYSPM_PLATFORM = 2, SYSPM_NONE = 3 };

// Words the kernel accepts in /sys/power/pm_test, in the order of the enum and of growing depth:
// after freezing tasks, after suspending devices too, and after the platform hooks as well.
const char *const stage_modes[3] = {"freezer", "devices", "platform"};

// One way of suspending. The two hooks run around the write to /sys/power/state, once per stage,
// and either may be null. `data` is for the hooks; of those here, pre_suspend_post reads it as the
// scene to show.
struct system_suspend_test {
    char name[255];
    void (*pre_suspend)(zelvan_utf_suite *suite, system_suspend_test *test);
    void (*post_resume)(zelvan_utf_suite *suite, system_suspend_test *test);
    void *data;
};

// What the tests change for their duration, put back however they end.
struct suspend_state {
    char saved_pm_test[31];
    // Raised after the last check that can skip the test, so a skipped run leaves pm_test alone.
    bool pm_test_saved;
    int old_mask;
    bool mask_saved; // only a mask that was read is written back
    char saved_control[31];
    // Stays false when the old value couldn't be read, so no unknown text is written back.
    bool control_saved;
    std::string control_path;
    zelvandp_scene *scene; // the display-on test's pre-suspend scene
};

// The reset widget: found once, then kept for the rest of the program.
char widget_path[255];
// A failed search isn't remembered: the next call looks again.
bool widget_found;

// The result points into widget_path, so callers must not free it. It is null when the search
// failed or gave an empty path.
const char *zelvandp_power_management_find_widget(zelvandp_kernel_test_fixture *)
{
    if (!widget_found)
        widget_found = get_reset_path("/sys/devices", widget_path, sizeof widget_path);
    return widget_found && widget_path[0] != '\0' ? widget_path : nullptr;
}

// Keeps the low three bits of `mask`: 7 stays 7, but -1 also becomes 7. A failed read from
// zelvandp_reset_get_mask must therefore not be passed on here, which is what mask_saved prevents.
int zelvandp_reset_set_mask(zelvandp_kernel_test_fixture *kfix, int mask)
{
    const char *widget = zelvandp_power_management_find_widget(kfix);
    if (widget == nullptr) {
        zelvan_utf_logerr("Couldn't find reset widget\n");
        return -1;
    }
    char text[16];
    snprintf(text, sizeof text, "%d\n", mask & 7);
    return zelvandp_test_common_fs_write_str((std::string(widget) + "/mask").c_str(), text);
}

// Gives -1 both without a widget and when the read fails, so a caller must test for a value of 0
// or more before using it.
int zelvandp_reset_get_mask(zelvandp_kernel_test_fixture *kfix)
{
    const char *widget = zelvandp_power_management_find_widget(kfix);
    if (widget == nullptr) {
        zelvan_utf_logerr("Couldn't find reset widget\n");
        return -1;
    }
    int mask = -1;
    if (zelvandp_test_common_fs_read_int((std::string(widget) + "/mask").c_str(), &mask) != 0)
        return -1;
    return mask;
}

// "mem" is the kernel's word for suspend to RAM among the sleep states it lists in this file.
bool pm_suspend_available()
{
    return zelvandp_test_common_fs_match_word("/sys/power/state", "mem");
}

// Writes the mode, then reads it back. The kernel lists all modes in this file and marks the
// current one, so the check compares the marked word, not the whole line.
void set_pm_test(const char *mode)
{
    int ret = zelvandp_test_common_fs_write_str("/sys/power/pm_test", mode);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Couldn't set pm_test");
    // Starts empty, so that a failed read compares an empty text with the mode instead of stray
    // bytes.
    char read[31] = "";
    ret = zelvandp_test_common_sysfs_list_get_selected("/sys/power/pm_test", read, 30);
    ZELVAN_UTF_CHECK_EQ(ret, 0, "");
    ZELVAN_UTF_CHECK_STR_EQ(read, mode, "");
}

// Puts back the PM test mode, the reset mask and the power control.
void release_suspend(zelvandp_kernel_test_fixture *kfix, suspend_state *s)
{
    // Each step has its own condition, so a test that ended half way puts back what it had changed
    // and no more. Clearing the flags makes a second call do nothing. Failures are only logged,
    // which lets the remaining steps still run.
    if (s->mask_saved && zelvandp_reset_set_mask(kfix, s->old_mask) != 0)
        zelvan_utf_logerr("Couldn't restore reset mask\n");
    s->mask_saved = false;
    if (s->pm_test_saved &&
        zelvandp_test_common_fs_write_str("/sys/power/pm_test", s->saved_pm_test) != 0)
        zelvan_utf_logerr("Couldn't restore pm_test\n");
    s->pm_test_saved = false;
    if (s->control_saved &&
        zelvandp_test_common_fs_write_str(s->control_path.c_str(), s->saved_control) != 0)
        zelvan_utf_logerr("Couldn't restore power control\n");
    s->control_saved = false;
    // Only the display-on test sets this, and it clears it after destroying the scene itself.
    if (s->scene != nullptr)
        zelvandp_destroy_scene(kfix->alloc, s->scene, false);
    s->scene = nullptr;
}

suspend_state *state_of(zelvandp_kernel_test_fixture *kfix)
{
    return zelvandp_kernel_test_state<suspend_state, release_suspend>(kfix);
}

// Checks what the kernel offers, saves the settings, then runs one suspend per stage with the
// test's hooks around it and composes a scene after each resume. At the end it compares the
// kernel's suspend counters and restores the mask and the PM test mode; `s` covers an earlier
// exit.
void do_system_suspend_test(zelvan_utf_suite *suite, system_suspend_test *test, suspend_state *s)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    // Blue, where the display-on test shows red before suspending, so the two pictures can be told
    // apart.
    multi_layer_scene check = pm_half_screen_scene(mode, test->name, ZELVANDP_TEST_PIXEL_BLUE_RGB, true);
    if (zelvandp_test_common_sysfs_list_get_selected("/sys/power/pm_test", s->saved_pm_test, 30) !=
        0) {
        zelvan_utf_test_skip_msg("Couldn't get pm_test mode. Is CONFIG_PM_ADVANCED_DEBUG set?");
        return;
    }
    if (!pm_suspend_available()) {
        zelvan_utf_test_skip_msg("Suspend-to-ram not available!");
        return;
    }
    // The kernel's counters run on from boot, so only their change over the three suspends means
    // anything.
    suspend_stats before{};
    if (get_sys_suspend_stats(&before) != 0) {
        zelvan_utf_test_skip_msg("Read suspend_stats error. Is CONFIG_PM_ADVANCED_DEBUG set?");
        return;
    }
    s->pm_test_saved = true;
    // The widget is optional: without one the suspends run with no mask changed.
    const bool widget = zelvandp_power_management_find_widget(kfix) != nullptr;
    if (widget) {
        const int old_mask = zelvandp_reset_get_mask(kfix);
        ZELVAN_UTF_CHECK_GE(old_mask, 0, "Couldn't read old mask");
        s->old_mask = old_mask;
        s->mask_saved = old_mask >= 0;
        const int ret = zelvandp_reset_set_mask(kfix, 7);
        ZELVAN_UTF_CHECK_EQ(ret, 0, "Failed to set reset mask");
    }
    for (int stage = SYSPM_FREEZER; stage <= SYSPM_PLATFORM; ++stage) {
        // The depth has to be in place before "mem" is written, or the system would suspend to the
        // depth of the previous stage.
        set_pm_test(stage_modes[stage]);
        if (test->pre_suspend != nullptr)
            test->pre_suspend(suite, test);
        zelvandp_test_common_flush_kmsg();
        // Returns after the kernel suspended to the test depth and resumed.
        const int ret = zelvandp_test_common_fs_write_str("/sys/power/state", "mem");
        ZELVAN_UTF_CHECK_EQ(ret, 0, "Suspend failed!");
        sleep(2);
        if (test->post_resume != nullptr)
            test->post_resume(suite, test);
        // The post_resume hook must have lit the display again by now, since this posts `check` to
        // it.
        setup_post_check_and_teardown(kfix, &check);
    }
    // Three stages must add at least three successes: from 10 to 13 passes, from 10 to 12 fails
    // and prints the change of each failure counter, which shows the phase that broke.
    suspend_stats after{};
    if (get_sys_suspend_stats(&after) != 0) {
        zelvan_utf_test_fail("Read suspend_stats error after the suspends");
    } else if (after.success - before.success < 3) {
        // Formatted into the result set's memory: the result keeps the text.
        zelvan_utf_test_fail(zelvan_utf_dsprintf(
            "System suspend stats error!\nsucess:%d (should be %d)\nfail: %d\nfailed_freeze: "
            "%d\nfailed_prepare: %d\nfailed_suspend: %d\nfailed_suspend_late: "
            "%d\nfailed_suspend_noirq: %d\nfailed_resume: %d\nfailed_resume_early: "
            "%d\nfailed_resume_noirq: %d\n",
            after.success - before.success, 3, after.fail - before.fail,
            after.failed_freeze - before.failed_freeze,
            after.failed_prepare - before.failed_prepare,
            after.failed_suspend - before.failed_suspend,
            after.failed_suspend_late - before.failed_suspend_late,
            after.failed_suspend_noirq - before.failed_suspend_noirq,
            after.failed_resume - before.failed_resume,
            after.failed_resume_early - before.failed_resume_early,
            after.failed_resume_noirq - before.failed_resume_noirq));
    }
    if (s->mask_saved) {
        const int ret = zelvandp_reset_set_mask(kfix, s->old_mask);
        ZELVAN_UTF_CHECK_EQ(ret, 0, "Couldn't restore reset mask");
        s->mask_saved = false;
    }
    // Cleared before the write, so release_suspend doesn't write the mode a second time.
    s->pm_test_saved = false;
    set_pm_test(s->saved_pm_test);
}

// Runs before each of the three suspends and posts the same scene again, so the display is showing
// it as the system goes down.
void pre_suspend_post(zelvan_utf_suite *suite, system_suspend_test *test)
{
    zelvandp_kernel_test_backend *be = kernel_fixture(suite)->backend;
    auto *scene = static_cast<zelvandp_scene *>(test->data);
    const int ret = be->post_scene(be, scene, backend_post_flags{});
    ZELVAN_UTF_CHECK_EQ(ret, 0, "Post failed.");
    // The post hands over a fence descriptor that nothing here waits on. It is closed at once, as
    // three stages would otherwise leak three of them.
    if (scene->present_fence >= 0)
        close(scene->present_fence);
    // The number may soon belong to another open file, so the scene must not keep it.
    scene->present_fence = -1;
}

void post_resume(zelvan_utf_suite *, system_suspend_test *)
{
    zelvan_utf_loginf("Resume back (Should show red rectangle)\n");
}

// 3 is the off level of DRM's DPMS scale and 0 is on. The device itself isn't asked to suspend
// here.
void pre_suspend_blank(zelvan_utf_suite *suite, system_suspend_test *)
{
    zelvandp_kernel_test_backend *be = kernel_fixture(suite)->backend;
    const int ret = be->set_dpms(be, 3);
    ZELVAN_UTF_ASSERT_GE(ret, 0, "Couldn't blank display\n");
}

// Undoes pre_suspend_blank, and waits for vsync so that the display is known to be running before
// the check scene is posted.
void post_resume_unblank(zelvan_utf_suite *suite, system_suspend_test *)
{
    zelvandp_kernel_test_backend *be = kernel_fixture(suite)->backend;
    int ret = be->set_dpms(be, 0);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Display state wasn't OFF or unblank failed");
    ret = be->wait_vsync(be, 2, 250);
    ZELVAN_UTF_CHECK_EQ(ret, 0, "Couldn't wait for vsync");
}

// Relies on power/control being "auto": with "on" the kernel keeps a device from being runtime
// suspended.
void pre_suspend_blank_suspend(zelvan_utf_suite *suite, system_suspend_test *)
{
    pm_runtime_suspend(kernel_fixture(suite));
}

void post_resume_suspended_unblank(zelvan_utf_suite *suite, system_suspend_test *)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    zelvandp_kernel_test_backend *be = kfix->backend;
    // Read before the unblank, which wakes the device: the system resume must have left it runtime
    // suspended.
    rpm_status status = pm_runtime_status(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(status, RPM_SUSPENDED, "");
    int ret = be->set_dpms(be, 0);
    ZELVAN_UTF_CHECK_GE(ret, 0, "");
    ret = be->wait_vsync(be, 2, 250);
    ZELVAN_UTF_CHECK_EQ(ret, 0, "Couldn't wait for vsync");
    // The lit display should hold exactly one runtime PM reference. A resume that took one without
    // giving it back would show here as 2.
    const int usage = pm_runtime_usage(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(usage, 1, "");
    status = pm_runtime_status(kfix->sysfs_dir);
    ZELVAN_UTF_CHECK_EQ(status, RPM_ACTIVE, "");
}

const system_suspend_test display_off_test = {"system_suspend_display_off", pre_suspend_blank,
                                              post_resume_unblank, nullptr};
const system_suspend_test display_off_suspended_test = {
    "system_suspend_display_off_suspended", pre_suspend_blank_suspend,
    post_resume_suspended_unblank, nullptr};

// Runs the cycles with power/control set to `word` ("on" or "auto"), then puts
// the old value back.
void suspend_with_control(zelvan_utf_suite *suite, const system_suspend_test &description,
                          const char *word, const char *failure)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    suspend_state *s = state_of(kfix);
    // Kept in the state because release_suspend needs the path after this function has ended.
    // `control` points into this string, so it must not be changed while that pointer is in use.
    s->control_path = std::string(kfix->sysfs_dir) + "/power/control";
    const char *control = s->control_path.c_str();
    int ret = zelvandp_test_common_fs_read_str(control, s->saved_control, 30);
    ZELVAN_UTF_CHECK_EQ(ret, 0, "");
    s->control_saved = ret == 0;
    ret = zelvandp_test_common_fs_write_str(control, word);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, failure);
    int match = zelvandp_test_common_fs_match_word(control, word) ? 1 : 0;
    ZELVAN_UTF_CHECK_NE(match, (0), "");

    // A copy, because the hooks take a pointer to a test that isn't const.
    system_suspend_test test = description;
    do_system_suspend_test(suite, &test, s);

    if (s->control_saved) {
        s->control_saved = false;
        ret = zelvandp_test_common_fs_write_str(control, s->saved_control);
        ZELVAN_UTF_CHECK_EQ(ret, 0, "");
        match = zelvandp_test_common_fs_match_word(control, s->saved_control) ? 1 : 0;
        ZELVAN_UTF_CHECK_NE(match, (0), "");
    }
}

} // namespace

void test_pm_system_suspend_display_on(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = kernel_fixture(suite);
    drm_mode_modeinfo mode;
    if (!kernel_current_mode(kfix, &mode))
        return;
    multi_layer_scene pre = pm_half_screen_scene(mode, "system_suspend_display_on_pre_suspend",
                                        ZELVANDP_TEST_PIXEL_RED_RGB, false);
    suspend_state *s = state_of(kfix);
    // Stored in the state at once, so that a test ending early still has its scene destroyed.
    s->scene = zelvandp_test_common_build_multi_layer_composition_scene(kfix, &pre);
    if (s->scene == nullptr) {
        zelvan_utf_logerr("Failed to build scene\n");
        zelvan_utf_test_fail("Failed to build scene");
        return;
    }
    // `data` only borrows the scene; `s` remains its owner.
    system_suspend_test test = {"system_suspend_display_on", pre_suspend_post, post_resume,
                                s->scene};
    do_system_suspend_test(suite, &test, s);
    zelvandp_destroy_scene(kfix->alloc, s->scene, false);
    s->scene = nullptr;
}

// "on" forbids runtime suspend, so the device stays powered while the display is blank.
void test_pm_system_suspend_display_off(zelvan_utf_suite *suite)
{
    suspend_with_control(suite, display_off_test, "on", "Couldn't set power control \"on\"");
}

// "auto" lets the blanked device suspend by itself, so the system suspend starts from a device
// that is already down.
void test_pm_system_suspend_display_off_suspended(zelvan_utf_suite *suite)
{
    suspend_with_control(suite, display_off_suspended_test, "auto",
                         "Couldn't set power control \"auto\"");
}
