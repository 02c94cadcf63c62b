/*
 * Turns power-management text and directories into values the tests can compare. Status words
 * become enum values, the suspend statistics are parsed from any stream so that the debugfs reader
 * merely opens and closes the file, and the reset widget is found by a recursive directory walk.
 * Failures come back as return values; no test is failed here.
 */
#include "pm_files.h"

#include <dirent.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

rpm_status rpm_status_from_text(const char *text)
{
    // The order must match rpm_status, because the index of the matching word is cast to the enum:
    // "suspended" is at index 2, RPM_SUSPENDED.
    static constexpr std::array<std::string_view, 5> words = {"active", "resuming", "suspended",
                                                              "suspending", "error"};
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == text)
            return static_cast<rpm_status>(i);
    return RPM_UNKNOWN;
}

int parse_suspend_stats(FILE *file, suspend_stats *s)
{
    const int n = fscanf(file,
                         "success: %d\nfail: %d\nfailed_freeze: %d\nfailed_prepare: %d\n"
                         "failed_suspend: %d\nfailed_suspend_late: %d\nfailed_suspend_noirq: %d\n"
                         "failed_resume: %d\nfailed_resume_early: %d\nfailed_resume_noirq: %d\n",
                         &s->success, &s->fail, &s->failed_freeze, &s->failed_prepare,
                         &s->failed_suspend, &s->failed_suspend_late, &s->failed_suspend_noirq,
                         &s->failed_resume, &s->failed_resume_early, &s->failed_resume_noirq);
    return n == 10 ? 0 : -2;
}

int get_sys_suspend_stats(suspend_stats *stats)
{
    FILE *file = fopen("/sys/kernel/debug/suspend_stats", "r");
    if (file == nullptr)
        return -1;
    const int ret = parse_suspend_stats(file, stats);
    fclose(file);
    return ret;
}

bool get_reset_path(const char *path, char *out, size_t len)
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path), closedir);
    if (!dir)
        return false;
    while (const dirent *entry = readdir(dir.get())) {
        // Skipping links keeps the walk out of the loops that sysfs links form; the dot test drops
        // "." and "..".
        if (entry->d_type != DT_DIR || entry->d_name[0] == '.')
            continue;
        const std::string child = std::string(path) + "/" + entry->d_name;
        // realpath allocates: a resolved sysfs path can be longer than any fixed buffer.
        std::unique_ptr<char, void (*)(void *)> resolved(realpath(child.c_str(), nullptr), free);
        if (!resolved)
            continue;
        if (strstr(entry->d_name, "zelvandp_reset") != nullptr) {
            // The terminator needs a byte too: with a len of 64, a path of 63 characters fits and
            // one of 64 does not. This false ends the search of this directory only; a calling
            // level goes on with its next entry.
            if (strlen(resolved.get()) >= len)
                return false;
            strcpy(out, resolved.get());
            return true;
        }
        if (get_reset_path(resolved.get(), out, len))
            return true;
    }
    return false;
}
