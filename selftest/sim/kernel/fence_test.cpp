// Sync files and the software sync timeline: poll semantics, gating with
// time-outs, merging, file info, timelines that go away, fences across
// threads and processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <linux/sync_file.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

#include "helpers.h"

namespace
{

using namespace simtest;
using Clock = std::chrono::steady_clock;

// The kernel's sw_sync record and requests.
struct CreateFence {
    // The point on the timeline at which the fence signals.
    uint32_t value;
    // Filled by memcpy in the helpers, so a name of 32 or more bytes leaves no terminator.
    char name[32];
    // Written by the request: the new fence's descriptor, owned by the caller.
    int32_t fence;
};
constexpr unsigned long kCreateFence = 0xc0285700;
// Takes a pointer to a 32-bit count, which is added to the timeline's current value.
constexpr unsigned long kIncrement = 0x40045701;

// poll for POLLIN: 1 signalled, 0 timed out, -1 error.
int wait_fence(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // With a time-out of 0 this only samples the state and returns at once, which the tests use to
    // check a fence between increments.
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 || (n > 0 && (p.revents & (POLLERR | POLLNVAL))))
        return -1;
    // A fence that ended with an error also polls readable and gives 1; only the status from
    // SYNC_IOC_FILE_INFO tells the two apart.
    return n > 0 && (p.revents & POLLIN) ? 1 : 0;
}

// The parameter is the path of the sw_sync node, so each test here runs once per path, with a
// fresh timeline each time.
class Timeline : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        ASSERT_GE(tl_ = ::open(GetParam(), O_RDWR | O_CLOEXEC), 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (tl_ >= 0)
            ::close(tl_);
    }
    // Returns the descriptor, or a negative errno, so that a check for a positive value catches a
    // failed request.
    int fence(uint32_t value, const char *name = "POST FENCE")
    {
        CreateFence d{};
        d.value = value;
        // The record was zeroed first, so a shorter name ends in zeros; a longer one is cut at 32
        // bytes.
        std::memcpy(d.name, name, std::min(std::strlen(name), sizeof d.name));
        if (::ioctl(tl_, kCreateFence, &d) != 0)
            return -errno;
        return d.fence;
    }
    // Failure is a positive errno here, unlike the negative one from fence().
    int inc(uint32_t n) { return ::ioctl(tl_, kIncrement, &n) == 0 ? 0 : errno; }
    int tl_ = -1;
};

