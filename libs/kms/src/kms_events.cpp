// DRM events decoded for the CRTC callbacks, and hot-plug uevents for the outputs.
#include "zelvandp_kms_events.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <mutex>
#include <new>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Largest read taken in one recv. The buffer in zelvandp_on_uevent is one byte longer, so even a
// full 2048-byte read leaves msg[2048] for the terminator.
constexpr size_t kUeventMax = 2048;
constexpr int kUeventRcvBuf = 0x40000;
constexpr int kEventThreadPriority = -8;
constexpr std::string_view kDevnamePrefix = "DEVNAME=dri/card";
constexpr uintptr_t kWaiterTag = 1;
// Alignment above 1 keeps bit 0 of both pointer kinds clear. That free bit lets one user-data
// value carry either a CRTC or a tagged waiter.
static_assert(alignof(zelvandp_vblank_waiter) > kWaiterTag && alignof(zelvandp_crtc) > kWaiterTag);

// The uevent socket and the event thread exist once per process.
std::atomic<bool> g_monitor_running{false};

// Both parts are widened to 64 bits before multiplying, since 5 s in nanoseconds already overflows
// 32 bits. 2 s and 500 us give 2000500000.
uint64_t timestamp_ns(unsigned int sec, unsigned int usec)
{
    return uint64_t{sec} * 1000000000u + uint64_t{usec} * 1000u;
}

// Compares the whole entry with each device's name, so card10 is not taken for card1. Returns null
// for a card that is not watched.
zelvandp_kms_dev *watched_device(const zelvandp_kms_event_monitor *kms, std::string_view entry)
{
    for (int i = 0; i < kms->n_devs; i++) {
        char name[64];
        snprintf(name, sizeof(name), "DEVNAME=dri/card%d", static_cast<int>(kms->devs[i]->minor));
        if (entry == name)
            return kms->devs[i];
    }
    return nullptr;
}

// One datagram: NUL-separated strings; a hot-plug needs both marks in the same one.
void parse_uevent(const zelvandp_kms_event_monitor *kms, const char *msg, size_t len)
{
    zelvandp_kms_dev *dev = nullptr;
    bool hotplug = false;
    // Each step skips one string and its NUL. The string_view constructor searches for that NUL,
    // so the caller must have terminated the buffer at msg[len].
    for (size_t pos = 0; pos < len;) {
        const std::string_view entry(msg + pos);
        pos += entry.size() + 1;
        if (entry.find(kDevnamePrefix) != std::string_view::npos)
            dev = watched_device(kms, entry);
        else if (entry == ZELVANDP_UEVENT_HOTPLUG)
            hotplug = true;
        // The two marks may come in either order. Both are cleared after the report, so later
        // strings of the datagram cause a second one only if both marks appear again.
        if (dev && hotplug) {
            zelvandp_dev_handle_hotplug(dev, false);
            dev = nullptr;
            hotplug = false;
        }
    }
}

// Undoes a setup that stopped part-way; uevent_fd is still -1 if the socket was not opened. The
// flag is cleared last, so no new setup can start while this one is being taken down.
void fail_setup(zelvandp_kms_event_monitor *kms)
{
    event_monitor_destroy(kms->evt_monitor);
    if (kms->uevent_fd >= 0)
        close(kms->uevent_fd);
    delete kms;
    g_monitor_running = false;
}

} // namespace

// With page_flip_handler2 null, libdrm falls back to page_flip_handler, which gets no CRTC id and
// has to find the CRTC through the user data.
drmEventContext zelvandp_drm_event_ctx = {
    .version = 4,
    .vblank_handler = zelvandp_vblank_handler,
    .page_flip_handler = zelvandp_page_flip_handler,
    .page_flip_handler2 = nullptr,
    .sequence_handler = nullptr,
};

// Asks for a single event at the next vblank and does not wait for it. The event comes back
// through zelvandp_vblank_handler, so continuous vsync needs a new request after each one.
int zelvandp_crtc_request_vsync(zelvandp_crtc *crtc)
{
    drmVBlank vbl{};
    // The CRTC index travels in a bit field of the request type: index 2 shifted by 1 gives 4. The
    // mask keeps a large index from spilling into the flag bits.
    const uint32_t high_crtc =
        (crtc->idx << DRM_VBLANK_HIGH_CRTC_SHIFT) & DRM_VBLANK_HIGH_CRTC_MASK;
    vbl.request.type =
        static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT | high_crtc);
    vbl.request.sequence = 1;
    // The pointer goes in untagged; its clear bit 0 tells the handler that this is a CRTC. The
    // CRTC has to outlive the queued request.
    vbl.request.signal = reinterpret_cast<unsigned long>(crtc);
    const int ret = drmWaitVBlank(crtc->dev->fd, &vbl);
    if (ret)
        printf("WaitVBlank failed. %s.\n", strerror(errno));
    return ret;
}

