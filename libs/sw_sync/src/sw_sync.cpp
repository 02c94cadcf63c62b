/*
 * Creates software timelines and fences through ioctl calls and waits on fence descriptors with
 * poll. A fence created on a timeline signals once increments bring the counter to its value; for
 * example, a fence at 2 on a new timeline needs two increments of 1. The caller owns the returned
 * descriptors and closes them.
 */
#include "zelvandp_sw_sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

int zelvandp_sw_sync_timeline_create()
{
    const int fd = open("/sys/kernel/debug/sync/sw_sync", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    return open("/dev/sw_sync", O_RDWR | O_CLOEXEC);
}

int zelvandp_sw_sync_timeline_inc(int fd, unsigned inc)
{
    uint32_t arg = inc;
    return ioctl(fd, ZELVANDP_SW_SYNC_IOC_INC, &arg);
}

int zelvandp_sw_sync_fence_create(int fd, const char *name, unsigned value)
{
    // Zeroing the struct terminates names shorter than the field.
    zelvandp_sw_sync_create_fence_data data{};
    data.value = value;
    // The name fills the field; one of 32 characters or more goes without terminator.
    if (name != nullptr)
        memcpy(data.name, name, strnlen(name, sizeof data.name));
    const int ret = ioctl(fd, ZELVANDP_SW_SYNC_IOC_CREATE_FENCE, &data);
    if (ret < 0)
        return ret;
    return data.fence;
}

int sync_wait(int fd, int timeout)
{
    if (fd < 0) {
        errno = EINVAL;
        return -1;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    pollfd pfd{fd, POLLIN, 0};
    int left = timeout;
    for (;;) {
        const int ret = poll(&pfd, 1, left);
        if (ret > 0)
            break;
        if (ret == 0) {
            errno = ETIME;
            return -1;
        }
        if (errno != EINTR && errno != EAGAIN)
            return -1;
        // An interrupted wait goes on for the time that is left, not the whole time-out.
        if (timeout >= 0) {
            // Rounding up avoids a wait that ends early: with 69.6 ms left, poll gets 70, not 69.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
        }
    }
    // Poll reports these flags even though only POLLIN was requested, so a positive result alone
    // does not mean the fence signalled.
    if (pfd.revents & (POLLERR | POLLNVAL)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
