// The simulated board's knobs and a few facts of its board descriptions.
#pragma once

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/knob.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zdp_selftest
{

// Writes `text` to a board knob. The board's kernel has taken it when this
// returns: its streams write synchronously, unlike a plain write().
inline void write_knob(const std::string &path, const std::string &text)
{
    EXPECT_EQ(selftest::write_kernel_file(path, text), 0) << path;
}

using selftest::knob_dir;

// The display driver's module of sim/boards/default.json unloaded with the
// board's own rmmod for the guard's life (its device unbound, its files gone),
// and loaded again with insmod after. The tools are run directly: the
// library's module helpers pause 2 seconds after each command.
class display_driver_unloaded
{
  public:
    display_driver_unloaded() { EXPECT_EQ(std::system("rmmod zelvan_dp"), 0); }
    ~display_driver_unloaded() { EXPECT_EQ(std::system("insmod /lib/modules/zelvan-dp.ko"), 0); }
    display_driver_unloaded(const display_driver_unloaded &) = delete;
    display_driver_unloaded &operator=(const display_driver_unloaded &) = delete;
};

} // namespace zdp_selftest
