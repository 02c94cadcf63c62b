// The event monitor over pipes: slots, registration errors, start and destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "event_monitor.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

struct Pipe {
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
            rd = fds[0], wr = fds[1];
    }
    ~Pipe()
    {
        close(rd);
        close(wr);
    }
    void signal() const { ASSERT_EQ(write(wr, "x", 1), 1); }
};

// Counts handler calls and lets the test wait for them.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> fds; // descriptor of each call, in order

    static void on_event(int fd, void *data)
    {
        auto *self = static_cast<Recorder *>(data);
        char buf[16];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
        std::lock_guard<std::mutex> g(self->m);
        self->fds.push_back(fd);
        self->cv.notify_all();
    }
    bool wait_calls(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return fds.size() >= n; });
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(m);
        return fds.size();
    }
};

// A started monitor watching one pipe with the recorder.
struct WatchedPipe {
    Pipe pipe;
    Recorder rec;
    event_monitor *m = nullptr;
    explicit WatchedPipe(int timeout)
    {
        m = event_monitor_create(timeout);
        if (m && event_monitor_add_fd(m, pipe.rd, Recorder::on_event, &rec) == 0)
            event_monitor_start(m, 0);
    }
    ~WatchedPipe() { event_monitor_destroy(m); }
    bool running() const { return m && m->worker_started; }
};

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(EventMonitor, EightSlotsAndTheNinthAddLeavesEpollAlone)
{
    event_monitor *m = event_monitor_create(-1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->event_fd, -1);
    std::vector<Pipe> pipes(9);
    Recorder rec;
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(event_monitor_add_fd(m, pipes[i].rd, Recorder::on_event, &rec), 0) << i;
    EXPECT_EQ(event_monitor_add_fd(m, pipes[8].rd, Recorder::on_event, &rec), -28);
    EXPECT_EQ(m->n_listeners, 8);
    // The ninth descriptor never reached the epoll set; the eighth did.
    EXPECT_EQ(epoll_ctl(m->epoll_fd, EPOLL_CTL_DEL, pipes[8].rd, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(epoll_ctl(m->epoll_fd, EPOLL_CTL_DEL, pipes[7].rd, nullptr), 0);

    // With every slot taken there is no room for the wake-up eventfd.
    CaptureStdout();
    EXPECT_EQ(event_monitor_start(m, 0), -28);
    EXPECT_EQ(GetCapturedStdout(), "add event fd failed.");
    EXPECT_FALSE(m->worker_started);
    event_monitor_destroy(m);
}

TEST(EventMonitor, SevenUserDescriptorsBesideTheEventfd)
{
    event_monitor *m = event_monitor_create(-1);
    ASSERT_NE(m, nullptr);
    std::vector<Pipe> pipes(7);
    Recorder rec;
    for (auto &p : pipes)
        ASSERT_EQ(event_monitor_add_fd(m, p.rd, Recorder::on_event, &rec), 0);
    CaptureStdout();
    ASSERT_EQ(event_monitor_start(m, 0), 0);
    EXPECT_EQ(m->n_listeners, 8);
    EXPECT_EQ(m->listeners[7].fd, m->event_fd);

    // Every descriptor reaches its handler with its own fd.
    for (auto &p : pipes) {
        const size_t before = rec.calls();
        p.signal();
        ASSERT_TRUE(rec.wait_calls(before + 1));
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.fds.back(), p.rd);
    }
    event_monitor_destroy(m);
    GetCapturedStdout();
}

TEST(EventMonitor, ABadDescriptorGivesAPositiveErrnoAndNoSlot)
{
    event_monitor *m = event_monitor_create(-1);
    ASSERT_NE(m, nullptr);
    Recorder rec;
    const int not_open = 1 << 20;
    ASSERT_FALSE(is_open(not_open));

    CaptureStdout();
    EXPECT_EQ(event_monitor_add_fd(m, not_open, Recorder::on_event, &rec), EBADF);
    EXPECT_EQ(event_monitor_add_fd(m, -1, Recorder::on_event, &rec), EBADF);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out, std::string("epoll_ctrl add fd failed: ") + strerror(EBADF) + ".\n" +
                       "epoll_ctrl add fd failed: " + strerror(EBADF) + ".\n");
    EXPECT_EQ(m->n_listeners, 0);

    // The slot is free again for a good descriptor.
    Pipe p;
    EXPECT_EQ(event_monitor_add_fd(m, p.rd, Recorder::on_event, &rec), 0);
    EXPECT_EQ(m->n_listeners, 1);
    EXPECT_EQ(m->listeners[0].fd, p.rd);
    event_monitor_destroy(m);
}

