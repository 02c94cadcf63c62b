// The video output: every offered mode settable and running at its rate;
// corrupted, interlaced, oversized and empty modes refused; hot-plug events
// following the connection changes a test transmitter makes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel_test_common.h"
#include "test_video_tx.h"
#include "zelvandp_kernel_integration.h"
#include "zelvandp_utest.h"
#include "zelvandp_video_tx_integration.h"

namespace
{

// Tests mode setting and hot-plug reporting through the kernel backend, helped by an optional
// transmitter whose connection the tests switch. create_fixture connects that transmitter before
// it builds the backend; without one, tx stays null and the tests that need it skip. Events come
// back from the event thread through a single slot, hotplug_status, which on_display_event fills
// and expect_hotplug_event empties. A hot-plug test therefore attaches its listener first,
// switches the connection next and waits on the slot last. The mode tests need no transmitter:
// they take the backend's mode list, alter entries in place and look at what set_mode answers.
struct zelvandp_video_tx_test_fixture {
    zelvandp_kernel_test_fixture *kfix;
    // Null when no transmitter could be opened; a test must pass has_tx before it switches the
    // connection.
    test_tx *tx;
    // The latest event not yet taken: 1 connected, 0 disconnected, -1 none. It is a slot and not a
    // queue, so a second event arriving before a wait replaces the first.
    std::atomic<int> hotplug_status; // written on the event thread
};

zelvandp_video_tx_test_fixture *tx_fixture(zelvan_utf_suite *suite)
{
    return static_cast<zelvandp_video_tx_test_fixture *>(suite->fixture);
}

void *create_fixture(zelvan_utf_suite *suite)
{
    auto *txfix = new (std::nothrow) zelvandp_video_tx_test_fixture{};
    if (txfix == nullptr)
        return nullptr;
    txfix->tx = test_video_tx_open(zelvandp_utest_get_parameters()->display_no);
    // A missing transmitter is tolerated here, because the mode tests run without one. One that
    // opens but cannot be set to connected fails the whole fixture.
    if (txfix->tx != nullptr && test_video_tx_set_connected(txfix->tx, true) < 0) {
        zelvan_utf_logerr("Couldn't set test TX to 'connected'\n");
        test_video_tx_close(txfix->tx);
        delete txfix;
        return nullptr;
    }
    // Built after the transmitter is connected, so that the backend comes up with that connection
    // already made.
    txfix->kfix = static_cast<zelvandp_kernel_test_fixture *>(zelvandp_kernel_create_fixture(suite));
    if (txfix->kfix == nullptr) {
        test_video_tx_close(txfix->tx);
        delete txfix;
        return nullptr;
    }
    // Value-initialisation left 0 here, which a wait would take for a 'disconnected' event. No
    // listener is attached yet, so this store cannot wipe out a real event.
    txfix->hotplug_status = -1;
    return txfix;
}

void remove_fixture(zelvan_utf_suite *suite)
{
    zelvandp_video_tx_test_fixture *txfix = tx_fixture(suite);
    // The backend goes first: with it the event thread that writes hotplug_status.
    zelvandp_kernel_test_fixture_destroy(txfix->kfix);
    test_video_tx_close(txfix->tx);
    // The listener got this record as its context, so it may be deleted only after the backend has
    // gone.
    delete txfix;
    suite->fixture = nullptr;
}

// The refresh rate a mode's timings give, in Hz.
uint32_t expected_rate(const drm_mode_modeinfo &m)
{
    // Widened before multiplying, as is the clock below: in 32 bits, clock * 1000 would wrap above
    // 4294967. The division truncates: totals of 2200 x 1125 give 60 for a clock of 148500, but 59
    // for 148352. Zero totals give 0 instead of a division by zero.
    const uint64_t pixels = uint64_t{m.htotal} * m.vtotal;
    return pixels == 0 ? 0 : static_cast<uint32_t>(uint64_t{m.clock} * 1000 / pixels);
}

// Breaks one field at a time and expects set_mode to refuse each result. The entry is put back
// after every attempt, so corruptions never add up and the caller gets its mode unchanged.
void set_corrupted_modes(zelvandp_kernel_test_fixture *kfix, drm_mode_modeinfo *mode)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const drm_mode_modeinfo original = *mode;
    struct corruption {
        void (*apply)(drm_mode_modeinfo *m);
        const char *field;
    };
    // Each change makes the mode contradict itself. The first two stretch the visible area to the
    // end of the sync pulse; the last two make vrefresh disagree with the timings. With totals of
    // 2200 x 1125, a clock cut from 148500 to 14850 gives 6 Hz while vrefresh still says 60.
    const corruption corruptions[] = {
        {[](drm_mode_modeinfo *m) { m->hdisplay = m->hsync_end; },
         "hdisplay"},
        {[](drm_mode_modeinfo *m) { m->vdisplay = m->vsync_end; },
         "vdisplay"},
        {[](drm_mode_modeinfo *m) { m->vrefresh /= 10; },
         "vrefresh"},
        {[](drm_mode_modeinfo *m) { m->clock /= 10; },
         "clock"},
    };
    // Collected over the loop, so that one accepted corruption does not hide the others: each is
    // logged by field and the test fails once at the end.
    bool accepted = false;
    for (const corruption &c : corruptions) {
        c.apply(mode);
        if (be->set_mode(be, mode, false) == 0) {
            zelvan_utf_logerr("Mode accepted with corrupted '%s' '%s'\n", c.field, mode->name);
            accepted = true;
        }
        *mode = original;
    }
    if (accepted)
        zelvan_utf_test_fail("A corrupted mode was accepted");
}