TEST_P(Timeline, FenceSignalsWhenTheTimelineReachesItsValue)
{
    // Point 2 takes both increments below: after the first the timeline is at 1 and the fence must
    // still be pending.
    const int f = fence(2);
    ASSERT_GT(f, 0);
    EXPECT_EQ(::fcntl(f, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(wait_fence(f, 0), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(wait_fence(f, 60), 0) << "must time out";
    // The 5 ms below the requested 60 leave room for timer rounding.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(55));
    EXPECT_EQ(inc(1), 0);
    EXPECT_EQ(wait_fence(f, 0), 0);
    EXPECT_EQ(inc(1), 0);
    EXPECT_EQ(wait_fence(f, 0), 1);
    EXPECT_EQ(wait_fence(f, 0), 1) << "stays signalled";
    ::close(f);
}

TEST_P(Timeline, FenceAtOrBelowTheTimelineIsSignalledAtOnce)
{
    ASSERT_EQ(inc(5), 0);
    // With the timeline at 5, points 3 and 5 are already reached and only 6 is still ahead.
    const int below = fence(3), at = fence(5), above = fence(6);
    EXPECT_EQ(wait_fence(below, 0), 1);
    EXPECT_EQ(wait_fence(at, 0), 1);
    EXPECT_EQ(wait_fence(above, 0), 0);
    for (int f : {below, at, above})
        ::close(f);
}

INSTANTIATE_TEST_SUITE_P(Board, Timeline,
                         ::testing::Values("/sys/kernel/debug/sync/sw_sync", "/dev/sw_sync"),
                         [](const auto &i) {
                             // Test names may not contain slashes, so the path cannot serve as
                             // one. Its second character decides: 's' in "/sys", 'd' in "/dev".
                             return std::string(i.param)[1] == 's' ? "debugfs" : "dev";
                         });

const char *const kDebugfs = "/sys/kernel/debug/sync/sw_sync";

class Fences : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_GE(tl_ = ::open(kDebugfs, O_RDWR | O_CLOEXEC), 0); }
    void TearDown() override
    {
        if (tl_ >= 0)
            ::close(tl_);
    }
    // The timeline is an argument, unlike in the fixture above, so that one test can drive two of
    // them.
    int fence(int tl, uint32_t value, const std::string &name = "f")
    {
        CreateFence d{};
        d.value = value;
        std::memcpy(d.name, name.data(), std::min(name.size(), sizeof d.name));
        return ::ioctl(tl, kCreateFence, &d) == 0 ? d.fence : -errno;
    }
    int inc(int tl, uint32_t n) { return ::ioctl(tl, kIncrement, &n) == 0 ? 0 : errno; }
    int tl_ = -1;
};

TEST_F(Fences, EachOpenIsANewTimelineAtZero)
{
    const int other = ::open(kDebugfs, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Both fences wait for point 1, so if the two opens shared a timeline, the single increment
    // would signal both.
    const int a = fence(tl_, 1), b = fence(other, 1);
    EXPECT_EQ(inc(other, 1), 0);
    EXPECT_EQ(wait_fence(a, 0), 0);
    EXPECT_EQ(wait_fence(b, 0), 1);
    for (int f : {a, b, other})
        ::close(f);
}

TEST_F(Fences, FileInfoReportsNameTimelineAndStatus)
{
    const int f = fence(tl_, 1, "POST FENCE");
    sync_file_info info{};
    // With num_fences at 0 the request returns only the summary and the number of fences; the
    // later call supplies an array for the details.
    ASSERT_EQ(::ioctl(f, SYNC_IOC_FILE_INFO, &info), 0);
    // The kernel keeps no caller's name: "sw_sync-<timeline><context>-<point>".
    const std::string name = info.name;
    EXPECT_EQ(name.rfind("sw_sync-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 2), "-1") << name;
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.num_fences, 1u);
    ASSERT_EQ(inc(tl_, 1), 0);
    sync_fence_info one{};
    info = {};
    info.num_fences = 1;
    info.sync_fence_info = reinterpret_cast<uintptr_t>(&one);
    ASSERT_EQ(::ioctl(f, SYNC_IOC_FILE_INFO, &info), 0);
    EXPECT_EQ(info.status, 1);
    EXPECT_STREQ(one.driver_name, "sw_sync");
    EXPECT_STRNE(one.obj_name, ""); // the timeline carries the opener's name
    EXPECT_EQ(one.status, 1);
    EXPECT_GT(one.timestamp_ns, 0u);
    // Flags must be zero; any other value is refused.
    info.flags = 1;
    EXPECT_EQ(::ioctl(f, SYNC_IOC_FILE_INFO, &info), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(f);
}

TEST_F(Fences, MergeNameOfThirtyTwoCharactersNeedsNoTerminator)
{
    const int f = fence(tl_, 1), g = fence(tl_, 2);
    ASSERT_GT(f, 0);
    sync_merge_data m{};
    // All 32 bytes are filled, leaving no terminator. The name read back has 31 characters because
    // the last byte is kept for one.
    std::memset(m.name, 'n', sizeof m.name);
    m.fd2 = g;
    ASSERT_EQ(::ioctl(f, SYNC_IOC_MERGE, &m), 0);
    sync_file_info info{};
    ASSERT_EQ(::ioctl(m.fence, SYNC_IOC_FILE_INFO, &info), 0);
    EXPECT_EQ(std::string(info.name), std::string(31, 'n')); // as the kernel keeps it
    for (int fd : {f, g, m.fence})
        ::close(fd);
}

TEST_F(Fences, MergedFenceSignalsWhenAllPartsHave)
{
    // A second timeline is needed because points of the same timeline would collapse into one
    // fence.
    int other = ::open("/dev/sw_sync", O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const int a = fence(tl_, 1), b = fence(other, 3);
    sync_merge_data m{};
    std::strcpy(m.name, "merged");
    m.fd2 = b;
    ASSERT_EQ(::ioctl(a, SYNC_IOC_MERGE, &m), 0);
    const int merged = m.fence;
    ASSERT_GT(merged, 0);
    EXPECT_NE(merged, a);
    sync_file_info info{};
    ASSERT_EQ(::ioctl(merged, SYNC_IOC_FILE_INFO, &info), 0);
    EXPECT_EQ(info.num_fences, 2u) << "one fence per timeline";
    EXPECT_STREQ(info.name, "merged");
    ASSERT_EQ(inc(tl_, 1), 0);
    EXPECT_EQ(wait_fence(a, 0), 1);
    EXPECT_EQ(wait_fence(merged, 0), 0);
    ASSERT_EQ(inc(other, 3), 0);
    EXPECT_EQ(wait_fence(merged, 0), 1);
    // Two points of one timeline merge into the later one.
    const int c = fence(tl_, 5), d = fence(tl_, 7);
    sync_merge_data same{};
    same.fd2 = d;
    ASSERT_EQ(::ioctl(c, SYNC_IOC_MERGE, &same), 0);
    // Clearing matters: the 2 left in num_fences by the earlier call would ask for details at a
    // null address.
    info = {};
    ASSERT_EQ(::ioctl(same.fence, SYNC_IOC_FILE_INFO, &info), 0);
    EXPECT_EQ(info.num_fences, 1u);
    // The timeline goes from 1 to 6, past point 5 but short of 7; the next increment takes it to
    // 8.
    ASSERT_EQ(inc(tl_, 5), 0);
    EXPECT_EQ(wait_fence(same.fence, 0), 0) << "waits for the later point";
    ASSERT_EQ(inc(tl_, 2), 0);
    EXPECT_EQ(wait_fence(same.fence, 0), 1);
    for (int f : {c, d, same.fence, other})
        ::close(f);
    // Merging a fence with itself keeps one part.
    m = {};
    m.fd2 = a;
    ASSERT_EQ(::ioctl(a, SYNC_IOC_MERGE, &m), 0);
    info = {};
    ASSERT_EQ(::ioctl(m.fence, SYNC_IOC_FILE_INFO, &info), 0);
    EXPECT_EQ(info.num_fences, 1u);
    for (int f : {a, b, merged, m.fence})
        ::close(f);
}

TEST_F(Fences, MergeRefusesWhatIsNotAFence)
{
    const int a = fence(tl_, 1);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    sync_merge_data m{};
    // The pipe is a valid open descriptor, so the refusal is about its kind, not a bad number.
    m.fd2 = p[0];
    EXPECT_EQ(::ioctl(a, SYNC_IOC_MERGE, &m), -1);
    EXPECT_EQ(errno, ENOENT);
    // A real fence goes back in, so that only the flags can cause the second refusal.
    m.fd2 = a;
    m.flags = 1;
    EXPECT_EQ(::ioctl(a, SYNC_IOC_MERGE, &m), -1);
    EXPECT_EQ(errno, EINVAL);
    // A plain pipe answers no fence request.
    sync_file_info info{};
    EXPECT_EQ(::ioctl(p[0], SYNC_IOC_FILE_INFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    for (int f : {a, p[0], p[1]})
        ::close(f);
}

TEST_F(Fences, ClosingTheTimelineFailsItsWaitingFences)
{
    const int f = fence(tl_, 10);
    ::close(tl_);
    // Keeps TearDown from closing the number again, which may by then belong to another
    // descriptor.
    tl_ = -1;
    // The timeline is gone once its last descriptor is: the fence ends with an error.
    EXPECT_EQ(wait_fence(f, 2000), 1);
    sync_file_info info{};
    ASSERT_EQ(::ioctl(f, SYNC_IOC_FILE_INFO, &info), 0);
    EXPECT_EQ(info.status, -ENOENT);
    ::close(f);
}

TEST_F(Fences, AnotherThreadWaitsWhileTheTimelineAdvances)
{
    const int f = fence(tl_, 5, "write_out fence");
    // wait_fence never returns -2, so this value would show that the waiter stored no result.
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = wait_fence(f, 2000); });
    // The increment may land before or during the waiter's poll; a signalled fence stays
    // signalled, so both orders give 1.
    EXPECT_EQ(inc(tl_, 5), 0);
    waiter.join();
    EXPECT_EQ(result, 1);
    ::close(f);
}

TEST_F(Fences, ForkedChildWaitsOnAnInheritedFenceAfterExec)
{
    CreateFence d{};
    d.value = 1;
    ASSERT_EQ(::ioctl(tl_, kCreateFence, &d), 0);
    ::fcntl(d.fence, F_SETFD, 0);
    // dup clears close-on-exec on the copy, which lets it survive the exec under the same number,
    // passed to the probe as text. The timeline stays in this process, whose increment the second
    // probe must see.
    const int copy = ::dup(d.fence);
    ::close(d.fence);
    // Unsignalled: the child times out.
    Shell r = run(std::string(SIM_PROBE) + " fence " + std::to_string(copy) + " 50");
    EXPECT_EQ(r.output, "timeout\n");
    ASSERT_EQ(inc(tl_, 1), 0);
    r = run(std::string(SIM_PROBE) + " fence " + std::to_string(copy) + " 1000");
    EXPECT_EQ(r.output, "signalled\n");
    ::close(copy);
}

} // namespace
