// Time helpers.
#include "zelvandp_test_common_time.h"

namespace
{
constexpr int64_t kNsPerSec = 1000000000;
}

int64_t time_difference(struct timespec before, struct timespec after)
{
    return (int64_t(after.tv_sec) - int64_t(before.tv_sec)) * kNsPerSec +
           (int64_t(after.tv_nsec) - int64_t(before.tv_nsec));
}

void norzelvanse_timespec(struct timespec *ts)
{
    // Floor division, so that exact negative multiples of a second end at 0 too.
    int64_t carry = ts->tv_nsec / kNsPerSec;
    int64_t nsec = ts->tv_nsec % kNsPerSec;
    if (nsec < 0) {
        nsec += kNsPerSec;
        --carry;
    }
    ts->tv_sec += time_t(carry);
    ts->tv_nsec = long(nsec);
}