TEST(EventMonitor, DestroyWithoutStartClosesOnlyTheEpollSet)
{
    event_monitor *m = event_monitor_create(1000);
    ASSERT_NE(m, nullptr);
    const int epoll_fd = m->epoll_fd;
    ASSERT_TRUE(is_open(epoll_fd));
    Pipe p;
    Recorder rec;
    ASSERT_EQ(event_monitor_add_fd(m, p.rd, Recorder::on_event, &rec), 0);

    CaptureStdout();
    event_monitor_destroy(m);
    EXPECT_EQ(GetCapturedStdout(), ""); // no worker ever ran
    EXPECT_FALSE(is_open(epoll_fd));
    EXPECT_TRUE(is_open(p.rd)); // registered descriptors stay the caller's
    event_monitor_destroy(nullptr);
}

// A handler that is still running when destroy is called: destroy must wait for it
// and for the worker to end before the monitor goes away.
struct SlowHandler {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    static void on_event(int fd, void *data)
    {
        auto *self = static_cast<SlowHandler *>(data);
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        self->entered = true;
        // Long enough for a destroy that does not join to free the monitor first.
        std::this_thread::sleep_for(100ms);
        self->finished = true;
    }
};

TEST(EventMonitor, DestroyJoinsTheWorker)
{
    event_monitor *m = event_monitor_create(-1);
    ASSERT_NE(m, nullptr);
    Pipe p;
    SlowHandler slow;
    ASSERT_EQ(event_monitor_add_fd(m, p.rd, SlowHandler::on_event, &slow), 0);
    CaptureStdout();
    ASSERT_EQ(event_monitor_start(m, 0), 0);
    p.signal();
    while (!slow.entered)
        std::this_thread::yield();

    event_monitor_destroy(m);
    EXPECT_TRUE(slow.finished);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "event_monitor->worker_thread start to work."
                   "event_monitor->worker_thread stop to work.");
}

// The wake-up write fails with a hard error (the eventfd's number now names a
// read-only descriptor); the worker waits with no time-out. Destroy must still
// return, without calling the user's handler again.
TEST(EventMonitorDeathTest, DestroyEndsWhenTheWakeUpWriteFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(10);
            WatchedPipe w(-1);
            if (!w.running())
                _exit(2);
            // The worker has been round its loop and waits again.
            w.pipe.signal();
            if (!w.rec.wait_calls(1))
                _exit(5);
            std::this_thread::sleep_for(100ms);
            const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (read_only < 0 || dup2(read_only, w.m->event_fd) < 0)
                _exit(3);
            close(read_only);
            event_monitor_destroy(w.m);
            w.m = nullptr;
            _exit(w.rec.calls() == 1 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

TEST(EventMonitor, TimeOutsCallNothing)
{
    // Short time-outs: the worker wakes many times during the wait below.
    CaptureStdout();
    {
        WatchedPipe w(5);
        ASSERT_TRUE(w.running());
        std::this_thread::sleep_for(60ms); // nothing to wait on: only silence is expected
        EXPECT_EQ(w.rec.calls(), 0u);

        // The worker is still alive after its time-outs.
        w.pipe.signal();
        EXPECT_TRUE(w.rec.wait_calls(1));
        EXPECT_EQ(w.rec.calls(), 1u);
    }
    GetCapturedStdout();
}

// The names of this process's threads other than the calling one.
std::vector<std::string> other_thread_names()
{
    std::vector<std::string> names;
    const std::string self = std::to_string(gettid());
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self)
            continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(EventMonitor, WorkerNamesItselfWithinTheKernelLimit)
{
    CaptureStdout();
    {
        WatchedPipe w(-1);
        ASSERT_TRUE(w.running());
        // Once a handler ran, the worker has named itself.
        w.pipe.signal();
        ASSERT_TRUE(w.rec.wait_calls(1));
        bool found = false;
        const std::string full = "zelvandp-event-thread";
        for (const std::string &name : other_thread_names())
            found |= name.size() >= 8 && full.compare(0, name.size(), name) == 0;
        EXPECT_TRUE(found);
    }
    GetCapturedStdout();
}

TEST(EventMonitor, StartsOnce)
{
    CaptureStdout();
    {
        WatchedPipe w(-1);
        ASSERT_TRUE(w.running());
        EXPECT_NE(event_monitor_start(w.m, 0), 0);
        EXPECT_EQ(w.m->n_listeners, 2); // the pipe and one eventfd
    }
    GetCapturedStdout();
}

} // namespace