namespace
{

// Queues the chain's next request unless one is queued already: one chain per CRTC.
int continue_vsync_chain(zelvandp_crtc *crtc)
{
    bool idle = false;
    // Only the caller that turns the flag from false to true sends a request, so a switch-on
    // racing with the handler cannot queue two.
    if (!crtc->vsync_pending.compare_exchange_strong(idle, true))
        return 0;
    const int ret = zelvandp_crtc_request_vsync(crtc);
    // No event will arrive to clear the flag after a failure, so it is cleared here; otherwise
    // later attempts would return early.
    if (ret)
        crtc->vsync_pending = false;
    return ret;
}

} // namespace

int zelvandp_crtc_event_control(zelvandp_crtc *crtc, uint32_t event_type, bool enable)
{
    switch (event_type) {
    case ZELVANDP_EVENT_VSYNC:
        // Switched on while the last request is still queued, the chain goes on from it.
        if (crtc->en_vsync.exchange(enable) != enable && enable) {
            const int ret = continue_vsync_chain(crtc);
            // Switching back off makes the next enable count as a change again, so it retries the
            // request.
            if (ret) {
                crtc->en_vsync = false;
                return ret;
            }
        }
        // Switching off cancels nothing in the kernel. A queued event still arrives, and the
        // handler then ends the chain.
        return 0;
    case ZELVANDP_EVENT_FLIP:
        crtc->en_flip = enable;
        return 0;
    default:
        printf("unknown event type: %d.\n", static_cast<int>(event_type));
        return 0;
    }
}

// Sets bit 0, so a waiter at 0x1000 is passed as 0x1001. The waiter must stay alive until its
// event arrives, because the handler calls through it.
uint64_t zelvandp_vblank_waiter_tag(zelvandp_vblank_waiter *waiter)
{
    return reinterpret_cast<uintptr_t>(waiter) | kWaiterTag;
}

namespace
{

// The CRTC's callback and its data, read together under the device lock that
// registration may hold; the call itself runs unlocked, so a callback may use
// the device.
struct crtc_callback {
    PFN_ON_CRTC_EVENT_CB cb;
    void *data;
};

crtc_callback callback_of(zelvandp_crtc *crtc)
{
    if (!crtc->dev)
        return {crtc->on_event_cb, crtc->cb_data};
    std::lock_guard<std::mutex> guard(crtc->dev->lock);
    return {crtc->on_event_cb, crtc->cb_data};
}

} // namespace

void zelvandp_vblank_handler(int fd, unsigned int frame, unsigned int sec, unsigned int usec,
                             void *data)
{
    const auto bits = reinterpret_cast<uintptr_t>(data);
    // Tagged data is handled first and does not depend on en_vsync: 0x1001 is masked back to the
    // waiter at 0x1000.
    if (bits & kWaiterTag) {
        auto *waiter = reinterpret_cast<zelvandp_vblank_waiter *>(bits & ~kWaiterTag);
        waiter->on_vblank(waiter, fd, frame, sec, usec);
        return;
    }
    auto *crtc = static_cast<zelvandp_crtc *>(data);
    if (!crtc)
        return;
    // Must come before en_vsync is read. A switch-on sets en_vsync first and then tries the
    // pending flag, so either it finds the flag clear and sends a request, or this handler sees
    // vsync enabled.
    crtc->vsync_pending = false; // this was the chain's request
    if (!crtc->en_vsync)
        return; // the chain stops here
    const crtc_callback callback = callback_of(crtc);
    if (!callback.cb)
        return;
    // Keep the chain going first (a switch-on may just have done it); the event that
    // arrived is reported either way.
    continue_vsync_chain(crtc);
    zelvandp_event_t event{};
    event.event_type = ZELVANDP_EVENT_VSYNC;
    event.timestamp = timestamp_ns(sec, usec);
    callback.cb(crtc, callback.data, &event);
}

