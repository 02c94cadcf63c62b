// Helpers of the power-management board checks: the kernel log, the suspend
// statistics, list files, the reset widget search, polling with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../kernel/helpers.h"

namespace pmboard
{

using simtest::read_file;
using simtest::write_file;

inline const char *const kState = "/sys/power/state";
inline const char *const kPmTest = "/sys/power/pm_test";
inline const char *const kStats = "/sys/kernel/debug/suspend_stats";

// Everything pending in /proc/kmsg (consumed).
inline std::string drain_kmsg()
{
    const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string s;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return s;
}

struct Stats {
    int v[10] = {};
    bool ok = false;
};
inline Stats stats()
{
    Stats s;
    const std::string t = read_file(kStats);
    s.ok = std::sscanf(t.c_str(),
                       "success: %d\nfail: %d\nfailed_freeze: %d\nfailed_prepare: %d\n"
                       "failed_suspend: %d\nfailed_suspend_late: %d\nfailed_suspend_noirq: %d\n"
                       "failed_resume: %d\nfailed_resume_early: %d\nfailed_resume_noirq: %d\n",
                       &s.v[0], &s.v[1], &s.v[2], &s.v[3], &s.v[4], &s.v[5], &s.v[6], &s.v[7],
                       &s.v[8], &s.v[9]) == 10;
    return s;
}

// The bracketed word of a list file.
inline std::string selected(const std::string &path)
{
    const std::string t = read_file(path);
    const size_t a = t.find('['), b = t.find(']');
    return a == std::string::npos || b < a ? "" : t.substr(a + 1, b - a - 1);
}

// The reset widget as the suspend tests find it: the first real directory
// below /sys/devices whose name holds "zelvandp_reset".
inline std::string find_widget(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return {};
    std::string found;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (std::strstr(e->d_name, "zelvandp_reset")) {
            found = p;
            break;
        }
        if (!(found = find_widget(p)).empty())
            break;
    }
    ::closedir(d);
    return found;
}

// The files a case changes (settings, knobs), read when it is made and written
// back when it goes, so the next case finds the board as this one did. A list
// file ("[none] core ...") gets its bracketed word back.
class Restore
{
  public:
    Restore(std::initializer_list<std::string> paths)
    {
        for (const std::string &p : paths)
            saved_.push_back({p, read_file(p)});
    }
    Restore(const Restore &) = delete;
    Restore &operator=(const Restore &) = delete;
    ~Restore()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (read_file(it->path) == it->text)
                continue;
            const bool list = it->text.find('[') != std::string::npos;
            const std::string value = list ? bracketed(it->text) : it->text;
            EXPECT_EQ(write_file(it->path, value), 0) << "restoring " << it->path;
        }
    }

  private:
    static std::string bracketed(const std::string &t)
    {
        const size_t a = t.find('['), b = t.find(']');
        return b == std::string::npos || b < a ? t : t.substr(a + 1, b - a - 1);
    }
    struct File {
        std::string path, text;
    };
    std::vector<File> saved_;
};

// Polls `done` every few milliseconds until it holds or `ms` have passed.
inline bool wait_for(const std::function<bool()> &done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace pmboard
