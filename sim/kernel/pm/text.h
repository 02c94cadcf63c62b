// Text helpers of the power-management files and knobs.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/driver.h"

namespace sim::pm
{

inline constexpr const char *kKnobDir = "/sys/kernel/debug/simboard";

// The written word without surrounding blanks and line ends (sysfs_streq).
inline std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// A whole decimal (or 0x) number, as kstrtoll takes it.
inline bool parse_number(std::string_view text, long long &out)
{
    const std::string s(trimmed(text));
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// A number knob under /sys/kernel/debug/simboard/`name` whose writes go through
// `set` (0 or -errno), so a change can act at once.
inline int add_number_knob(Kernel &k, const std::string &name, std::function<long long()> get,
                           std::function<int(long long)> set, Module *owner)
{
    Attribute a;
    a.show = [get] { return std::to_string(get()) + "\n"; };
    a.store = [set](std::string_view text) -> long {
        long long v = 0;
        if (!parse_number(text, v))
            return -EINVAL;
        const int r = set(v);
        return r < 0 ? r : static_cast<long>(text.size());
    };
    return k.add_attr(std::string(kKnobDir) + "/" + name, std::move(a), owner, 0644);
}

// A 0/1 knob bound to `flag`; `changed` (may be empty) runs after a write that
// changed it.
inline int add_flag_knob(Kernel &k, const std::string &name, bool &flag,
                         std::function<void()> changed, Module *owner)
{
    return add_number_knob(
        k, name, [&flag] { return flag ? 1LL : 0LL; },
        [&flag, changed](long long v) {
            if (v != 0 && v != 1)
                return -EINVAL;
            const bool old = flag;
            flag = v == 1;
            if (flag != old && changed)
                changed();
            return 0;
        },
        owner);
}

} // namespace sim::pm
