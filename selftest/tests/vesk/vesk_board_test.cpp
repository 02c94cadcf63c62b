// The scene player's KMS backend, mode setting, -l listing and register-folder lookup
// on the default board (two displays, each HDMI with 1920x1080@60, 1280x720@60 and
// 640x480@60, and a writeback connector), checked in the board's commit log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_knobs.h"
#include "kms_board_helpers.h"
#include "vesk_backend.h"
#include "vesk_cmdline.h"
#include "vesk_kms_backend.h"
#include "vesk_modes.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kms_fixture.h"
#include "zelvandp_test_common_busid.h"

namespace
{

using namespace zdp_selftest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Brings the KMS backend up on dpu0 for each test and takes it down afterwards. Tests drive it
// through `backend` and `ctx`, then compare what reached the driver using the commit log and the
// object ids from display().
class VeskKms : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The bus id is chosen before init_backend, so that the backend comes up on the intended
        // display processor.
        set_busid("dpu0");
        backend = kms_get_interface();
        // Start-up output is held back and shown only if no context comes out of it.
        CaptureStdout();
        ctx = backend->init_backend();
        const std::string printed = GetCapturedStdout();
        ASSERT_NE(ctx, nullptr) << printed;
        // Commits made during start-up are dropped here; the tests count log entries exactly and
        // would otherwise see them too.
        clear_commit_log();
    }
    void TearDown() override
    {
        backend->destroy_backend(ctx);
        // `config` is a global shared by the whole test program, so it goes back to its initial
        // values before the next test.
        config = config_t{};
    }

    // Builds the request the player's mode functions take, with just entry `d` of disp_ctrl filled
    // in. A refresh of 0 means any rate to main_find_and_set_mode, but is an error to
    // main_calculate_and_set_mode.
    run_config_t run_for(int d, int width, int height, int refresh)
    {
        run_config_t run{};
        run.backend = backend;
        run.backend_ctx = ctx;
        zelvandp_display_info &info = run.disp_ctrl[d].display_info;
        info.width = width;
        info.height = height;
        info.refresh = refresh;
        run.disp_ctrl[d].gamma = VESK_BACKEND_GAMMA_AUTO;
        run.disp_ctrl[d].valid = true;
        return run;
    }

    // Reaches behind the backend to the KMS fixture of display `d`, whose CRTC, plane and
    // connector ids are the keys for looking up values in a logged commit.
    kms_fixture *display(int d) { return ctx->displays[d]->priv; }

    vesk_backend_interface *backend = nullptr;
    vesk_backend_context *ctx = nullptr;
};

TEST_F(VeskKms, TwoDisplaysAndAnAllocator)
{
    EXPECT_EQ(backend->num_displays(ctx), 2);
    EXPECT_NE(backend->get_memory_interface(ctx), nullptr);
    EXPECT_EQ(display(0)->crtc->idx, 0u);
    EXPECT_EQ(display(1)->crtc->idx, 1u);

    vesk_backend_modelist *list = backend->get_modelist(ctx, 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->n_modes, 3);
    // Compared index by index, so the order of the list counts as well as its contents.
    const int want[3][3] = {{1920, 1080, 60}, {1280, 720, 60}, {640, 480, 60}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(list->modes[i].xres, want[i][0]);
        EXPECT_EQ(list->modes[i].yres, want[i][1]);
        EXPECT_EQ(list->modes[i].refresh, want[i][2]);
        // Each entry also points to a DRM mode, which must agree with the size copied into the
        // entry.
        EXPECT_EQ(list->modes[i].mode->hdisplay, want[i][0]);
    }
    // The list is given back through the backend that made it, while the context still exists.
    backend->destroy_modelist(ctx, list);
}