void zelvandp_page_flip_handler(int, unsigned int, unsigned int sec, unsigned int usec, void *data)
{
    auto *crtc = static_cast<zelvandp_crtc *>(data);
    if (!crtc || !crtc->en_flip)
        return;
    const crtc_callback callback = callback_of(crtc);
    if (!callback.cb)
        return;
    zelvandp_event_t event{};
    event.event_type = ZELVANDP_EVENT_FLIP;
    event.timestamp = timestamp_ns(sec, usec);
    callback.cb(crtc, callback.data, &event);
}

void zelvandp_on_drm_event(int fd, void *)
{
    drmHandleEvent(fd, &zelvandp_drm_event_ctx);
}

int uevent_open_socket(int buf_sz, bool passcred)
{
    const int fd =
        socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return -1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_sz, sizeof(buf_sz)) < 0) {
        close(fd);
        return -1;
    }
    const int on = passcred;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));

    // Port 0: the kernel picks a free one (the process id may be taken in a shared
    // network namespace).
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = 0xFFFFFFFF;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void zelvandp_on_uevent(int fd, void *data)
{
    const auto *kms = static_cast<const zelvandp_kms_event_monitor *>(data);
    char msg[kUeventMax + 1];
    ssize_t n;
    do {
        // An empty queue gives -1 and ends the loop. A 300-byte datagram ends it after one pass,
        // while a read of exactly 2048 bytes leads to another recv.
        n = recv(fd, msg, kUeventMax, MSG_DONTWAIT);
        if (n <= 0)
            break;
        msg[n] = '\0';
        parse_uevent(kms, msg, static_cast<size_t>(n));
    } while (static_cast<size_t>(n) == kUeventMax);
}

zelvandp_kms_event_monitor *zelvandp_setup_event_monitor(zelvandp_kms_dev **devs, int n_devs)
{
    // Arguments are checked before the process-wide flag is claimed, so these returns have nothing
    // to undo.
    if (!devs || n_devs < 1 || n_devs > ZELVANDP_KMS_MAX_EVENT_DEVS) {
        printf("setup_event_monitor: %d devices given, 1 to %d can be watched.\n", n_devs,
               ZELVANDP_KMS_MAX_EVENT_DEVS);
        return nullptr;
    }
    for (int i = 0; i < n_devs; i++) {
        if (!devs[i]) {
            printf("setup_event_monitor: device %d is missing.\n", i);
            return nullptr;
        }
    }
    if (g_monitor_running.exchange(true)) {
        printf("setup_event_monitor: this process runs a KMS event monitor already.\n");
        return nullptr;
    }

    auto *kms = new (std::nothrow) zelvandp_kms_event_monitor{};
    if (!kms) {
        g_monitor_running = false;
        return nullptr;
    }
    // Has to be set before fail_setup can run: the zero from initialisation would make it close
    // descriptor 0.
    kms->uevent_fd = -1;
    kms->evt_monitor = event_monitor_create(-1);
    if (!kms->evt_monitor) {
        fail_setup(kms);
        return nullptr;
    }
    for (int i = 0; i < n_devs; i++) {
        if (event_monitor_add_fd(kms->evt_monitor, devs[i]->fd, zelvandp_on_drm_event, kms)) {
            printf("add drm_fd to event_monitor failed.");
            fail_setup(kms);
            return nullptr;
        }
        kms->devs[kms->n_devs++] = devs[i];
    }
    kms->uevent_fd = uevent_open_socket(kUeventRcvBuf, true);
    if (kms->uevent_fd < 0) {
        printf("uevent_open_socket failed.");
        fail_setup(kms);
        return nullptr;
    }
    if (event_monitor_add_fd(kms->evt_monitor, kms->uevent_fd, zelvandp_on_uevent, kms)) {
        printf("add uevent fd failed.");
        fail_setup(kms);
        return nullptr;
    }
    // Started last because watched_device reads devs and n_devs without a lock; the table is
    // complete by now and is not changed afterwards.
    if (event_monitor_start(kms->evt_monitor, kEventThreadPriority)) {
        fail_setup(kms);
        return nullptr;
    }
    return kms;
}

// The monitor is destroyed before the socket is closed and kms is freed, since its callbacks use
// both. The DRM descriptors stay open; they belong to the devices.
void zelvandp_cleanup_event_monitor(zelvandp_kms_event_monitor *kms)
{
    if (!kms)
        return;
    event_monitor_destroy(kms->evt_monitor);
    kms->evt_monitor = nullptr;
    if (kms->uevent_fd >= 0)
        close(kms->uevent_fd);
    kms->uevent_fd = -1;
    delete kms;
    g_monitor_running = false;
}
