// Failing allocations on purpose: a data limit just above what a process uses.
#pragma once

#include <fstream>
#include <string>

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
// The sanitizer's allocator ignores the data limit.
#define UTF_TEST_UNDER_ASAN 1
#endif
#endif

namespace utf_test
{

// Limits the data segment to what is in use plus `headroom_kb`, so any larger
// allocation fails. False when no limit could be set.
inline bool limit_data_above_use(long headroom_kb)
{
    std::ifstream status("/proc/self/status");
    long in_use = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmData:", 0) == 0)
            in_use = std::stol(line.substr(7));
    if (in_use < 0)
        return false;
    const rlim_t limit = static_cast<rlim_t>(in_use + headroom_kb) * 1024;
    const rlimit rl{limit, limit};
    return setrlimit(RLIMIT_DATA, &rl) == 0;
}

} // namespace utf_test