void set_oversize_mode(zelvandp_kernel_test_fixture *kfix)
{
    zelvandp_kernel_test_backend *be = kfix->backend;
    const uint16_t max_width = zelvandp_test_common_get_max_width(kfix->device_id);
    drm_mode_modeinfo *modes = nullptr;
    const int n_modes = be->get_modes(be, &modes);
    ZELVAN_UTF_CHECK_GE(n_modes, 0, "Getting modes failed");
    // The floor used when the list is empty or holds only slower modes. Taking the highest offered
    // clock keeps the clock itself within what the display already lists, which leaves the size as
    // the reason for refusal.
    uint32_t max_pxclk = 25175;
    for (int i = 0; i < n_modes; ++i)
        max_pxclk = std::max(max_pxclk, modes[i].clock);
    drm_mode_modeinfo big_mode{};
    big_mode.clock = max_pxclk;
    const auto base = static_cast<uint16_t>(max_width);
    // The timings stay in proper order, display < sync start < sync end < total, so only the size
    // is out of range. A maximum width of 4096 gives 4106, 4116, 4126 and 4136, and the vertical
    // values copy them.
    big_mode.hdisplay = static_cast<uint16_t>(base + 10);
    big_mode.hsync_start = static_cast<uint16_t>(base + 20);
    big_mode.hsync_end = static_cast<uint16_t>(base + 30);
    big_mode.htotal = static_cast<uint16_t>(base + 40);
    big_mode.vdisplay = big_mode.hdisplay;
    big_mode.vsync_start = big_mode.hsync_start;
    big_mode.vsync_end = big_mode.hsync_end;
    big_mode.vtotal = big_mode.htotal;
    big_mode.vrefresh = expected_rate(big_mode);
    snprintf(big_mode.name, sizeof big_mode.name, "%s", "Oversize");
    // The rate must not truncate to 0, or the mode could be refused for that instead of its size.
    // Totals of 4136 x 4136 with the floor clock give 25175000 / 17106496, which truncates to 1.
    ZELVAN_UTF_CHECK_GE(big_mode.vrefresh, 1, "");
    const int ret = be->set_mode(be, &big_mode, false);
    ZELVAN_UTF_CHECK_NE(ret, 0, "Oversize modeset should have failed");
    free(modes);
}

