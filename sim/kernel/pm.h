// Power management of the board's kernel: runtime PM of devices (the kernel's
// pm_runtime_* with autosuspend), system sleep through /sys/power, and clocks
// with their debugfs counters.
//
// Every function here needs the kernel lock (driver callbacks and timers hold
// it already). A device is added once, by the platform code at boot, and lives
// for the whole run; a driver binds its callbacks to it while loaded.
//
// Files of a device D (its /sys/devices directory):
//   D/power/control              "auto" or "on" (on holds a usage reference)
//   D/power/runtime_enabled      "enabled", "disabled", "forbidden", "disabled & forbidden"
//   D/power/runtime_status       "active", "suspended", "suspending", "resuming",
//                                "error", "unsupported" (runtime PM disabled)
//   D/power/runtime_usage        the usage count
//   D/power/autosuspend_delay_ms the delay (EIO unless the driver uses autosuspend)
// System sleep: /sys/power/state, /sys/power/pm_test, /sys/kernel/debug/suspend_stats.
// Clocks: /sys/kernel/debug/clk/<name>/{clk_enable_count,clk_prepare_count,clk_rate}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/driver.h"

namespace sim::pm
{

enum class Status { Active, Resuming, Suspended, Suspending };

// A driver's power callbacks (struct dev_pm_ops). Any may be empty; each
// returns 0 or a negative errno.
struct Ops {
    // Runtime PM: the device's clocks go off / come back. A failed suspend
    // leaves the device active; -EBUSY and -EAGAIN are not errors.
    std::function<int()> runtime_suspend, runtime_resume;
    // System sleep, suspend side in this order; a failure stops the sleep and
    // the steps already done are undone.
    std::function<int()> prepare, suspend, suspend_late, suspend_noirq;
    // Resume side, each undoing its counterpart above; a failure is logged and
    // counted, the resume goes on.
    std::function<int()> resume_noirq, resume_early, resume;
    std::function<void()> complete;
};

class Device
{
  public:
    virtual ~Device() = default;

    virtual const std::string &name() const = 0; // "QEVH5010:00"
    virtual const std::string &dir() const = 0;  // its /sys/devices directory

    // --- driver binding ---------------------------------------------------
    // A driver's probe binds its callbacks; `driver` (its module's name) tags
    // the device's knobs and leak records, which `owner` owns. The driver's exit
    // unbinds: runtime PM off, an active device suspended through its callback,
    // the references the driver still holds dropped.
    virtual void bind(Ops ops, const std::string &driver, Module *owner) = 0;
    virtual void unbind() = 0;
    // pm_runtime_use_autosuspend with pm_runtime_set_autosuspend_delay.
    virtual void use_autosuspend(int delay_ms) = 0;
    // pm_runtime_enable / pm_runtime_disable (nesting). A device starts
    // suspended and disabled.
    virtual void enable() = 0;
    virtual void disable() = 0;

    // --- runtime PM -------------------------------------------------------
    // pm_runtime_resume_and_get: a usage reference and the device resumed;
    // on failure no reference is kept. 0 or -errno.
    virtual int get() = 0;
    // pm_runtime_mark_last_busy + pm_runtime_put_autosuspend: the device
    // suspends once idle for the autosuspend delay.
    virtual void put() = 0;
    // pm_runtime_put_sync_suspend: the reference dropped and, once idle, the device
    // suspended at once, whatever the autosuspend delay.
    virtual void put_sync_suspend() = 0;

    // --- system sleep helpers for a driver's suspend/resume ---------------
    // pm_runtime_force_suspend: runtime PM off and the device suspended.
    virtual int force_suspend() = 0;
    // pm_runtime_force_resume: resumes only a device that was in use when it
    // was forced down (a runtime-suspended one stays suspended).
    virtual int force_resume() = 0;

    virtual Status status() const = 0;
    virtual int usage() const = 0; // as runtime_usage shows it
    virtual bool enabled() const = 0;
};

// Sets up /sys/power, suspend_stats and the sleep knobs. At boot.
void init(Kernel &k);
// Adds power management to the device at `dir` (a /sys/devices directory).
Device *add_device(Kernel &k, const std::string &dir);
// The device at `dir` (as realpath gives it), or null.
Device *find_device(const std::string &dir);

// System sleep notifiers (register_pm_notifier): called with the lock held
// before processes freeze and after they thaw. Returns an id for removal.
enum class SleepEvent { SuspendPrepare, PostSuspend };
int add_notifier(std::function<void(SleepEvent)> fn);
void remove_notifier(int id);

// --- clocks ---------------------------------------------------------------
class Clock
{
  public:
    virtual ~Clock() = default;
    virtual const std::string &name() const = 0;
    virtual int prepare() = 0;
    virtual void unprepare() = 0;
    virtual int enable() = 0; // needs a prepared clock: -ESHUTDOWN otherwise
    virtual void disable() = 0;
    int prepare_enable();
    void disable_unprepare();
    virtual int enable_count() const = 0;
    virtual int prepare_count() const = 0;
};

// A clock of the board with its debugfs directory, kept for the run.
Clock *add_clock(Kernel &k, const std::string &name, uint64_t rate_hz);
Clock *find_clock(const std::string &name);

} // namespace sim::pm