// The board has displays 0 and 1, so 2 is the first number past the end and -1 tests the lower
// bound. Each refusal is checked for its return value, its exact message and the absence of any
// commit.
TEST_F(VeskKms, DisplaysOutsideTheContextAreRefused)
{
    struct Case {
        const char *name;
        int result;
        std::string err;
        // Lambdas without captures convert to this plain function pointer, which lets calls with
        // different parameters share one table.
        int (*call)(vesk_backend_interface *, vesk_backend_context *);
    };
    // The two mode setters and scene_set refuse with -22, which is -EINVAL on Linux; blank and
    // set_gamma refuse with -1.
    const Case cases[] = {
        {"mode_set", -22, "Display 2 not available\n",
         [](vesk_backend_interface *b, vesk_backend_context *c) {
             drm_mode_modeinfo m{};
             return b->mode_set(c, 2, &m, false);
         }},
        {"offline_mode_set", -22, "Display -1 isn't available\n",
         [](vesk_backend_interface *b, vesk_backend_context *c) {
             return b->offline_mode_set(c, -1, 640, 480, 60);
         }},
        {"scene_set", -22, "Display 2 not available\n",
         [](vesk_backend_interface *b, vesk_backend_context *c) {
             return b->scene_set(c, 2, nullptr);
         }},
        {"blank", -1, "Display 3 not available\n",
         [](vesk_backend_interface *b, vesk_backend_context *c) {
             return b->blank(c, 3, VESK_BACKEND_BLANK);
         }},
        {"set_gamma", -1, "Display 2 not available\n",
         [](vesk_backend_interface *b, vesk_backend_context *c) {
             return b->set_gamma(c, 2, VESK_BACKEND_GAMMA_AUTO);
         }},
        {"set_gamma state", -1, "Unknown gamma state\n",
         [](vesk_backend_interface *b, vesk_backend_context *c) {
             // Display 0 exists, so it is the unknown state 5 that gets refused here and not the
             // display number.
             return b->set_gamma(c, 0, static_cast<vesk_backend_gamma_setting>(5));
         }},
    };
    for (const Case &c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.call(backend, ctx), c.result) << c.name;
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.name;
    }
    // get_modelist reports failure with a null pointer instead of a number, so it does not fit the
    // table above.
    CaptureStderr();
    EXPECT_EQ(backend->get_modelist(ctx, 2), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Display 2 not available\n");
    // This message goes to standard output, unlike the others in this test, so the other stream is
    // captured.
    CaptureStdout();
    EXPECT_EQ(backend->blank(ctx, 0, static_cast<vesk_backend_blank_state>(7)), -1);
    EXPECT_EQ(GetCapturedStdout(), "Unknown blank state\n");
    EXPECT_TRUE(commit_log().empty());
}

TEST_F(VeskKms, FindAndSetThenPowerOff)
{
    run_config_t run = run_for(0, 1920, 1080, 60);
    ASSERT_EQ(main_find_and_set_mode(backend, ctx, &run, 0), 0);
    const std::vector<LoggedCommit> log = commit_log();
    // Exactly two commits are expected, and their order matters: the gamma table goes in before
    // the mode that lights the display.
    ASSERT_EQ(log.size(), 2u);
    const uint32_t crtc = display(0)->crtc->id;
    EXPECT_GT(log[0].value(crtc, "GAMMA_LUT"), 0); // the gamma first, from the EDID
    EXPECT_EQ(log[1].value(crtc, "ACTIVE"), 1);
    // The commit must carry the very blob the fixture holds for its mode, not merely some mode.
    EXPECT_EQ(log[1].value(crtc, "MODE_ID"), display(0)->mode_blob);
    EXPECT_EQ(log[1].value(display(0)->primary->id, "CRTC_ID"), crtc);
    drm_mode_modeinfo current{};
    zelvandp_kernel_test_backend *be = ctx->displays[0];
    ASSERT_EQ(be->get_current_mode(be, &current), 0);
    EXPECT_EQ(current.hdisplay, 1920);
    EXPECT_EQ(current.vdisplay, 1080);
    EXPECT_EQ(current.vrefresh, 60u);

    // Emptied so that the entry read next can come only from the blanking.
    clear_commit_log();
    ASSERT_EQ(backend->blank(ctx, 0, VESK_BACKEND_BLANK), 0);
    const LoggedCommit off = last_commit();
    EXPECT_EQ(off.value(crtc, "ACTIVE"), 0);
    EXPECT_EQ(off.value(crtc, "MODE_ID"), 0);
    // A return of 1 means that no mode is set, as against 0 when one was read; unblanking brings
    // the mode back without another search.
    EXPECT_EQ(be->get_current_mode(be, &current), 1);
    ASSERT_EQ(backend->blank(ctx, 0, VESK_BACKEND_UNBLANK), 0);
    EXPECT_EQ(be->get_current_mode(be, &current), 0);
}

