/*
 * Ties the display device's runtime PM to a count of running CRTCs, and its system sleep to the
 * driver's hooks. The constructor looks up the device and binds the callbacks; if the lookup
 * fails, dev_ stays null and crtc_on and crtc_off do nothing. Across a sleep, suspend clears
 * was_reset_, the reset handler may set it, and resume reads it to decide on the restore.
 */
#include "drivers/pm/display_power.h"

#include <cstdlib>

#include "drivers/pm/reset_widget.h"
#include "kernel/pm/text.h"

namespace sim
{

DisplayPower::DisplayPower(Kernel &k, Module &driver, Hooks hooks)
    : k_(k), driver_(driver.name()), hooks_(std::move(hooks))
{
    char *real = ::realpath(("/sys/bus/platform/devices/" + k.board().bus_id()).c_str(), nullptr);
    if (real) {
        dev_ = pm::find_device(real);
        std::free(real);
    }
    aclk_ = pm::find_clock("dpu0_aclk");
    if (!dev_)
        return;
    pm::Ops ops;
    ops.runtime_suspend = [this] {
        if (aclk_)
            aclk_->disable_unprepare();
        return 0;
    };
    ops.runtime_resume = [this] { return aclk_ ? aclk_->prepare_enable() : 0; };
    ops.suspend = [this] { return suspend(); };
    ops.resume = [this] { return resume(); };
    dev_->bind(std::move(ops), driver_, &driver);
    dev_->use_autosuspend(static_cast<int>(k.board().display.autosuspend_delay_ms));
    dev_->enable();
    reset_handler_ = reset_widget::add_handler(
        reset_widget::kDisplayCore | reset_widget::kDisplayOutputs, [this](unsigned) {
            was_reset_ = true;
            if (hooks_.reset)
                hooks_.reset();
        });
    pm::add_flag_knob(k, "pm/" + driver_ + "/no_restore", no_restore_, nullptr, &driver);
    pm::add_flag_knob(k, "pm/" + driver_ + "/crtc_unreferenced", crtc_unreferenced_, nullptr,
                      &driver);
}

DisplayPower::~DisplayPower()
{
    // The handler captures this, so it must be gone before the object is.
    reset_widget::remove_handler(reset_handler_);
    if (dev_)
        dev_->unbind();
}

int DisplayPower::crtc_on()
{
    if (!dev_)
        return 0;
    if (const int r = dev_->get(); r)
        return r;
    if (crtc_unreferenced_) {
        // The faulty driver's CRTC gives its reference back at once: the device suspends
        // while the display runs.
        dev_->put_sync_suspend();
        return 0;
    }
    ++crtcs_;
    return 0;
}

void DisplayPower::crtc_off()
{
    // A zero count is ignored, so a CRTC that kept no reference under crtc_unreferenced_ doesn't
    // put one it lacks.
    if (!dev_ || crtcs_ == 0)
        return;
    --crtcs_;
    dev_->put();
}

int DisplayPower::suspend()
{
    k_.printk(6, driver_ + " " + dev_->name() + ": " + driver_ + "_sys_pm_suspend");
    was_reset_ = false;
    // Saving comes first, while the device has not yet been forced down.
    if (hooks_.save)
        hooks_.save();
    return dev_->force_suspend();
}

int DisplayPower::resume()
{
    const int r = dev_->force_resume();
    // The restore is skipped only when a reset hit and no_restore_ is set; the knob alone changes
    // nothing.
    if (!(was_reset_ && no_restore_) && hooks_.restore)
        hooks_.restore();
    was_reset_ = false;
    k_.printk(6, driver_ + " " + dev_->name() + ": " + driver_ + "_sys_pm_resume");
    return r;
}

} // namespace sim
