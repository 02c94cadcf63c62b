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
        unprepare();
        return r;
    }
    return 0;
}

void Clock::disable_unprepare()
{
    disable();
    unprepare();
}

ClockImpl::ClockImpl(Kernel &k, std::string name, uint64_t rate_hz)
    : k_(k), name_(std::move(name)), rate_hz_(rate_hz)
{
    const std::string dir = "/sys/kernel/debug/clk/" + name_ + "/";
    k_.mkdir_p(dir.substr(0, dir.size() - 1), nullptr);
    k_.add_attr(dir + "clk_enable_count", {[this] { return std::to_string(enable_) + "\n"; }, {}},
                nullptr, 0444);
    k_.add_attr(dir + "clk_prepare_count", {[this] { return std::to_string(prepare_) + "\n"; }, {}},
                nullptr, 0444);
    k_.add_attr(dir + "clk_rate", {[this] { return std::to_string(rate_hz_) + "\n"; }, {}}, nullptr,
                0444);
    add_flag_knob(k_, "clk/" + name_ + "/keep_enabled", keep_enabled_, nullptr, nullptr);
}

int ClockImpl::prepare()
{
    ++prepare_;
    return 0;
}

void ClockImpl::unprepare()
{
    drop(prepare_, " already unprepared");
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
    drop(enable_, " already disabled");
}

void ClockImpl::drop(int &count, const char *unbalanced)
{
    if (count == 0) {
        k_.printk(4, name_ + unbalanced);
        return;
    }
    if (!keep_enabled_)
        --count;
}

Clock *add_clock(Kernel &k, const std::string &name, uint64_t rate_hz)
{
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
