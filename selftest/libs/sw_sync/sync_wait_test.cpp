// sync_wait on descriptors whose state the test controls: a pipe's read end is
// "signalled" once it holds data, as a sync file is readable once signalled.
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "zelvandp_sw_sync.h"

namespace
{

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void signal() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(SyncWait, NegativeDescriptorIsInvalidWithoutPolling)
{
    errno = 0;
    EXPECT_EQ(sync_wait(-1, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SyncWait, SignalledFenceReturnsZero)
{
    Pipe p;
    p.signal();
    EXPECT_EQ(sync_wait(p.fd[0], 1000), 0);
    EXPECT_EQ(sync_wait(p.fd[0], 0), 0);
}

TEST(SyncWait, UnsignalledFenceWithTimeoutZeroIsTimeAtOnce)
{
    Pipe p;
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sync_wait(p.fd[0], 0), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_LT(ms_since(start), 100.0);
}

TEST(SyncWait, UnsignalledFenceTimesOutAfterItsTimeout)
{
    Pipe p;
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sync_wait(p.fd[0], 50), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_GE(ms_since(start), 49.0);
}

TEST(SyncWait, ClosedDescriptorIsInvalid)
{
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    close(fd[1]);
    close(fd[0]); // the number now names nothing: poll reports POLLNVAL
    errno = 0;
    EXPECT_EQ(sync_wait(fd[0], 100), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SyncWait, FenceSignalledByAnotherThreadEndsTheWait)
{
    Pipe p;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.signal();
    });
    EXPECT_EQ(sync_wait(p.fd[0], 5000), 0);
    signaller.join();
}

void on_signal(int) {}

// A signal during the wait restarts it only for the time that is left: four
// interruptions of a 300 ms wait, the last at 280 ms, must not stretch it to
// 300 ms after that one.
TEST(SyncWait, InterruptedWaitKeepsItsDeadline)
{
    struct sigaction sa{};
    sa.sa_handler = on_signal; // no SA_RESTART: poll returns EINTR
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    Pipe p;
    const pthread_t waiter = pthread_self();
    std::thread interrupter([waiter] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(70));
            pthread_kill(waiter, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const int ret = sync_wait(p.fd[0], 300);
    const int err = errno;
    const double took = ms_since(start);
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, ETIME);
    EXPECT_GE(took, 299.0);
    EXPECT_LT(took, 450.0); // a full restart after the last interruption ends near 580 ms
}

} // namespace