// Runs on the event thread and does no more than store into the atomic slot. Events of other types
// leave the slot as it is.
void on_display_event(void *context, int, zelvandp_event_t *event)
{
    auto *txfix = static_cast<zelvandp_video_tx_test_fixture *>(context);
    if (event->event_type == ZELVANDP_EVENT_HOTPLUG)
        txfix->hotplug_status = event->hotplug ? 1 : 0;
}

// Waits for the given status and takes it out of the slot. Returns 0 when it was seen and -1 when
// the time ran out; a different status found meanwhile is left in place.
int expect_hotplug_event(zelvandp_video_tx_test_fixture *txfix, int hotplug_status)
{
    const int video_tx_polling = test_video_tx_get_polling_period(txfix->tx);
    // Waits past one polling period, taken in milliseconds: 5000 gives i from 0 to 6, so up to
    // seven one-second sleeps.
    for (int i = 0; i <= video_tx_polling / 1000 + 1; ++i) {
        sleep(1);
        // Must be set again in each round, because a failed compare_exchange_strong writes the
        // slot's value into it. Otherwise an empty slot would turn wanted into -1, and the next
        // round would match -1 and report an event that never came.
        int wanted = hotplug_status;
        if (txfix->hotplug_status.compare_exchange_strong(wanted, -1))
            return 0;
    }
    return -1;
}

void test_hotplug_events(zelvandp_video_tx_test_fixture *txfix, bool polling, bool smoke)
{
    const int n_iterations = smoke ? 1 : 2;
    if (!polling) {
        zelvan_utf_test_skip_msg("Skipping disable polling test on KMS.");
        return;
    }
    zelvandp_kernel_test_backend *be = txfix->kfix->backend;
    // Attached before the first switch, so that its event cannot arrive unheard.
    if (be->set_event_listener(be, on_display_event, txfix) != 0) {
        zelvan_utf_test_fail("Couldn't set event listener.");
        return;
    }
    test_tx *tx = txfix->tx;
    // The fixture left the transmitter connected, so this is a real change and one 'disconnected'
    // event must follow. It also sets the state from which each iteration starts.
    if (test_video_tx_set_connected(tx, false) != 0) {
        zelvan_utf_test_fail("Could not initialize the tx to 'disconnected'");
        return;
    }
    int res = expect_hotplug_event(txfix, 0);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Should have received a 'disconnected' hotplug event");
    for (int i = 0; i < n_iterations; ++i) {
        res = test_video_tx_set_connected(tx, false);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Could not set the tx to 'disconnected' again");
        res = expect_hotplug_event(txfix, 0);
        // Here running out of time is the pass: setting the same state again must produce no
        // event. Such a check takes the full wait, about seven seconds for a period of 5000, and
        // there are two per iteration.
        ZELVAN_UTF_CHECK_NE(res, 0, "'disconnected'->'disconnected' should not generate a hotplug timeout");
        res = test_video_tx_set_connected(tx, true);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Could not set the tx to 'connected'");
        res = expect_hotplug_event(txfix, 1);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Should have received a 'connected' hotplug event");
        res = test_video_tx_set_connected(tx, true);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Could not set the tx to 'connected' again");
        res = expect_hotplug_event(txfix, 1);
        ZELVAN_UTF_CHECK_NE(res, 0, "'connected'->'connected' should not generate a hotplug timeout");
        // Brings the transmitter back to the state the next iteration expects at its start.
        res = test_video_tx_set_connected(tx, false);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Could not set the tx to 'disconnected' again");
        res = expect_hotplug_event(txfix, 0);
        ZELVAN_UTF_CHECK_EQ(res, 0, "Should have received a 'disconnected' hotplug event");
    }
    res = test_video_tx_set_connected(tx, true);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Could not set the tx to 'connected' again");
    res = expect_hotplug_event(txfix, 1);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Should have received a 'connected' hotplug event");
}

bool has_tx(zelvandp_video_tx_test_fixture *txfix)
{
    // The skip is only recorded here; the caller has to return when this gives false.
    if (txfix->tx == nullptr)
        zelvan_utf_test_skip_msg("Skipping test due to the test transmitter not being available");
    return txfix->tx != nullptr;
}

