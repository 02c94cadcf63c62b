// The simulated board's knobs and a few facts of its board descriptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zdp_selftest
{

// Writes `text` to a board knob. The board's kernel has taken it when this
// returns: its streams write synchronously, unlike a plain write().
inline void write_knob(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_GE(std::fputs(text.c_str(), f), 0) << path;
    EXPECT_EQ(std::fclose(f), 0) << path;
}

inline const std::string knob_dir = "/sys/kernel/debug/simboard/";

} // namespace zdp_selftest
