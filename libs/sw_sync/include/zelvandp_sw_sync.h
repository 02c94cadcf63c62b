// The kernel's software sync timeline: fences a test signals by advancing a
// counter, and a poll-based wait on any fence descriptor.
#pragma once

#include <cstdint>

// The create-fence request's argument (kernel ABI, 40 bytes).
struct zelvandp_sw_sync_create_fence_data {
    uint32_t value;  // timeline value at which the fence signals
    char name[32];   // not terminated when the name fills all 32 bytes
    int32_t fence;   // out: the new fence's descriptor
};
static_assert(sizeof(zelvandp_sw_sync_create_fence_data) == 40);

inline constexpr unsigned long ZELVANDP_SW_SYNC_IOC_CREATE_FENCE = 0xc0285700;
inline constexpr unsigned long ZELVANDP_SW_SYNC_IOC_INC = 0x40045701;

// A new timeline at 0: its descriptor, or the negative result of the last open.
int zelvandp_sw_sync_timeline_create();
// Advances the timeline by `inc`: 0, or -1 with errno.
int zelvandp_sw_sync_timeline_inc(int fd, unsigned inc);
// A fence signalling at `value`: its descriptor, or the negative request result.
int zelvandp_sw_sync_fence_create(int fd, const char *name, unsigned value);

// Waits up to `timeout` ms (negative: forever) for fence `fd` to signal.
// 0 when signalled; -1 with errno EINVAL (bad or erroneous descriptor), ETIME
// (timed out) or poll's errno.
int sync_wait(int fd, int timeout);
