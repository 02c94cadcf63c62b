// One worker thread over an epoll set: a registered handler runs whenever its
// descriptor becomes readable. Stopped through an eventfd that it watches itself.
#pragma once

#include <atomic>
#include <pthread.h>

struct event_listener {
    int fd;
    void *data; // handed back to the handler
    void (*on_event)(int fd, void *data);
};

// Slots of a monitor, the wake-up eventfd included.
#define EVENT_MONITOR_MAX_LISTENERS 8

struct event_monitor {
    int epoll_fd;
    int event_fd; // -1 until started
    int n_listeners;
    event_listener listeners[EVENT_MONITOR_MAX_LISTENERS]; // in the order added
    int timeout;                                           // ms, -1 waits forever
    int thread_priority;                                   // nice value of the worker
    std::atomic<bool> stop_thread;
    pthread_t worker_thread; // valid while worker_started
    bool worker_started;
};

// Create, add the descriptors, start, ..., destroy. Handlers run on the worker thread,
// one at a time; the listener table must not change once the worker runs.
event_monitor *event_monitor_create(int timeout);
// 0; -28 when every slot is taken; the (positive) errno when epoll refuses the descriptor.
int event_monitor_add_fd(event_monitor *monitor, int fd, void (*handler)(int fd, void *data),
                         void *data);
// 0, or non-zero; a monitor that failed to start can still be destroyed.
int event_monitor_start(event_monitor *monitor, int priority);
// Stops and joins the worker, then frees the monitor; null is ignored. Returns in
// bounded time: a worker that cannot be woken is left running with its monitor.
void event_monitor_destroy(event_monitor *monitor);
// The wake-up eventfd's handler.
void zelvandp_on_eventfd(int fd, void *data);
