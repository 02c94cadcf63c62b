// The simulated board's knobs and a few facts of its board descriptions.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "support/files.h"
#include "support/knob.h"

namespace zdp_selftest
{

// Writes `text` to a board knob. The board's kernel has taken it when this
// returns: its streams write synchronously, unlike a plain write().
inline void write_knob(const std::string &path, const std::string &text)
{
    EXPECT_EQ(selftest::write_kernel_file(path, text), 0) << path;
}

using selftest::knob_dir;

// Logs `lines` (each "<N>text\n") through /dev/kmsg, as a driver's printk would, and
// returns once the last of them is in the kernel log: a write to a device reaches the
// board's kernel after write() has returned.
inline void log_kernel_lines(const std::string &lines)
{
    ASSERT_FALSE(lines.empty());
    std::string last = lines.substr(0, lines.size() - 1);
    last.erase(0, last.rfind('\n') + 1);
    if (last.size() >= 3 && last[0] == '<' && last[2] == '>')
        last.erase(0, 3);
    // A reader of its own, at the end of the records before the write.
    const int records = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(records, 0);
    char rec[2048];
    while (read(records, rec, sizeof rec) > 0) {
    }
    const int log = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    EXPECT_GE(log, 0);
    EXPECT_EQ(write(log, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool logged = false;
    while (!logged && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = read(records, rec, sizeof rec);
        if (n > 0)
            logged = std::string_view(rec, static_cast<size_t>(n)).find(last) != std::string::npos;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(records);
    EXPECT_TRUE(logged) << last;
}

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
