// The power-management core's own state: devices in registration order (the
// order system sleep resumes them in), notifiers, the sleep settings and
// statistics, clocks.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "kernel/pm.h"

namespace sim::pm
{

class DeviceImpl final : public Device
{
  public:
    DeviceImpl(Kernel &k, std::string dir);

    const std::string &name() const override { return name_; }
    const std::string &dir() const override { return dir_; }
    void bind(Ops ops, const std::string &driver, Module *owner) override;
    void unbind() override;
    void use_autosuspend(int delay_ms) override;
    void enable() override;
    void disable() override;
    int get() override;
    void put() override;
    void put_sync_suspend() override;
    int force_suspend() override;
    int force_resume() override;
    Status status() const override { return status_; }
    int usage() const override { return usage_; }
    bool enabled() const override { return disable_depth_ == 0; }

    Ops &ops() { return ops_; }
    void log(int level, const std::string &text);

  private:
    void add_files();
    std::string status_text() const;
    void set_delay(int delay_ms);
    void forbid();
    void allow();
    void drop_usage();
    void cancel_timer();
    // rpm_idle: suspends an unused active device, at once or after the delay.
    void idle();
    int suspend_now();
    int resume_now();
    int run_resume(); // the driver's runtime_resume, with the leak knob

    Kernel &k_;
    std::string dir_, name_;
    Ops ops_;
    std::string driver_;
    int usage_ = 0;       // every reference: the driver's, control "on", a negative delay
    int driver_refs_ = 0; // taken by get() and not put yet
    bool forbidden_ = false;
    int disable_depth_ = 1;
    Status status_ = Status::Suspended;
    int error_ = 0;
    bool autosuspend_ = false;
    int delay_ms_ = 0;
    uint64_t last_busy_ns_ = 0;
    Kernel::TimerId timer_ = 0;
    bool force_resume_ = false;
    // knobs
    bool never_autosuspend_ = false, off_by_one_ = false;
    long long leak_on_resume_ = 0;
};

struct Stats {
    int success = 0, fail = 0, failed_freeze = 0, failed_prepare = 0, failed_suspend = 0,
        failed_suspend_late = 0, failed_suspend_noirq = 0, failed_resume = 0,
        failed_resume_early = 0, failed_resume_noirq = 0;
    std::string last_failed_dev, last_failed_step;
    int last_failed_errno = 0;
};

class ClockImpl final : public Clock
{
  public:
    ClockImpl(Kernel &k, std::string name, uint64_t rate_hz);
    const std::string &name() const override { return name_; }
    int prepare() override;
    void unprepare() override;
    int enable() override;
    void disable() override;
    int enable_count() const override { return enable_; }
    int prepare_count() const override { return prepare_; }

  private:
    void drop(int &count, int &kept, const char *unbalanced); // a disable or unprepare

    Kernel &k_;
    std::string name_;
    uint64_t rate_hz_;
    int prepare_ = 0, enable_ = 0;
    bool keep_enabled_ = false; // knob: disables and unprepares are lost
    int kept_prepare_ = 0, kept_enable_ = 0; // what it kept, given back when disarmed
};

struct Core {
    explicit Core(Kernel &kernel) : k(kernel) {}
    Kernel &k;
    std::vector<std::unique_ptr<DeviceImpl>> devices;
    std::map<int, std::function<void(SleepEvent)>> notifiers;
    int next_notifier = 1;
    int test_level = 0; // index into the pm_test words: 0 is "none"
    std::string fail_step;
    bool sleeping = false;
    Stats stats;
    std::vector<std::unique_ptr<ClockImpl>> clocks;
};

Core &core();
void add_sleep_files(Core &c); // sleep.cpp

} // namespace sim::pm