TEST_F(VeskKms, FindingNeedsTheSizeAndTheRefreshWhenGiven)
{
    // Each row misses for a different reason: 1920x1080 is listed but not at 50 Hz, 1366x768 is
    // not listed even with any rate allowed, and 1024x768 is not listed although 60 Hz is a rate
    // the display has.
    struct Case {
        int w, h, r;
        int result;
    };
    // No mode is set for these: they end before any settling.
    for (const Case c : {Case{1920, 1080, 50, -1}, Case{1366, 768, 0, -1}, Case{1024, 768, 60, -1}}) {
        run_config_t run = run_for(1, c.w, c.h, c.r);
        CaptureStdout();
        EXPECT_EQ(main_find_and_set_mode(backend, ctx, &run, 1), c.result);
        // The message repeats the request as given, so the row without a rate reads "1366x768@0".
        EXPECT_EQ(GetCapturedStdout(), "Display[1]: could not find compatible mode, " +
                                           std::to_string(c.w) + "x" + std::to_string(c.h) + "@" +
                                           std::to_string(c.r) + "\n");
    }
    // A failed search must not leave a gamma commit behind either, so the mode has to be found
    // before the gamma is set.
    EXPECT_TRUE(commit_log().empty());
}

TEST_F(VeskKms, ARefusedGammaSetsNoMode)
{
    run_config_t run = run_for(0, 640, 480, 0); // any refresh
    // The gamma is the first commit on this path, so it is the one that meets the failure.
    write_knob(card_knobs + "fail_next_commit", "22");
    CaptureStdout();
    // -2 tells a refused gamma from the -1 of a mode that was not found.
    EXPECT_EQ(main_find_and_set_mode(backend, ctx, &run, 0), -2);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Setting gamma failed!\n"), std::string::npos) << out;
    const std::vector<LoggedCommit> log = commit_log();
    ASSERT_EQ(log.size(), 1u);
    // The single entry is the gamma attempt. The -1 here marks a property the commit does not
    // carry, which differs from the 0 a blanked CRTC shows.
    EXPECT_EQ(log[0].value(display(0)->crtc->id, "MODE_ID"), -1);
}

TEST_F(VeskKms, CalculateAndSetAModeTheDisplayDoesNotList)
{
    // 1280x1024 is not among the three listed modes, so its timings have to be computed.
    run_config_t run = run_for(1, 1280, 1024, 60);
    ASSERT_EQ(main_calculate_and_set_mode(backend, ctx, &run, 1), 0);
    const std::vector<LoggedCommit> log = commit_log();
    ASSERT_EQ(log.size(), 1u); // no gamma on this road
    EXPECT_EQ(log[0].value(display(1)->crtc->id, "ACTIVE"), 1);
    drm_mode_modeinfo current{};
    zelvandp_kernel_test_backend *be = ctx->displays[1];
    ASSERT_EQ(be->get_current_mode(be, &current), 0);
    EXPECT_STREQ(current.name, "1280x1024-60");
    // The clock is in kHz: 108000000 / (1696 * 1063) gives about 59.9 Hz, the nearest these
    // timings come to the requested 60.
    EXPECT_EQ(current.clock, 108000u);
    EXPECT_EQ(current.htotal, 1696);
    EXPECT_EQ(current.vtotal, 1063);

    // With no list to match against, a rate of 0 leaves nothing to compute a clock from, so it is
    // refused here although the search accepts it.
    run = run_for(1, 1280, 1024, 0);
    CaptureStdout();
    // Both streams are captured because the calculation reports on standard error and its caller
    // on standard output.
    CaptureStderr();
    EXPECT_EQ(main_calculate_and_set_mode(backend, ctx, &run, 1), -1);
    EXPECT_EQ(GetCapturedStderr(), "mode calculate failed, refresh = 0\n");
    EXPECT_EQ(GetCapturedStdout(), "Display[1]: Could not calculate a mode from the inputs: "
                                   "width=1280, height=1024, refresh=0\n");
}

TEST_F(VeskKms, OfflineModeOnTheWriteback)
{
    // 800x600 at 30 Hz is not a mode of the HDMI connector; an offline mode is made from the
    // numbers given and sent to the writeback connector.
    ASSERT_EQ(backend->offline_mode_set(ctx, 0, 800, 600, 30), 0);
    drm_mode_modeinfo current{};
    zelvandp_kernel_test_backend *be = ctx->displays[0];
    ASSERT_EQ(be->get_current_mode(be, &current), 0);
    EXPECT_STREQ(current.name, "800x600@30-offline");
    // The writeback connector must be attached to the CRTC of the same display, or the composed
    // picture would have nowhere to go.
    EXPECT_EQ(last_commit().value(display(0)->wb_conn->id, "CRTC_ID"), display(0)->crtc->id);
}

