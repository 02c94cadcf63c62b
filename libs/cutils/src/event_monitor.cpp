// An epoll worker thread with a handful of listener slots.
#include "event_monitor.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// The kernel keeps 15 characters of a thread name.
constexpr std::string_view kThreadName = "zelvandp-event-thread";
constexpr size_t kThreadNameMax = 15;
// How long destroy waits for a worker it could not wake (a time-out may still end its wait).
constexpr time_t kJoinTimeoutS = 2;

void set_thread_name()
{
    char name[kThreadNameMax + 1] = {};
    kThreadName.substr(0, kThreadNameMax).copy(name, kThreadNameMax);
    pthread_setname_np(pthread_self(), name);
}

void *worker(void *arg)
{
    auto *monitor = static_cast<event_monitor *>(arg);
    // Raising the priority needs privilege; without it the thread runs as it is.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), monitor->thread_priority);
    set_thread_name();
    printf("event_monitor->worker_thread start to work.");

    epoll_event events[EVENT_MONITOR_MAX_LISTENERS];
    while (!monitor->stop_thread) {
        const int n =
            epoll_wait(monitor->epoll_fd, events, EVENT_MONITOR_MAX_LISTENERS, monitor->timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            printf("event_monitor epoll_wait failed by: %s.\n", strerror(errno));
            break;
        }
        // A stop asked meanwhile ends the worker before any handler runs: the
        // data of a monitor that is being destroyed may be gone.
        if (monitor->stop_thread)
            break;
        for (int i = 0; i < n; i++) {
            const auto *listener = static_cast<const event_listener *>(events[i].data.ptr);
            if (listener->on_event)
                listener->on_event(listener->fd, listener->data);
        }
    }
    printf("event_monitor->worker_thread stop to work.");
    return nullptr;
}

// True once the worker is sure to wake: a full counter (EAGAIN) is readable already.
bool wake_worker(int event_fd)
{
    const uint64_t one = 1;
    for (;;) {
        if (write(event_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)))
            return true;
        if (errno == EAGAIN)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The second way to wake a worker whose eventfd cannot be written: a pipe that
// is readable at once joins its epoll set, which wakes a waiter. Its listener
// has no handler, so the worker only sees the stop. The pipe must stay open
// until the worker is gone: the wait returns only events still in the set.
struct wake_pipe {
    int fds[2] = {-1, -1};
    bool wake(int epoll_fd)
    {
        static const event_listener no_handler{-1, nullptr, nullptr};
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = const_cast<event_listener *>(&no_handler);
        return write(fds[1], "", 1) == 1 && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fds[0], &ev) == 0;
    }
    ~wake_pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

// Joins the worker within `timeout_s` seconds.
bool join_within(pthread_t thread, time_t timeout_s)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_s;
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

event_monitor *event_monitor_create(int timeout)
{
    auto *monitor = new (std::nothrow) event_monitor{};
    if (!monitor)
        return nullptr;
    monitor->event_fd = -1;
    monitor->timeout = timeout;
    monitor->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (monitor->epoll_fd < 0) {
        printf("epoll_create failed by %s.\n", strerror(errno));
        delete monitor;
        return nullptr;
    }
    return monitor;
}

int event_monitor_add_fd(event_monitor *monitor, int fd, void (*handler)(int fd, void *data),
                         void *data)
{
    if (monitor->n_listeners >= EVENT_MONITOR_MAX_LISTENERS)
        return -28;
    event_listener *slot = &monitor->listeners[monitor->n_listeners++];
    *slot = {fd, data, handler};

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = slot;
    if (epoll_ctl(monitor->epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        const int err = errno;
        monitor->n_listeners--;
        *slot = {};
        printf("epoll_ctrl add fd failed: %s.\n", strerror(err));
        return err;
    }
    return 0;
}

int event_monitor_start(event_monitor *monitor, int priority)
{
    if (monitor->worker_started) {
        printf("event_monitor is started already.\n");
        return -16;
    }
    if (monitor->event_fd < 0) {
        monitor->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (monitor->event_fd < 0) {
            printf("Create event fd failed by %s.\n", strerror(errno));
            return -1;
        }
        const int ret =
            event_monitor_add_fd(monitor, monitor->event_fd, zelvandp_on_eventfd, nullptr);
        if (ret) {
            printf("add event fd failed.");
            close_fd(monitor->event_fd);
            return ret;
        }
    }
    monitor->thread_priority = priority;
    const int ret = pthread_create(&monitor->worker_thread, nullptr, worker, monitor);
    if (ret) {
        printf("pthread_create failed.");
        return ret;
    }
    monitor->worker_started = true;
    return 0;
}

void zelvandp_on_eventfd(int fd, void *)
{
    uint64_t count;
    if (read(fd, &count, sizeof(count)) < 0)
        printf("Read sig on event fd failed by %s.\n", strerror(errno));
}

void event_monitor_destroy(event_monitor *monitor)
{
    if (!monitor)
        return;
    if (monitor->worker_started) {
        monitor->stop_thread = true;
        wake_pipe second_way;
        bool woken = wake_worker(monitor->event_fd);
        if (!woken) {
            printf("Write sig to event fd failed by %s.\n", strerror(errno));
            woken = second_way.wake(monitor->epoll_fd);
        }
        // A woken worker stops after the handler it may be running. Without a
        // wake-up, destroy still ends in bounded time: a worker that does not
        // stop is left running with its monitor, which is never freed under it.
        if (woken) {
            pthread_join(monitor->worker_thread, nullptr);
        } else if (!join_within(monitor->worker_thread, kJoinTimeoutS)) {
            printf("event_monitor worker did not stop; its monitor is left in place.\n");
            pthread_detach(monitor->worker_thread);
            return;
        }
    }
    close_fd(monitor->epoll_fd);
    close_fd(monitor->event_fd);
    delete monitor;
}
