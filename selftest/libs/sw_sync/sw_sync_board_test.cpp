// The sw_sync timeline on the board: fences signal when the timeline reaches
// their value, and sync_wait sees it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <linux/sync_file.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "zelvandp_sw_sync.h"

namespace
{

struct Timeline {
    int fd = zelvandp_sw_sync_timeline_create();
    ~Timeline()
    {
        if (fd >= 0)
            close(fd);
    }
};

TEST(SwSync, FenceSignalsWhenTheTimelineReachesItsValue)
{
    Timeline t;
    ASSERT_GE(t.fd, 0);
    const int fence = zelvandp_sw_sync_fence_create(t.fd, "POST FENCE", 2);
    ASSERT_GE(fence, 0);
    EXPECT_EQ(sync_wait(fence, 0), -1);
    EXPECT_EQ(errno, ETIME);
    ASSERT_EQ(zelvandp_sw_sync_timeline_inc(t.fd, 1), 0);
    EXPECT_EQ(sync_wait(fence, 20), -1); // at 1 of 2
    ASSERT_EQ(zelvandp_sw_sync_timeline_inc(t.fd, 1), 0);
    EXPECT_EQ(sync_wait(fence, 1000), 0);
    close(fence);
}

TEST(SwSync, EachTimelineStartsAtZero)
{
    Timeline a;
    ASSERT_EQ(zelvandp_sw_sync_timeline_inc(a.fd, 5), 0);
    Timeline b;
    const int fence = zelvandp_sw_sync_fence_create(b.fd, "b", 1);
    ASSERT_GE(fence, 0);
    EXPECT_EQ(sync_wait(fence, 0), -1);
    close(fence);
}

// The kernel names a sw_sync fence after its timeline and point, not the name asked for.
TEST(SwSync, FenceIsNamedAfterItsTimelineAndPoint)
{
    Timeline t;
    const int fence = zelvandp_sw_sync_fence_create(t.fd, "write_out fence", 5);
    ASSERT_GE(fence, 0);
    sync_file_info file{};
    ASSERT_EQ(ioctl(fence, SYNC_IOC_FILE_INFO, &file), 0);
    const std::string name = file.name;
    EXPECT_EQ(name.rfind("sw_sync-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 2), "-5") << name;
    close(fence);
}

TEST(SwSync, RequestsOnANonTimelineFail)
{
    EXPECT_LT(zelvandp_sw_sync_timeline_inc(-1, 1), 0);
    EXPECT_LT(zelvandp_sw_sync_fence_create(-1, "x", 1), 0);
}

} // namespace
