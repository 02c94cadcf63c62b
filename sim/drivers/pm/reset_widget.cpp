// The reset widget's device and driver (built in): its mask file, and the
// reset it conducts first thing when devices resume from the platform stage.
#include "drivers/pm/reset_widget.h"

#include <map>

#include "kernel/driver.h"
#include "kernel/pm.h"
#include "kernel/pm/text.h"

namespace sim::reset_widget
{
namespace
{

constexpr const char *kName = "zelvandp_reset";

struct Widget {
    unsigned mask = 0;
    std::map<int, std::pair<unsigned, std::function<void(unsigned)>>> handlers;
    int next_id = 1;
};
// Drivers may subscribe before the widget's probe has run (probes go in name order).
Widget &widget()
{
    static Widget w;
    return w;
}

int conduct_reset(Kernel &k)
{
    const unsigned mask = widget().mask;
    if (!mask)
        return 0;
    k.kmsg(6, "%s: Conducting reset with mask %u", kName, mask);
    auto copy = widget().handlers;
    for (auto &[id, h] : copy)
        if (h.first & mask)
            h.second(h.first & mask);
    return 0;
}

void probe(Kernel &k)
{
    const std::string dir = std::string("/sys/devices/platform/") + kName;
    k.mkdir_p(dir, nullptr);
    k.write_file(dir + "/modalias", std::string("platform:") + kName + "\n", nullptr);
    k.symlink("../../../devices/platform/" + std::string(kName),
              std::string("/sys/bus/platform/devices/") + kName, nullptr);
    k.add_attr(dir + "/mask",
               {[] { return std::to_string(widget().mask) + "\n"; },
                [](std::string_view t) -> long {
                    long long v = 0;
                    if (!pm::parse_number(t, v) || v < 0 || v > kAllLines)
                        return -EINVAL;
                    widget().mask = static_cast<unsigned>(v);
                    return static_cast<long>(t.size());
                }},
               nullptr, 0644);
    // The reset comes at resume_noirq, before any device's resume_early and
    // resume, where drivers bring their state back.
    pm::Ops ops;
    ops.resume_noirq = [&k] { return conduct_reset(k); };
    pm::add_device(k, dir)->bind(std::move(ops), kName, nullptr);
}

} // namespace

int add_handler(unsigned lines, std::function<void(unsigned)> fn)
{
    widget().handlers.emplace(widget().next_id, std::make_pair(lines, std::move(fn)));
    return widget().next_id++;
}

void remove_handler(int id)
{
    widget().handlers.erase(id);
}

} // namespace sim::reset_widget

SIM_DRIVER(zelvandp_reset, sim::reset_widget::probe);
