// Power management of the display processor, as its DRM driver uses it.
//
// The driver makes one DisplayPower when it loads and drops it when it
// unloads. While it exists the display device has runtime PM with the
// board's autosuspend delay: every CRTC that runs holds the device
// (crtc_on/crtc_off, where the DRM core's helpers call
// pm_runtime_get_sync/put), an open card holds nothing, and the device
// suspends once idle for the delay. The main clock "dpu0_aclk" is prepared
// and enabled exactly while the device is runtime-active.
//
// System sleep: the device's suspend asks the driver to keep its display
// state and switch every CRTC off (Hooks::save), then forces the device
// down; resume brings the device back if it was in use and asks the driver to
// restore the kept state (Hooks::restore). A reset by the reset widget of the
// display lines is announced with Hooks::reset before the resume.
//
// Knob (/sys/kernel/debug/simboard/pm/<driver>/no_restore): 1 makes the
// driver skip the restore after a reset hit the display, so the hardware
// stays as the reset left it.
#pragma once

#include <functional>

#include "kernel/driver.h"
#include "kernel/pm.h"

namespace sim
{

class DisplayPower
{
  public:
    struct Hooks {
        std::function<void()> save;    // keep the state, switch the CRTCs off
        std::function<void()> restore; // bring the kept state back
        std::function<void()> reset;   // the display processor's registers were reset
    };

    DisplayPower(Kernel &k, Module &driver, Hooks hooks);
    ~DisplayPower();
    DisplayPower(const DisplayPower &) = delete;
    DisplayPower &operator=(const DisplayPower &) = delete;

    // A CRTC starts running: the device resumes if it was suspended. 0 or -errno.
    int crtc_on();
    // A CRTC stopped: the device may autosuspend once none runs.
    void crtc_off();

    pm::Device *device() const { return dev_; }

  private:
    int suspend();
    int resume();

    Kernel &k_;
    std::string driver_;
    Hooks hooks_;
    pm::Device *dev_ = nullptr;
    pm::Clock *aclk_ = nullptr;
    int reset_handler_ = 0;
    int crtcs_ = 0;          // CRTCs holding the device
    bool was_reset_ = false; // since the last suspend
    bool no_restore_ = false;
    bool crtc_unreferenced_ = false; // knob: a running CRTC lets the device suspend
};

} // namespace sim
