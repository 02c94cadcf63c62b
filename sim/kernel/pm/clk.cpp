// Clocks with the clock framework's prepare and enable counts, shown under
// /sys/kernel/debug/clk/<name>/.
#include "kernel/pm/core.h"
#include "kernel/pm/text.h"

namespace sim::pm
{

int Clock::prepare_enable()
{
    if (const int r = prepare(); r)
        return r;
    if (const int r = enable(); r) {
        // Gives back the prepare reference just taken, so a failed call leaves the caller nothing
        // to release.
        unprepare();
        return r;
    }
    return 0;
}

void Clock::disable_unprepare()
{
    // Reverse order of prepare_enable(), so the enable reference goes before the prepare it rests
    // on.
    disable();
    unprepare();
}

ClockImpl::ClockImpl(Kernel &k, std::string name, uint64_t rate_hz)
    : k_(k), name_(std::move(name)), rate_hz_(rate_hz)
{
    const std::string dir = "/sys/kernel/debug/clk/" + name_ + "/";
    k_.mkdir_p(dir.substr(0, dir.size() - 1), nullptr);
    // The readers capture `this`, so the clock must stay at one address for as long as the files
    // exist; add_clock() holds it by unique_ptr, which growth of the vector does not move.
    k_.add_attr(dir + "clk_enable_count", {[this] { return std::to_string(enable_) + "\n"; }, {}},
                nullptr, 0444);
    k_.add_attr(dir + "clk_prepare_count", {[this] { return std::to_string(prepare_) + "\n"; }, {}},
                nullptr, 0444);
    k_.add_attr(dir + "clk_rate", {[this] { return std::to_string(rate_hz_) + "\n"; }, {}}, nullptr,
                0444);
    // Disarmed, the knob gives back the drops it kept, so a check that armed it
    // leaves the clock's counts as a sound driver would have.
    add_flag_knob(
        k_, "clk/" + name_ + "/keep_enabled", keep_enabled_,
        [this] {
            if (keep_enabled_)
                return;
            enable_ -= kept_enable_;
            prepare_ -= kept_prepare_;
            kept_enable_ = kept_prepare_ = 0;
        },
        nullptr);
}

int ClockImpl::prepare()
{
    ++prepare_;
    return 0;
}

void ClockImpl::unprepare()
{
    drop(prepare_, kept_prepare_, " already unprepared");
}

int ClockImpl::enable()
{
    if (prepare_ == 0) {
        k_.printk(4, "Enabling unprepared " + name_);
        return -ESHUTDOWN;
    }
    ++enable_;
    return 0;
}

void ClockImpl::disable()
{
    drop(enable_, kept_enable_, " already disabled");
}

void ClockImpl::drop(int &count, int &kept, const char *unbalanced)
{
    // `count - kept` is what callers still hold. With the knob armed and two enables, two disables
    // leave count at 2 and raise kept to 2; a third finds 0, logs and changes nothing. So kept
    // never exceeds count, and subtracting it on disarming cannot go negative.
    if (count - kept == 0) {
        k_.printk(4, name_ + unbalanced);
        return;
    }
    if (keep_enabled_)
        ++kept;
    else
        --count;
}

Clock *add_clock(Kernel &k, const std::string &name, uint64_t rate_hz)
{
    // A name already registered returns the existing clock with its counts and first rate;
    // `rate_hz` is then ignored.
    if (Clock *c = find_clock(name))
        return c;
    core().clocks.push_back(std::make_unique<ClockImpl>(k, name, rate_hz));
    return core().clocks.back().get();
}

Clock *find_clock(const std::string &name)
{
    for (auto &c : core().clocks)
        if (c->name() == name)
            return c.get();
    return nullptr;
}

} // namespace sim::pm
