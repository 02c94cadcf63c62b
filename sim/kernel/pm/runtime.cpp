// Runtime PM of the board's devices: usage counts, autosuspend and the
// device's power/ files, as the kernel's runtime PM core keeps them.
#include "kernel/pm/core.h"

#include <cstdint>
#include <cstdio>

#include "kernel/pm/text.h"

namespace sim::pm
{

// Decides when a device runs and when it sleeps, from a usage count raised by driver references, a
// forbid, a negative autosuspend delay and a test knob. Taking a reference goes through
// resume_now(); giving one up goes through idle(), which suspends at once or arms a timer, or
// through put_sync_suspend(), which skips the delay. A non-zero disable depth or a latched error
// blocks these transitions. force_suspend() and force_resume() serve system sleep: they call the
// driver whatever the count, with runtime PM disabled in between. bind() supplies the driver's
// callbacks and unbind() resets what that driver set up.
DeviceImpl::DeviceImpl(Kernel &k, std::string dir) : k_(k), dir_(std::move(dir))
{
    name_ = dir_.substr(dir_.rfind('/') + 1);
    add_files();
}

void DeviceImpl::log(int level, const std::string &text)
{
    // dev_printk's form: driver, device, message.
    k_.printk(level, (driver_.empty() ? name_ : driver_ + " " + name_) + ": " + text);
}

void DeviceImpl::add_files()
{
    const std::string p = dir_ + "/power/";
    k_.mkdir_p(dir_ + "/power", nullptr);
    k_.add_attr(p + "control",
                {[this] { return std::string(forbidden_ ? "on\n" : "auto\n"); },
                 [this](std::string_view t) -> long {
                     // A trailing newline is ignored for the match but counted as consumed: "on\n"
                     // returns 3.
                     const std::string_view w = trimmed(t);
                     if (w == "on")
                         forbid();
                     else if (w == "auto")
                         allow();
                     else
                         return -EINVAL;
                     return static_cast<long>(t.size());
                 }},
                nullptr, 0644);
    k_.add_attr(p + "runtime_enabled",
                {[this] {
                     const bool off = disable_depth_ > 0;
                     if (off && forbidden_)
                         return std::string("disabled & forbidden\n");
                     if (off)
                         return std::string("disabled\n");
                     return std::string(forbidden_ ? "forbidden\n" : "enabled\n");
                 },
                 nullptr},
                nullptr, 0444);
    k_.add_attr(p + "runtime_status", {[this] { return status_text() + "\n"; }, nullptr}, nullptr,
                0444);
    k_.add_attr(p + "runtime_usage", {[this] { return std::to_string(usage_) + "\n"; }, nullptr},
                nullptr, 0444);
    // Unreadable and unwritable without autosuspend, as in the kernel.
    k_.add_attr(p + "autosuspend_delay_ms",
                {[this] { return autosuspend_ ? std::to_string(delay_ms_) + "\n" : std::string(); },
                 [this](std::string_view t) -> long {
                     long long v = 0;
                     if (!autosuspend_)
                         return -EIO;
                     // The bounds keep the cast below lossless. Negative values are accepted,
                     // since they mean "never suspend".
                     if (!parse_number(t, v) || v < INT32_MIN || v > INT32_MAX)
                         return -EINVAL;
                     set_delay(static_cast<int>(v));
                     return static_cast<long>(t.size());
                 }},
                nullptr, 0644);
}

std::string DeviceImpl::status_text() const
{
    // The checks run in order of precedence: a latched error hides a disabled state, and a
    // disabled state hides the real status, so a suspended device with depth 1 reads
    // "unsupported".
    if (error_)
        return "error";
    if (disable_depth_ > 0)
        return "unsupported";
    switch (status_) {
    case Status::Active:
        return "active";
    case Status::Resuming:
        return "resuming";
    case Status::Suspended:
        return "suspended";
    case Status::Suspending:
        return "suspending";
    }
    return "error";
}

void DeviceImpl::bind(Ops ops, const std::string &driver, Module *owner)
{
    ops_ = std::move(ops);
    driver_ = driver;
    if (!ops_.runtime_suspend && !ops_.runtime_resume)
        return;
    // Knobs of the driver's runtime PM, gone with the module.
    const std::string knobs = "pm/" + driver + "/";
    // Turning the knob off calls idle() with the old last-busy time, so a device already unused
    // for longer than its delay suspends at once.
    add_flag_knob(
        k_, knobs + "never_autosuspend", never_autosuspend_,
        [this] {
            if (never_autosuspend_)
                cancel_timer();
            else
                idle();
        },
        owner);
    // The extra reference is not counted in driver_refs_, so no put() of the driver can release
    // it; only clearing the knob or unbind() does.
    add_flag_knob(
        k_, knobs + "usage_off_by_one", off_by_one_,
        [this] {
            if (!off_by_one_) {
                drop_usage();
                return;
            }
            ++usage_;
            resume_now();
        },
        owner);
    add_number_knob(
        k_, knobs + "leak_on_resume", [this] { return leak_on_resume_; },
        [this](long long v) {
            if (v < 0 || v > (1LL << 30))
                return -EINVAL;
            leak_on_resume_ = v;
            return 0;
        },
        owner);
}

void DeviceImpl::unbind()
{
    // Leaves the depth above zero, so idle() starts nothing after the driver is gone. If it was
    // already above zero no timer is pending, because disable() cancelled it and idle() arms none.
    if (disable_depth_ == 0)
        disable();
    if (status_ == Status::Active && ops_.runtime_suspend)
        ops_.runtime_suspend();
    status_ = Status::Suspended;
    // The flags are cleared below without running their knobs' handlers, so the off-by-one
    // reference has to be subtracted here together with the driver's own.
    usage_ -= driver_refs_ + (off_by_one_ ? 1 : 0);
    driver_refs_ = 0;
    off_by_one_ = never_autosuspend_ = force_resume_ = autosuspend_ = false;
    leak_on_resume_ = 0;
    delay_ms_ = 0;
    error_ = 0;
    ops_ = {};
    driver_.clear();
}

void DeviceImpl::use_autosuspend(int delay_ms)
{
    // Set before set_delay(), which may call idle(): without the flag, idle() would suspend at
    // once instead of waiting for the delay.
    autosuspend_ = true;
    set_delay(delay_ms);
}

void DeviceImpl::set_delay(int delay_ms)
{
    // A negative delay keeps the device from suspending: it holds a reference.
    const int old = delay_ms_;
    // Stored before the branches, because idle() reads the new value. Going from 100 to -1 takes
    // one reference, -1 to -5 takes no second one, and -5 to 2000 drops it.
    delay_ms_ = delay_ms;
    if (delay_ms < 0 && old >= 0) {
        ++usage_;
        resume_now();
    } else if (delay_ms >= 0 && old < 0) {
        drop_usage();
    } else {
        // The armed timer belongs to the old delay. idle() counts the new one from the last use,
        // so cutting 5000 to 100 one second after that use suspends immediately.
        cancel_timer();
        idle();
    }
}

void DeviceImpl::enable()
{
    if (disable_depth_ == 0) {
        log(4, "Unbalanced pm_runtime_enable!");
        return;
    }
    // idle() did nothing while the depth was above zero, so a device that became unused meanwhile
    // is looked at again here.
    if (--disable_depth_ == 0)
        idle();
}

void DeviceImpl::disable()
{
    ++disable_depth_;
    cancel_timer();
}

// Takes a driver reference and resumes the device before returning. On failure the count is
// restored and driver_refs_ is untouched, so a failed get() must not be paired with a put().
int DeviceImpl::get()
{
    ++usage_;
    if (const int r = resume_now(); r < 0) {
        --usage_;
        idle();
        return r;
    }
    ++driver_refs_;
    return 0;
}

void DeviceImpl::put()
{
    // Checks the driver's own references, not usage_: with a forbid holding the count at 1, a
    // surplus put() is logged and cannot take that reference away.
    if (driver_refs_ == 0) {
        log(3, "Runtime PM usage count underflow!");
        return;
    }
    --driver_refs_;
    drop_usage();
}

void DeviceImpl::put_sync_suspend()
{
    if (driver_refs_ == 0) {
        log(3, "Runtime PM usage count underflow!");
        return;
    }
    --driver_refs_;
    --usage_;
    last_busy_ns_ = k_.now_ns();
    // Suspends without looking at the autosuspend delay or never_autosuspend_. If someone else
    // still holds a reference, the device stays up.
    if (usage_ == 0 && disable_depth_ == 0 && status_ == Status::Active && !error_)
        suspend_now();
}

void DeviceImpl::forbid()
{
    // However often "on" is written, a single reference is held, and allow() drops exactly that
    // one.
    if (forbidden_)
        return;
    forbidden_ = true;
    ++usage_;
    resume_now();
}

void DeviceImpl::allow()
{
    if (!forbidden_)
        return;
    forbidden_ = false;
    // Unlike drop_usage() this leaves the last-busy time alone: the delay still runs from the
    // device's last real use.
    --usage_;
    idle();
}

void DeviceImpl::drop_usage()
{
    --usage_;
    last_busy_ns_ = k_.now_ns();
    idle();
}

void DeviceImpl::cancel_timer()
{
    if (timer_)
        k_.cancel_timer(timer_);
    timer_ = 0;
}

void DeviceImpl::idle()
{
    if (usage_ > 0 || disable_depth_ > 0 || status_ != Status::Active || error_)
        return;
    if (!autosuspend_) {
        suspend_now();
        return;
    }
    if (delay_ms_ < 0 || never_autosuspend_)
        return;
    // The delay is not negative here, so the cast keeps its value. Last used at 5,000,000,000 ns
    // with a delay of 200 ms, the device is due at 5,200,000,000 ns.
    const uint64_t due = last_busy_ns_ + static_cast<uint64_t>(delay_ms_) * 1000000ULL;
    if (k_.now_ns() >= due) {
        suspend_now();
        return;
    }
    cancel_timer();
    timer_ = k_.add_timer(due, [this] {
        // The timer has fired, so its handle is dropped before idle() can reach cancel_timer()
        // with it. idle() then checks every condition afresh.
        timer_ = 0;
        idle();
    });
}

int DeviceImpl::suspend_now()
{
    cancel_timer();
    // While the callback runs the status is not Active, so an idle() called from inside it returns
    // without suspending a second time.
    status_ = Status::Suspending;
    const int r = ops_.runtime_suspend ? ops_.runtime_suspend() : 0;
    if (r) {
        status_ = Status::Active;
        // -EBUSY and -EAGAIN only mean "not now". Other errors are latched in error_, which stops
        // further automatic suspends until unbind() clears it.
        if (r != -EBUSY && r != -EAGAIN) {
            error_ = r;
            log(3, "runtime suspend failed: " + std::to_string(r));
        }
        return r;
    }
    status_ = Status::Suspended;
    return 0;
}

int DeviceImpl::run_resume()
{
    const int r = ops_.runtime_resume ? ops_.runtime_resume() : 0;
    if (r == 0 && leak_on_resume_ > 0)
        k_.kmemleak_leak(static_cast<size_t>(leak_on_resume_), driver_,
                         driver_ + "_runtime_resume");
    return r;
}

int DeviceImpl::resume_now()
{
    cancel_timer();
    // Tested before the error and the depth: a device that is already up can be used even after a
    // failed suspend or with runtime PM disabled.
    if (status_ == Status::Active)
        return 0;
    if (error_)
        return -EINVAL;
    if (disable_depth_ > 0)
        return -EACCES;
    status_ = Status::Resuming;
    if (const int r = run_resume(); r) {
        status_ = Status::Suspended;
        // Once latched, later resumes return -EINVAL without calling the driver again.
        error_ = r;
        log(3, "runtime resume failed: " + std::to_string(r));
        return r;
    }
    status_ = Status::Active;
    last_busy_ns_ = k_.now_ns();
    return 0;
}

int DeviceImpl::force_suspend()
{
    // Holds off runtime transitions until the enable() in force_resume(). A failed suspend gives
    // the depth back itself, so force_resume() must follow only a success.
    disable();
    force_resume_ = false;
    if (status_ == Status::Suspended)
        return 0;
    if (const int r = ops_.runtime_suspend ? ops_.runtime_suspend() : 0; r) {
        enable();
        return r;
    }
    status_ = Status::Suspended;
    // In use when it went down: it comes back with the system.
    force_resume_ = usage_ > 0;
    return 0;
}

int DeviceImpl::force_resume()
{
    int r = 0;
    if (force_resume_ && status_ == Status::Suspended) {
        r = run_resume();
        if (r) {
            error_ = r;
            log(3, "resume failed: " + std::to_string(r));
        } else {
            status_ = Status::Active;
            last_busy_ns_ = k_.now_ns();
        }
    }
    force_resume_ = false;
    // Runs after the status and last-busy time are set, as it may call idle(), and on failure too,
    // to balance the disable() of force_suspend().
    enable();
    return r;
}

} // namespace sim::pm
