// The display processor's reset widget: a platform device
// (/sys/devices/platform/zelvandp_reset) whose "mask" selects the lines a
// resume from a platform-level sleep resets, when power came back.
#pragma once

#include <functional>

namespace sim::reset_widget
{

// Lines of the mask.
enum : unsigned {
    kDisplayCore = 1u << 0,    // the display processor's configuration and planes
    kDisplayOutputs = 1u << 1, // its timing generators
    kAeu = 1u << 2,            // the AEU
    kAllLines = 7u,
};

// `fn` runs (lock held) when a reset hits any of `lines`, with the lines hit.
// Returns an id for remove_handler.
int add_handler(unsigned lines, std::function<void(unsigned hit)> fn);
void remove_handler(int id);

} // namespace sim::reset_widget