void polling_entry(zelvan_utf_suite *suite, bool polling, bool smoke)
{
    zelvandp_video_tx_test_fixture *txfix = tx_fixture(suite);
    if (!has_tx(txfix))
        return;
    // Only a warning, since the test can still run. With a period of 0, expect_hotplug_event
    // sleeps just twice, which may be too short for a slow poll.
    if (polling && test_video_tx_get_polling_period(txfix->tx) < 1)
        zelvan_utf_logerr("Could not get the video_tx polling period. You might get spurious "
                          "hotplug timeouts!");
    test_hotplug_events(txfix, polling, smoke);
}

} // namespace

void test_video_tx_modes_valid(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = tx_fixture(suite)->kfix;
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo original;
    // Read before the loop changes the mode, and before the list is fetched, so the assertion
    // below has no list to release.
    int ret = be->get_current_mode(be, &original);
    ZELVAN_UTF_ASSERT_EQ(ret, 0, "Couldn't get original mode");
    drm_mode_modeinfo *modes = nullptr;
    const int n_modes = be->get_modes(be, &modes);
    ZELVAN_UTF_CHECK_GE(n_modes, 0, "Getting modes failed");
    for (int i = 0; i < n_modes; ++i) {
        drm_mode_modeinfo &mode = modes[i];
        // The rate the timings give: what a correct driver runs the mode at.
        const uint32_t expected = expected_rate(mode);
        zelvan_utf_logerr("%s before %d - After %d \n", "test_video_tx_modes_valid",
                          mode.vrefresh, expected);
        // The mode is requested with the rate its own timings give, and the measurement is
        // compared with the same number.
        mode.vrefresh = expected;
        if (be->set_mode(be, &mode, false) != 0) {
            zelvan_utf_logerr("Could not set supported mode '%s'\n", mode.name);
            zelvan_utf_test_fail("Could not set mode");
            continue;
        }
        // Needed in each round, because a mode that passed leaves the display off.
        if (be->set_dpms(be, 0) < 0) {
            zelvan_utf_test_fail("Could not turn the display on");
            continue;
        }
        // The measurement spans a few frames only: one started mid-frame, or one
        // whose process was not scheduled for a vblank, is off by a large part. It
        // starts at a vblank, and a rate off the mode is measured again, up to three
        // times: a display running at another rate never matches.
        int rate = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            be->wait_vsync(be, 1, 1000);
            rate = zelvandp_test_common_check_rate_vsync(kfix);
            // A failed measurement ends the attempts at once; only a wrong rate is tried again.
            // For a mode of 60, a reading of 55 is accepted and 54 leads to another attempt.
            if (rate < 0 || std::abs(static_cast<int>(mode.vrefresh) - rate) <= 5)
                break;
        }
        if (rate < 0) {
            zelvan_utf_test_fail("Could not get current rate");
            continue;
        }
        if (std::abs(static_cast<int>(mode.vrefresh) - rate) <= 5) {
            if (be->set_dpms(be, 3) < 0)
                zelvan_utf_test_fail("Could not turn the display off");
        } else {
            zelvan_utf_logerr("Wrong rate %d\n", rate);
            zelvan_utf_test_fail("The rate does not match the mode");
        }
    }
    free(modes);
    // The loop leaves the last accepted mode set, so the one read at the start is put back.
    be->set_mode(be, &original, false);
}