// This test does without the fixture, since dump_info starts a backend of its own.
TEST(VeskListing, ShowsEachDisplaysModes)
{
    set_busid("dpu0");
    const std::string status = card_knobs + "connector/HDMI-A-2/status";
    // HDMI-A-2 belongs to display 1; forcing it off lets one listing show both a connected and a
    // disconnected display.
    write_knob(status, "disconnected");
    CaptureStdout();
    dump_info(vesk_backend_get_module_list());
    const std::string out = GetCapturedStdout();
    // Put back before any check, so that a failing one cannot leave the connector off for later
    // tests.
    write_knob(status, "connected");
    const std::string rule = "******************\n";
    // rfind with position 0 matches only at the start of the text, so nothing may be printed ahead
    // of the rule.
    EXPECT_EQ(out.rfind(rule + "Information dump:\nAvailable backends:\nKMS\n", 0), 0u) << out;
    EXPECT_NE(out.find("\n\nNumber of Displays (KMS): 2\n"
                       "\tDisplay 0: CONNECTED\n"
                       "\t  Support Modes:\n"
                       "\t\tWidth\t Height\t Refresh\n"
                       "\t\t1920\t 1080\t 60\n"
                       "\t\t1280\t 720\t 60\n"
                       "\t\t640\t 480\t 60\n"
                       "\n"
                       "\tDisplay 1: DISCONNECTED\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - rule.size()), rule);
}

TEST(VeskListing, StopsWhenTheBackendCannotStart)
{
    set_busid("dpu0");
    // Kept in scope until the test ends, so that the driver is absent for the whole dump.
    display_driver_unloaded unloaded;
    CaptureStdout();
    CaptureStderr();
    dump_info(vesk_backend_get_module_list());
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Couldn't instantiate backend for zelvandp0\n"), std::string::npos) << out;
    // The closing rule is printed even when the backend fails to start, so the listing still ends
    // as a complete one does.
    EXPECT_TRUE(out.ends_with("Couldn't initialize KMS backend to get mode list\n"
                              "******************\n"))
        << out;
    EXPECT_EQ(out.find("Number of Displays"), std::string::npos);
    EXPECT_EQ(err, "Couldn't find any displays.\n");
}

// Validation with -R: the register folder decides whether register dumping stays on.
struct RegisterLookup {
    // The setting as validation left it: 1 if register dumping stays on, 0 if it was switched off.
    int reg_enable;
    std::string out;
};

// Runs validate_config with register dumping asked for and returns the resulting setting with the
// printed text. `config` starts from its defaults on each call, so that consecutive look-ups do
// not affect each other.
RegisterLookup look_up_registers()
{
    config = config_t{};
    config.backend = VESK_DEFAULT_BACKEND;
    config.poweroff = 1;
    config.reg_enable = 1;
    CaptureStdout();
    const int ret = validate_config();
    // The setting is copied out before `config` is reset below, which would wipe it.
    RegisterLookup r{config.reg_enable, GetCapturedStdout()};
    EXPECT_EQ(ret, 0); // the lookup never fails the validation
    config = config_t{};
    return r;
}

TEST(VeskRegisters, TheDriversFolderUnderDebugfs)
{
    RegisterLookup r = look_up_registers();
    // With the folder in place, the look-up says nothing and leaves the setting alone.
    EXPECT_EQ(r.reg_enable, 1);
    EXPECT_EQ(r.out, "");

    // debugfs not listed: mounted through the shell, then found.
    write_knob(knob_dir + "debugfs_mounted", "0");
    r = look_up_registers();
    EXPECT_EQ(r.reg_enable, 1);
    EXPECT_EQ(r.out, "");
    // Finding the folder is not enough: the mount table must show that debugfs is really mounted
    // again.
    EXPECT_NE(read_file("/proc/mounts").find("debugfs /sys/kernel/debug debugfs"),
              std::string::npos);

    // The mount refused: no register dumping.
    write_knob(knob_dir + "debugfs_mounted", "0");
    // debugfs has to be unmounted as well, since a mount is attempted only when it is not listed.
    write_knob(knob_dir + "fail_mount", "1");
    r = look_up_registers();
    // Restored before the checks, so that later tests find debugfs mounted whatever the outcome
    // here.
    write_knob(knob_dir + "debugfs_mounted", "1");
    EXPECT_EQ(r.reg_enable, 0);
    EXPECT_EQ(r.out, "Mounting debugfs failed!\n");
}

TEST(VeskRegisters, NoFolderWithoutTheDriver)
{
    display_driver_unloaded unloaded;
    // No mount knob is touched here, so the failure is a missing driver folder, told apart from a
    // refused mount by its own message.
    const RegisterLookup r = look_up_registers();
    EXPECT_EQ(r.reg_enable, 0);
    EXPECT_EQ(r.out, "no register file folder is found.\n");
}

} // namespace
