// Keyboard control: evdev key presses read on an event monitor's thread.
#include "vesk_keyboard.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

constexpr int MONITOR_TIMEOUT_MS = 1000;
constexpr int MONITOR_PRIORITY = -8;

// The destructor runs after a return expression is evaluated, so a getter's `return req->exit`
// still reads the field under the lock, and early returns and loop breaks unlock as well.
struct lock_guard {
    pthread_mutex_t *m;
    explicit lock_guard(pthread_mutex_t *mutex) : m(mutex) { pthread_mutex_lock(m); }
    ~lock_guard() { pthread_mutex_unlock(m); }
};

// Brings the request back to the keyboard-less state that other functions recognise by a negative
// `fd`. The monitor goes first, so it never watches a descriptor that is already closed.
void fail_init(keyboard_request *req)
{
    event_monitor_destroy(req->monitor);
    req->monitor = nullptr;
    close(req->fd);
    req->fd = -1;
}

// Applies one key under the lock: true when the key means something.
bool apply_key(keyboard_request *req, unsigned code)
{
    switch (code) {
    case KEY_C:
        req->exit = true;
        return true;
    case KEY_F1:
        req->reset_pose = true;
        return true;
    case KEY_F2:
        // The switches start false, so the first press turns the correction on; until then
        // keyboard_update_display_info strips it.
        req->en_ldc = !req->en_ldc;
        return true;
    case KEY_F3:
        req->en_cac = !req->en_cac;
        return true;
    case KEY_F4:
        req->en_clamp = !req->en_clamp;
        return true;
    default:
        // The codes of KEY_1 to KEY_9 are consecutive, so 1 selects scene 0 and 9 selects scene 8.
        // KEY_0 comes after KEY_9 and counts as an unknown key.
        if (code >= KEY_1 && code <= KEY_9) {
            req->scene_idx = static_cast<int>(code) - KEY_1;
            return true;
        }
        return false;
    }
}

} // namespace

void keyboard_control_init(const char *path, keyboard_request *req)
{
    // Zeroing leaves `fd` at 0, a valid descriptor number, so each failure path has to set -1
    // itself.
    memset(req, 0, sizeof(*req));
    printf("trying to open %s\n", path);
    req->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (req->fd < 0) {
        printf("Can't open keyboard:%s\n", path);
        req->fd = -1;
        return;
    }
    printf("Open keyboard successfully\n");
    req->monitor = event_monitor_create(MONITOR_TIMEOUT_MS);
    if (!req->monitor) {
        printf("Failed to create event monitor for keyboard!");
        fail_init(req);
        return;
    }
    if (event_monitor_add_fd(req->monitor, req->fd, update_key_ctrl_info, req) != 0) {
        printf("Failed to monitor keyboard fd!");
        fail_init(req);
        return;
    }
    pthread_mutex_init(&req->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // A predicate wait on the monotonic clock: neither spurious wake-ups nor clock
    // changes shorten or lengthen it.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&req->cond, &attr);
    pthread_condattr_destroy(&attr);
    // The handler may run as soon as the monitor starts: the lock exists by then.
    if (event_monitor_start(req->monitor, MONITOR_PRIORITY) != 0) {
        printf("Failed to start event monitor!\n");
        // The monitor is destroyed before the condition and the mutex because its handler uses
        // both.
        fail_init(req);
        pthread_cond_destroy(&req->cond);
        pthread_mutex_destroy(&req->mutex);
    }
}

void update_key_ctrl_info(int, void *data)
{
    auto *req = static_cast<keyboard_request *>(data);
    input_event ev;
    ssize_t n;
    do {
        n = read(req->fd, &ev, sizeof(ev));
    } while (n < 0 && errno == EINTR);
    // Key presses only: releases (0) and auto-repeats (2) act once, at the press.
    if (n != static_cast<ssize_t>(sizeof(ev)) || ev.type != EV_KEY || ev.value != 1)
        return;
    // Taken only after the read, so a read that blocks doesn't hold up threads querying the
    // request.
    lock_guard lock(&req->mutex);
    if (apply_key(req, ev.code)) {
        req->n_keys++;
        pthread_cond_broadcast(&req->cond);
    }
}

void keyboard_copy_display_info(const zelvandp_display_info *src, zelvandp_display_info *dst)
{
    if (src && dst)
        *dst = *src;
}

// Edits `info` in place and only removes buffers; switching a correction back on can't restore
// them, so the caller has to start again from an unmodified copy. Without a keyboard `info` stays
// untouched.
int keyboard_update_display_info(keyboard_request *req, zelvandp_display_info *info)
{
    if (!req || !info || req->fd < 0)
        return 0;
    lock_guard lock(&req->mutex);
    for (auto &vp : info->viewport_info) {
        if (!req->en_ldc) {
            for (auto &block : vp.gdc_buffer)
                block = nullptr;
            vp.gdc_buffer_changed = true;
        }
        // With `en_ldc` on and `en_cac` off, only the red and blue entries are dropped and the
        // others keep their correction.
        if (!req->en_cac) {
            vp.gdc_buffer[DMC_RED] = nullptr;
            vp.gdc_buffer[DMC_BLUE] = nullptr;
            vp.gdc_buffer_changed = true;
        }
        vp.clamp = req->en_clamp;
    }
    return 0;
}

bool keyboard_wait_for_exit(keyboard_request *req, int sleep_sec)
{
    if (req->fd < 0)
        return false;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // An absolute time on the clock the condition uses: 2 seconds from 100.5 gives 102.5, however
    // often the loop wakes. Zero or negative values expire at once.
    deadline.tv_sec += sleep_sec > 0 ? sleep_sec : 0;
    lock_guard lock(&req->mutex);
    // Snapshot under the lock: earlier keys don't end this wait, but an exit requested earlier
    // does.
    const unsigned int start = req->n_keys;
    while (req->n_keys == start && !req->exit) {
        if (pthread_cond_timedwait(&req->cond, &req->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    return req->exit;
}

int keyboard_scene_idx(keyboard_request *req)
{
    lock_guard lock(&req->mutex);
    return req->scene_idx;
}

bool keyboard_exit_requested(keyboard_request *req)
{
    if (req->fd < 0)
        return false;
    lock_guard lock(&req->mutex);
    return req->exit;
}

void keyboard_destroy(keyboard_request *req)
{
    // Tells whether the mutex and condition exist: a failed init leaves `fd` at -1 with both
    // already destroyed or never created. The monitor is stopped before its handler's descriptor
    // and lock go away.
    const bool had_device = req->fd >= 0;
    event_monitor_destroy(req->monitor);
    req->monitor = nullptr;
    if (had_device) {
        close(req->fd);
        req->fd = -1;
        pthread_cond_destroy(&req->cond);
        pthread_mutex_destroy(&req->mutex);
    }
}