void test_video_tx_modes_invalid(zelvan_utf_suite *suite)
{
    zelvandp_kernel_test_fixture *kfix = tx_fixture(suite)->kfix;
    zelvandp_kernel_test_backend *be = kfix->backend;
    drm_mode_modeinfo *modes = nullptr;
    const int n_modes = be->get_modes(be, &modes);
    ZELVAN_UTF_CHECK_GE(n_modes, 0, "Getting modes failed");
    const int ret = be->set_dpms(be, 3);
    // The assertion below may leave the test before the release at its end, so the list is freed
    // first on this path.
    if (ret < 0)
        free(modes);
    ZELVAN_UTF_ASSERT_GE(ret, 0, "Couldn't turn display off\n");
    for (int i = 0; i < n_modes; ++i) {
        set_corrupted_modes(kfix, &modes[i]);
        // Saved so that the flag is the sole difference from the offered mode, set_corrupted_modes
        // having already restored the other fields.
        const uint32_t flags = modes[i].flags;
        modes[i].flags |= 16; // interlaced
        if (be->set_mode(be, &modes[i], false) == 0)
            zelvan_utf_test_fail("Mode accepted with interlaced flag");
        modes[i].flags = flags;
    }
    set_oversize_mode(kfix);
    const drm_mode_modeinfo zero{};
    if (be->set_mode(be, &zero, false) == 0)
        zelvan_utf_test_fail("Mode containing all zeros was accepted");
    free(modes);
}

void test_video_tx_modes_disconnected(zelvan_utf_suite *suite)
{
    zelvandp_video_tx_test_fixture *txfix = tx_fixture(suite);
    if (!has_tx(txfix))
        return;
    zelvandp_kernel_test_backend *be = txfix->kfix->backend;
    if (be->set_event_listener(be, on_display_event, txfix) != 0) {
        zelvan_utf_test_fail("Couldn't set event listener.");
        return;
    }
    if (test_video_tx_set_connected(txfix->tx, false) != 0) {
        zelvan_utf_test_fail("Could not set test transmitter to disconnected");
        return;
    }
    // The mode list is read only after the event has arrived, when the driver has noticed the
    // change.
    int res = expect_hotplug_event(txfix, 0);
    ZELVAN_UTF_CHECK_EQ(res, 0, "Should have received a 'disconnected' hotplug event");
    drm_mode_modeinfo *modes = nullptr;
    const int n_modes = be->get_modes(be, &modes);
    // A negative result fails too: a disconnected display must report an empty list, not an error.
    if (n_modes != 0)
        zelvan_utf_test_fail("Got mode list while the display was disconnected");
    free(modes);
    if (test_video_tx_set_connected(txfix->tx, true) != 0)
        zelvan_utf_test_fail("Could not set test transmitter to connected");
    res = expect_hotplug_event(txfix, 1);
    ZELVAN_UTF_CHECK_EQ(res, 0, "'connected' hotplug event was not received");
}

void test_video_tx_hotplug_polling(zelvan_utf_suite *suite)
{
    polling_entry(suite, true, false);
}

void test_video_tx_hotplug_polling_smoke(zelvan_utf_suite *suite)
{
    polling_entry(suite, true, true);
}

void test_video_tx_hotplug_irq(zelvan_utf_suite *suite)
{
    polling_entry(suite, false, false);
}

void test_video_tx_hotplug_irq_smoke(zelvan_utf_suite *suite)
{
    polling_entry(suite, false, true);
}

// Returns null both when the suite cannot be created and when its status is fatal after the tests
// were added.
zelvan_utf_suite *zelvandp_video_tx_integration_create_suite(zelvan_utf_mempool *pool,
                                                             zelvan_utf_result_set *results,
                                                             zelvan_utf_suite *prev_suite)
{
    zelvan_utf_suite *suite = zelvan_utf_create_suite(pool, "video_tx_integration", 1,
                                                      create_fixture, remove_fixture, results,
                                                      prev_suite);
    if (suite == nullptr)
        return nullptr;
    zelvan_utf_add_test(suite, 0, "test_video_tx_modes_valid", test_video_tx_modes_valid);
    zelvan_utf_add_test(suite, 1, "test_video_tx_modes_invalid", test_video_tx_modes_invalid);
    zelvan_utf_add_test(suite, 2, "test_video_tx_modes_disconnected",
                        test_video_tx_modes_disconnected);
    zelvan_utf_add_test(suite, 3, "test_video_tx_hotplug_polling", test_video_tx_hotplug_polling);
    return suite->status == ZELVAN_UTF_RESULT_FATAL ? nullptr : suite;
}
